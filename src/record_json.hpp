// The JSON shape in which canonical records reach Python: the normalisation
// applied to every record object, and the split of a spectrum record into its
// scalar members (as JSON text) and its peak arrays (kept as numbers).
#pragma once

#include <corvane_core/error.hpp>
#include <corvane_core/json.hpp>
#include <corvane_core/types.hpp>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace record_json {

namespace cc = corvane_core;

// Rewrites an object in place (anything else is left alone, arrays are not
// searched): records with "native_id" or "source_file_name" always get an
// "extra" object; spectrum records copy their stored total ion current and
// base peak to "reported_..." members; enumerator strings become ASCII lower
// case and the mobility array kind gets its short name. Nested objects are
// processed the same way.
void normalize_record_json(cc::json::Value& value);

// Normalised compact JSON text of a record (every list included).
std::expected<std::string, cc::error::Error> normalized_text(
    const cc::types::ChromatogramRecord& record);
std::expected<std::string, cc::error::Error> normalized_text(
    const cc::types::RunMetadata& metadata);

// A spectrum record taken apart for the Python side.
struct SplitRecord {
  // The record without its peak lists (empty "mz" and "intensity", null
  // "inv_mobility_per_peak"), normalised, as compact JSON text.
  std::string scalars_json;
  std::vector<double> mz;
  std::vector<float> intensity;
  std::optional<std::vector<float>> inv_mobility_per_peak;
  // Computed from the record before its peaks were taken out.
  double total_ion_current = 0.0;
  std::optional<cc::types::BasePeak> base_peak;
};

std::expected<SplitRecord, cc::error::Error> split_record(cc::types::SpectrumRecord record);

}  // namespace record_json
