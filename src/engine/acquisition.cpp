/*
 * Reads the engine's own view of a bundle's analysis.tdf: the Frames rows with a no-data flag, and
 * the PASEF, PRM and MALDI rows of a run. Each public read opens its own read-only connection and
 * steps a fixed or built query through each_row. Each row is mapped with codec::frame_from_row or
 * a Fields chain, and the first SQL or mapping error ends the read and becomes its result.
 * Optional tables are checked for first and read as empty when absent.
 */
#include "engine/acquisition.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "codec.hpp"
#include "sqlite.hpp"

namespace engine {
namespace {

// The module's frame query, with a frame without data read as TimsId 0 and
// flagged in a last column.
constexpr std::string_view kFramesSql =
    R"sql(SELECT Id, Time, NumScans, NumPeaks,
                 CASE WHEN TimsId IS NULL AND NumScans = 0 THEN 0 ELSE TimsId END AS TimsId,
                 Polarity, ScanMode, MsMsType, MzCalibration, AccumulationTime,
                 SummedIntensities, MaxIntensity, TimsId IS NULL AND NumScans = 0
          FROM Frames ORDER BY Id ASC)sql";

// The row mappings below read these columns by index 0 to 6, so the select list and the mapping
// must change together.
constexpr std::string_view kPasefSql =
    R"sql(SELECT Frame, ScanNumBegin, ScanNumEnd, IsolationMz, IsolationWidth,
                 CollisionEnergy, Precursor
          FROM PasefFrameMsMsInfo ORDER BY Frame ASC, ScanNumBegin ASC)sql";

constexpr std::string_view kPrmSql =
    R"sql(SELECT Frame, ScanNumBegin, ScanNumEnd, IsolationMz, IsolationWidth,
                 CollisionEnergy, Target
          FROM PrmFrameMsMsInfo ORDER BY Frame ASC, ScanNumBegin ASC)sql";

// The MaldiFrameInfo columns read, in this order; a missing one reads as NULL.
constexpr std::array<std::string_view, 12> kMaldiColumns = {
    "Frame",        "XIndexPos",      "YIndexPos",       "SpotName",
    "RegionNumber", "MotorPositionX", "MotorPositionY",  "LaserInfo",
    "LaserPower",   "LaserRepRate",   "LaserApplyTimes", "LaserShots"};

// Wraps an SQLite error in the reader's error type, so every failure here has one type.
error::Error sql(error::SqliteError e) { return error::Error::sqlite(std::move(e)); }

// The database is the bundle directory's analysis.tdf, opened read-only.
reader::Result<sqlite::Connection> connect(const std::string& bundle_dir) {
  auto conn = sqlite::Connection::open_readonly(bundle_dir + "/analysis.tdf");
  if (!conn) return std::unexpected(sql(std::move(conn.error())));
  return std::move(*conn);
}

// Steps `sql_text` to its end, handing each row to map(stmt), which returns
// false with `failure` set to stop.
template <class Map>
reader::Result<void> each_row(const sqlite::Connection& conn, std::string_view sql_text, Map map) {
  // step gives true for a row and false at the end, and the end returns success. A mapping error
  // is wrapped the same way as a statement error.
  auto stmt = sqlite::Statement::prepare(conn, sql_text);
  if (!stmt) return std::unexpected(sql(std::move(stmt.error())));
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(sql(std::move(row.error())));
    if (!*row) return {};
    if (auto ok = map(*stmt); !ok) return std::unexpected(sql(std::move(ok.error())));
  }
}

// Reads column values into fields in order; the first failure is kept.
class Fields {
 public:
  // After a failure the later reads are still evaluated, since they are arguments, but nothing
  // more is stored. The fields after the error keep their defaults, and done() reports the first
  // error.
  template <class T, class F>
  Fields& operator()(sqlite::Result<T> value, F& field) {
    if (error_) return *this;
    if (!value) {
      error_ = std::move(value.error());
    } else {
      field = std::move(*value);
    }
    return *this;
  }
  // It is rvalue-qualified, so it is called once at the end of a chain, as std::move(read).done().
  sqlite::Result<void> done() && {
    if (error_) return std::unexpected(std::move(*error_));
    return {};
  }

 private:
  std::optional<error::SqliteError> error_;
};

reader::Result<std::string> maldi_sql(const sqlite::Connection& conn) {
  std::vector<std::string> present;
  auto listed = each_row(conn, "PRAGMA table_info(MaldiFrameInfo)",
                         [&](const sqlite::Statement& s) -> sqlite::Result<void> {
                           auto name = s.text(1);
                           if (!name) return std::unexpected(std::move(name.error()));
                           present.push_back(std::move(*name));
                           return {};
                         });
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::string text = "SELECT ";
  for (size_t i = 0; i < kMaldiColumns.size(); ++i) {
    if (i) text += ", ";
    bool found = false;
    for (const auto& p : present) found |= p == kMaldiColumns[i];
    // LaserInfo is text in some bundles and a number in others.
    const bool cast = found && kMaldiColumns[i] == "LaserInfo";
    if (!found) {
      text.append("NULL");
      continue;
    }
    if (cast) text.append("CAST(");
    // Names are double-quoted as SQL identifiers.
    text.push_back('"');
    text.append(kMaldiColumns[i]);
    text.push_back('"');
    if (cast) text.append(" AS TEXT)");
  }
  text += " FROM MaldiFrameInfo ORDER BY Frame ASC";
  return text;
}

}  // namespace

