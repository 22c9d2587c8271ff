// The Frames table: one frame by id, or all of them in id order.
#include "codec.hpp"
#include "reader.hpp"

namespace reader {
namespace {

// kFrameSql and kFramesSql select the same twelve columns in the same order, so frame_from_row can
// map rows from either.
constexpr const char* kFrameSql =
    "SELECT Id, Time, NumScans, NumPeaks, TimsId, Polarity, ScanMode, MsMsType,\n"
    "                    MzCalibration, AccumulationTime, SummedIntensities, MaxIntensity\n"
    "             FROM Frames WHERE Id = ?1";

constexpr const char* kFramesSql =
    "SELECT Id, Time, NumScans, NumPeaks, TimsId, Polarity, ScanMode, MsMsType,\n"
    "                    MzCalibration, AccumulationTime, SummedIntensities, MaxIntensity\n"
    "             FROM Frames ORDER BY Id ASC";

// Wraps a SQLite failure in the reader's error type.
error::Error sql(error::SqliteError e) { return error::Error::sqlite(std::move(e)); }

// Expects the connection lock held.
Result<types::Frame> frame_locked(const sqlite::Connection& conn, uint32_t id) {
  auto stmt = sqlite::Statement::prepare(conn, kFrameSql);
  if (!stmt) return std::unexpected(sql(std::move(stmt.error())));
  if (auto b = stmt->bind_int(1, id); !b) return std::unexpected(sql(std::move(b.error())));
  auto row = stmt->step();
  if (!row) return std::unexpected(sql(std::move(row.error())));
  // An unknown id is a SQLite no-row error, not an empty result.
  if (!*row) return std::unexpected(sql(error::SqliteError::no_row()));
  auto frame = codec::frame_from_row(*stmt);
  if (!frame) return std::unexpected(sql(std::move(frame.error())));
  return std::move(*frame);
}

// Expects the connection lock held.
Result<std::vector<types::Frame>> frames_locked(const sqlite::Connection& conn) {
  auto stmt = sqlite::Statement::prepare(conn, kFramesSql);
  if (!stmt) return std::unexpected(sql(std::move(stmt.error())));
  std::vector<types::Frame> frames;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(sql(std::move(row.error())));
    if (!*row) break;
    // The first row that fails to map ends the call, and no partial list is returned.
    auto frame = codec::frame_from_row(*stmt);
    if (!frame) return std::unexpected(sql(std::move(frame.error())));
    frames.push_back(std::move(*frame));
  }
  return frames;
}

}  // namespace

Result<types::Frame> Reader::frame(uint32_t id) const {
  // The guard holds the connection lock until the function returns.
  auto guard = lock_connection();
  if (!guard) return std::unexpected(std::move(guard.error()));
  return frame_locked(*conn_, id);
}

Result<std::vector<types::Frame>> Reader::frames() const {
  auto guard = lock_connection();
  if (!guard) return std::unexpected(std::move(guard.error()));
  return frames_locked(*conn_);
}

}  // namespace reader
