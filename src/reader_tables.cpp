// The acquisition tables: PASEF precursors and MS/MS rows, DIA window groups,
// PRM targets and MS/MS rows. A bundle may lack any of these tables; each
// query asks sqlite_master first and answers "nothing" for a missing table.
#include <map>
#include <string_view>
#include <utility>

#include "reader.hpp"

namespace reader {
namespace {

// Both Precursors queries select the same columns in the same order, so precursor_from_row maps
// rows from either.
constexpr std::string_view kPrecursorSql =
    R"sql(SELECT Id, LargestPeakMz, AverageMz, MonoisotopicMz, Charge,
                    ScanNumber, Intensity, Parent
             FROM Precursors WHERE Id = ?1)sql";

constexpr std::string_view kPrecursorsAllSql =
    R"sql(SELECT Id, LargestPeakMz, AverageMz, MonoisotopicMz, Charge,
                    ScanNumber, Intensity, Parent
             FROM Precursors ORDER BY Id ASC)sql";

constexpr std::string_view kPrmTargetSql =
    R"sql(SELECT Id, ExternalId, Time, OneOverK0, MonoisotopicMz, Charge, Description
                 FROM PrmTargets WHERE Id = ?1)sql";

// Only the first matching row is read, so a frame listed more than once yields that row's group.
constexpr std::string_view kDiaGroupSql =
    "SELECT WindowGroup FROM DiaFrameMsMsInfo WHERE Frame = ?1";

constexpr std::string_view kDiaWindowsSql =
    R"sql(SELECT WindowGroup, ScanNumBegin, ScanNumEnd, IsolationMz, IsolationWidth, CollisionEnergy
                 FROM DiaFrameMsMsWindows WHERE WindowGroup = ?1 ORDER BY ScanNumBegin ASC)sql";

constexpr std::string_view kPrmMsMsSql =
    R"sql(SELECT Frame, ScanNumBegin, ScanNumEnd, IsolationMz, IsolationWidth,
                        CollisionEnergy, Target
                 FROM PrmFrameMsMsInfo WHERE Frame = ?1 ORDER BY ScanNumBegin ASC)sql";

constexpr std::string_view kPasefMsMsSql =
    R"sql(SELECT Frame, ScanNumBegin, ScanNumEnd, IsolationMz, IsolationWidth,
                        CollisionEnergy, Precursor
                 FROM PasefFrameMsMsInfo WHERE Frame = ?1 ORDER BY ScanNumBegin ASC)sql";

// Rows are ordered by frame and, within a frame, by first scan.
constexpr std::string_view kPasefMsMsAllSql =
    R"sql(SELECT Frame, ScanNumBegin, ScanNumEnd, IsolationMz, IsolationWidth,
                        CollisionEnergy, Precursor
                 FROM PasefFrameMsMsInfo ORDER BY Frame ASC, ScanNumBegin ASC)sql";

// Ordering by Frame puts repeated frames next to each other, which the duplicate skip in
// dia_windows_all relies on.
constexpr std::string_view kDiaGroupsAllSql =
    "SELECT Frame, WindowGroup FROM DiaFrameMsMsInfo ORDER BY Frame ASC";

// Ordering by WindowGroup keeps each group's windows contiguous, which is what the run building in
// dia_windows_all needs.
constexpr std::string_view kDiaWindowsAllSql =
    R"sql(SELECT WindowGroup, ScanNumBegin, ScanNumEnd, IsolationMz, IsolationWidth, CollisionEnergy
                 FROM DiaFrameMsMsWindows ORDER BY WindowGroup ASC, ScanNumBegin ASC)sql";

error::Error sql(error::SqliteError e) { return error::Error::sqlite(std::move(e)); }

// Reads the columns of one row into fields, in column order; the first
// failure is kept and stops the row.
class RowReader {
 public:
  template <class T, class F>
  bool operator()(sqlite::Result<T> value, F& field) {
    if (!value) {
      error_ = std::move(value.error());
      return false;
    }
    field = std::move(*value);
    return true;
  }
  // NULL reads as the empty text.
  bool text_or_empty(sqlite::Result<std::optional<std::string>> value, std::string& field) {
    if (!value) {
      error_ = std::move(value.error());
      return false;
    }
    field = std::move(*value).value_or(std::string());
    return true;
  }
  // Rvalue-qualified, so the stored error is moved out once, after the row has failed.
  error::Error error() && { return sql(std::move(error_)); }

