// The two sources over a bundle: one borrowing a reader for one call, one
// owning a reader of its own so that it can move to a worker thread.
#include <string>
#include <utility>
#include <vector>

#include "mzml/mzml.hpp"
#include "text.hpp"

namespace mzml {
namespace {

constexpr std::string_view kDefaultSourceFileName = "bundle.d";

// Metadata, serial number, bundle calibration and frame list, in that order;
// the first failure is returned as it is.
reader::Result<SourceData> read_source_data(const reader::Reader& reader,
                                            std::string source_file_name) {
  auto metadata = reader.metadata();
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  auto serial = reader.instrument_serial_number();
  if (!serial) return std::unexpected(std::move(serial.error()));
  auto calibration = reader.bundle_calibration();
  if (!calibration) return std::unexpected(std::move(calibration.error()));
  auto frames = reader.frames();
  if (!frames) return std::unexpected(std::move(frames.error()));
  return SourceData{std::move(*metadata), std::move(*serial), std::move(*calibration),
                    std::move(*frames), std::move(source_file_name)};
}

}  // namespace

// Walks components from the right. For "a/b/./" it skips "" and "." and returns "b"; "/" and ""
// give nothing, and "a/.." gives nothing rather than resolving the parent.
std::optional<std::string_view> last_path_component(std::string_view path) {
  while (!path.empty()) {
    size_t slash = path.rfind('/');
    std::string_view component = slash == std::string_view::npos ? path : path.substr(slash + 1);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
    // Empty components come from repeated or trailing slashes.
    if (component.empty() || component == ".") continue;
    if (component == "..") return std::nullopt;
    return component;
  }
  return std::nullopt;
}

std::string stream_source_file_name(std::string_view path) {
  if (auto name = last_path_component(path)) return text::lossy_utf8(*name);
  return std::string(kDefaultSourceFileName);
}

reader::Result<TdfSource> TdfSource::make(const reader::Reader& reader,
                                          std::string source_file_name) {
  // On success the source keeps a pointer to `reader`, not a copy, so the caller must keep the
  // reader alive as long as the source.
  auto data = read_source_data(reader, std::move(source_file_name));
  if (!data) return std::unexpected(std::move(data.error()));
  return TdfSource(reader, std::move(*data));
}

reader::Result<OwnedTdfSource> TdfSource::open(const std::string& path) {
  auto opened = reader::Reader::open(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // The reader is moved to the heap before anything reads it, so the address stored by the
  // borrowing source stays the same when the OwnedTdfSource is moved.
  auto owned = std::make_unique<reader::Reader>(std::move(*opened));
  auto data = read_source_data(*owned, stream_source_file_name(path));
  if (!data) return std::unexpected(std::move(data.error()));
  return OwnedTdfSource(std::move(owned), std::move(*data));
}

cc::types::RunMetadata TdfSource::run_metadata() const {
  // Built afresh on each call from the data read at construction; the reader is not consulted.
  return run_metadata_for(data_.metadata, data_.source_file_name, data_.instrument_serial_number,
                          data_.calibration);
}

std::unique_ptr<cc::source::SpectrumIterator> TdfSource::iter_spectra() const {
  // The iterator refers to this source's reader and data, so it must not outlive the source.
  return frame_iter(*reader_, data_.calibration, data_.frames);
}

std::unique_ptr<cc::source::ChromatogramIterator> TdfSource::iter_chromatograms() const {
  // Chromatograms use only the reader and the frame list, not the calibration.
  return chromatogram_iter(*reader_, data_.frames);
}

}  // namespace mzml
