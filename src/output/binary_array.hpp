// Binary data arrays of mzML: values packed little-endian (or MS-Numpress
// encoded), zlib-compressed through libdeflate or left as they are, base64.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "output/xml_text.hpp"

namespace output {

enum class Compression : uint8_t { None, Zlib };

// The array-type term of an array and its unit.
struct ArrayTerm {
  Term term;
  Term unit;
};

inline constexpr ArrayTerm kMzArray{{"MS:1000514", "m/z array"}, {"MS:1000040", "m/z"}};
inline constexpr ArrayTerm kIntensityArray{{"MS:1000515", "intensity array"},
                                           {"MS:1000131", "number of detector counts"}};
inline constexpr ArrayTerm kTimeArray{{"MS:1000595", "time array"}, {"UO:0000010", "second"}};
inline constexpr ArrayTerm kMobilityArray{{"MS:1003006", "mean inverse reduced ion mobility array"},
                                          {"MS:1002814", "volt-second per square centimeter"}};

// How an array's values are stored.
enum class Storage : uint8_t {
  Float64,
  Float32,
  NumpressLinear,  // decoded as 64-bit floats
  NumpressSlof,    // decoded as 64-bit floats
};

// Writes binaryDataArray elements. Keeps its compressor and scratch buffers
// between arrays; one per thread.
class ArrayEncoder {
 public:
  // `level`: the zlib compression level (1 to 12 in libdeflate's scale).
  ArrayEncoder(Compression compression, int level);
  ArrayEncoder(ArrayEncoder&&) noexcept;
  ArrayEncoder& operator=(ArrayEncoder&&) noexcept;
  ~ArrayEncoder();

  // Appends a whole <binaryDataArray> element, each line indented by
  // `indent` spaces. False when the values cannot be stored so (MS-Numpress
  // refuses values that are not finite or out of its range), with `error`
  // saying why.
  bool append(std::string& out, int indent, const ArrayTerm& term, std::span<const double> values,
              Storage storage, std::string& error);
  bool append(std::string& out, int indent, const ArrayTerm& term, std::span<const float> values,
              Storage storage, std::string& error);

  // The bytes an array's values are stored as, packed (and compressed as
  // this encoder compresses) but not put in an element: what an external
  // binary file holds. Valid until the next call.
  std::span<const std::byte> payload(std::span<const double> values, Storage storage,
                                     std::string& error);
  std::span<const std::byte> payload(std::span<const float> values, Storage storage,
                                     std::string& error);

  // The compressed form of `bytes` (for measurements and tests).
  std::span<const std::byte> compress(std::span<const std::byte> bytes);

 private:
  bool encode(std::span<const double> doubles, std::span<const float> floats, Storage storage,
              std::string& error);
  void append_element(std::string& out, int indent, const ArrayTerm& term, Storage storage);

  struct Compressor;
  Compression compression_;
  std::unique_ptr<Compressor> compressor_;
  std::vector<std::byte> packed_;      // the values as stored
  std::vector<std::byte> compressed_;  // after compression
  std::vector<double> widened_;        // float values for MS-Numpress
  std::span<const std::byte> payload_;
};

}  // namespace output
