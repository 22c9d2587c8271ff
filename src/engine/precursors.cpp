/*
 * Builds the summed, centroided spectra of PASEF precursors and converts between 1/K0 and CCS.
 * plan_precursors joins the bundle's Precursors rows with the PASEF rows that isolated each one.
 * precursor_spectrum decodes each selection's frame through a FrameCache, sums peaks per TOF
 * within each calibration row, centroids each row, then merges the rows by m/z and trims them. It
 * can also replace the bundle's charge and monoisotopic m/z with an isotope envelope found in the
 * parent MS1 frame. precursor_spectra runs this over the plan's entries on a oneTBB pipeline and
 * hands results back in plan order, each worker keeping its own FrameCache.
 */
#include "engine/precursors.hpp"

#include <oneapi/tbb/info.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <new>
#include <numbers>
#include <unordered_map>
#include <utility>

#include "codec.hpp"
#include "engine/ordered.hpp"
#include "mzml/mzml.hpp"

namespace engine {

namespace {

constexpr uint32_t kMs1 = 0;
constexpr uint32_t kPasef = 8;
// A FrameCache holds at most this many decoded frames and evicts the one used least recently.
constexpr size_t kCachedFrames = 4;

// Mason-Schamp: CCS = 3 z e / (16 N0) * sqrt(2 pi / (mu kB T)) * (1/K0).
constexpr double kElementaryCharge = 1.602176634e-19;            // C
constexpr double kBoltzmann = 1.380649e-23;                      // J/K
constexpr double kDalton = 1.66053906660e-27;                    // kg
constexpr double kLoschmidt = 101325.0 / (kBoltzmann * 273.15);  // m^-3, 0 degC and 1 atm
constexpr double kDriftGasMass = 28.0134;                        // Da, N2
constexpr double kDriftGasTemperature = 305.0;                   // K

// CCS (A^2) per unit of 1/K0 (V s / cm^2) for an ion of this m/z and charge.
std::optional<double> ccs_per_inv_mobility(double mz, int64_t charge) {
  // Non-finite or non-positive m/z and zero charge give nothing; the sign of the charge is
  // dropped, so a negative ion gets the same factor as a positive one.
  if (!(std::isfinite(mz) && mz > 0.0) || charge == 0) return std::nullopt;
  const double z = static_cast<double>(charge < 0 ? -charge : charge);
  // Example: m/z 500 at charge 2 is a 1000 Da ion, and its reduced mass with N2 is 1000 * 28.0134
  // / 1028.0134, about 27.25 Da, before conversion to kg.
  const double ion_mass = mz * z;
  const double reduced_mass = ion_mass * kDriftGasMass / (ion_mass + kDriftGasMass) * kDalton;
  const double factor =
      3.0 * z * kElementaryCharge / (16.0 * kLoschmidt) *
      std::sqrt(2.0 * std::numbers::pi / (reduced_mass * kBoltzmann * kDriftGasTemperature));
  // 1/K0 in V s / m^2 is 1e4 times the value in V s / cm^2; m^2 to A^2 is 1e20.
  return factor * 1e4 * 1e20;
}

}  // namespace

// The two conversions multiply or divide by the same factor, so they undo each other; any
// non-finite or non-positive input gives nothing.
std::optional<double> ccs_from_inv_mobility(double inv_mobility, double mz, int64_t charge) {
  if (!(std::isfinite(inv_mobility) && inv_mobility > 0.0)) return std::nullopt;
  auto k = ccs_per_inv_mobility(mz, charge);
  if (!k) return std::nullopt;
  return *k * inv_mobility;
}

std::optional<double> inv_mobility_from_ccs(double ccs, double mz, int64_t charge) {
  if (!(std::isfinite(ccs) && ccs > 0.0)) return std::nullopt;
  auto k = ccs_per_inv_mobility(mz, charge);
  if (!k) return std::nullopt;
  return ccs / *k;
}

// The parent frame id may name no frame of the run; the caller's fallback position is then used.
size_t precursor_frame(const Run& run, const types::Precursor& precursor, size_t fallback) {
  return run.find_frame(precursor.parent_frame_id).value_or(fallback);
}

std::optional<double> precursor_inv_mobility(const calibration::Calibration& calibration,
                                             const types::Precursor& precursor) {
  // The mobility law is linear in the scan number, so a fractional scan
  // number goes through it as it is.
  const double k0 = calibration.im_intercept + calibration.im_slope * precursor.scan_number;
  // A non-finite or non-positive result counts as no value.
  if (std::isfinite(k0) && k0 > 0.0) return k0;
  return std::nullopt;
}

// Appends rather than replaces, so the peaks of several selections can be gathered into one vector
// before they are summed.
void collect(std::span<const types::Peak> peaks, std::vector<std::pair<uint32_t, uint64_t>>& into) {
  into.reserve(into.size() + peaks.size());
  for (const types::Peak& p : peaks) into.emplace_back(p.tof, p.intensity);
}

// Sorts the pairs by TOF in place, then folds equal TOFs into one entry. Example: (5,10), (3,4),
// (5,2) gives tof [3, 5] and intensity [4, 12]; the sort need not be stable because addition
// ignores order.
TofProfile sum_profile(std::vector<std::pair<uint32_t, uint64_t>>& pairs) {
  std::sort(pairs.begin(), pairs.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  TofProfile out;
  for (const auto& [tof, intensity] : pairs) {
    if (!out.tof.empty() && out.tof.back() == tof) {
      out.intensity.back() += intensity;
    } else {
      out.tof.push_back(tof);
      out.intensity.push_back(intensity);
    }
  }
  return out;
}

namespace {

// The m/z of each TOF of a profile.
std::vector<double> profile_mz(const TofProfile& profile,
                               const calibration::Calibration& calibration) {
  std::vector<double> mz(profile.tof.size());
  for (size_t i = 0; i < mz.size(); ++i) mz[i] = calibration.tof_to_mz(profile.tof[i]);
  return mz;
}

// The profile's positions by falling intensity, the lower TOF first among equals.
std::vector<uint32_t> by_falling_intensity(const TofProfile& profile) {
  // Starts from ascending positions, so the stable sort keeps the earlier position first when
  // intensities are equal.
  std::vector<uint32_t> order(profile.tof.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return profile.intensity[a] > profile.intensity[b];
  });
  return order;
}

// A centroid as it is made, before the centroids are put in m/z order.
struct Made {
  double mz;
  double intensity;
};

// Takes its vector by value and sorts it by m/z, then splits it into the two parallel arrays.
Centroids in_mz_order(std::vector<Made> made) {
  std::sort(made.begin(), made.end(), [](const Made& a, const Made& b) { return a.mz < b.mz; });
  Centroids out;
  out.mz.reserve(made.size());
  out.intensity.reserve(made.size());
  for (const Made& m : made) {
    out.mz.push_back(m.mz);
    out.intensity.push_back(m.intensity);
  }
  return out;
}

}  // namespace

Centroids centroid(const TofProfile& profile, const calibration::Calibration& calibration,
                   uint32_t window) {
  const size_t n = profile.tof.size();
  Centroids out;
  // A zero window turns every profile point into its own centroid, keeping the profile's order.
  if (window == 0) {
    out.mz.reserve(n);
    out.intensity.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      out.mz.push_back(calibration.tof_to_mz(profile.tof[i]));
      out.intensity.push_back(static_cast<double>(profile.intensity[i]));
    }
    return out;
  }
  const std::vector<double> mz = profile_mz(profile, calibration);
  // Greedy: the strongest point not yet taken seeds a centroid, which absorbs every untaken point
  // within window TOF steps on either side.
  const std::vector<uint32_t> order = by_falling_intensity(profile);
  std::vector<bool> taken(n, false);
  std::vector<Made> made;
  for (uint32_t top : order) {
    if (taken[top]) continue;
    // The low bound is clamped at 0 to avoid unsigned wrap. Example: TOF 3 with window 5 gives the
    // range [0, 8].
    const uint64_t low = profile.tof[top] >= window ? profile.tof[top] - window : 0;
    const uint64_t high = uint64_t{profile.tof[top]} + window;
    size_t first = top;
    while (first > 0 && profile.tof[first - 1] >= low) --first;
    double weighted = 0.0, sum = 0.0;
    for (size_t i = first; i < n && profile.tof[i] <= high; ++i) {
      if (taken[i]) continue;
      taken[i] = true;
      const double w = static_cast<double>(profile.intensity[i]);
      weighted += w * mz[i];
      sum += w;
    }
    // The centroid is the intensity-weighted mean m/z; when every absorbed intensity is 0, it
    // falls back to the apex m/z with intensity 0.
    made.push_back({sum > 0.0 ? weighted / sum : mz[top], sum});
  }
  return in_mz_order(std::move(made));
}

