/*
 * Writes an imaging run as an imzML document plus a binary .ibd file. write_document opens the run
 * and keeps MS1 frames with a MALDI spot as pixels. It writes the document head with placeholders,
 * then has engine::ordered_tbb run pixel_data on workers, each with its own Scratch, to build each
 * spectrum's head text and raw array bytes. The consume callback appends those bytes to the .ibd
 * and the spectrum element to the document. Afterwards the .ibd digest, and the spectrum count if
 * pixels were skipped, are patched in place, and both files are committed, binary first.
 */
#include "output/imzml_writer.hpp"

#include <oneapi/tbb/info.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <new>
#include <optional>
#include <random>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/ordered.hpp"
#include "engine/precursors.hpp"
#include "mzml/mzml.hpp"
#include "output/output_file.hpp"
#include "output/xml_text.hpp"
#include "text.hpp"

namespace output {

namespace {

using Failure = std::unexpected<ConvertError>;

// Bounds how many pixel results may be pending at once: 16 per worker thread, so 8 threads allow
// 128.
constexpr size_t kFramesInFlightPerThread = 16;
// The msms_type value of MS1 frames; only these become pixels.
constexpr uint32_t kMs1 = 0;
constexpr int kDepth = 8;  // of a spectrum's children

constexpr Term kUuid{"IMS:1000080", "universally unique identifier"};
constexpr Term kIbdSha1{"IMS:1000091", "ibd SHA-1"};
constexpr Term kProcessed{"IMS:1000031", "processed"};
constexpr Term kExternalData{"IMS:1000101", "external data"};
constexpr Term kExternalOffset{"IMS:1000102", "external offset"};
constexpr Term kExternalLength{"IMS:1000103", "external array length"};
constexpr Term kExternalBytes{"IMS:1000104", "external encoded length"};
constexpr Term kPositionX{"IMS:1000050", "position x"};
constexpr Term kPositionY{"IMS:1000051", "position y"};
constexpr Term kMaxPixelsX{"IMS:1000042", "max count of pixels x"};
constexpr Term kMaxPixelsY{"IMS:1000043", "max count of pixels y"};
constexpr Term kNoCompression{"MS:1000576", "no compression"};
constexpr Term kFloat32{"MS:1000521", "32-bit float"};
constexpr Term kFloat64{"MS:1000523", "64-bit float"};
constexpr Term kMz{"MS:1000040", "m/z"};
constexpr Term kCounts{"MS:1000131", "number of detector counts"};
constexpr Term kSecond{"UO:0000010", "second"};

// An extra cv element for the imaging ontology, which the IMS: terms above refer to.
constexpr std::string_view kImagingCv =
    "      <cv id=\"IMS\" fullName=\"Imaging MS Ontology\" "
    "URI=\"https://raw.githubusercontent.com/imzML/imzML/master/imagingMS.obo\" "
    "version=\"1.1.0\"/>\n";

// The three array groups: the arrays of a spectrum refer to them.
constexpr const char* kGroupIds[] = {"mzArray", "intensityArray", "mobilityArray"};

struct Pixel {
  size_t position = 0;  // in Run::frames()
  int64_t x = 0;        // from 1
  int64_t y = 0;
};

// One pixel's spectrum on its way to the writer.
struct PixelData {
  std::string head;               // the spectrum after its index, up to its arrays
  std::vector<std::byte> bytes;   // its arrays, one after another
  std::array<size_t, 3> sizes{};  // bytes of each array (0: not written)
  uint64_t length = 0;            // values per array
  std::optional<error::Error> error;
  std::optional<std::string> encoding_error;
  bool out_of_memory = false;
};

// Per-worker state, a frame cache and an encoder, so neither is shared between threads.
struct Scratch {
  engine::FrameCache cache;
  ArrayEncoder encoder;
};

std::string new_uuid() {
  std::random_device random;
  std::array<uint8_t, 16> b{};
  // Four 32-bit draws fill the 16 bytes, each draw spread over four bytes with its low byte first.
  for (size_t i = 0; i < b.size(); i += 4) {
    const uint32_t r = random();
    for (size_t k = 0; k < 4; ++k) b[i + k] = static_cast<uint8_t>(r >> (8 * k));
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // variant 1
  constexpr char kHex[] = "0123456789ABCDEF";
  // Written as uppercase hex in 8-4-4-4-12 groups inside braces, the form that uuid_bytes reads
  // back.
  std::string text = "{";
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[b[i] >> 4]);
    text.push_back(kHex[b[i] & 15]);
  }
  text.push_back('}');
  return text;
}

// The 16 bytes of a UUID in the form new_uuid() writes.
std::string uuid_bytes(std::string_view text) {
  std::string out;
  // Maps only '0'-'9' and uppercase 'A'-'F', the digits new_uuid writes. Braces and dashes fail
  // the isxdigit test and are skipped, and each pair of hex digits gives one byte.
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'A' + 10; };
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(text[i]))) continue;
    out.push_back(static_cast<char>(nibble(text[i]) * 16 + nibble(text[i + 1])));
    ++i;
  }
  return out;
}