// Each frame and its flag are pushed together, so no_data[i] always belongs to frames[i]. A NULL
// flag reads as false.
reader::Result<FrameRows> read_frame_rows(const std::string& bundle_dir) {
  auto conn = connect(bundle_dir);
  if (!conn) return std::unexpected(std::move(conn.error()));
  FrameRows out;
  auto ok = each_row(*conn, kFramesSql, [&](const sqlite::Statement& s) -> sqlite::Result<void> {
    auto frame = codec::frame_from_row(s);
    if (!frame) return std::unexpected(std::move(frame.error()));
    auto no_data = s.opt_i64(12);
    if (!no_data) return std::unexpected(std::move(no_data.error()));
    out.frames.push_back(std::move(*frame));
    // Column 12 is the flag column the query adds after the twelve Frames columns.
    out.no_data.push_back(no_data->value_or(0) != 0);
    return {};
  });
  if (!ok) return std::unexpected(std::move(ok.error()));
  return out;
}

reader::Result<AcquisitionRows> read_acquisition_rows(const std::string& bundle_dir) {
  auto conn = connect(bundle_dir);
  if (!conn) return std::unexpected(std::move(conn.error()));
  AcquisitionRows out;
  auto has = [&](std::string_view table) { return reader::table_exists(*conn, table); };

  // An error while checking for a table ends the read, the same as a row error.
  auto pasef = has("PasefFrameMsMsInfo");
  if (!pasef) return std::unexpected(std::move(pasef.error()));
  if (*pasef) {
    auto ok = each_row(*conn, kPasefSql, [&](const sqlite::Statement& s) -> sqlite::Result<void> {
      PasefRow row;
      std::optional<uint32_t> precursor;
      auto& i = row.info;
      auto read = Fields()(s.u32(0), i.frame_id)(s.u32(1), i.scan_num_begin)(
          s.u32(2), i.scan_num_end)(s.f64(3), i.isolation_mz)(s.f64(4), i.isolation_width)(
          s.f64(5), i.collision_energy)(s.opt_u32_low(6), precursor);
      if (auto done = std::move(read).done(); !done) return done;
      // has_precursor keeps a NULL Precursor apart from a real id of 0.
      row.has_precursor = precursor.has_value();
      i.precursor_id = precursor.value_or(0);
      out.pasef.push_back(row);
      return {};
    });
    if (!ok) return std::unexpected(std::move(ok.error()));
  }

  auto prm = has("PrmFrameMsMsInfo");
  if (!prm) return std::unexpected(std::move(prm.error()));
  if (*prm) {
    auto ok = each_row(*conn, kPrmSql, [&](const sqlite::Statement& s) -> sqlite::Result<void> {
      types::PrmMsMsInfo i;
      auto read = Fields()(s.u32(0), i.frame_id)(s.u32(1), i.scan_num_begin)(
          s.u32(2), i.scan_num_end)(s.f64(3), i.isolation_mz)(s.f64(4), i.isolation_width)(
          s.f64(5), i.collision_energy)(s.u32_low(6), i.target_id);
      if (auto done = std::move(read).done(); !done) return done;
      out.prm.push_back(i);
      return {};
    });
    if (!ok) return std::unexpected(std::move(ok.error()));
  }

  auto maldi = has("MaldiFrameInfo");
  if (!maldi) return std::unexpected(std::move(maldi.error()));
  if (*maldi) {
    // imaging follows the table's presence, even when the table has no rows.
    out.imaging = true;
    auto text = maldi_sql(*conn);
    if (!text) return std::unexpected(std::move(text.error()));
    auto ok = each_row(*conn, *text, [&](const sqlite::Statement& s) -> sqlite::Result<void> {
      MaldiSpot m;
      std::optional<std::string> name;
      auto read = Fields()(s.u32(0), m.frame_id)(s.i64(1), m.x)(s.i64(2), m.y)(s.opt_text(3), name)(
          s.opt_i64(4), m.region)(s.opt_f64(5), m.motor_x)(s.opt_f64(6), m.motor_y)(
          s.opt_text(7), m.laser_info)(s.opt_f64(8), m.laser_power)(s.opt_f64(9), m.laser_rep_rate)(
          s.opt_i64(10), m.laser_apply_times)(s.opt_i64(11), m.laser_shots);
      if (auto done = std::move(read).done(); !done) return done;
      // A NULL SpotName reads as an empty string.
      m.spot_name = std::move(name).value_or(std::string());
      out.maldi.push_back(std::move(m));
      return {};
    });
    if (!ok) return std::unexpected(std::move(ok.error()));
  }
  return out;
}

}  // namespace engine
