"""Benchmark: imzML against mzML conversion of the same frames.

Writes a MALDI imaging run (one MS1 frame per spot of a W x H raster, a few
thousand peaks each, from the shared test-bundle writer) and converts it, in
this process and on the same threads, to imzML (with and without the 1/K0
array) and to mzML (the default zlib arrays with 1/K0, and uncompressed),
each the best of several runs. Prints the times and the ratio imzML / mzML
(target: <= 1.2 against the default mzML conversion).

    python bench/bench_imzml.py                  # 60 x 60 spots
    python bench/bench_imzml.py --size 100 --peaks 8000 --repeat 5

Needs the built module (VELMORA_BUILD_DIR, default build).
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
build = Path(os.environ.get("VELMORA_BUILD_DIR", ROOT / "build"))
sys.path[:0] = [str(ROOT / "python"), str((build if build.is_absolute() else ROOT / build)
                                         / "python"), str(ROOT / "tests")]

import tdf_writer as tw  # noqa: E402
from velmora_tools import convert  # noqa: E402

NUM_SCANS = 300


def imaging_run(path: Path, size: int, peaks: int) -> tw.Bundle:
    def frames():
        for fid in range(1, size * size + 1):
            rng = np.random.default_rng([7, fid])
            n = int(rng.integers(peaks // 2, peaks * 3 // 2))
            scan = np.sort(rng.integers(40, NUM_SCANS - 40, n))
            tof = rng.integers(20_000, 380_000, n)
            order = np.lexsort((tof, scan))
            key = np.unique((scan[order].astype(np.int64) << 32) | tof[order])
            yield tw.Frame(fid, tw.ScanPeaks.from_arrays(
                NUM_SCANS, key >> 32, key & 0xFFFFFFFF,
                rng.integers(10, 20_000, key.size)), columns={"ScanMode": 20})

    maldi = [{"Frame": i + 1, "SpotName": f"R00X{i % size:03d}Y{i // size:03d}",
              "XIndexPos": 200 + i % size, "YIndexPos": 50 + i // size, "RegionNumber": 0}
             for i in range(size * size)]
    return tw.write_bundle(path, frames(), maldi_info=maldi, keep_peaks=False)


def best_of(repeat: int, call) -> tuple[float, int]:
    best, spectra = float("inf"), 0
    for _ in range(repeat):
        t0 = time.perf_counter()
        spectra = call()
        best = min(best, time.perf_counter() - t0)
    return best, spectra


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--size", type=int, default=60, help="spots per side of the raster")
    ap.add_argument("--peaks", type=int, default=4000, help="about this many peaks per spot")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--threads", type=int, default=None)
    a = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="bench_imzml.") as tmp:
        run = Path(tmp) / "imaging.d"
        t0 = time.perf_counter()
        bundle = imaging_run(run, a.size, a.peaks)
        print(f"run: {len(bundle.frames)} spots, {bundle.num_peaks} peaks, "
              f"written in {time.perf_counter() - t0:.1f} s")
        out = Path(tmp)

        def job(name, **kw):
            return lambda: convert(run, out / name, threads=a.threads, force=True, **kw).spectra

        cases = [
            ("mzML (zlib, 1/K0)", job("run.mzML")),
            ("mzML (no compression, 1/K0)", job("run.mzML", compression="none")),
            ("imzML", job("run.imzML")),
            ("imzML (1/K0)", job("run.imzML", mobility=True)),
        ]
        times = {}
        for name, call in cases:
            seconds, spectra = best_of(a.repeat, call)
            times[name] = seconds
            print(f"{name:30s} {seconds:7.3f} s  {spectra / seconds:9.0f} spectra/s")
        base = times["mzML (zlib, 1/K0)"]
        for name in ("imzML", "imzML (1/K0)"):
            ratio = times[name] / base
            verdict = "met" if ratio <= 1.2 else "MISSED"
            print(f"{name} / mzML (zlib, 1/K0): {ratio:.2f}x (target <= 1.2x: {verdict})")
        ratio = times["imzML (1/K0)"] / times["mzML (no compression, 1/K0)"]
        print(f"imzML (1/K0) / mzML (no compression, 1/K0): {ratio:.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
