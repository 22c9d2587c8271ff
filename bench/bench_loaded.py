"""velmora_tools.LoadedRun against velmora_tools.Run, measured in one run.

On a realistic type-2 run (by default 1000 frames of MS1, PASEF, DIA and PRM
acquisitions), one thread per core, best of ``--repeat`` interleaved passes,
wall clock:

* memory  -- the resident memory that ``Run.load()`` adds, per peak
             (RSS before and after, read from /proc): target <= 9 bytes;
* load    -- ``Run.load()`` against a whole-run ``Run.peaks()`` of the raw
             columns (frame_id, scan, tof, intensity): target <= 1.2x;
* slice   -- a narrow slice (1 % of the retention time, 10 % of the 1/K0
             range, 1 % of the m/z range, in the middle of the run), default
             columns, ``Run.peaks()`` against ``LoadedRun.peaks()``:
             target >= 8x;
* xic     -- ``Run.xic()`` against ``LoadedRun.xic()`` (±10 ppm over the MS1
             frames, an m/z of the run): target >= 11x;
* xics    -- ``LoadedRun.xics()`` of ``--targets`` targets (m/z of MS1 peaks,
             ±10 ppm, rt windows of one minute around each peak) against
             ``Run.load()``: target <= 3x; against as many ``Run.xic()``
             calls (timed for the first 200 targets, extrapolated):
             target >= 50x; ``Run.xics()`` (decoding) shown too;
* out     -- ``Run.iter_peaks()`` over the whole run, default columns, with
             ``out=`` arrays against without: target >= 1.3x.

    python bench/bench_loaded.py [--frames 1000] [--repeat 5] [--targets 10000]
                                 [--mix mixed] [--seed 11] [--bundle DIR]

The modules are taken from $VELMORA_BUILD_DIR/python (default build/python)
and python/.
"""

from __future__ import annotations

import argparse
import gc
import math
import os
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "python"))
sys.path.insert(0, str(Path(os.environ.get("VELMORA_BUILD_DIR", ROOT / "build")).resolve() / "python"))

import numpy as np  # noqa: E402

from bench_bundle import add_bundle_arguments, prepare_bundle  # noqa: E402
from bench_run import slice_filters  # noqa: E402
from velmora_tools import DEFAULT_COLUMNS, Run  # noqa: E402
from velmora_tools.preallocated import column_dtype  # noqa: E402

RAW = ("frame_id", "scan", "tof", "intensity")
XIC_CALLS = 200  # Run.xic() calls timed; the rest is extrapolated