Centroids centroid_by_resolution(const TofProfile& profile,
                                 const calibration::Calibration& calibration, double resolution) {
  const size_t n = profile.tof.size();
  const std::vector<double> mz = profile_mz(profile, calibration);
  const std::vector<uint32_t> order = by_falling_intensity(profile);
  std::vector<bool> taken(n, false);
  // The allowance grows with the square root of the valley. Example: a lowest point of 100 allows
  // a rise up to 122, and a lowest point of 0 allows 2.
  auto noise = [](double lowest) { return 2.0 + 2.0 * std::sqrt(lowest); };
  // Whether the side step from `from` to its neighbour `to` stays in the
  // peak whose lowest point so far is `lowest` (updated).
  auto stays = [&](size_t from, size_t to, double& lowest) {
    const uint64_t gap = profile.tof[to] > profile.tof[from] ? profile.tof[to] - profile.tof[from]
                                                             : profile.tof[from] - profile.tof[to];
    // A gap of more than one TOF is read as an empty bin of intensity 0, so after a gap the side
    // goes on only through points of at most 2.
    if (gap > 1) lowest = 0.0;
    const double v = static_cast<double>(profile.intensity[to]);
    // A point that rises above the valley by more than the allowance belongs to another peak.
    // Example: with lowest 100, a point of 130 ends the side.
    if (v > lowest + noise(lowest)) return false;
    lowest = std::min(lowest, v);
    return true;
  };
  std::vector<Made> made;
  for (uint32_t top : order) {
    if (taken[top]) continue;
    // The peak is allowed a half-width of 2 * m/z / resolution. Example: m/z 1000 at resolution
    // 40000 gives 0.05.
    const double width = 2.0 * mz[top] / resolution;
    const double apex = static_cast<double>(profile.intensity[top]);
    size_t first = top, last = top;
    double lowest = apex;
    // Beyond the width, a side goes on only down a falling tail.
    auto tail = [&](size_t from, size_t to) {
      // A tail step needs adjacent TOFs and an intensity that does not rise.
      const uint64_t a = profile.tof[from], b = profile.tof[to];
      return (a > b ? a - b : b - a) == 1 && profile.intensity[to] <= profile.intensity[from];
    };
    // Each side stops at a point that is already taken, so peaks never share points; the left side
    // starts from the apex as its valley, and the right side restarts from it below.
    while (first > 0 && !taken[first - 1] &&
           (mz[top] - mz[first - 1] <= width ? stays(first, first - 1, lowest)
                                             : tail(first, first - 1))) {
      --first;
    }
    lowest = apex;
    while (
        last + 1 < n && !taken[last + 1] &&
        (mz[last + 1] - mz[top] <= width ? stays(last, last + 1, lowest) : tail(last, last + 1))) {
      ++last;
    }
    double weighted = 0.0, sum = 0.0;
    // Every point in [first, last] was checked to be untaken while the sides grew, so all of them
    // are summed.
    for (size_t i = first; i <= last; ++i) {
      taken[i] = true;
      const double w = static_cast<double>(profile.intensity[i]);
      weighted += w * mz[i];
      sum += w;
    }
    made.push_back({sum > 0.0 ? weighted / sum : mz[top], sum});
  }
  return in_mz_order(std::move(made));
}

