// Calibration builders that read GlobalMetadata, and the per-bundle choice
// between the MzCalibration tables and the acquisition-range model.
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "calibration.hpp"
#include "log.hpp"
#include "reader.hpp"
#include "text.hpp"

namespace reader {
namespace {

// Wraps a SQLite failure in the reader's error type so it can be returned through Result.
error::Error sql(error::SqliteError e) { return error::Error::sqlite(std::move(e)); }

// Builds the invalid-metadata error for an absent key; for example, key MzAcqRangeLower gives
// "GlobalMetadata.MzAcqRangeLower is missing".
error::Error missing_key(std::string_view key) {
  return error::Error::invalid_metadata("GlobalMetadata." + std::string(key) + " is missing");
}

// A required GlobalMetadata number: absent is an error, unreadable text NaN.
// Expects the connection lock held.
Result<double> required_f64_locked(const sqlite::Connection& conn, std::string_view key) {
  auto value = global_meta(conn, key);
  // A failed lookup is passed on unchanged. A lookup that succeeds but has no value means the key
  // is absent. Surrounding whitespace is trimmed before parsing.
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::unexpected(missing_key(key));
  return text::parse_f64(text::trim(**value));
}

// The largest NumScans of the run, 0 without frames. Expects the lock held.
Result<uint32_t> max_num_scans_locked(const sqlite::Connection& conn) {
  // MAX over an empty Frames table still yields one row, holding NULL. opt_u32 reads that NULL as
  // empty and value_or turns it into 0.
  auto stmt = sqlite::Statement::prepare(conn, "SELECT MAX(NumScans) FROM Frames");
  if (!stmt) return std::unexpected(sql(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(sql(row.error()));
  if (!*row) return 0u;
  auto value = stmt->opt_u32(0);
  if (!value) return std::unexpected(sql(value.error()));
  return value->value_or(0);
}

// A reason for refusing the calibration tables.
using Refusal = std::unexpected<std::string>;
using Attempt = std::expected<std::map<uint32_t, calibration::TablesMzModel>, std::string>;

// Refusal text for an id that cannot key the uint32 map of models.
std::string out_of_range(int64_t id) {
  return "Frames.MzCalibration value " + std::to_string(id) + " is out of range";
}

// Frames.MzCalibration is read as int64, so only 0 through 2^32-1 pass. For example, -1 and
// 4294967296 are refused.
bool fits_u32(int64_t id) { return id >= 0 && id <= 4294967295ll; }

// One MzCalibration row as a tables model, or the message why it is refused
// (without the "MzCalibration row {id}: " prefix). Expects the lock held.
std::expected<calibration::TablesMzModel, std::string> tables_row_locked(
    const sqlite::Connection& conn, uint32_t id, std::optional<uint32_t> tof_max) {
  // Every SQLite failure becomes a row-level refusal message. The caller then prefixes it with the
  // row id.
  auto unreadable = [](const error::SqliteError& e) {
    return std::unexpected("cannot be read: " + e.message());
  };
  auto stmt = sqlite::Statement::prepare(
      conn,
      "SELECT ModelType, DigitizerTimebase, DigitizerDelay, C0, C1, C2, C3, C4 "
      "FROM MzCalibration WHERE Id = ?1");
  if (!stmt) return unreadable(stmt.error());
  // The uint32 id is bound to ?1.
  if (auto b = stmt->bind_int(1, id); !b) return unreadable(b.error());
  auto row = stmt->step();
  if (!row) return unreadable(row.error());
  // A referenced row that is missing is a refusal rather than a SQL error, so bundle_calibration
  // can still fall back to the range model.
  if (!*row)
    return std::unexpected(std::string("is referenced by Frames but missing from the table"));

  // Column names for messages, listed in the SELECT's order, so kColumns[col] names result column
  // col.
  static const char* const kColumns[] = {
      "ModelType", "DigitizerTimebase", "DigitizerDelay", "C0", "C1", "C2", "C3", "C4"};
  double v[8];
  for (int col = 0; col < 8; ++col) {
    int type = stmt->column_type(col);
    // Each column must be stored as INTEGER or FLOAT. A NULL or TEXT value refuses the row before
    // f64 reads it.
    if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) {
      return std::unexpected(std::string(kColumns[col]) + " is not numeric (" +
                             sqlite::type_name(type) + ")");
    }
    auto value = stmt->f64(col);
    if (!value) return unreadable(value.error());
    v[col] = *value;
  }
  // v follows kColumns: index 0 is ModelType, index 6 is C3, and C4 sits at index 7.
  const double model_type = v[0], c3 = v[6];
  // The comparison is exact: a stored 1 or 1.0 passes, while 1.5 or 2 refuses the row.
  if (model_type != 1.0) {
    return std::unexpected("ModelType " + text::format_float(model_type) +
                           " is not supported (only ModelType 1 is)");
  }
  // C3 is only checked and never copied into the model. Any non-zero value refuses the row.
  if (c3 != 0.0) {
    return std::unexpected("C3 = " + text::format_float(c3) +
                           " is non-zero and the C3 term has not been identified");
  }
  calibration::TablesMzModel model;
  model.digitizer_timebase = v[1];
  model.digitizer_delay = v[2];
  model.c0 = v[3];
  model.c1 = v[4];
  model.c2 = v[5];
  model.c4 = v[7];
  // tof_max is empty when DigitizerNumSamples is absent or unparsable. validate returns a message
  // when the model fails, and that message becomes the refusal.
  if (auto failure = model.validate(tof_max)) return std::unexpected(std::move(*failure));
  return model;
}

// The tables models of every referenced row, the primary row's first in
// `order`; or the reason the tables cannot be used. Expects the lock held.
Attempt tables_attempt_locked(const sqlite::Connection& conn, std::optional<uint32_t> tof_max,
                              uint32_t* primary) {
  {
    // The schema check comes first, so a bundle without the table gives a readable refusal instead
    // of a SQL error from the Frames query.
    auto stmt = sqlite::Statement::prepare(
        conn, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='MzCalibration'");
    if (!stmt) return Refusal("cannot query the schema: " + stmt.error().message());
    auto row = stmt->step();
    if (!row) return Refusal("cannot query the schema: " + row.error().message());
    if (!*row) return Refusal("cannot query the schema: " + error::SqliteError::no_row().message());
    auto count = stmt->i64(0);
    if (!count) return Refusal("cannot query the schema: " + count.error().message());
    if (*count == 0) return Refusal(std::string("the MzCalibration table is absent"));
  }

  std::vector<int64_t> ids;
  {
    auto cannot_read = [](const error::SqliteError& e) {
      return Refusal("cannot read Frames.MzCalibration: " + e.message());
    };
    // Distinct ids are ordered most-used first, with ties broken by the smaller id, so ids.front()
    // is the primary. For example, usage counts {3:10, 1:10, 7:2} give the order 1, 3, 7 and
    // primary 1.
    auto stmt =
        sqlite::Statement::prepare(conn,
                                   "SELECT MzCalibration FROM Frames GROUP BY MzCalibration "
                                   "ORDER BY COUNT(*) DESC, MzCalibration ASC");
    if (!stmt) return cannot_read(stmt.error());
    for (;;) {
      auto row = stmt->step();
      if (!row) return cannot_read(row.error());
      if (!*row) break;
      auto id = stmt->i64(0);
      if (!id) return cannot_read(id.error());
      ids.push_back(*id);
    }
  }
  // An empty Frames table leaves nothing to calibrate from the tables.
  if (ids.empty()) return Refusal(std::string("no frame references an MzCalibration row"));
  // The primary is range-checked and written out before any row is loaded, so *primary is set even
  // when a later row refuses.
  if (!fits_u32(ids.front())) return Refusal(out_of_range(ids.front()));
  *primary = static_cast<uint32_t>(ids.front());

  std::map<uint32_t, calibration::TablesMzModel> models;
  // Every referenced row must pass. One bad row refuses the whole set, and the message names that
  // row's id.
  for (int64_t id : ids) {
    if (!fits_u32(id)) return Refusal(out_of_range(id));
    auto model = tables_row_locked(conn, static_cast<uint32_t>(id), tof_max);
    if (!model) {
      return Refusal("MzCalibration row " + std::to_string(id) + ": " + model.error());
    }
    // GROUP BY makes the ids distinct, so each emplace adds a new key.
    models.emplace(static_cast<uint32_t>(id), *model);
  }
  return models;
}

}  // namespace

// Uses the _locked helpers, so the connection lock must be held. The result is (upper,
// (lower-upper)/scan_max): scan 0 maps to upper and scan scan_max maps to lower. For example,
// lower 0.6, upper 1.6 and scan_max 1000 give (1.6, -0.001).
Result<std::pair<double, double>> mobility_calibration(const sqlite::Connection& conn) {
  auto lower = required_f64_locked(conn, "OneOverK0AcqRangeLower");
  if (!lower) return std::unexpected(std::move(lower.error()));
  auto upper = required_f64_locked(conn, "OneOverK0AcqRangeUpper");
  if (!upper) return std::unexpected(std::move(upper.error()));
  auto scan_max = max_num_scans_locked(conn);
  if (!scan_max) return std::unexpected(std::move(scan_max.error()));
  // A NaN from unreadable text fails these comparisons, so it lands in the error along with zero
  // or reversed bounds.
  if (*lower > 0.0 && *upper > *lower && *scan_max != 0) {
    return std::pair<double, double>(*upper, (*lower - *upper) / static_cast<double>(*scan_max));
  }
  return std::unexpected(error::Error::invalid_metadata(
      "invalid mobility calibration metadata: min=" + text::format_float(*lower) +
      " max=" + text::format_float(*upper) + " scan_max=" + std::to_string(*scan_max)));
}

// Models sqrt(m/z) as intercept + slope * tof index. For example, lo 100, hi 1600 and tof_max
// 150000 give intercept 10 and slope 30/150000 = 0.0002.
Result<calibration::RangeMzModel> range_mz_calibration(const sqlite::Connection& conn) {
  auto lower = required_f64_locked(conn, "MzAcqRangeLower");
  if (!lower) return std::unexpected(std::move(lower.error()));
  auto upper = required_f64_locked(conn, "MzAcqRangeUpper");
  if (!upper) return std::unexpected(std::move(upper.error()));
  auto samples = global_meta(conn, "DigitizerNumSamples");
  if (!samples) return std::unexpected(std::move(samples.error()));
  if (!*samples) return std::unexpected(missing_key("DigitizerNumSamples"));
  // An unparsable sample count becomes 0. It then fails the check below with invalid-metadata,
  // instead of failing the parse here.
  const uint32_t tof_max = text::parse_u32(text::trim(**samples)).value_or(0);
  auto software = global_meta(conn, "AcquisitionSoftware");
  if (!software) return std::unexpected(std::move(software.error()));

  double lo = *lower, hi = *upper;
  // For the one software value compared here, the range is widened by 5 on each side before the
  // model is built. For example, 100..1700 becomes 95..1705.
  if (*software && text::trim(**software) == "Bruker otofControl") {
    lo = lo - 5.0;
    hi = hi + 5.0;
  }
  // The check runs after widening, so the error message reports the widened bounds.
  if (lo > 0.0 && hi > lo && tof_max != 0) {
    calibration::RangeMzModel model;
    model.mz_intercept = std::sqrt(lo);
    model.mz_slope = (std::sqrt(hi) - std::sqrt(lo)) / static_cast<double>(tof_max);
    return model;
  }
  return std::unexpected(error::Error::invalid_metadata(
      "invalid m/z calibration metadata: min=" + text::format_float(lo) +
      " max=" + text::format_float(hi) + " tof_max=" + std::to_string(tof_max)));
}

// The lock is held for the whole call. Mobility is read first because every m/z model shares it.
// The MzCalibration tables are tried next, and only their refusal leads to the range model.
Result<calibration::BundleCalibration> Reader::bundle_calibration() const {
  auto guard = lock_connection();
  if (!guard) return std::unexpected(std::move(guard.error()));

  auto mobility = mobility_calibration(*conn_);
  if (!mobility) return std::unexpected(std::move(mobility.error()));
  const auto [im_intercept, im_slope] = *mobility;

  auto samples = global_meta(*conn_, "DigitizerNumSamples");
  if (!samples) return std::unexpected(std::move(samples.error()));
  std::optional<uint32_t> tof_max;
  // Unlike range_mz_calibration, an absent or unparsable count here just leaves tof_max empty for
  // validate.
  if (*samples) tof_max = text::parse_u32(text::trim(**samples));

  // Pairs one m/z model with the run-wide mobility intercept and slope.
  auto with_mobility = [&](calibration::MzModel model) {
    calibration::Calibration c;
    c.mz = std::move(model);
    c.im_intercept = im_intercept;
    c.im_slope = im_slope;
    return c;
  };

  // Filled in by tables_attempt_locked.
  uint32_t primary = 0;
  Attempt tables = tables_attempt_locked(*conn_, tof_max, &primary);
  if (tables) {
    calibration::BundleCalibration out;
    for (const auto& [id, model] : *tables) {
      out.per_row.emplace(id, with_mobility(calibration::MzModel{model}));
    }
    // at() cannot miss: on success, primary is the first id that was loaded into the map.
    out.default_calibration = out.per_row.at(primary);
    out.model_kind = calibration::MzModelKind::Tables;
    return out;
  }
  // The refusal text is kept for either the error below or the fallback warning.
  std::string reason = std::move(tables.error());

  auto range = range_mz_calibration(*conn_);
  if (!range) {
    // An invalid-metadata failure gets the tables refusal appended, so the message explains why
    // both models failed. Other errors, such as SQL errors, are passed on unchanged.
    if (range.error().kind() == error::Kind::InvalidMetadata) {
      return std::unexpected(error::Error::invalid_metadata(
          range.error().text() + " (calibration tables unusable: " + reason + ")"));
    }
    return std::unexpected(std::move(range.error()));
  }
  // The warning is emitted only once the fallback has succeeded.
  logging::emit(logging::Level::Warn, "velmora::reader",
                calibration::fallback_warning(bundle_dir_, reason));

  calibration::BundleCalibration out;
  out.default_calibration = with_mobility(calibration::MzModel{*range});
  // Only the default calibration is set here; per_row is not filled.
  out.fallback_reason = std::move(reason);
  out.model_kind = calibration::MzModelKind::RangeFallback;
  return out;
}

}  // namespace reader