def rss() -> int:
    """Resident memory of this process, bytes."""
    with open("/proc/self/statm") as fh:
        return int(fh.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def best_of(repeat: int, cases: dict) -> dict:
    best = dict.fromkeys(cases, math.inf)
    for _ in range(repeat):
        for name, fn in cases.items():
            t0 = time.perf_counter()
            fn()
            best[name] = min(best[name], time.perf_counter() - t0)
    return best


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    add_bundle_arguments(ap, mix="mixed")
    ap.add_argument("--targets", type=int, default=10_000)
    a = ap.parse_args(argv)
    bundle, tmp = prepare_bundle(a)
    run = Run(bundle)
    frames = run.frame_table()
    total = int(frames["num_peaks"].sum())

    # Memory first, while the heap holds nothing large.
    run.peaks(frames=[int(frames["frame_id"][0])])  # page cache and engine warmed
    gc.collect()
    before = rss()
    loaded = run.load()
    grown = rss() - before
    assert loaded.num_peaks == total

    # What is timed gives the same results on both sides.
    narrow = slice_filters(run)
    part, part_loaded = run.peaks(**narrow), loaded.peaks(**narrow)
    assert len(part) > 0
    assert all(np.array_equal(part[c], part_loaded[c]) for c in DEFAULT_COLUMNS)
    ms1 = loaded.peaks(msms_type="ms1", columns=["mz", "rt"])
    rng = np.random.default_rng(a.seed)
    pick = rng.choice(len(ms1), size=a.targets, replace=False)
    mz, rt = ms1["mz"][pick], ms1["rt"][pick]
    windows = np.stack([rt - 30.0, rt + 30.0], axis=1)
    one = float(mz[0])
    assert np.array_equal(run.xic(one, ppm=10).intensity, loaded.xic(one, ppm=10).intensity)
    table = loaded.xics(mz, ppm=10, rt=windows)
    for i in range(0, a.targets, max(1, a.targets // 20)):
        single = run.xic(float(mz[i]), ppm=10, rt=tuple(windows[i]))
        assert np.array_equal(single.intensity, table.chromatogram(i).intensity)
    del ms1, part, part_loaded, table

    def xic_calls():
        for i in range(XIC_CALLS):
            run.xic(float(mz[i]), ppm=10, rt=(windows[i, 0], windows[i, 1]))

    # Room for the largest chunk of 64 frames, allocated once.
    largest = max(int(frames["num_peaks"][i:i + 64].sum()) for i in range(0, len(frames), 64))
    out = {c: np.empty(largest, dtype=column_dtype(c)) for c in DEFAULT_COLUMNS}

    def iterate(**kw):
        rows = 0
        for chunk in run.iter_peaks(**kw):
            rows += len(chunk)
        return rows

    cases = {
        "load": lambda: run.load().close(),
        "raw": lambda: run.peaks(columns=RAW),
        "slice": lambda: run.peaks(**narrow),
        "slice_loaded": lambda: loaded.peaks(**narrow),
        "xic": lambda: run.xic(one, ppm=10),
        "xic_loaded": lambda: loaded.xic(one, ppm=10),
        "xics_loaded": lambda: loaded.xics(mz, ppm=10, rt=windows),
        "xics": lambda: run.xics(mz, ppm=10, rt=windows),
        "iter": lambda: iterate(),
        "iter_out": lambda: iterate(out=out),
    }
    best = best_of(a.repeat, cases)
    best.update(best_of(1, {"xic_calls": xic_calls}))  # seconds each: timed once
    calls = best["xic_calls"] / XIC_CALLS * a.targets

    cores = os.cpu_count() or 1
    print(f"{len(frames)} frames, {total} peaks, type 2; {cores} cores; "
          f"best of {a.repeat} passes, wall clock")
    labels = {
        "load": "Run.load()", "raw": "Run.peaks(), raw columns",
        "slice": "narrow slice, Run", "slice_loaded": "narrow slice, LoadedRun",
        "xic": "xic, Run", "xic_loaded": "xic, LoadedRun",
        "xics_loaded": f"xics of {a.targets}, LoadedRun", "xics": f"xics of {a.targets}, Run",
        "xic_calls": f"{XIC_CALLS} Run.xic() calls",
        "iter": "iter_peaks()", "iter_out": "iter_peaks(out=...)",
    }
    for name, label in labels.items():
        print(f"  {label:32s} {best[name] * 1e3:10.2f} ms")
    print(f"memory:  {grown / 2**20:.1f} MiB, {grown / total:.2f} bytes a peak (target <= 9); "
          f"nbytes {loaded.nbytes / total:.2f} bytes a peak")
    print(f"load:    load / raw peaks() {best['load'] / best['raw']:.2f}x (target <= 1.2x)")
    print(f"slice:   Run / LoadedRun {best['slice'] / best['slice_loaded']:.1f}x (target >= 8x)")
    print(f"xic:     Run / LoadedRun {best['xic'] / best['xic_loaded']:.1f}x (target >= 11x)")
    print(f"xics:    xics / load {best['xics_loaded'] / best['load']:.2f}x (target <= 3x); "
          f"{a.targets} xic() calls ({calls:.1f} s, extrapolated) / xics "
          f"{calls / best['xics_loaded']:.0f}x (target >= 50x); "
          f"Run.xics() {calls / best['xics']:.0f}x")
    print(f"out:     iter_peaks() / iter_peaks(out=...) {best['iter'] / best['iter_out']:.2f}x "
          "(target >= 1.3x)")
    loaded.close()
    if tmp:
        tmp.cleanup()
    return 0


if __name__ == "__main__":
    sys.exit(main())