Centroids centroid(const TofProfile& profile, const calibration::Calibration& calibration,
                   const CentroidOptions& options) {
  // A positive resolution takes precedence over the TOF window.
  if (options.resolution > 0.0)
    return centroid_by_resolution(profile, calibration, options.resolution);
  return centroid(profile, calibration, options.window);
}

namespace {

// The index of the centroid nearest `mz` within `ppm`, if any.
std::optional<size_t> nearest_peak(const Centroids& c, double mz, double ppm) {
  // Needs c.mz ascending; lower_bound finds the first m/z not below the target, so only that
  // centroid and the one before it can be nearest.
  const auto it = std::lower_bound(c.mz.begin(), c.mz.end(), mz);
  const size_t i = static_cast<size_t>(it - c.mz.begin());
  std::optional<size_t> best;
  for (size_t j : {i - 1, i}) {
    if (j >= c.mz.size()) continue;  // i - 1 wraps at 0
    // The tolerance scales with the target. Example: m/z 500 at 10 ppm allows 0.005.
    if (std::abs(c.mz[j] - mz) > mz * ppm * 1e-6) continue;
    if (!best || std::abs(c.mz[j] - mz) < std::abs(c.mz[*best] - mz)) best = j;
  }
  return best;
}

// Cosine of observed intensities and a Poisson isotope distribution of mean
// `lambda` from isotope `first` on.
double envelope_cosine(const std::vector<double>& observed, double lambda, size_t first) {
  double dot = 0.0, a = 0.0, b = 0.0;
  // p starts at the Poisson probability of 0 and is advanced to isotope `first`; each observed
  // intensity k is then paired with the probability of isotope first + k.
  double p = std::exp(-lambda);
  for (size_t k = 0; k < first; ++k) p *= lambda / static_cast<double>(k + 1);
  for (size_t k = 0; k < observed.size(); ++k) {
    dot += observed[k] * p;
    a += observed[k] * observed[k];
    b += p * p;
    p *= lambda / static_cast<double>(first + k + 1);
  }
  // Returns 0 when either vector is all zero; for non-negative intensities the result lies in [0,
  // 1].
  return a > 0.0 && b > 0.0 ? dot / std::sqrt(a * b) : 0.0;
}

}  // namespace