 private:
  error::SqliteError error_;
};

// Fields follow the SELECT's column order. MonoisotopicMz and Charge may be NULL, and Parent is
// kept as its low 32 bits.
Result<types::Precursor> precursor_from_row(const sqlite::Statement& s) {
  types::Precursor p;
  RowReader read;
  if (read(s.u32(0), p.id) && read(s.f64(1), p.largest_peak_mz) && read(s.f64(2), p.average_mz) &&
      read(s.opt_f64(3), p.monoisotopic_mz) && read(s.opt_u32_low(4), p.charge) &&
      read(s.f64(5), p.scan_number) && read(s.f64(6), p.intensity) &&
      read(s.u32_low(7), p.parent_frame_id)) {
    return p;
  }
  return std::unexpected(std::move(read).error());
}

// A NULL ExternalId or Description becomes the empty string.
Result<types::PrmTarget> prm_target_from_row(const sqlite::Statement& s) {
  types::PrmTarget t;
  RowReader read;
  if (read(s.u32(0), t.id) && read.text_or_empty(s.opt_text(1), t.external_id) &&
      read(s.f64(2), t.time) && read(s.f64(3), t.one_over_k0) &&
      read(s.f64(4), t.monoisotopic_mz) && read(s.u32_low(5), t.charge) &&
      read.text_or_empty(s.opt_text(6), t.description)) {
    return t;
  }
  return std::unexpected(std::move(read).error());
}

Result<types::DiaWindow> dia_window_from_row(const sqlite::Statement& s) {
  types::DiaWindow w;
  RowReader read;
  if (read(s.u32(0), w.window_group) && read(s.u32(1), w.scan_num_begin) &&
      read(s.u32(2), w.scan_num_end) && read(s.f64(3), w.isolation_mz) &&
      read(s.f64(4), w.isolation_width) && read(s.f64(5), w.collision_energy)) {
    return w;
  }
  return std::unexpected(std::move(read).error());
}

// PASEF and PRM MS/MS rows share their shape; `last` is the precursor or
// target id, kept as its low 32 bits.
template <class Info, uint32_t Info::*Last>
Result<Info> msms_info_from_row(const sqlite::Statement& s) {
  // Last selects the field that receives column 6: target_id for PRM rows and precursor_id for
  // PASEF rows.
  Info info;
  RowReader read;
  if (read(s.u32(0), info.frame_id) && read(s.u32(1), info.scan_num_begin) &&
      read(s.u32(2), info.scan_num_end) && read(s.f64(3), info.isolation_mz) &&
      read(s.f64(4), info.isolation_width) && read(s.f64(5), info.collision_energy) &&
      read(s.u32_low(6), info.*Last)) {
    return info;
  }
  return std::unexpected(std::move(read).error());
}

// Prepares `sql_text` with `id` bound to ?1 as an integer.
Result<sqlite::Statement> prepare_with_id(const sqlite::Connection& conn, std::string_view sql_text,
                                          uint32_t id) {
  auto stmt = sqlite::Statement::prepare(conn, sql_text);
  if (!stmt) return std::unexpected(sql(std::move(stmt.error())));
  // The id is widened to int64, so every uint32 value binds as a non-negative integer.
  if (auto b = stmt->bind_int(1, static_cast<int64_t>(id)); !b) {
    return std::unexpected(sql(std::move(b.error())));
  }
  return std::move(*stmt);
}

// The first row of a single-row statement, mapped; nothing when there is no
// row. Further rows are not read. Expects the connection lock held.
template <class T>
Result<std::optional<T>> first_row_locked(const sqlite::Connection& conn, std::string_view sql_text,
                                          uint32_t id, Result<T> (*map)(const sqlite::Statement&)) {
  auto stmt = prepare_with_id(conn, sql_text, id);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(sql(std::move(row.error())));
  // No matching row gives an empty optional, which is distinct from a SQL error.
  if (!*row) return std::optional<T>();
  auto value = map(*stmt);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<T>(std::move(*value));
}

