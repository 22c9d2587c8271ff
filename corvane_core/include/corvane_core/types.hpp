#pragma once

#include <corvane_core/enums.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace corvane_core::types {

// Text of a controlled-vocabulary term: either a view of text with static storage duration (the
// constants of the cv module, never copied) or a string of its own.
class TermText {
 public:
  TermText() = default;
  TermText(std::string text) : text_(std::move(text)) {}
  TermText(const char* text) : text_(std::string(text)) {}

  // `text` must outlive every copy of the result; meant for string literals and constants.
  static TermText from_static(std::string_view text) noexcept {
    TermText t;
    t.text_ = text;
    return t;
  }

  [[nodiscard]] std::string_view view() const noexcept {
    if (const auto* s = std::get_if<std::string>(&text_)) return *s;
    return std::get<std::string_view>(text_);
  }
  [[nodiscard]] bool is_static() const noexcept {
    return std::holds_alternative<std::string_view>(text_);
  }

  friend bool operator==(const TermText& a, const TermText& b) noexcept {
    return a.view() == b.view();
  }
  friend bool operator==(const TermText& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const TermText& a, const char* b) noexcept { return a.view() == b; }

 private:
  std::variant<std::string, std::string_view> text_;
};

struct CvTerm {
  TermText accession;
  TermText name;

  friend bool operator==(const CvTerm&, const CvTerm&) = default;
};

// Keys in ascending byte order: std::less on std::string compares as unsigned char.
using ExtraMap = std::map<std::string, std::string, std::less<>>;

struct PrecursorInfo {
  std::optional<double> target_mz;
  std::optional<double> selected_mz;
  std::optional<double> isolation_width;
  std::optional<std::int32_t> charge;
  std::optional<double> intensity;
  std::optional<double> collision_energy;
  bool ce_is_nce = false;
  std::optional<std::string> precursor_native_id;
  std::optional<enums::Activation> activation;
  std::optional<enums::Analyzer> analyzer;
  std::optional<double> ccs;

  friend bool operator==(const PrecursorInfo&, const PrecursorInfo&) = default;
};

struct BasePeak {
  double mz;
  double intensity;

  friend bool operator==(const BasePeak&, const BasePeak&) = default;
};

// `mz`, `intensity` and, when present, `inv_mobility_per_peak` have one entry per peak. Producers
// keep them the same length; the operations below rely on it.
struct SpectrumRecord {
  std::uint64_t index = 0;
  std::uint32_t scan_number = 0;
  std::string native_id;
  std::uint32_t ms_level = 0;
  std::optional<enums::Polarity> polarity;
  std::optional<enums::ScanMode> scan_mode;
  std::optional<enums::Analyzer> analyzer;
  std::optional<std::uint32_t> acquisition_event_id;
  std::optional<std::string> filter;
  double retention_time_sec = 0.0;
  std::optional<double> total_ion_current;
  std::optional<double> base_peak_mz;
  std::optional<double> base_peak_intensity;
  std::optional<double> low_mz;
  std::optional<double> high_mz;
  std::optional<double> ion_injection_time_ms;
  std::optional<double> inv_mobility;
  std::optional<double> faims_cv;
  std::optional<PrecursorInfo> precursor;
  std::vector<double> mz;
  std::vector<float> intensity;
  std::optional<std::vector<float>> inv_mobility_per_peak;
  ExtraMap extra;

  // Replaces the peak lists and nothing else; the lengths are not compared.
  [[nodiscard]] SpectrumRecord with_peaks(std::vector<double> new_mz,
                                          std::vector<float> new_intensity) &&;

  // The reported total ion current, else the sum of the intensities in list order, starting
  // from -0.0 (so an empty list gives -0.0).
  [[nodiscard]] double effective_tic() const noexcept;

  // The reported base peak when both of its values are present, else the first most intense
  // peak, else nothing for an empty spectrum.
  [[nodiscard]] std::optional<BasePeak> effective_base_peak() const noexcept;

  friend bool operator==(const SpectrumRecord&, const SpectrumRecord&) = default;
};

struct ChromatogramRecord {
  std::uint64_t index = 0;
  std::string id;
  std::optional<CvTerm> chromatogram_type;
  std::optional<double> precursor_mz;
  std::optional<double> product_mz;
  std::vector<float> time_sec;
  std::vector<float> intensity;

  friend bool operator==(const ChromatogramRecord&, const ChromatogramRecord&) = default;
};

struct RunMetadata {
  std::string source_file_name;
  CvTerm source_file_format;
  CvTerm native_id_format;
  CvTerm instrument;
  std::optional<std::string> instrument_serial_number;
  std::string software_name;
  std::string software_version;
  std::optional<std::string> acquisition_software_name;
  std::optional<std::string> acquisition_software_version;
  std::optional<std::string> start_timestamp;
  std::optional<enums::MobilityArrayKind> mobility_array_kind;
  std::vector<enums::Analyzer> analyzers;
  ExtraMap extra;

  // Every optional field absent, `analyzers` and `extra` empty.
  [[nodiscard]] static RunMetadata make(std::string_view source_file_name,
                                        CvTerm source_file_format, CvTerm native_id_format,
                                        CvTerm instrument, std::string_view software_name,
                                        std::string_view software_version);

  [[nodiscard]] RunMetadata with_extra_map(ExtraMap map) &&;

  friend bool operator==(const RunMetadata&, const RunMetadata&) = default;
};

}  // namespace corvane_core::types
