// The run-level record: source, instrument, software and the bundle facts
// kept under "velmora." keys.
#include <corvane_core/cv.hpp>
#include <string>

#include "mzml/mzml.hpp"
#include "text.hpp"

namespace mzml {
namespace {

constexpr std::string_view kSoftwareName = "velmora";
constexpr std::string_view kSoftwareVersion = "3.0.0";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Every position of `positions` holds an ASCII digit.
template <size_t N>
bool digits_at(std::string_view s, const size_t (&positions)[N]) {
  // No bound is checked here: every position must be below s.size(), which is_rfc3339 ensures by
  // testing the length first.
  for (size_t p : positions) {
    if (!is_digit(s[p])) return false;
  }
  return true;
}

// Trims, and turns a value that is empty or only whitespace into nothing, so the run record gets
// no blank software fields.
std::optional<std::string> non_empty_trimmed(std::string_view value) {
  std::string_view t = text::trim(value);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

cc::types::CvTerm instrument_model_term(std::string_view instrument_name) {
  // The first instrument-model match for the name wins; with none, the generic term is used, so
  // the record always has a model.
  if (auto term = cc::cv::match_instrument_model(instrument_name)) return term->to_cv_term();
  return cc::cv::kBrukerInstrumentModel.to_cv_term();
}

bool is_rfc3339(std::string_view s) {
  // Twenty characters is the shortest accepted form: nineteen for the date and time fields plus a
  // one-character 'Z' zone.
  if (s.size() < 20) return false;
  // Positions of the digits in the fixed part; 4, 7, 13 and 16 hold separators and 10 holds the
  // 'T', both checked next.
  static constexpr size_t kDigits[] = {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18};
  if (!digits_at(s, kDigits)) return false;
  if (s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':') return false;
  if (s[10] != 'T' && s[10] != 't') return false;

  // An optional fraction follows the seconds, then the zone. For '.25Z' the digit scan stops at n
  // = 3, the fraction is dropped and 'Z' remains.
  std::string_view rest = s.substr(19);
  if (!rest.empty() && rest.front() == '.') {
    size_t n = 1;
    while (n < rest.size() && is_digit(rest[n])) ++n;
    // At least one fraction digit, and a zone must follow it.
    if (n == 1 || n == rest.size()) return false;
    rest.remove_prefix(n);
  }
  if (rest.size() == 1) return rest[0] == 'Z' || rest[0] == 'z';
  // A numeric offset is exactly six characters: sign, two digits, ':' and two digits; any other
  // length is rejected.
  if (rest.size() == 6) {
    return (rest[0] == '+' || rest[0] == '-') && is_digit(rest[1]) && is_digit(rest[2]) &&
           rest[3] == ':' && is_digit(rest[4]) && is_digit(rest[5]);
  }
  return false;
}

cc::types::RunMetadata run_metadata_for(const types::Metadata& metadata,
                                        std::string_view source_file_name,
                                        const std::optional<std::string>& instrument_serial_number,
                                        const calibration::BundleCalibration& calibration) {
  auto run = cc::types::RunMetadata::make(source_file_name, cc::cv::kBrukerTdfFormat.to_cv_term(),
                                          cc::cv::kBrukerTdfNativeIdFormat.to_cv_term(),
                                          instrument_model_term(metadata.instrument_name),
                                          kSoftwareName, kSoftwareVersion);
  run.instrument_serial_number = instrument_serial_number;
  run.acquisition_software_name = non_empty_trimmed(metadata.acquisition_software);
  run.acquisition_software_version = non_empty_trimmed(metadata.acquisition_software_version);
  // A date-time of another shape is kept only in the extra map, never as the start timestamp.
  if (metadata.acquisition_date_time && is_rfc3339(*metadata.acquisition_date_time)) {
    run.start_timestamp = metadata.acquisition_date_time;
  }
  run.mobility_array_kind = cc::enums::MobilityArrayKind::InverseReducedVsPerCm2;

  cc::types::ExtraMap extra;
  // Records whether m/z came from the calibration tables or the range fallback; the reason is
  // added only when one was given.
  extra.emplace("velmora.mz_calibration",
                calibration.model_kind == calibration::MzModelKind::RangeFallback ? "range_fallback"
                                                                                  : "tables");
  if (calibration.fallback_reason) {
    extra.emplace("velmora.mz_calibration_fallback_reason", *calibration.fallback_reason);
  }
  extra.emplace("velmora.schema_version_major", std::to_string(metadata.schema_version_major));
  extra.emplace("velmora.schema_version_minor", std::to_string(metadata.schema_version_minor));
  extra.emplace("velmora.compression_type", std::to_string(metadata.compression_type));
  extra.emplace("velmora.instrument_name", metadata.instrument_name);
  if (metadata.acquisition_date_time) {
    extra.emplace("velmora.acquisition_date_time", *metadata.acquisition_date_time);
  }
  return std::move(run).with_extra_map(std::move(extra));
}

}  // namespace mzml
