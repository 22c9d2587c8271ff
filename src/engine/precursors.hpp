// Spectra that search engines take: every PASEF precursor's selections summed
// along the TOF axis and centroided, with the precursor's m/z, charge,
// retention time, 1/K0 and collision cross section; and MS1 frames summed
// over the mobility axis.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "calibration.hpp"
#include "engine/engine.hpp"
#include "types.hpp"

namespace engine {

// Centroiding along TOF: peaks are taken in decreasing intensity (the lower
// TOF first among equals); each peak not yet taken starts a centroid and
// takes every peak not yet taken within `window` TOF indices of it. The
// centroid's m/z is the intensity-weighted mean of its peaks' m/z, its
// intensity their sum. A window of 0 leaves the peaks as they are.
inline constexpr uint32_t kDefaultCentroidWindow = 2;

struct CentroidOptions {
  uint32_t window = kDefaultCentroidWindow;
  double min_intensity = 0.0;  // peaks below it are dropped after centroiding
  size_t top_n = 0;            // keep the N most intense (0: all)
  // Above 0, the window follows the peak instead: see centroid_by_resolution.
  double resolution = 0.0;
  // Precursor spectra: the charge and monoisotopic m/z from the isotope
  // envelope in the parent MS1 frame (find_envelope, over the first
  // selection's scans): never, only when the bundle has no charge, or also
  // when the bundle's monoisotopic m/z is one isotope off the envelope's.
  enum class Refinement : uint8_t { Off, Fill, Correct } refinement = Refinement::Off;
};

// A spectrum in m/z order.
struct Centroids {
  std::vector<double> mz;
  std::vector<double> intensity;
};

// Intensities summed per TOF index (in 64 bits), in TOF order.
struct TofProfile {
  std::vector<uint32_t> tof;
  std::vector<uint64_t> intensity;
};

// Adds `peaks` to a list of (tof, intensity) pairs; sum_profile() turns it
// into a profile.
void collect(std::span<const types::Peak> peaks, std::vector<std::pair<uint32_t, uint64_t>>& into);
TofProfile sum_profile(std::vector<std::pair<uint32_t, uint64_t>>& pairs);

// The profile centroided with `window` and converted to m/z.
Centroids centroid(const TofProfile& profile, const calibration::Calibration& calibration,
                   uint32_t window);
// Centroiding that follows the peak width of an analyser of `resolution`
// (m/z over the peak's full width at half maximum): peaks are taken in
// decreasing intensity as above; each peak not yet taken starts a centroid
// and takes, on each side, the peaks not yet taken within two full widths
// (2 m/z / resolution, 4.7 standard deviations of a Gaussian peak) of it,
// up to the
// first real minimum: a side stops before a peak that rises above the
// lowest one met so far (a TOF index without a peak counting as 0) by more
// than counting noise, 2 + 2 * sqrt(lowest). The centroid's m/z is the
// intensity-weighted mean of its peaks' m/z, its intensity their sum.
Centroids centroid_by_resolution(const TofProfile& profile,
                                 const calibration::Calibration& calibration, double resolution);
// The profile centroided as `options` says (window or resolution).
Centroids centroid(const TofProfile& profile, const calibration::Calibration& calibration,
                   const CentroidOptions& options);
// Several spectra (from different calibration rows) as one, in m/z order;
// equal m/z values are summed.
Centroids merge_by_mz(std::vector<Centroids> parts);
// Drops peaks below `min_intensity`, then keeps the `top_n` most intense
// (the lower m/z first among equals); the result stays in m/z order.
void keep_strongest(Centroids& c, double min_intensity, size_t top_n);

// A precursor's isotope envelope in an MS1 spectrum (centroids in m/z
// order): its charge and monoisotopic m/z.
struct Envelope {
  int32_t charge = 0;
  double mono_mz = 0.0;
};
// The envelope of the peak nearest `mz` (within `ppm`): for each charge 1 to
// `max_charge`, the peaks spaced 1.0033548 / z apart (within `ppm`) on both
// sides of it; the charge with the most peaks wins (the higher among
// equals), and needs two at least. Its monoisotopic peak is the lowest one
// of the chain or the one below it when the chain is missing its first
// peak: whichever makes the intensities closer (cosine) to a peptide's
// isotope distribution at that mass (Poisson, 0.000594 per dalton).
std::optional<Envelope> find_envelope(const Centroids& ms1, double mz, double ppm = 10.0,
                                      int32_t max_charge = 4);

// Collision cross section (square angstrom) from 1/K0 (V s / cm^2), m/z and
// charge by the Mason-Schamp equation, N2 as drift gas at 305 K; nothing
// for a value that is not finite and positive or a charge of 0. The sign of
// the charge is ignored.
std::optional<double> ccs_from_inv_mobility(double inv_mobility, double mz, int64_t charge);
// Its inverse: 1/K0 from the collision cross section.
std::optional<double> inv_mobility_from_ccs(double ccs, double mz, int64_t charge);

// The frame whose time and mobility law a precursor takes: its parent frame,
// else `fallback` (a position in run.frames()).
size_t precursor_frame(const Run& run, const types::Precursor& precursor, size_t fallback);
// A precursor's 1/K0: its fractional scan number through `calibration`'s
// mobility law; nothing unless finite and positive.
std::optional<double> precursor_inv_mobility(const calibration::Calibration& calibration,
                                             const types::Precursor& precursor);

// One selection of a precursor: the scans [begin, end) of a frame.
struct Selection {
  uint32_t frame_id = 0;
  uint32_t scan_begin = 0;
  uint32_t scan_end = 0;
  double isolation_mz = 0.0;
  double isolation_width = 0.0;
  double collision_energy = 0.0;
};

struct PrecursorSpectrum {
  types::Precursor precursor;
  std::vector<Selection> selections;  // in frame order
  double selected_mz = 0.0;           // monoisotopic, else the largest peak's
  double retention_time = 0.0;        // of the parent frame (else the first selection's)
  std::optional<double> inv_mobility;
  std::optional<double> ccs;
  Centroids peaks;
  // Set when refinement changed the charge or m/z: the bundle's values
  // (precursor.charge and selected_mz then hold the refined ones).
  struct BundleValues {
    std::optional<double> monoisotopic_mz;
    std::optional<int64_t> charge;
  };
  std::optional<BundleValues> refined_from;
};

// What a run's precursor spectra need: each precursor that has selections,
// in id order, with its selections and the position of its last frame.
struct PrecursorPlan {
  struct Entry {
    types::Precursor precursor;
    std::vector<Selection> selections;
    size_t last_frame = 0;                  // position in Run::frames()
    std::optional<uint32_t> missing_frame;  // a selection's frame the run lacks
  };
  std::vector<Entry> entries;
};

// Reads the Precursors and PasefFrameMsMsInfo tables; only `ids` when given
// (an id without selections is left out).
Result<PrecursorPlan> plan_precursors(const Run& run,
                                      const std::optional<std::vector<uint32_t>>& ids);

// The last few decoded frames of one worker.
class FrameCache {
 public:
  // The peaks of frames()[position], decoded when not kept.
  reader::Result<const std::vector<types::Peak>*> peaks(const Run& run, size_t position);
  // The peaks of the scans [begin, end) of a frame peaks() returned last;
  // whether they come in scan order is worked out once per decoded frame.
  std::span<const types::Peak> scans(uint32_t begin, uint32_t end);

