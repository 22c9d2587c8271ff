"""Benchmark: identifications of a simulated ddaPASEF run, our spectra
against perfect ones.

Simulates a run (``tests/simulate_run.py``: tryptic peptides of generated
proteins, isotope envelopes, Poisson counting, noise, resolution 40,000,
1-3 selections per precursor, chimeric windows), converts it, and searches
with Comet (target-decoy, concatenated, 1 % FDR on the E-value):

* perfect          - the perfect centroids of the ions drawn, true m/z and charge
* mgf-window       - ``velmora convert run.d out.mgf`` (fixed window of 2)
* mgf-resolution   - ``... --centroid-resolution 40000``
  (and with ``--precursor-refinement off|fill|correct``, against the truth)
* mzml-precursor   - ``--ms2 precursor --centroid-resolution 40000``
* mzml-selection   - the default mzML (one spectrum per PASEF selection)

and prints for each: Comet's exit status, the spectra with a shared scan
number (mzML), PSMs and peptides at 1 % FDR and their ratio to perfect; for
the MGFs, fragment m/z error (median, 95th percentile) and the median
intensity recovery per 200-Th band against the ions put in; and the MGF
conversion time of both centroiders with their ratio.

    python bench/bench_identify.py                    # 300 precursors, seed 1
    python bench/bench_identify.py --precursors 600 --seed 2 --workdir /tmp/vi

Needs the built module (VELMORA_BUILD_DIR, default build), pyteomics and
Comet (``comet-ms``; Debian: ``apt-get install comet-ms``, or
``scripts/bootstrap.sh --bench``).
"""

from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "tests"), str(ROOT / "python"),
                str(Path(os.environ.get("VELMORA_BUILD_DIR", ROOT / "build")).resolve() / "python")]

import simulate_run  # noqa: E402
import velmora_tools  # noqa: E402

RESOLUTION = 40000.0

COMET_PARAMS = {
    "decoy_search": "1", "num_threads": "2", "peptide_mass_tolerance": "20.0",
    "peptide_mass_units": "2", "isotope_error": "1", "allowed_missed_cleavage": "1",
    "variable_mod01": "0.0 X 0 3 -1 0 0 0.0", "fragment_bin_tol": "0.02",
    "fragment_bin_offset": "0.0", "theoretical_fragment_ions": "0",
    "output_pepxmlfile": "0", "output_txtfile": "1", "num_output_lines": "1",
    "digest_mass_range": "400.0 6000.0", "peptide_length_range": "6 30",
    "minimum_peaks": "5", "precursor_charge": "1 4",
}


def comet_params(workdir: Path, fasta: Path) -> Path:
    subprocess.run(["comet-ms", "-p"], cwd=workdir, check=True, capture_output=True)
    lines = []
    for line in (workdir / "comet.params.new").read_text().splitlines():
        key = line.split("=")[0].strip()
        if key == "database_name":
            line = f"database_name = {fasta}"
        elif key in COMET_PARAMS:
            line = f"{key} = {COMET_PARAMS[key]}"
        lines.append(line)
    out = workdir / "comet.params"
    out.write_text("\n".join(lines) + "\n")
    return out


def search(params: Path, spectra: Path) -> tuple[int, list[dict]]:
    """Comet's exit status and its best hit per spectrum."""
    base = spectra.with_suffix("")
    got = subprocess.run(["comet-ms", f"-P{params}", f"-N{base}", str(spectra)],
                         capture_output=True, text=True)
    hits = []
    txt = Path(str(base) + ".txt")
    if txt.exists():
        rows = txt.read_text().splitlines()
        header = rows[1].split("\t") if len(rows) > 1 else []
        for row in rows[2:]:
            cols = dict(zip(header, row.split("\t")))
            if cols.get("e-value"):
                hits.append(cols)
    return got.returncode, hits


def at_fdr(hits: list[dict], fdr: float = 0.01) -> tuple[int, set]:
    """Target PSMs and peptides at ``fdr`` (decoys / targets above the cut)."""
    ranked = sorted(hits, key=lambda h: float(h["e-value"]))
    targets = decoys = best = 0
    for k, h in enumerate(ranked):
        if h["protein"].startswith("DECOY_"):
            decoys += 1
        else:
            targets += 1
        if targets and decoys / targets <= fdr:
            best = k + 1
    kept = [h for h in ranked[:best] if not h["protein"].startswith("DECOY_")]
    return len(kept), {h["plain_peptide"] for h in kept}


def shared_scans(path: Path) -> int:
    from pyteomics import mzml
    import re
    scans = [int(re.search(r"scan=(\d+)", s["id"])[1])
             for s in mzml.read(str(path), decode_binary=False)]
    return len(scans) - len(set(scans))


