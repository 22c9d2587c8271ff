/*
 * Turns m/z, intensity, time or mobility values into the bytes of an mzML binary array, and into a
 * whole binaryDataArray element. encode() packs the values for the chosen storage into packed_,
 * widening or narrowing between float and double as needed. It then points payload_ at packed_, or
 * for zlib at the compressed_ copy, and append_element() and payload() read that span. The scratch
 * vectors and the libdeflate compressor are reused across calls, so each span handed out lasts
 * only until the next call on the same encoder.
 */
#include "output/binary_array.hpp"

#include <libdeflate.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <exception>
#include <libmsnumpress/MSNumpress.hpp>

#include "output/xml_text.hpp"

namespace output {

// Values are memcpy'd as they lie in memory, which matches mzML's little-endian arrays only on a
// little-endian host.
static_assert(std::endian::native == std::endian::little, "arrays are written in memory order");

namespace numpress = ms::numpress::MSNumpress;

struct ArrayEncoder::Compressor {
  struct Free {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
  };
  std::unique_ptr<libdeflate_compressor, Free> handle;
};

ArrayEncoder::ArrayEncoder(Compression compression, int level)
    : compression_(compression), compressor_(std::make_unique<Compressor>()) {
  // A compressor is allocated only for zlib; with no compression the handle stays empty and
  // encode() never calls compress().
  if (compression_ == Compression::Zlib) {
    compressor_->handle.reset(libdeflate_alloc_compressor(level));
    if (!compressor_->handle) throw std::bad_alloc();
  }
}

ArrayEncoder::ArrayEncoder(ArrayEncoder&&) noexcept = default;
ArrayEncoder& ArrayEncoder::operator=(ArrayEncoder&&) noexcept = default;
ArrayEncoder::~ArrayEncoder() = default;

std::span<const std::byte> ArrayEncoder::compress(std::span<const std::byte> bytes) {
  libdeflate_compressor* c = compressor_->handle.get();
  // Sized to the library's worst-case bound so the output always fits; the span is then cut to the
  // n bytes actually written.
  compressed_.resize(libdeflate_zlib_compress_bound(c, bytes.size()));
  const size_t n = libdeflate_zlib_compress(c, bytes.data(), bytes.size(), compressed_.data(),
                                            compressed_.size());
  return std::span<const std::byte>(compressed_).first(n);
}

namespace {

bool all_finite(std::span<const double> values) {
  for (double v : values) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

template <class T>
void pack(std::vector<std::byte>& out, std::span<const T> values) {
  out.resize(values.size_bytes());
  // The copy is skipped for an empty span, whose data pointer may be null.
  if (!values.empty()) std::memcpy(out.data(), values.data(), values.size_bytes());
}

Term compression_term(Storage storage, Compression compression) {
  const bool zlib = compression == Compression::Zlib;
  switch (storage) {
    case Storage::NumpressLinear:
      return zlib ? Term{"MS:1002746",
                         "MS-Numpress linear prediction compression followed by zlib compression"}
                  : Term{"MS:1002312", "MS-Numpress linear prediction compression"};
    case Storage::NumpressSlof:
      return zlib ? Term{"MS:1002748",
                         "MS-Numpress short logged float compression followed by zlib compression"}
                  : Term{"MS:1002314", "MS-Numpress short logged float compression"};
    // Float64 and Float32 have only the plain zlib or no-compression terms.
    default:
      return zlib ? Term{"MS:1000574", "zlib compression"} : Term{"MS:1000576", "no compression"};
  }
}

}  // namespace

bool ArrayEncoder::encode(std::span<const double> doubles, std::span<const float> floats,
                          Storage storage, std::string& error) {
  if (storage == Storage::NumpressLinear || storage == Storage::NumpressSlof) {
    // MS-Numpress works on doubles only, so float input is widened into widened_ first.
    if (doubles.empty() && !floats.empty()) {
      widened_.assign(floats.begin(), floats.end());
      doubles = widened_;
    }
    // Checked here so that a NaN or infinity gives a message instead of reaching the encoder.
    if (!all_finite(doubles)) {
      error = "MS-Numpress cannot store a value that is not finite";
      return false;
    }
    try {
      const bool linear = storage == Storage::NumpressLinear;
      // An upper bound on the encoded size for this many values; the buffer is shrunk afterwards
      // to the byte count the encoder returns.
      const size_t most = 8 + doubles.size() * (linear ? 5 : 2);
      packed_.resize(most);
      auto* dst = reinterpret_cast<unsigned char*>(packed_.data());
      size_t n = 0;
      if (linear) {
        const double fixed = numpress::optimalLinearFixedPoint(doubles.data(), doubles.size());
        n = numpress::encodeLinear(doubles.data(), doubles.size(), dst, fixed);
      } else {
        const double fixed = numpress::optimalSlofFixedPoint(doubles.data(), doubles.size());
        n = numpress::encodeSlof(doubles.data(), doubles.size(), dst, fixed);
      }
      packed_.resize(n);
    } catch (const std::exception& e) {
      error = std::string("MS-Numpress cannot store these values: ") + e.what();
      return false;
    } catch (...) {
      error = "MS-Numpress cannot store these values";
      return false;
    }
  } else if (storage == Storage::Float64) {
    // Float input is widened to double so that the stored array is 64-bit, as the element
    // declares.
    if (!floats.empty()) {
      widened_.assign(floats.begin(), floats.end());
      doubles = widened_;
    }
    pack(packed_, doubles);
  } else {
    // Float input goes in unchanged; only double input needs the per-value narrowing below.
    if (!doubles.empty()) {
      // Narrowed one value at a time; the scratch vector holds the bytes.
      packed_.resize(doubles.size() * sizeof(float));
      for (size_t i = 0; i < doubles.size(); ++i) {
        const float f = static_cast<float>(doubles[i]);
        std::memcpy(packed_.data() + i * sizeof(float), &f, sizeof f);
      }
    } else {
      pack(packed_, floats);
    }
  }
  // For zlib the payload is the compressed_ buffer, otherwise packed_ itself; either way the next
  // encode() overwrites it.
  payload_ = compression_ == Compression::Zlib ? compress(packed_) : std::span(packed_);
  return true;
}

void ArrayEncoder::append_element(std::string& out, int indent, const ArrayTerm& term,
                                  Storage storage) {
  const size_t pad = static_cast<size_t>(indent);
  out.append(pad, ' ');
  out.append("<binaryDataArray encodedLength=\"");
  // encodedLength is the base64 length of the final payload, compressed where zlib is on, not the
  // number of values.
  append_uint(out, base64_length(payload_.size()));
  out.append("\">\n");
  param(out, indent + 2, term.term, term.unit);
  param(out, indent + 2, compression_term(storage, compression_));
  // Only Float32 is declared 32-bit; both MS-Numpress storages decode to 64-bit floats.
  param(out, indent + 2,
        storage == Storage::Float32 ? Term{"MS:1000521", "32-bit float"}
                                    : Term{"MS:1000523", "64-bit float"});
  out.append(pad + 2, ' ');
  out.append("<binary>");
  append_base64(out, payload_);
  out.append("</binary>\n");
  out.append(pad, ' ');
  out.append("</binaryDataArray>\n");
}

namespace {

// Widely used MS-Numpress decoders need two values for linear prediction:
// one value is stored as a plain double instead.
Storage usable(Storage storage, size_t n) {
  return storage == Storage::NumpressLinear && n == 1 ? Storage::Float64 : storage;
}

}  // namespace

bool ArrayEncoder::append(std::string& out, int indent, const ArrayTerm& term,
                          std::span<const double> values, Storage storage, std::string& error) {
  // Applied before encoding so that the compression term written matches the storage actually
  // used.
  storage = usable(storage, values.size());
  if (!encode(values, {}, storage, error)) return false;
  append_element(out, indent, term, storage);
  return true;
}

bool ArrayEncoder::append(std::string& out, int indent, const ArrayTerm& term,
                          std::span<const float> values, Storage storage, std::string& error) {
  storage = usable(storage, values.size());
  if (!encode({}, values, storage, error)) return false;
  append_element(out, indent, term, storage);
  return true;
}

std::span<const std::byte> ArrayEncoder::payload(std::span<const double> values, Storage storage,
                                                 std::string& error) {
  // On failure an empty span is returned and `error` says why.
  if (!encode(values, {}, usable(storage, values.size()), error)) return {};
  return payload_;
}

std::span<const std::byte> ArrayEncoder::payload(std::span<const float> values, Storage storage,
                                                 std::string& error) {
  if (!encode({}, values, usable(storage, values.size()), error)) return {};
  return payload_;
}

}  // namespace output
