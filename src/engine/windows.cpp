/*
 * Flattens a run's isolation windows into the column vectors of a WindowTable, one row per window.
 * Rows come frame by frame in run.frames() order: first the frame's entries from run.windows(),
 * then the PRM rows from the acquisition tables that name that frame. Each row also gets the 1/K0
 * span of its scans from the run's calibration. An allocation failure anywhere is returned as
 * Error::out_of_memory rather than thrown.
 */
#include <cmath>
#include <limits>
#include <new>

#include "engine/engine.hpp"

namespace engine {

Result<WindowTable> window_table(const Run& run) {
  try {
    auto windows = run.windows();
    if (!windows) return std::unexpected(std::move(windows.error()));
    auto rows = run.acquisition();
    if (!rows) return std::unexpected(std::move(rows.error()));
    const auto& frames = run.frames();
    // PRM rows by frame position, beside the PASEF and DIA windows.
    std::vector<std::vector<const types::PrmMsMsInfo*>> prm(frames.size());
    for (const types::PrmMsMsInfo& r : (*rows)->prm) {
      auto at = run.find_frame(r.frame_id);
      // A PRM row is dropped when its frame id is unknown or that frame's msms_type is not 10;
      // indexing the rows by frame position lets the loop below emit them in frame order.
      if (at && frames[*at].msms_type == 10) prm[*at].push_back(&r);
    }
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    WindowTable t;
    auto add = [&](const types::Frame& f, int64_t group, int64_t precursor, int64_t target,
                   uint32_t begin, uint32_t end, double mz, double width, double energy) {
      t.frame_id.push_back(f.id);
      t.msms_type.push_back(f.msms_type);
      t.window_group.push_back(group);
      t.precursor_id.push_back(precursor);
      t.target_id.push_back(target);
      t.scan_begin.push_back(begin);
      t.scan_end.push_back(end);
      t.isolation_mz.push_back(mz);
      t.isolation_width.push_back(width);
      t.collision_energy.push_back(energy);
      double low = kNaN, high = kNaN;
      // Both bounds stay NaN without a calibration or for an empty scan range. The first scan
      // gives the high bound and the last scan (end - 1, as end is exclusive) the low one: scans
      // [100, 200) read scans 100 and 199.
      if (run.calibration() && end > begin) {
        const calibration::Calibration cal = run.calibration()->for_frame(f);
        high = cal.scan_to_inv_mobility(begin);
        low = cal.scan_to_inv_mobility(end - 1);
      }
      t.inv_mobility_low.push_back(low);
      t.inv_mobility_high.push_back(high);
    };
    for (size_t i = 0; i < frames.size(); ++i) {
      const types::Frame& f = frames[i];
      for (const Window& w : (**windows)[i]) {
        // In frames of msms_type 9 the window id goes to window_group, in any other frame to
        // precursor_id; the unused column and target_id get -1.
        const bool dia = f.msms_type == 9;
        add(f, dia ? w.id : -1, dia ? -1 : w.id, -1, w.begin, w.end, w.isolation_mz,
            w.isolation_width, w.collision_energy);
      }
      for (const types::PrmMsMsInfo* r : prm[i]) {
        add(f, -1, -1, int64_t{r->target_id}, r->scan_num_begin, r->scan_num_end, r->isolation_mz,
            r->isolation_width, r->collision_energy);
      }
    }
    return t;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::out_of_memory());
  }
}

}  // namespace engine