// A parameter group shared by every spectrum's array of that kind: uncompressed, external, and
// 64-bit only when `wide`.
void array_group(std::string& out, const char* id, const ArrayTerm& term, bool wide) {
  out.append("      <referenceableParamGroup id=\"");
  out.append(id);
  out.append("\">\n");
  param(out, 8, term.term, term.unit);
  param(out, 8, wide ? kFloat64 : kFloat32);
  param(out, 8, kNoCompression);
  open_param(out, 8, kExternalData);
  out.append("true");
  close_param(out, std::nullopt);
  out.append("      </referenceableParamGroup>\n");
}

// The spectrum of one pixel, after its index, up to its array list.
void pixel_head(std::string& out, const types::Frame& frame, const Pixel& pixel,
                const mzml::PeakArrays& p) {
  // Starts mid-attribute: the consumer writes '<spectrum index="N' before this text, because the
  // index is known only when the pixel is written.
  out.append("\" id=\"");
  append_escaped(out, mzml::frame_native_id(frame.id));
  out.append("\" defaultArrayLength=\"");
  append_uint(out, p.mz.size());
  out.append("\">\n");
  param_uint(out, kDepth, {"MS:1000511", "ms level"}, 1);
  param(out, kDepth, {"MS:1000579", "MS1 spectrum"});
  param(out, kDepth, {"MS:1000285", "total ion current"}, p.total_ion_current);
  // An empty spectrum has no base peak or m/z range, so those four terms are left out.
  if (!p.mz.empty()) {
    param(out, kDepth, {"MS:1000504", "base peak m/z"}, p.base_peak_mz, kMz);
    param(out, kDepth, {"MS:1000505", "base peak intensity"}, p.base_peak_intensity, kCounts);
    param(out, kDepth, {"MS:1000528", "lowest observed m/z"}, p.low_mz, kMz);
    param(out, kDepth, {"MS:1000527", "highest observed m/z"}, p.high_mz, kMz);
  }
  // A polarity other than "+" or "-" writes no polarity term.
  if (frame.polarity_symbol == "+") param(out, kDepth, {"MS:1000130", "positive scan"});
  if (frame.polarity_symbol == "-") param(out, kDepth, {"MS:1000129", "negative scan"});
  param(out, kDepth, {"MS:1000127", "centroid spectrum"});
  indent(out, kDepth);
  out.append("<scanList count=\"1\">\n");
  param(out, kDepth + 2, {"MS:1000795", "no combination"});
  indent(out, kDepth + 2);
  out.append("<scan instrumentConfigurationRef=\"IC1\">\n");
  param(out, kDepth + 4, {"MS:1000016", "scan start time"}, frame.time, kSecond);
  // Pixel positions are already shifted to start at 1, so these casts to unsigned never see a
  // negative value.
  param_uint(out, kDepth + 4, kPositionX, static_cast<uint64_t>(pixel.x));
  param_uint(out, kDepth + 4, kPositionY, static_cast<uint64_t>(pixel.y));
  indent(out, kDepth + 2);
  out.append("</scan>\n");
  indent(out, kDepth);
  out.append("</scanList>\n");
}

