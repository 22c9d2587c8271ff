/*
 * Implements the record helpers: builder-style setters that consume the record, and derived values
 * that prefer stored header fields and fall back to computing from the peak arrays.
 */
#include <corvane_core/types.hpp>
#include <cstddef>
#include <utility>

namespace corvane_core::types {

// Rvalue-qualified, so it can be called only on a temporary or moved-from record, which it returns
// after replacing both peak arrays.
SpectrumRecord SpectrumRecord::with_peaks(std::vector<double> new_mz,
                                          std::vector<float> new_intensity) && {
  mz = std::move(new_mz);
  intensity = std::move(new_intensity);
  return std::move(*this);
}

double SpectrumRecord::effective_tic() const noexcept {
  if (total_ion_current) return *total_ion_current;
  // -0.0 is the exact additive identity, so the first addition returns the intensity unchanged,
  // and an empty spectrum yields -0.0. Accumulating in double keeps more precision than float.
  double sum = -0.0;
  for (const float value : intensity) sum += static_cast<double>(value);
  return sum;
}

std::optional<BasePeak> SpectrumRecord::effective_base_peak() const noexcept {
  // Both stored values are needed; with only one of them, the peak is recomputed from the arrays.
  if (base_peak_mz && base_peak_intensity) return BasePeak{*base_peak_mz, *base_peak_intensity};
  if (intensity.empty()) return std::nullopt;
  std::size_t best = 0;
  for (std::size_t i = 1; i < intensity.size(); ++i) {
    // Strict > keeps the first index on ties; for example, intensities [5, 9, 9] pick index 1.
    if (intensity[i] > intensity[best]) best = i;
  }
  // A record that breaks the length invariant has no m/z for its maximum.
  if (best >= mz.size()) return std::nullopt;
  return BasePeak{mz[best], static_cast<double>(intensity[best])};
}

RunMetadata RunMetadata::make(std::string_view source_file_name, CvTerm source_file_format,
                              CvTerm native_id_format, CvTerm instrument,
                              std::string_view software_name, std::string_view software_version) {
  RunMetadata m;
  m.source_file_name = std::string(source_file_name);
  m.source_file_format = std::move(source_file_format);
  m.native_id_format = std::move(native_id_format);
  m.instrument = std::move(instrument);
  m.software_name = std::string(software_name);
  m.software_version = std::string(software_version);
  return m;
}

RunMetadata RunMetadata::with_extra_map(ExtraMap map) && {
  extra = std::move(map);
  return std::move(*this);
}

}  // namespace corvane_core::types