 private:
  struct Slot {
    size_t position = 0;
    uint64_t used = 0;
    std::vector<types::Peak> peaks;
    bool in_scan_order = true;
  };
  std::vector<Slot> slots_;
  Slot* last_ = nullptr;
  std::vector<types::Peak> scratch_;  // a selection of peaks out of scan order
  uint64_t clock_ = 0;
  reader::DecodeWorkspace workspace_;
};

// A precursor's spectrum. The error names the precursor and the frame.
Result<PrecursorSpectrum> precursor_spectrum(const Run& run, const PrecursorPlan::Entry& entry,
                                             const CentroidOptions& options, FrameCache& cache);

// Peaks summed per TOF index over all their scans (a whole frame, say),
// centroided and thinned as `options` says.
Centroids summed_spectrum(std::span<const types::Peak> peaks,
                          const calibration::Calibration& calibration,
                          const CentroidOptions& options);

// The precursor spectra of `plan` in its order, computed on `threads`
// workers; with skip_corrupt a precursor that cannot be computed is listed
// in `skipped` (precursor id -> why) instead of failing the call.
struct PrecursorSpectra {
  std::vector<PrecursorSpectrum> spectra;
  std::map<uint32_t, std::string> skipped;
};
Result<PrecursorSpectra> precursor_spectra(const Run& run, const PrecursorPlan& plan,
                                           const CentroidOptions& centroids,
                                           const Options& options);

}  // namespace engine
