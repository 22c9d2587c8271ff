"""A ddaPASEF run simulated from peptides, with its truth.

Used by tests and benchmarks: ``simulate(path, n_precursors=300, seed=0)``
writes a bundle through the test-bundle writer and returns a
:class:`Simulation` holding what was put in it (every precursor's peptide,
charge, monoisotopic m/z, retention time and mobility; the bundle's
``Precursors`` values; and the perfect centroided MS/MS spectrum of the ions
that were drawn for it). ``Simulation.write_mgf(path)`` writes those perfect
spectra as MGF, with the true precursor m/z and charge.

The physics, kept simple but of the instrument's kind:

* peptides: tryptic peptides (7 to 20 residues) of a FASTA file or of proteins
  drawn from residue frequencies; charge 2 mostly, 3 and 1 sometimes;
* isotope envelopes from the peptide's elemental composition (pyteomics) and
  the natural abundances, as independent binomials of 13C, 15N, 2H, 18O/17O,
  34S/33S; isotopes 1.003355 Th / z apart;
* elution: a Gaussian over retention time (sigma 2 s) sampled by the frames;
  mobility: a Gaussian over scans (sigma 4 scans);
* TOF peaks: a Gaussian in m/z with FWHM = m/z / resolution, mapped to TOF
  indices through the bundle's own m/z law, so the width in indices grows
  with the square root of m/z;
* ion counting: every (scan, isotope) draws a Poisson number of ions whose TOF
  indices scatter over the peak shape, so most peaks hold one or two counts;
* noise: single-count peaks spread uniformly over every frame;
* ddaPASEF: cycles of one MS1 frame and four PASEF frames of up to eight
  selections each (scan ranges that do not overlap), every precursor selected
  one to three times near its elution apex; isolation 2 Th below m/z 700,
  3 Th above; every peptide in the window and scan range fragments
  (chimeric spectra). Some precursors have no charge (and no monoisotopic
  m/z) in ``Precursors``, a few a monoisotopic m/z one 13C too high;
* fragments: singly charged b and y ions (b2.., y1..), and doubly charged
  ones of precursors of charge 3 or more, each with its isotope envelope.
"""

from __future__ import annotations

import math
import os
import sys
from dataclasses import dataclass, field

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tdf_writer  # noqa: E402

PROTON = 1.00727646688
C13_SPACING = 1.0033548378
NUM_SCANS = 400
SCAN_SIGMA = 4.0
ELUTION_SIGMA = 2.0  # seconds
FRAME_SECONDS = 0.1
PASEF_PER_CYCLE = 4
SELECTIONS_PER_FRAME = 8
RESIDUES = "ACDEFGHIKLMNPQRSTVWY"
# Residue frequencies of UniProt, in the order of RESIDUES.
FREQUENCIES = np.array([8.3, 1.4, 5.5, 6.8, 3.9, 7.1, 2.3, 5.9, 5.8, 9.7, 2.4, 4.1, 4.7, 3.9,
                        5.5, 6.6, 5.4, 6.9, 1.1, 2.9])

# (element, [(mass offset in 13C spacings, abundance of the heavy isotope)])
_HEAVY = {"C": [(1, 0.0107)], "H": [(1, 0.000115)], "N": [(1, 0.00364)],
          "O": [(1, 0.00038), (2, 0.00205)], "S": [(1, 0.0075), (2, 0.0425)]}