// Every row of the statement, mapped in order; the first row that fails
// ends the call. Expects the connection lock held.
template <class T>
Result<std::vector<T>> map_rows_locked(sqlite::Statement& stmt,
                                       Result<T> (*map)(const sqlite::Statement&)) {
  std::vector<T> rows;
  for (;;) {
    auto row = stmt.step();
    if (!row) return std::unexpected(sql(std::move(row.error())));
    // The end of the rows returns everything collected. A failure returns no partial list.
    if (!*row) return rows;
    auto value = map(stmt);
    if (!value) return std::unexpected(std::move(value.error()));
    rows.push_back(std::move(*value));
  }
}

// Same as map_rows_locked, but binds id to ?1 first. Expects the connection lock held.
template <class T>
Result<std::vector<T>> all_rows_locked(const sqlite::Connection& conn, std::string_view sql_text,
                                       uint32_t id, Result<T> (*map)(const sqlite::Statement&)) {
  auto stmt = prepare_with_id(conn, sql_text, id);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return map_rows_locked(*stmt, map);
}

// Every row of a statement without parameters. Expects the connection lock held.
template <class T>
Result<std::vector<T>> table_rows_locked(const sqlite::Connection& conn, std::string_view sql_text,
                                         Result<T> (*map)(const sqlite::Statement&)) {
  auto stmt = sqlite::Statement::prepare(conn, sql_text);
  if (!stmt) return std::unexpected(sql(std::move(stmt.error())));
  return map_rows_locked(*stmt, map);
}

// Maps a (Frame, WindowGroup) row into a pair.
Result<std::pair<uint32_t, uint32_t>> frame_group_from_row(const sqlite::Statement& s) {
  std::pair<uint32_t, uint32_t> fg;
  RowReader read;
  if (read(s.u32(0), fg.first) && read(s.u32(1), fg.second)) return fg;
  return std::unexpected(std::move(read).error());
}

// The window group of a DIA frame, nothing when the frame has no entry.
// Expects the connection lock held.
Result<std::optional<uint32_t>> dia_window_group_locked(const sqlite::Connection& conn,
                                                        uint32_t frame_id) {
  auto stmt = prepare_with_id(conn, kDiaGroupSql, frame_id);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(sql(std::move(row.error())));
  // A frame without an entry gives an empty optional rather than an error.
  if (!*row) return std::optional<uint32_t>();
  auto group = stmt->u32(0);
  if (!group) return std::unexpected(sql(std::move(group.error())));
  return std::optional<uint32_t>(*group);
}

}  // namespace

// A missing table and an unknown id both give an empty optional.
Result<std::optional<types::Precursor>> Reader::precursor(uint32_t precursor_id) const {
  auto guard = lock_connection();
  if (!guard) return std::unexpected(std::move(guard.error()));
  // The existence check and the query run under the same lock hold.
  auto exists = table_exists(*conn_, "Precursors");
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) return std::optional<types::Precursor>();
  return first_row_locked(*conn_, kPrecursorSql, precursor_id, precursor_from_row);
}

Result<std::optional<types::PrmTarget>> Reader::prm_target(uint32_t target_id) const {
  auto guard = lock_connection();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto exists = table_exists(*conn_, "PrmTargets");
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) return std::optional<types::PrmTarget>();
  return first_row_locked(*conn_, kPrmTargetSql, target_id, prm_target_from_row);
}

Result<std::optional<types::DiaFrameWindows>> Reader::dia_windows_for_frame(
    uint32_t frame_id) const {
  // One lock hold covers both statements, so the group and its windows are
  // read without another operation of this reader in between.
  auto guard = lock_connection();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto exists = table_exists(*conn_, "DiaFrameMsMsInfo");
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) return std::optional<types::DiaFrameWindows>();
  auto group = dia_window_group_locked(*conn_, frame_id);
  if (!group) return std::unexpected(std::move(group.error()));
  // A frame with no group gives nothing. A group with no windows still gives a result, with an
  // empty window list.
  if (!*group) return std::optional<types::DiaFrameWindows>();
  auto windows = all_rows_locked(*conn_, kDiaWindowsSql, **group, dia_window_from_row);
  if (!windows) return std::unexpected(std::move(windows.error()));
  return std::optional<types::DiaFrameWindows>(
      types::DiaFrameWindows{frame_id, **group, std::move(*windows)});
}