def mgf_spectra(path: Path) -> dict:
    from pyteomics import mgf
    return {int(e["params"]["title"].split()[0].split("=")[1]): (e["m/z array"],
                                                                 e["intensity array"])
            for e in mgf.read(str(path))}


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--precursors", type=int, default=300)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--workdir")
    args = ap.parse_args()
    if shutil.which("comet-ms") is None:
        sys.exit("comet-ms not found: apt-get install comet-ms (or scripts/bootstrap.sh --bench)")
    work = Path(args.workdir or tempfile.mkdtemp(prefix="bench_identify_"))
    work.mkdir(parents=True, exist_ok=True)
    run = work / "run.d"
    t = time.perf_counter()
    sim = simulate_run.simulate(run, args.precursors, seed=args.seed, resolution=RESOLUTION)
    print(f"simulated {len(sim.selected())} precursors, {sim.frames} frames "
          f"in {time.perf_counter() - t:.1f} s: {run}")
    fasta = work / "proteins.fasta"
    sim.write_fasta(fasta)
    params = comet_params(work, fasta)

    outputs = {"perfect": work / "perfect.mgf"}
    sim.write_mgf(outputs["perfect"])
    timing = {}
    for name, options in [("mgf-window", {}),
                          ("mgf-resolution", {"centroid_resolution": RESOLUTION}),
                          ("mzml-precursor", {"ms2": "precursor",
                                              "centroid_resolution": RESOLUTION}),
                          ("mzml-selection", {})]:
        out = work / (name + (".mgf" if name.startswith("mgf") else ".mzML"))
        best = float("inf")
        for _ in range(3 if name.startswith("mgf") else 1):
            t = time.perf_counter()
            velmora_tools.convert(run, out, force=True, **options)
            best = min(best, time.perf_counter() - t)
        timing[name] = best
        outputs[name] = out

    print(f"\n{'spectra':16} {'comet':>5} {'shared':>6} {'PSMs':>5} {'ratio':>6} "
          f"{'peptides':>8} {'ratio':>6}")
    perfect = None
    for name, path in outputs.items():
        rc, hits = search(params, path)
        psms, peptides = at_fdr(hits)
        if perfect is None:
            perfect = (psms, len(peptides))
        shared = shared_scans(path) if path.suffix == ".mzML" else "-"
        print(f"{name:16} {rc:5} {shared!s:>6} {psms:5} {psms / max(perfect[0], 1):6.3f} "
              f"{len(peptides):8} {len(peptides) / max(perfect[1], 1):6.3f}")

    print("\nfragments against the ions put in (peaks of >= 20 counts)")
    for name in ("mgf-window", "mgf-resolution"):
        acc = simulate_run.fragment_accuracy(sim, mgf_spectra(outputs[name]))
        bands = " ".join(f"{int(b)}:{np.median(v):.3f}"
                         for b, v in sorted(acc["recovery"].items()))
        print(f"{name:16} m/z error median {np.median(acc['ppm']):.2f} ppm, "
              f"95th {np.percentile(acc['ppm'], 95):.2f} ppm, missed {acc['missed']}; "
              f"median recovery by band {bands}")
    print("\nprecursor refinement (MGF, resolution centroider): right charge and "
          "monoisotopic m/z within 5 ppm, of the precursors with a clean envelope")
    for mode in ("off", "fill", "correct"):
        out = work / f"refine-{mode}.mgf"
        velmora_tools.convert(run, out, force=True, centroid_resolution=RESOLUTION,
                              precursor_refinement=mode)
        from pyteomics import mgf
        got = {int(e["params"]["title"].split()[0].split("=")[1]): e["params"]
               for e in mgf.read(str(out))}
        tally: dict = {}
        for p in sim.selected():
            if not p.clean:
                continue
            kind = ("NULL charge" if p.bundle_charge is None else
                    "13C-off" if abs(p.bundle_mono_mz - p.mono_mz) > 1e-4 else "right")
            e = got.get(p.id, {})
            charge = int(e["charge"][0]) if e.get("charge") else None
            ok = charge == p.charge and abs(e["pepmass"][0] - p.mono_mz) <= p.mono_mz * 5e-6
            t = tally.setdefault(kind, [0, 0])
            t[0] += ok
            t[1] += 1
        print(f"{mode:8} " + ", ".join(f"{k} {a}/{n} ({a / n:.2f})"
                                        for k, (a, n) in sorted(tally.items())))
    print(f"\nMGF conversion (best of 3): window {timing['mgf-window']:.3f} s, resolution "
          f"{timing['mgf-resolution']:.3f} s, ratio "
          f"{timing['mgf-resolution'] / timing['mgf-window']:.2f} (target <= 1.2)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
