/*
 * Converts spectrum, chromatogram and run-metadata records into JSON values and serializes them to
 * text. Builders in the anonymous namespace map each field to a fixed key and turn absent
 * optionals and non-finite numbers into null, so every key is present with a representable value.
 * Only the extra map is omitted when it is empty. The public to_json overloads run a builder
 * inside guarded, and dump does the same for serialization, so a JSON library exception reaches
 * the caller as a Format error instead of escaping.
 */
#include <cmath>
#include <corvane_core/enums.hpp>
#include <corvane_core/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace corvane_core::json {
namespace {

// JSON has no NaN or infinity literals, so such values become null; for example, a NaN retention
// time is written as null rather than as invalid text.
Value number(double x) { return std::isfinite(x) ? Value(x) : Value(nullptr); }

Value number(const std::optional<double>& x) { return x ? number(*x) : Value(nullptr); }

template <class Float>
Value numbers(const std::vector<Float>& xs) {
  Value out = Value::array();
  auto& array = out.get_ref<Value::array_t&>();
  array.reserve(xs.size());
  // Each element goes through number(), so a NaN intensity becomes null in place and the array
  // keeps its length, staying aligned with its partner array.
  for (const Float x : xs) array.push_back(number(static_cast<double>(x)));
  return out;
}

template <class T>
Value optional(const std::optional<T>& x) {
  return x ? Value(*x) : Value(nullptr);
}

template <class Enum>
Value enumerator(const std::optional<Enum>& x) {
  // An out-of-range enumerator gets the empty name from enums::name, so it is written as an empty
  // string rather than null.
  return x ? Value(enums::name(*x)) : Value(nullptr);
}

Value text(const std::optional<std::string>& x) { return optional(x); }

Value cv_term(const types::CvTerm& term) {
  Value out = Value::object();
  out["accession"] = term.accession.view();
  out["name"] = term.name.view();
  return out;
}

void put_extra(Value& out, const types::ExtraMap& extra) {
  // Unlike the other fields, extra is left out entirely when the map is empty, instead of being
  // written as null or {}.
  if (extra.empty()) return;
  Value map = Value::object();
  for (const auto& [key, value] : extra) map[key] = value;
  out["extra"] = std::move(map);
}

Value precursor(const types::PrecursorInfo& p) {
  Value out = Value::object();
  out["target_mz"] = number(p.target_mz);
  out["selected_mz"] = number(p.selected_mz);
  out["isolation_width"] = number(p.isolation_width);
  out["charge"] = optional(p.charge);
  out["intensity"] = number(p.intensity);
  out["collision_energy"] = number(p.collision_energy);
  out["ce_is_nce"] = p.ce_is_nce;
  out["precursor_native_id"] = text(p.precursor_native_id);
  out["activation"] = enumerator(p.activation);
  out["analyzer"] = enumerator(p.analyzer);
  out["ccs"] = number(p.ccs);
  return out;
}

Value spectrum(const types::SpectrumRecord& r) {
  Value out = Value::object();
  out["index"] = r.index;
  out["scan_number"] = r.scan_number;
  out["native_id"] = r.native_id;
  out["ms_level"] = r.ms_level;
  out["polarity"] = enumerator(r.polarity);
  out["scan_mode"] = enumerator(r.scan_mode);
  out["analyzer"] = enumerator(r.analyzer);
  out["acquisition_event_id"] = optional(r.acquisition_event_id);
  out["filter"] = text(r.filter);
  out["retention_time_sec"] = number(r.retention_time_sec);
  out["total_ion_current"] = number(r.total_ion_current);
  out["base_peak_mz"] = number(r.base_peak_mz);
  out["base_peak_intensity"] = number(r.base_peak_intensity);
  out["low_mz"] = number(r.low_mz);
  out["high_mz"] = number(r.high_mz);
  out["ion_injection_time_ms"] = number(r.ion_injection_time_ms);
  out["inv_mobility"] = number(r.inv_mobility);
  out["faims_cv"] = number(r.faims_cv);
  // A missing precursor is written as a single null, not as an object full of nulls.
  out["precursor"] = r.precursor ? precursor(*r.precursor) : Value(nullptr);
  out["mz"] = numbers(r.mz);
  out["intensity"] = numbers(r.intensity);
  out["inv_mobility_per_peak"] =
      r.inv_mobility_per_peak ? numbers(*r.inv_mobility_per_peak) : Value(nullptr);
  put_extra(out, r.extra);
  return out;
}

Value chromatogram(const types::ChromatogramRecord& r) {
  Value out = Value::object();
  out["index"] = r.index;
  out["id"] = r.id;
  out["chromatogram_type"] = r.chromatogram_type ? cv_term(*r.chromatogram_type) : Value(nullptr);
  out["precursor_mz"] = number(r.precursor_mz);
  out["product_mz"] = number(r.product_mz);
  out["time_sec"] = numbers(r.time_sec);
  out["intensity"] = numbers(r.intensity);
  return out;
}

Value run_metadata(const types::RunMetadata& m) {
  Value out = Value::object();
  out["source_file_name"] = m.source_file_name;
  out["source_file_format"] = cv_term(m.source_file_format);
  out["native_id_format"] = cv_term(m.native_id_format);
  out["instrument"] = cv_term(m.instrument);
  out["instrument_serial_number"] = text(m.instrument_serial_number);
  out["software_name"] = m.software_name;
  out["software_version"] = m.software_version;
  out["acquisition_software_name"] = text(m.acquisition_software_name);
  out["acquisition_software_version"] = text(m.acquisition_software_version);
  out["start_timestamp"] = text(m.start_timestamp);
  out["mobility_array_kind"] = enumerator(m.mobility_array_kind);
  Value analyzers = Value::array();
  // This key is always written, as an empty array when no analyzers are listed.
  for (const enums::Analyzer a : m.analyzers) analyzers.push_back(enums::name(a));
  out["analyzers"] = std::move(analyzers);
  put_extra(out, m.extra);
  return out;
}

// Turns a JSON library exception thrown while building into a Format error, so the public
// overloads never throw that exception type.
template <class Build>
std::expected<Value, error::Error> guarded(Build build) {
  try {
    return build();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(error::Error::format(e.what()));
  }
}

}  // namespace

std::expected<Value, error::Error> to_json(const types::SpectrumRecord& record) {
  return guarded([&] { return spectrum(record); });
}

std::expected<Value, error::Error> to_json(const types::ChromatogramRecord& record) {
  return guarded([&] { return chromatogram(record); });
}

std::expected<Value, error::Error> to_json(const types::RunMetadata& metadata) {
  return guarded([&] { return run_metadata(metadata); });
}

std::expected<std::string, error::Error> dump(const Value& value) {
  try {
    // dump() can throw, for example on a string that is not valid UTF-8; that case surfaces as a
    // Format error.
    return value.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(error::Error::format(e.what()));
  }
}

}  // namespace corvane_core::json