// A missing table gives an empty vector, the same as a frame with no rows.
Result<std::vector<types::PrmMsMsInfo>> Reader::prm_msms_info_for_frame(uint32_t frame_id) const {
  auto guard = lock_connection();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto exists = table_exists(*conn_, "PrmFrameMsMsInfo");
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) return std::vector<types::PrmMsMsInfo>();
  return all_rows_locked(*conn_, kPrmMsMsSql, frame_id,
                         msms_info_from_row<types::PrmMsMsInfo, &types::PrmMsMsInfo::target_id>);
}

// Same flow as prm_msms_info_for_frame, but column 6 fills precursor_id.
Result<std::vector<types::PasefMsMsInfo>> Reader::pasef_msms_info_for_frame(
    uint32_t frame_id) const {
  auto guard = lock_connection();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto exists = table_exists(*conn_, "PasefFrameMsMsInfo");
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) return std::vector<types::PasefMsMsInfo>();
  return all_rows_locked(
      *conn_, kPasefMsMsSql, frame_id,
      msms_info_from_row<types::PasefMsMsInfo, &types::PasefMsMsInfo::precursor_id>);
}

// Reads the whole table in frame and then scan order; a missing table gives an empty vector.
Result<std::vector<types::PasefMsMsInfo>> Reader::pasef_msms_info_all() const {
  auto guard = lock_connection();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto exists = table_exists(*conn_, "PasefFrameMsMsInfo");
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) return std::vector<types::PasefMsMsInfo>();
  return table_rows_locked(
      *conn_, kPasefMsMsAllSql,
      msms_info_from_row<types::PasefMsMsInfo, &types::PasefMsMsInfo::precursor_id>);
}

// Reads every precursor in id order; a missing table gives an empty vector.
Result<std::vector<types::Precursor>> Reader::precursors_all() const {
  auto guard = lock_connection();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto exists = table_exists(*conn_, "Precursors");
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) return std::vector<types::Precursor>();
  return table_rows_locked(*conn_, kPrecursorsAllSql, precursor_from_row);
}

// Two whole-table reads are joined in memory rather than querying the windows once per frame.
Result<std::vector<types::DiaFrameWindows>> Reader::dia_windows_all() const {
  auto guard = lock_connection();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto exists = table_exists(*conn_, "DiaFrameMsMsInfo");
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) return std::vector<types::DiaFrameWindows>();
  auto groups = table_rows_locked(*conn_, kDiaGroupsAllSql, frame_group_from_row);
  if (!groups) return std::unexpected(std::move(groups.error()));
  std::vector<types::DiaFrameWindows> out;
  // With no groups listed, the windows table is never read.
  if (groups->empty()) return out;
  auto windows = table_rows_locked(*conn_, kDiaWindowsAllSql, dia_window_from_row);
  if (!windows) return std::unexpected(std::move(windows.error()));
  // Windows are ordered by group: each frame takes its group's run of them.
  std::map<uint32_t, std::pair<size_t, size_t>> runs;
  // runs maps each group to a half-open index range [i, j) of windows. For example, groups 1, 1, 2
  // give {1: [0,2), 2: [2,3)}. emplace keeps the first run if a group's windows ever fall apart.
  for (size_t i = 0; i < windows->size();) {
    size_t j = i;
    while (j < windows->size() && (*windows)[j].window_group == (*windows)[i].window_group) ++j;
    runs.emplace((*windows)[i].window_group, std::pair<size_t, size_t>(i, j));
    i = j;
  }
  out.reserve(groups->size());
  // The initial 0 is compared only once out is non-empty, so a first frame with id 0 is not
  // skipped.
  uint32_t last_frame = 0;
  for (const auto& [frame_id, group] : *groups) {
    // A frame listed twice keeps the first of its rows.
    if (!out.empty() && frame_id == last_frame) continue;
    last_frame = frame_id;
    types::DiaFrameWindows fw{frame_id, group, {}};
    // A group with no windows still gives an entry, with an empty window list.
    if (auto it = runs.find(group); it != runs.end()) {
      fw.windows.assign(windows->begin() + static_cast<ptrdiff_t>(it->second.first),
                        windows->begin() + static_cast<ptrdiff_t>(it->second.second));
    }
    out.push_back(std::move(fw));
  }
  return out;
}

}  // namespace reader