std::optional<Envelope> find_envelope(const Centroids& ms1, double mz, double ppm,
                                      int32_t max_charge) {
  constexpr double kSpacing = 1.0033548378;
  constexpr double kProton = 1.00727646688;
  // The target must match a centroid within ppm, or there is no envelope.
  const auto anchor = nearest_peak(ms1, mz, ppm);
  if (!anchor) return std::nullopt;
  std::optional<Envelope> best;
  size_t best_peaks = 0;
  // For each charge, chains of peaks spaced kSpacing / z apart are walked down and up from the
  // anchor, each step matched within ppm.
  for (int32_t z = 1; z <= max_charge; ++z) {
    const double step = kSpacing / z;
    std::vector<size_t> chain{*anchor};
    for (size_t at = *anchor;;) {  // down
      const auto below = nearest_peak(ms1, ms1.mz[at] - step, ppm);
      if (!below) break;
      chain.insert(chain.begin(), *below);
      at = *below;
    }
    for (size_t at = *anchor;;) {  // up
      const auto above = nearest_peak(ms1, ms1.mz[at] + step, ppm);
      if (!above) break;
      chain.push_back(*above);
      at = *above;
    }
    // Chains of fewer than two peaks, or shorter than the best chain so far, are skipped; a chain
    // of equal length replaces the best, so ties go to the higher charge.
    if (chain.size() < 2 || chain.size() < best_peaks) continue;
    std::vector<double> observed;
    for (size_t i : chain) observed.push_back(ms1.intensity[i]);
    const double lowest = ms1.mz[chain.front()];
    Envelope e{z, lowest};
    double cosine = -1.0;
    // Tries the lowest peak as monoisotopic, and one missing isotope below it; the missing case
    // must score more than 1e-3 higher to win.
    for (size_t missing : {size_t{0}, size_t{1}}) {
      const double mono = lowest - static_cast<double>(missing) * step;
      // Neutral mass from the monoisotopic m/z. Example: m/z 500.5 at charge 2 gives about 998.99
      // Da, and the Poisson mean grows linearly with it.
      const double mass = (mono - kProton) * z;
      const double c = envelope_cosine(observed, 0.000594 * mass, missing);
      if (c > cosine + 1e-3) {
        cosine = c;
        e.mono_mz = mono;
      }
    }
    best = e;
    best_peaks = chain.size();
  }
  return best;
}

