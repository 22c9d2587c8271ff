/*
 * Turns corvane_core records into normalised compact JSON text. Each record goes through text_of:
 * the library's to_json builds a value, normalize_record_json rewrites it in place, and dump
 * produces the text, while a conversion error is passed back unchanged. split_record first moves a
 * spectrum's peak arrays out of the record, so only its scalar members reach the JSON and the
 * arrays travel as plain numbers.
 */
#include "record_json.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace record_json {
namespace {

using Value = cc::json::Value;

// Only the bytes A to Z change; every byte of 0x80 or above is left as is, so multi-byte UTF-8
// text passes through intact.
void ascii_lower(std::string& s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

void lower_if_string(Value& v) {
  if (v.is_string()) ascii_lower(v.get_ref<std::string&>());
}

template <class Record>
std::expected<std::string, cc::error::Error> text_of(const Record& record) {
  auto value = cc::json::to_json(record);
  if (!value)
    return std::expected<std::string, cc::error::Error>(std::unexpect, std::move(value.error()));
  normalize_record_json(*value);
  return cc::json::dump(*value);
}

}  // namespace

void normalize_record_json(Value& value) {
  if (!value.is_object()) return;
  auto& members = value.get_ref<Value::object_t&>();
  const bool spectrum = members.contains("native_id");
  // An existing "extra" member is kept as it is, whatever its type.
  if ((spectrum || members.contains("source_file_name")) && !members.contains("extra")) {
    members.emplace("extra", Value::object());
  }
  if (spectrum) {
    constexpr std::array<std::string_view, 3> kReported = {"total_ion_current", "base_peak_mz",
                                                           "base_peak_intensity"};
    for (std::string_view name : kReported) {
      auto found = members.find(std::string(name));
      if (found == members.end()) continue;
      // The stored value is copied, so both names remain: "base_peak_mz": 500.25 also yields
      // "reported_base_peak_mz": 500.25, and a "reported_..." member already present is
      // overwritten.
      Value copy = found->second;
      members["reported_" + std::string(name)] = std::move(copy);
    }
  }
  // The object's members are kept in ascending byte order of their names.
  for (auto& [name, member] : members) {
    // These names are matched at every object level the recursion reaches, and their values are
    // never descended into; a non-string value under them is left alone.
    if (name == "polarity" || name == "analyzer" || name == "scan_mode" || name == "activation") {
      lower_if_string(member);
    } else if (name == "analyzers") {
      if (member.is_array()) {
        for (Value& element : member) lower_if_string(element);
      }
    } else if (name == "mobility_array_kind") {
      if (member.is_string()) {
        const auto& kind = member.get_ref<const std::string&>();
        if (kind == "DriftTimeMilliseconds") {
          member = "drift_time_ms";
        } else if (kind == "InverseReducedVsPerCm2") {
          member = "inverse_reduced_k0";
        }
      }
    } else {
      normalize_record_json(member);
    }
  }
}

std::expected<std::string, cc::error::Error> normalized_text(
    const cc::types::ChromatogramRecord& record) {
  return text_of(record);
}

std::expected<std::string, cc::error::Error> normalized_text(
    const cc::types::RunMetadata& metadata) {
  return text_of(metadata);
}

std::expected<SplitRecord, cc::error::Error> split_record(cc::types::SpectrumRecord record) {
  SplitRecord out;
  out.total_ion_current = record.effective_tic();
  out.base_peak = record.effective_base_peak();
  out.mz = std::exchange(record.mz, {});
  out.intensity = std::exchange(record.intensity, {});
  out.inv_mobility_per_peak = std::exchange(record.inv_mobility_per_peak, std::nullopt);
  auto text = text_of(record);
  if (!text)
    return std::expected<SplitRecord, cc::error::Error>(std::unexpect, std::move(text.error()));
  out.scalars_json = std::move(*text);
  return out;
}

}  // namespace record_json