PixelData pixel_data(const engine::Run& run, const calibration::BundleCalibration& calibration,
                     const ImzmlOptions& o, const Pixel& pixel, Scratch& scratch) {
  PixelData out;
  try {
    const types::Frame& frame = run.frames()[pixel.position];
    // Decoding errors are carried in PixelData rather than thrown, so the consumer decides whether
    // to skip the frame.
    auto peaks = scratch.cache.peaks(run, pixel.position);
    if (!peaks) {
      out.error = std::move(peaks.error());
      return out;
    }
    auto arrays =
        mzml::materialize_peaks(**peaks, calibration.for_frame(frame), std::nullopt, std::nullopt);
    // When no peak is selected the arrays are empty rather than the spectrum missing, so every
    // pixel still gets an element.
    const mzml::PeakArrays p = arrays ? std::move(*arrays) : mzml::PeakArrays{};
    pixel_head(out.head, frame, pixel, p);
    out.length = p.mz.size();
    std::string error;
    // Each payload is copied at once, because the encoder's span is overwritten by the next
    // payload call.
    auto put = [&](size_t k, std::span<const std::byte> bytes) {
      out.sizes[k] = bytes.size();
      out.bytes.insert(out.bytes.end(), bytes.begin(), bytes.end());
    };
    // Intensities and mobilities are always 32-bit; m/z is 32-bit only when mz_bits is 32,
    // matching the groups that array_group declares.
    const Storage mz_storage = o.mz_bits == 32 ? Storage::Float32 : Storage::Float64;
    put(0, scratch.encoder.payload(std::span<const double>(p.mz), mz_storage, error));
    put(1, scratch.encoder.payload(std::span<const float>(p.intensity), Storage::Float32, error));
    if (o.mobility) {
      const std::vector<float> none;
      // Without per-peak mobilities an empty array is written, so sizes[2] is 0.
      const auto& im = p.inv_mobility_per_peak ? *p.inv_mobility_per_peak : none;
      put(2, scratch.encoder.payload(std::span<const float>(im), Storage::Float32, error));
    }
    if (!error.empty()) out.encoding_error = "frame " + std::to_string(frame.id) + ": " + error;
  } catch (const std::bad_alloc&) {
    out.out_of_memory = true;
  }
  return out;
}

// Left-pads with zeros to `width`: 998 at width 4 gives "0998"; a longer number is left as it is.
std::string digits_padded(uint64_t value, size_t width) {
  std::string s = std::to_string(value);
  if (s.size() < width) s.insert(0, width - s.size(), '0');
  return s;
}