Centroids merge_by_mz(std::vector<Centroids> parts) {
  // A single part is returned as it is, without folding equal m/z values inside it.
  if (parts.size() == 1) return std::move(parts.front());
  std::vector<std::pair<double, double>> all;
  for (const Centroids& c : parts) {
    for (size_t i = 0; i < c.mz.size(); ++i) all.emplace_back(c.mz[i], c.intensity[i]);
  }
  // The stable sort keeps each part's order among equal m/z values; only exactly equal m/z values
  // are summed.
  std::stable_sort(all.begin(), all.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  Centroids out;
  for (const auto& [mz, intensity] : all) {
    if (!out.mz.empty() && out.mz.back() == mz) {
      out.intensity.back() += intensity;
    } else {
      out.mz.push_back(mz);
      out.intensity.push_back(intensity);
    }
  }
  return out;
}

void keep_strongest(Centroids& c, double min_intensity, size_t top_n) {
  std::vector<size_t> keep;
  // Keeps the indices at or above min_intensity; when top_n is positive and exceeded, keeps the
  // top_n strongest, earlier first on ties, then restores m/z order.
  for (size_t i = 0; i < c.mz.size(); ++i) {
    if (c.intensity[i] >= min_intensity) keep.push_back(i);
  }
  if (top_n > 0 && keep.size() > top_n) {
    std::stable_sort(keep.begin(), keep.end(),
                     [&](size_t a, size_t b) { return c.intensity[a] > c.intensity[b]; });
    keep.resize(top_n);
    std::sort(keep.begin(), keep.end());
  }
  // When nothing is dropped, c is left untouched.
  if (keep.size() == c.mz.size()) return;
  Centroids out;
  for (size_t i : keep) {
    out.mz.push_back(c.mz[i]);
    out.intensity.push_back(c.intensity[i]);
  }
  c = std::move(out);
}

Result<PrecursorPlan> plan_precursors(const Run& run,
                                      const std::optional<std::vector<uint32_t>>& ids) {
  const reader::Reader& reader = run.reader();
  auto rows = run.acquisition();
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto precursors = reader.precursors_all();
  if (!precursors) return std::unexpected(Error::bundle(std::move(precursors.error())));

  // The map keeps entries in ascending id order, and try_emplace keeps the first row of an id that
  // appears twice.
  std::map<uint32_t, PrecursorPlan::Entry> by_id;
  for (const types::Precursor& p : *precursors) {
    by_id.try_emplace(p.id, PrecursorPlan::Entry{p, {}, 0, std::nullopt});
  }
  for (const PasefRow& pasef : (*rows)->pasef) {
    if (!pasef.has_precursor) continue;  // an isolation window without a precursor
    const types::PasefMsMsInfo& row = pasef.info;
    auto it = by_id.find(row.precursor_id);
    if (it == by_id.end()) continue;  // no Precursors row: no precursor spectrum
    PrecursorPlan::Entry& e = it->second;
    e.selections.push_back({row.frame_id, row.scan_num_begin, row.scan_num_end, row.isolation_mz,
                            row.isolation_width, row.collision_energy});
    // A selection whose frame is not in the run records the first such frame id, which makes
    // precursor_spectrum fail for this entry; otherwise last_frame tracks the latest position.
    auto at = run.find_frame(row.frame_id);
    if (!at) {
      if (!e.missing_frame) e.missing_frame = row.frame_id;
    } else {
      e.last_frame = std::max(e.last_frame, *at);
    }
  }
  PrecursorPlan plan;
  // Precursors without selections are left out; with ids the plan follows their order and ignores
  // unknown ids, and without them it follows ascending id.
  auto take = [&](PrecursorPlan::Entry& e) {
    if (!e.selections.empty()) plan.entries.push_back(std::move(e));
  };
  if (ids) {
    for (uint32_t id : *ids) {
      auto it = by_id.find(id);
      if (it != by_id.end()) take(it->second);
    }
  } else {
    for (auto& [id, e] : by_id) take(e);
  }
  return plan;
}

reader::Result<const std::vector<types::Peak>*> FrameCache::peaks(const Run& run, size_t position) {
  // Every call advances the clock; a hit restamps its slot and becomes last_, which scans() reads.
  ++clock_;
  for (Slot& s : slots_) {
    if (s.position == position && s.used != 0) {
      s.used = clock_;
      last_ = &s;
      return &s.peaks;
    }
  }
  Slot* slot = nullptr;
  if (slots_.size() < kCachedFrames) {
    slot = &slots_.emplace_back();
  } else {
    // Once full, the slot with the smallest stamp is reused, either the least recently used or one
    // whose decode failed.
    slot = &*std::min_element(slots_.begin(), slots_.end(),
                              [](const Slot& a, const Slot& b) { return a.used < b.used; });
  }
  // A zero stamp means the slot is invalid, so a failed decode is never returned as a hit.
  slot->used = 0;  // not valid until decoded
  codec::VectorSink sink;
  // The slot's old vector is moved into the sink so that its capacity is reused by the decode.
  sink.peaks = std::move(slot->peaks);
  auto ok = run.decode_into(position, sink, workspace_);
  slot->peaks = std::move(sink.peaks);
  if (!ok) return std::unexpected(std::move(ok.error()));
  slot->position = position;
  slot->used = clock_;
  // Decides whether scans() can take a contiguous stretch or must filter.
  slot->in_scan_order = mzml::in_scan_order(slot->peaks);
  last_ = slot;
  return &slot->peaks;
}

// Reads the frame of the last successful peaks() call, so it must follow one. The range is [begin,
// end); on the filtering path the span points into scratch_ and is valid only until the next call.
std::span<const types::Peak> FrameCache::scans(uint32_t begin, uint32_t end) {
  if (last_->in_scan_order) return mzml::scan_stretch(last_->peaks, begin, end);
  scratch_.clear();
  for (const types::Peak& p : last_->peaks) {
    if (p.scan >= begin && p.scan < end) scratch_.push_back(p);
  }
  return scratch_;
}

namespace {

// The envelope that replaces a precursor's bundle values as
// `options.refinement` says, or nothing: found in its parent MS1 frame over
// the scans of `selection`, around its largest peak's m/z.
reader::Result<std::optional<Envelope>> refine(const Run& run, const types::Precursor& p,
                                               const Selection& selection,
                                               const CentroidOptions& options, FrameCache& cache) {
  constexpr double kSpacing = 1.0033548378;
  using R = CentroidOptions::Refinement;
  // Fill when the bundle has no charge or a zero charge; otherwise refine only in Correct mode and
  // only when a monoisotopic m/z exists.
  const bool fill = !p.charge || *p.charge == 0;
  if (!fill && (options.refinement != R::Correct || !p.monoisotopic_mz)) return std::nullopt;
  const auto position = run.find_frame(p.parent_frame_id);
  // The parent must be a frame of the run with msms_type 0, and the calibration must be available.
  if (!position || run.frames()[*position].msms_type != 0 || !run.calibration()) {
    return std::nullopt;
  }
  auto peaks = cache.peaks(run, *position);
  if (!peaks) return std::unexpected(std::move(peaks.error()));
  const Centroids ms1 =
      summed_spectrum(cache.scans(selection.scan_begin, selection.scan_end),
                      run.calibration()->for_frame(run.frames()[*position]),
                      CentroidOptions{options.window, 0.0, 0, options.resolution});
  // The envelope is anchored at the bundle's largest peak m/z, with find_envelope's remaining
  // defaults.
  const auto envelope = find_envelope(ms1, p.largest_peak_mz);
  if (!envelope) return std::nullopt;
  if (fill) return envelope;
  // Correct: the same charge, the bundle's m/z one isotope off the envelope's.
  if (static_cast<int64_t>(envelope->charge) != static_cast<int64_t>(*p.charge))
    return std::nullopt;
  const double off =
      std::abs(std::abs(*p.monoisotopic_mz - envelope->mono_mz) - kSpacing / envelope->charge);
  // Allows 10 ppm of the envelope's m/z. Example: bundle 501.0 against envelope 500.5 at charge 2
  // is off by about 0.0017, within 0.005, so it is accepted.
  if (off > envelope->mono_mz * 10e-6) return std::nullopt;
  return envelope;
}

}  // namespace

Result<PrecursorSpectrum> precursor_spectrum(const Run& run, const PrecursorPlan::Entry& entry,
                                             const CentroidOptions& options, FrameCache& cache) {
  const uint32_t id = entry.precursor.id;
  if (entry.missing_frame) {
    return std::unexpected(
        Error::precursor(id, "frame " + std::to_string(*entry.missing_frame) + " does not exist"));
  }
  if (!run.calibration()) {
    return std::unexpected(Error::bundle(run.calibration().error()));
  }
  const calibration::BundleCalibration& bundle = *run.calibration();

  PrecursorSpectrum out;
  out.precursor = entry.precursor;
  out.selections = entry.selections;
  // Selections go in frame id order, and the stable sort keeps PASEF row order within a frame.
  std::stable_sort(out.selections.begin(), out.selections.end(),
                   [](const Selection& a, const Selection& b) { return a.frame_id < b.frame_id; });

  // Sums per TOF within one calibration row; rows are merged in m/z.
  std::map<uint32_t, std::vector<std::pair<uint32_t, uint64_t>>> by_row;
  std::map<uint32_t, calibration::Calibration> calibrations;
  // Peaks are grouped by the frame's calibration id, because TOF maps to m/z differently per row;
  // each group is summed and centroided with its own calibration.
  for (const Selection& s : out.selections) {
    // The frame was found when the entry was planned, or missing_frame would have returned above.
    const size_t position = *run.find_frame(s.frame_id);
    const types::Frame& frame = run.frames()[position];
    auto peaks = cache.peaks(run, position);
    // Decode failures become precursor errors, which skip_corrupt can skip.
    if (!peaks) return std::unexpected(Error::precursor(id, peaks.error().message()));
    collect(cache.scans(s.scan_begin, s.scan_end), by_row[frame.mz_calibration_id]);
    calibrations.try_emplace(frame.mz_calibration_id, bundle.for_frame(frame));
  }
  std::vector<Centroids> parts;
  for (auto& [row, pairs] : by_row) {
    parts.push_back(centroid(sum_profile(pairs), calibrations.at(row), options));
  }
  out.peaks = merge_by_mz(std::move(parts));
  keep_strongest(out.peaks, options.min_intensity, options.top_n);

  const types::Precursor& p = entry.precursor;
  // Without refinement, the selected m/z is the monoisotopic m/z, or else the largest peak m/z.
  out.selected_mz = p.monoisotopic_mz.value_or(p.largest_peak_mz);
  if (options.refinement != CentroidOptions::Refinement::Off) {
    // Refinement looks at the scans of the first selection by frame id; a decode failure there
    // fails the precursor.
    if (auto refined = refine(run, p, out.selections.front(), options, cache); !refined) {
      return std::unexpected(Error::precursor(id, refined.error().message()));
    } else if (*refined) {
      out.refined_from = PrecursorSpectrum::BundleValues{p.monoisotopic_mz, p.charge};
      out.precursor.charge = (*refined)->charge;
      out.selected_mz = (*refined)->mono_mz;
    }
  }
  // Time and mobility come from the parent frame when it exists, and from the first selection's
  // frame otherwise.
  const size_t timed = precursor_frame(run, p, *run.find_frame(out.selections.front().frame_id));
  out.retention_time = run.frames()[timed].time;
  out.inv_mobility = precursor_inv_mobility(bundle.for_frame(run.frames()[timed]), p);
  if (out.inv_mobility && p.charge) {
    out.ccs =
        ccs_from_inv_mobility(*out.inv_mobility, out.selected_mz, static_cast<int32_t>(*p.charge));
  }
  return out;
}

Centroids summed_spectrum(std::span<const types::Peak> peaks,
                          const calibration::Calibration& calibration,
                          const CentroidOptions& options) {
  // All peaks share one calibration, so they are summed by TOF and centroided once.
  std::vector<std::pair<uint32_t, uint64_t>> pairs;
  collect(peaks, pairs);
  Centroids c = centroid(sum_profile(pairs), calibration, options);
  keep_strongest(c, options.min_intensity, options.top_n);
  return c;
}

Result<PrecursorSpectra> precursor_spectra(const Run& run, const PrecursorPlan& plan,
                                           const CentroidOptions& centroids,
                                           const Options& options) {
  const unsigned threads =
      options.threads ? options.threads : static_cast<unsigned>(tbb::info::default_concurrency());
  PrecursorSpectra out;
  std::optional<Error> failed;
  // Once any worker sees an interruption, every later item returns interrupted without being
  // worked.
  std::atomic<bool> stopped = false;
  try {
    ordered_tbb<FrameCache, Result<PrecursorSpectrum>>(
        plan.entries.size(), threads, size_t{threads} * 8, [] { return FrameCache(); },
        [&](size_t i, FrameCache& cache) -> Result<PrecursorSpectrum> {
          if (stopped || (options.interrupted && options.interrupted())) {
            stopped = true;
            return std::unexpected(Error::interrupted());
          }
          return precursor_spectrum(run, plan.entries[i], centroids, cache);
        },
        [&](size_t i, Result<PrecursorSpectrum> done) {
          if (done) {
            out.spectra.push_back(std::move(*done));
            return true;
          }
          if (options.skip_corrupt && done.error().kind() == Error::Kind::Precursor) {
            out.skipped.emplace(plan.entries[i].precursor.id, done.error().message());
            return true;
          }
          failed = std::move(done.error());
          return false;
        });
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::out_of_memory());
  }
  if (failed) return std::unexpected(std::move(*failed));
  return out;
}

}  // namespace engine