def envelope(composition: dict, n: int = 6) -> np.ndarray:
    """Relative abundances of the first ``n`` isotopic peaks (summing to 1
    over those peaks) of a composition {element: count}."""
    dist = np.zeros(n)
    dist[0] = 1.0
    for element, count in composition.items():
        for shift, p in _HEAVY.get(element, []):
            k = np.arange(0, (n - 1) // shift + 1)
            probs = [math.comb(count, int(i)) * p ** i * (1 - p) ** (count - i) for i in k]
            one = np.bincount(k * shift, probs, minlength=n)
            dist = np.convolve(dist, one)[:n]
    return dist / dist.sum()


def tryptic_peptides(proteins, min_len=7, max_len=20) -> list[str]:
    from pyteomics import parser
    seen, out = set(), []
    for prot in proteins:
        for pep in sorted(parser.cleave(prot, parser.expasy_rules["trypsin"], 0)):
            if min_len <= len(pep) <= max_len and set(pep) <= set(RESIDUES) and pep not in seen:
                seen.add(pep)
                out.append(pep)
    return out


def random_proteins(rng, n, length=400) -> list[str]:
    p = FREQUENCIES / FREQUENCIES.sum()
    return ["".join(rng.choice(list(RESIDUES), size=length, p=p)) for _ in range(n)]


@dataclass
class Precursor:
    id: int
    peptide: str
    charge: int
    mono_mz: float
    rt: float
    scan: float
    abundance: float
    bundle_mono_mz: float | None = None
    bundle_charge: int | None = None
    largest_mz: float = 0.0
    clean: bool = True  # no other peptide's envelope overlaps its own in MS1
    fragments: dict = field(default_factory=dict)  # m/z -> counts drawn (perfect centroids)
    selections: int = 0


@dataclass
class Simulation:
    path: str
    resolution: float
    precursors: list
    calibration: dict
    frames: int = 0
    proteins: list = field(default_factory=list)

    def write_fasta(self, path) -> None:
        with open(path, "w") as fh:
            for i, seq in enumerate(self.proteins):
                fh.write(f">sim|P{i:05d}|\n{seq}\n")

    def selected(self) -> list:
        return [p for p in self.precursors if p.selections > 0]

    def write_mgf(self, path) -> None:
        """The perfect centroided spectra, with the true precursor m/z and charge."""
        with open(path, "w") as fh:
            for p in self.selected():
                fh.write(f"BEGIN IONS\nTITLE=precursor={p.id}\nPEPMASS={p.mono_mz:.6f}\n"
                         f"CHARGE={p.charge}+\nRTINSECONDS={p.rt:.3f}\n")
                for mz in sorted(p.fragments):
                    fh.write(f"{mz:.6f} {p.fragments[mz]}\n")
                fh.write("END IONS\n\n")


def fragment_ions(peptide: str, charge: int, rng) -> list[tuple[float, float, int, np.ndarray]]:
    """(monoisotopic m/z, relative intensity, charge, isotope envelope) of b
    and y ions."""
    from pyteomics import mass
    out = []
    charges = (1, 2) if charge >= 3 else (1,)
    for i in range(1, len(peptide)):
        for kind, seq in (("b", peptide[:i]), ("y", peptide[i:])):
            if kind == "b" and i < 2:
                continue
            comp = mass.Composition(sequence=seq) + mass.std_ion_comp[kind]
            weight = rng.lognormal(0.0, 0.8) * (2.0 if kind == "y" else 0.8)
            env = envelope(dict(comp), 3)
            for z in charges:
                mz = mass.calculate_mass(composition=comp) / z + PROTON
                if 100.0 < mz < 1700.0:
                    out.append((mz, weight / z, z, env))
    return out


class _Ions:
    """Peaks of one frame: ions added as (scan, fractional TOF) draws."""

    def __init__(self):
        self.scan, self.tof = [], []

    def add(self, scans: np.ndarray, tofs: np.ndarray):
        self.scan.append(scans)
        self.tof.append(tofs)

    def peaks(self, num_samples) -> tdf_writer.ScanPeaks:
        if not self.scan:
            return tdf_writer.ScanPeaks.empty(NUM_SCANS)
        scan = np.concatenate(self.scan).astype(np.int64)
        tof = np.rint(np.concatenate(self.tof)).astype(np.int64)
        keep = (scan >= 0) & (scan < NUM_SCANS) & (tof >= 0) & (tof < num_samples)
        key = (scan[keep] << 32) | tof[keep]
        key, counts = np.unique(key, return_counts=True)
        return tdf_writer.ScanPeaks.from_arrays(NUM_SCANS, key >> 32, key & 0xFFFFFFFF, counts)


def simulate(path, n_precursors: int = 300, *, seed: int = 0, resolution: float = 40000.0,
             fasta: str | None = None, ms1_ions: float = 4000.0, ms2_ions: float = 600.0,
             noise_per_frame: int = 3000, null_charge: float = 0.05,
             c13_off: float = 0.04) -> Simulation:
    """Simulate a ddaPASEF run of ``n_precursors`` precursors into ``path``."""
    from pyteomics import fasta as pyfasta, mass

    rng = np.random.default_rng([seed, 21])
    if fasta is not None:
        proteins = [seq for _, seq in pyfasta.read(fasta)]
    else:
        proteins = random_proteins(rng, max(20, n_precursors // 8))
    peptides = tryptic_peptides(proteins)
    rng.shuffle(peptides)
    if len(peptides) < n_precursors:
        raise ValueError(f"only {len(peptides)} tryptic peptides for {n_precursors} precursors")

    num_samples = tdf_writer.DEFAULT_NUM_SAMPLES
    cal = tdf_writer.mz_calibration_row(num_samples=num_samples)
    grid_tof = np.arange(0, num_samples + 1, 256, dtype=np.float64)
    grid_mz = tdf_writer.tof_to_mz(cal, grid_tof)

    def tof_of(mz):
        return np.interp(mz, grid_mz, grid_tof)

    def tof_sigma(mz):
        # FWHM m/z / R, in TOF indices through the law's local slope.
        slope = np.interp(mz, grid_mz[1:], np.diff(grid_tof) / np.diff(grid_mz))
        return mz / resolution * slope / 2.3548

    run_seconds = max(30.0, n_precursors / 5.0)
    precursors = []
    for i, pep in enumerate(peptides[:n_precursors]):
        charge = int(rng.choice([1, 2, 3, 4], p=[0.08, 0.62, 0.25, 0.05]))
        comp = mass.Composition(sequence=pep)
        mono = mass.calculate_mass(composition=comp, charge=charge)
        p = Precursor(i + 1, pep, charge, mono,
                      rt=float(rng.uniform(3 * ELUTION_SIGMA, run_seconds - 3 * ELUTION_SIGMA)),
                      scan=float(rng.uniform(40, NUM_SCANS - 40)),
                      abundance=float(rng.lognormal(0.0, 0.7)))
        env = envelope(dict(comp))
        p.largest_mz = mono + int(np.argmax(env)) * C13_SPACING / charge
        r = rng.random()
        if r < null_charge:
            p.bundle_mono_mz, p.bundle_charge = None, None
        elif r < null_charge + c13_off:
            p.bundle_mono_mz, p.bundle_charge = mono + C13_SPACING / charge, charge
        else:
            p.bundle_mono_mz, p.bundle_charge = mono, charge
        p._env = env  # type: ignore[attr-defined]
        p._frags = fragment_ions(pep, charge, rng)  # type: ignore[attr-defined]
        p._wanted = int(rng.integers(1, 4))  # type: ignore[attr-defined]
        precursors.append(p)
    # Clean envelopes: no other precursor's first four peaks within 0.05 Th
    # of one of its own while both elute and drift together.
    for p in precursors:
        for q in precursors:
            if q is p or abs(q.rt - p.rt) > 3 * ELUTION_SIGMA or abs(q.scan - p.scan) > 12:
                continue
            a = p.mono_mz + np.arange(4) * C13_SPACING / p.charge
            b = q.mono_mz + np.arange(4) * C13_SPACING / q.charge
            if np.min(np.abs(a[:, None] - b[None, :])) < 0.05:
                p.clean = False

    mono_arr = np.array([p.mono_mz for p in precursors])
    rt_arr = np.array([p.rt for p in precursors])
    scan_arr = np.array([p.scan for p in precursors])

    def draw(ions: _Ions, mz: float, expected: float, scan_centre: float, scan_lo=0,
             scan_hi=NUM_SCANS) -> int:
        """Ions of one peak over the scans [scan_lo, scan_hi); returns the count."""
        lo = max(scan_lo, int(scan_centre - 3 * SCAN_SIGMA))
        hi = min(scan_hi, int(scan_centre + 3 * SCAN_SIGMA) + 1)
        if hi <= lo:
            return 0
        scans = np.arange(lo, hi)
        w = np.exp(-0.5 * ((scans - scan_centre) / SCAN_SIGMA) ** 2)
        w *= expected / (SCAN_SIGMA * math.sqrt(2 * math.pi))
        n = rng.poisson(w)
        total = int(n.sum())
        if total:
            ions.add(np.repeat(scans, n), tof_of(mz) + rng.standard_normal(total) * tof_sigma(mz))
        return total

    frames, pasef_rows, precursor_rows = [], [], {}
    t, fid, last_ms1 = 0.0, 0, 0
    while t < run_seconds:
        # MS1 frame
        fid += 1
        last_ms1 = fid
        ions = _Ions()
        elution = np.exp(-0.5 * ((t - rt_arr) / ELUTION_SIGMA) ** 2)
        for k in np.flatnonzero(elution > 0.01):
            p = precursors[k]
            for j, a in enumerate(p._env[:5]):
                draw(ions, p.mono_mz + j * C13_SPACING / p.charge,
                     ms1_ions * p.abundance * elution[k] * a, p.scan)
        ions.add(rng.integers(0, NUM_SCANS, noise_per_frame),
                 rng.uniform(0, num_samples - 1, noise_per_frame))
        frames.append(tdf_writer.Frame(fid, ions.peaks(num_samples), time=round(t, 4)))
        t += FRAME_SECONDS
        # PASEF frames: precursors near their apex that still want selections,
        # most abundant first.
        near = np.flatnonzero(np.abs(t - rt_arr) < ELUTION_SIGMA)
        near = [k for k in near[np.argsort(-np.array([precursors[k].abundance for k in near]))]
                if precursors[k].selections < precursors[k]._wanted]
        for _ in range(PASEF_PER_CYCLE):
            fid += 1
            ions = _Ions()
            taken: list[tuple[int, int]] = []
            for k in list(near):
                if len(taken) == SELECTIONS_PER_FRAME:
                    break
                p = precursors[k]
                lo, hi = int(p.scan - 12), int(p.scan + 12)
                if any(lo < b and a < hi for a, b in taken):
                    continue
                taken.append((lo, hi))
                near.remove(k)
                p.selections += 1
                iso_mz = round(p.largest_mz, 4)
                width = 2.0 if iso_mz < 700 else 3.0
                if p.id not in precursor_rows:
                    precursor_rows[p.id] = {
                        "Id": p.id, "LargestPeakMz": iso_mz,
                        "AverageMz": round(p.mono_mz + 0.5 * C13_SPACING / p.charge, 4),
                        "MonoisotopicMz": p.bundle_mono_mz, "Charge": p.bundle_charge,
                        "ScanNumber": round(p.scan, 3),
                        "Intensity": round(ms1_ions * p.abundance, 1), "Parent": last_ms1}
                pasef_rows.append({
                    "Frame": fid, "ScanNumBegin": lo, "ScanNumEnd": hi, "IsolationMz": iso_mz,
                    "IsolationWidth": width, "CollisionEnergy": 42.0, "Precursor": p.id})
                # Every peptide in the window and the scan range fragments.
                elution = np.exp(-0.5 * ((t - rt_arr) / ELUTION_SIGMA) ** 2)
                inside = np.flatnonzero((np.abs(mono_arr - iso_mz) < width / 2 + 1.0)
                                        & (scan_arr > lo - 2 * SCAN_SIGMA)
                                        & (scan_arr < hi + 2 * SCAN_SIGMA) & (elution > 0.01))
                for q_k in inside:
                    q = precursors[q_k]
                    env_in = sum(a for j, a in enumerate(q._env)
                                 if abs(q.mono_mz + j * C13_SPACING / q.charge - iso_mz) <= width / 2)
                    if env_in <= 0:
                        continue
                    scale = ms2_ions * q.abundance * elution[q_k] * env_in
                    total_w = sum(f[1] for f in q._frags)
                    for mz, w, z, fenv in q._frags:
                        for j, a in enumerate(fenv):
                            fmz = mz + j * C13_SPACING / z
                            n = draw(ions, fmz, scale * w / total_w * a, q.scan, lo, hi)
                            if q is p and n:
                                p.fragments[round(fmz, 6)] = p.fragments.get(round(fmz, 6), 0) + n
            ions.add(rng.integers(0, NUM_SCANS, noise_per_frame // 4),
                     rng.uniform(0, num_samples - 1, noise_per_frame // 4))
            frames.append(tdf_writer.Frame(fid, ions.peaks(num_samples), time=round(t, 4),
                                           msms_type=8))
            t += FRAME_SECONDS

    tdf_writer.write_bundle(path, frames, mz_calibration=[cal],
                            precursors=[precursor_rows[k] for k in sorted(precursor_rows)],
                            pasef=pasef_rows, keep_peaks=False,
                            global_metadata={"DigitizerNumSamples": str(num_samples)})
    for p in precursors:
        for attr in ("_env", "_frags", "_wanted"):
            delattr(p, attr)
    return Simulation(os.fspath(path), resolution, precursors, cal, fid, proteins)



def fragment_accuracy(sim: Simulation, spectra: dict, *, min_counts: int = 20,
                      tolerance_ppm: float = 30.0, band: float = 200.0) -> dict:
    """Fragment m/z error and intensity recovery of centroided spectra
    against the perfect ones: ``spectra`` maps a precursor id to (m/z array,
    intensity array). Each true fragment peak of at least ``min_counts``
    counts is matched to the nearest centroid within ``tolerance_ppm``.
    Returns {"ppm": absolute errors, "recovery": {band start: [centroid
    intensity / true counts]}, "missed": peaks without a centroid}."""
    errors, recovery, missed = [], {}, 0
    for p in sim.selected():
        if p.id not in spectra:
            continue
        mz, intensity = (np.asarray(a, dtype=np.float64) for a in spectra[p.id])
        for true_mz, counts in p.fragments.items():
            if counts < min_counts:
                continue
            i = int(np.searchsorted(mz, true_mz))
            near = [j for j in (i - 1, i) if 0 <= j < len(mz)]
            j = min(near, key=lambda j: abs(mz[j] - true_mz)) if near else None
            if j is None or abs(mz[j] - true_mz) / true_mz * 1e6 > tolerance_ppm:
                missed += 1
                continue
            errors.append(abs(mz[j] - true_mz) / true_mz * 1e6)
            recovery.setdefault(band * (true_mz // band), []).append(intensity[j] / counts)
    return {"ppm": np.array(errors), "recovery": recovery, "missed": missed}