std::expected<ImzmlSummary, ConvertError> write_document(const std::string& bundle,
                                                         const std::string& output,
                                                         const ImzmlOptions& options,
                                                         const Progress& progress) {
  auto opened = engine::Run::open(bundle);
  if (!opened) {
    const engine::Error& e = opened.error();
    // Bundle errors keep their own detail; any other open error becomes a bundle error carrying
    // its message.
    if (e.kind() == engine::Error::Kind::Bundle) {
      return Failure(ConvertError::bundle(e.bundle_error()));
    }
    return Failure(ConvertError::make(ConvertError::Kind::Bundle, e.message()));
  }
  const engine::Run& run = *opened;
  auto rows = run.acquisition();
  if (!rows) return Failure(ConvertError::make(ConvertError::Kind::Bundle, rows.error().message()));
  if (!(*rows)->imaging) {
    return Failure(ConvertError::make(
        ConvertError::Kind::Bundle,
        "not an imaging run (it has no MaldiFrameInfo table): convert it to mzML instead"));
  }
  const auto name = mzml::last_path_component(bundle);
  // An empty name is used when the bundle path has no last component.
  auto source = run_source_data(run, name ? text::lossy_utf8(*name) : std::string());
  if (!source) return Failure(std::move(source.error()));

  // The pixels: MS1 frames with a spot, positions shifted to start at 1.
  std::unordered_map<uint32_t, const engine::MaldiSpot*> spot_of;
  // If a frame id repeats, emplace keeps the first spot.
  for (const engine::MaldiSpot& s : (*rows)->maldi) spot_of.emplace(s.frame_id, &s);
  std::vector<Pixel> pixels;
  // Both stay at INT64_MAX when there are no pixels; the shift loop then runs zero times, and
  // width and height stay 0.
  int64_t min_x = INT64_MAX, min_y = INT64_MAX;
  for (size_t i = 0; i < run.frames().size(); ++i) {
    const types::Frame& f = run.frames()[i];
    auto it = spot_of.find(f.id);
    if (f.msms_type != kMs1 || it == spot_of.end()) continue;
    pixels.push_back({i, it->second->x, it->second->y});
    min_x = std::min(min_x, it->second->x);
    min_y = std::min(min_y, it->second->y);
  }
  int64_t width = 0, height = 0;
  for (Pixel& p : pixels) {
    // Shifts so the smallest coordinate is 1: spots at x = 10, 11, 12 become 1, 2, 3 and width is
    // 3.
    p.x = p.x - min_x + 1;
    p.y = p.y - min_y + 1;
    width = std::max(width, p.x);
    height = std::max(height, p.y);
  }

  const std::string ibd = ibd_path(output);
  if (!options.overwrite) {
    std::error_code ec;
    for (const std::string& path : {output, ibd}) {
      // Any entry, a dangling symlink included, counts as existing; a failed status check that
      // sets ec does not stop the run here.
      if (std::filesystem::symlink_status(path, ec).type() !=
              std::filesystem::file_type::not_found &&
          !ec) {
        return Failure(ConvertError::make(ConvertError::Kind::Exists,
                                          path + ": file exists (use --force to overwrite)"));
      }
    }
  }
  auto doc = OutputFile::create(output);
  if (!doc) return Failure(ConvertError::make(ConvertError::Kind::Output, doc.error()));
  auto bin = OutputFile::create(ibd);
  if (!bin) return Failure(ConvertError::make(ConvertError::Kind::Output, bin.error()));
  auto output_error = [](std::string message) {
    return Failure(ConvertError::make(ConvertError::Kind::Output, std::move(message)));
  };

  ImzmlSummary summary;
  summary.uuid = new_uuid();
  // The .ibd starts with the 16 raw UUID bytes, so the first spectrum's arrays begin at offset 16.
  if (auto ok = bin->write(uuid_bytes(summary.uuid)); !ok) return output_error(ok.error());

  DocumentForm form;
  form.indexed = false;
  form.cv = kImagingCv;
  param_text(form.file_content, 8, kUuid, summary.uuid);
  // Forty zeros reserve the room of a hex SHA-1 digest; the real value is written over them once
  // the .ibd is complete.
  const std::string sha1_placeholder(40, '0');
  param_text(form.file_content, 8, kIbdSha1, sha1_placeholder);
  param(form.file_content, 8, kProcessed);
  // Mobility arrays are declared and written only when options.mobility is set; `groups` fixes
  // both the group list and each spectrum's array count.
  const int groups = options.mobility ? 3 : 2;
  std::string& g = form.after_file_description;
  g.append("    <referenceableParamGroupList count=\"");
  append_uint(g, static_cast<uint64_t>(groups));
  g.append("\">\n");
  array_group(g, kGroupIds[0], kMzArray, options.mz_bits != 32);
  array_group(g, kGroupIds[1], kIntensityArray, false);
  if (options.mobility) array_group(g, kGroupIds[2], kMobilityArray, false);
  g.append("    </referenceableParamGroupList>\n");
  std::string& s = form.after_software;
  s.append("    <scanSettingsList count=\"1\">\n      <scanSettings id=\"scan_settings\">\n");
  param_uint(s, 8, kMaxPixelsX, static_cast<uint64_t>(width));
  param_uint(s, 8, kMaxPixelsY, static_cast<uint64_t>(height));
  s.append("      </scanSettings>\n    </scanSettingsList>\n");

  std::string head = document_header(*source, bundle, form);
  // The placeholder's position in the head, which is the first text written, so it is also its
  // offset in the file.
  const size_t sha1_in_head = head.find(sha1_placeholder);
  const std::string count_text = std::to_string(pixels.size());
  head.append("      <spectrumList count=\"");
  // The count's offset in the file, kept for patching when pixels are skipped.
  const uint64_t count_at = head.size();
  head.append(count_text);
  head.append("\" defaultDataProcessingRef=\"velmora_conversion\">\n");
  if (auto ok = doc->write(head); !ok) return output_error(ok.error());

  std::optional<ConvertError> failed;
  std::string text;
  const unsigned threads =
      options.threads ? options.threads : static_cast<unsigned>(tbb::info::default_concurrency());
  // Called once per pixel with its result; returning false stops the run, with `failed` saying
  // why. Out-of-memory and encoding errors always stop. A frame's bundle error stops unless
  // skip_corrupt is set, in which case the frame goes into summary.skipped and no spectrum is
  // written.
  auto consume = [&](size_t k, PixelData done) -> bool {
    const types::Frame& frame = run.frames()[pixels[k].position];
    if (done.out_of_memory) {
      failed = ConvertError::make(ConvertError::Kind::OutOfMemory, "out of memory");
      return false;
    }
    if (done.encoding_error) {
      failed = ConvertError::make(ConvertError::Kind::Encoding, *done.encoding_error);
      return false;
    }
    if (done.error) {
      if (!options.skip_corrupt) {
        failed = ConvertError::bundle(std::move(*done.error), frame.id);
        return false;
      }
      summary.skipped.emplace(frame.id, done.error->message());
      return true;
    }
    // The arrays go into the .ibd back to back, so each offset is the previous one plus its size:
    // from 16 with sizes 400 and 200, m/z is at 16 and intensity at 416.
    uint64_t offset = bin->offset();
    if (auto ok = bin->write(
            std::string_view(reinterpret_cast<const char*>(done.bytes.data()), done.bytes.size()));
        !ok) {
      failed = ConvertError::make(ConvertError::Kind::Output, ok.error());
      return false;
    }
    text.assign("      <spectrum index=\"");
    // The index counts spectra written, not pixels, so skipped frames leave no gaps.
    append_uint(text, summary.spectra);
    text.append(done.head);
    indent(text, kDepth);
    text.append("<binaryDataArrayList count=\"");
    append_uint(text, static_cast<uint64_t>(groups));
    text.append("\">\n");
    for (int a = 0; a < groups; ++a) {
      indent(text, kDepth + 2);
      // encodedLength is 0 and <binary/> is empty, since the values live in the .ibd.
      text.append("<binaryDataArray encodedLength=\"0\">\n");
      indent(text, kDepth + 4);
      text.append("<referenceableParamGroupRef ref=\"");
      text.append(kGroupIds[a]);
      text.append("\"/>\n");
      // Every array of a spectrum has the same value count, the number of peaks.
      param_uint(text, kDepth + 4, kExternalLength, done.length);
      param_uint(text, kDepth + 4, kExternalOffset, offset);
      param_uint(text, kDepth + 4, kExternalBytes, done.sizes[static_cast<size_t>(a)]);
      offset += done.sizes[static_cast<size_t>(a)];
      indent(text, kDepth + 4);
      text.append("<binary/>\n");
      indent(text, kDepth + 2);
      text.append("</binaryDataArray>\n");
    }
    indent(text, kDepth);
    text.append("</binaryDataArrayList>\n      </spectrum>\n");
    if (auto ok = doc->write(text); !ok) {
      failed = ConvertError::make(ConvertError::Kind::Output, ok.error());
      return false;
    }
    ++summary.spectra;
    // Progress reports spectra written out of all pixels; a false return cancels.
    if (progress && !progress(summary.spectra, pixels.size())) {
      failed = ConvertError::make(ConvertError::Kind::Cancelled, "cancelled");
      return false;
    }
    return true;
  };
  const calibration::BundleCalibration& calibration = source->calibration;
  engine::ordered_tbb<Scratch, PixelData>(
      pixels.size(), threads, size_t{threads} * kFramesInFlightPerThread,
      [&] {
        // An uncompressed encoder, matching the no-compression term in every array group; the
        // level goes unused without zlib.
        return Scratch{engine::FrameCache(), ArrayEncoder(Compression::None, 1)};
      },
      [&](size_t k, Scratch& scratch) {
        return pixel_data(run, calibration, options, pixels[k], scratch);
      },
      consume);
  // Returns before the closing tags and before any commit.
  if (failed) return Failure(std::move(*failed));

  if (auto ok = doc->write("      </spectrumList>\n    </run>\n  </mzML>\n"); !ok) {
    return output_error(ok.error());
  }
  // Taken after the last array is written, so the digest covers the whole .ibd.
  summary.sha1 = bin->digest().hex_digest();
  if (auto ok = doc->overwrite_at(sha1_in_head, summary.sha1); !ok) return output_error(ok.error());
  // The count written up front is the pixel count; after skips it is rewritten at the same width,
  // so no byte moves. With 1200 pixels, 1195 written gives "1195" and 998 written gives "0998".
  if (summary.spectra != pixels.size()) {
    if (auto ok = doc->overwrite_at(count_at, digits_padded(summary.spectra, count_text.size()));
        !ok) {
      return output_error(ok.error());
    }
  }
  summary.bytes = doc->offset();
  summary.ibd_bytes = bin->offset();
  bool exists = false;
  // The binary file first: a document never names a binary file that is not there.
  for (OutputFile* file : {&*bin, &*doc}) {
    if (auto ok = file->commit(options.overwrite, &exists); !ok) {
      return Failure(ConvertError::make(
          exists ? ConvertError::Kind::Exists : ConvertError::Kind::Output,
          exists ? std::string("file exists (use --force to overwrite)") : ok.error()));
    }
  }
  return summary;
}

}  // namespace

// Replaces or adds the extension: "run.imzML" gives "run.ibd", and "run" gives "run.ibd".
std::string ibd_path(const std::string& imzml_path) {
  std::filesystem::path p(imzml_path);
  p.replace_extension(".ibd");
  return p.string();
}

std::expected<ImzmlSummary, ConvertError> write_imzml(const std::string& bundle,
                                                      const std::string& output,
                                                      const ImzmlOptions& options,
                                                      const Progress& progress) {
  // An allocation failure that escapes write_document becomes an OutOfMemory error instead of an
  // exception.
  try {
    return write_document(bundle, output, options, progress);
  } catch (const std::bad_alloc&) {
    return Failure(ConvertError::make(ConvertError::Kind::OutOfMemory, "out of memory"));
  }
}

}  // namespace output
