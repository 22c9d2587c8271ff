"""velmora_tools.Run.peaks() against its alternatives and floors, measured in one run.

On a realistic type-2 run (by default 1000 frames of MS1, PASEF, DIA and PRM
acquisitions), best of ``--repeat`` interleaved passes, wall clock:

* whole run  -- ``Run.peaks()`` (default columns, one thread per core) against
                a Python loop of ``Reader.decode_spectrum`` over the same
                frames (m/z, 1/K0 and intensity of every peak); target >= 3x.
                Also shown: peaks() building only those three columns, and
                the loop that keeps what it decodes, concatenated into the
                same three whole-run columns (what peaks() hands back; the
                bare loop drops each frame's arrays, so its memory is reused);
* threads    -- ``Run(threads=2).peaks()`` against ``Run(threads=1).peaks()``;
                target >= 1.7x (needs two free cores);
* raw        -- one thread, raw columns (frame_id, scan, tof, intensity),
                against the bare zstd decompression of the same blocks with
                the ``zstandard`` package (blocks read into memory beforehand,
                one reused context): target <= 1.3x.  This floor pays a Python
                call per frame; bench/bench_engine.cpp measures the same ratio
                against ``ZSTD_decompress`` in C++;
* slice      -- a narrow slice (1 % of the retention time, 10 % of the 1/K0
                range, 1 % of the m/z range, all in the middle of the run)
                against the whole run, same threads: target >= 10x.

    python bench/bench_run.py [--frames 1000] [--repeat 5] [--mix mixed] [--seed 11]
                              [--bundle DIR]

The modules are taken from $VELMORA_BUILD_DIR/python (default build/python)
and python/.
"""

from __future__ import annotations

import argparse
import math
import os
import sqlite3
import struct
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "python"))
sys.path.insert(0, str(Path(os.environ.get("VELMORA_BUILD_DIR", ROOT / "build")).resolve() / "python"))

import numpy as np  # noqa: E402
import zstandard  # noqa: E402

from bench_bundle import add_bundle_arguments, prepare_bundle  # noqa: E402
import velmora  # noqa: E402
from velmora_tools import Run  # noqa: E402

RAW = ("frame_id", "scan", "tof", "intensity")
SPECTRUM = ("mz", "inv_mobility", "intensity")  # what decode_spectrum builds


def read_blocks(bundle: str) -> list[tuple[bytes, int]]:
    """(zstd payload, decompressed size) of every frame, in id order."""
    with sqlite3.connect(os.path.join(bundle, "analysis.tdf")) as db:
        rows = db.execute("SELECT TimsId, NumScans, NumPeaks FROM Frames ORDER BY Id").fetchall()
    db.close()
    blocks = []
    with open(os.path.join(bundle, "analysis.tdf_bin"), "rb") as fh:
        for offset, scans, peaks in rows:
            fh.seek(offset)
            size, _ = struct.unpack("<II", fh.read(8))
            blocks.append((fh.read(size - 8), 8 * peaks + 4 * scans))
    return blocks


def slice_filters(run: Run) -> dict:
    """1 % of the retention time, 10 % of the 1/K0 range, 1 % of the m/z range."""
    frames = run.frame_table()
    rt = frames["rt"]
    mid, span = (rt[0] + rt[-1]) / 2, rt[-1] - rt[0]
    k0 = run.scan_to_inv_mobility(np.array([0, int(frames["num_scans"].max()) - 1]))
    k_mid, k_span = float(k0.mean()), float(abs(k0[0] - k0[1]))
    mz_low, mz_high = 100.0, 1700.0  # the writer's MzAcqRange
    m_mid, m_span = (mz_low + mz_high) / 2, mz_high - mz_low
    return {"rt": (mid - 0.005 * span, mid + 0.005 * span),
            "inv_mobility": (k_mid - 0.05 * k_span, k_mid + 0.05 * k_span),
            "mz": (m_mid - 0.005 * m_span, m_mid + 0.005 * m_span)}


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    add_bundle_arguments(ap, mix="mixed")
    a = ap.parse_args(argv)
    bundle, tmp = prepare_bundle(a)

    reader = velmora.Reader(bundle)
    assert reader.compression_type == 2
    frames = reader.frames()
    total = sum(f.num_peaks for f in frames)
    cores = os.cpu_count() or 1
    default, one, two = Run(bundle), Run(bundle, threads=1), Run(bundle, threads=2)
    blocks = read_blocks(bundle)
    dctx = zstandard.ZstdDecompressor()
    narrow = slice_filters(default)

    # Warm the page cache, and check that what is timed gives the same peaks.
    whole = default.peaks()
    assert len(whole) == total
    first = reader.decode_spectrum(frames[0])
    assert np.array_equal(whole["mz"][:len(first)], first.mz)
    part = default.peaks(**narrow)
    keep = np.ones(total, bool)
    for name, column in (("rt", "rt"), ("inv_mobility", "inv_mobility"), ("mz", "mz")):
        low, high = narrow[name]
        keep &= (whole[column] >= low) & (whole[column] <= high)
    assert all(np.array_equal(part[c], whole[c][keep]) for c in part.columns)
    sliced = len(part)
    del whole, part

    def loop():
        return sum(len(reader.decode_spectrum(f)) for f in frames)

    def loop_keep():
        spectra = [reader.decode_spectrum(f) for f in frames]
        columns = [np.concatenate([getattr(s, name) for s in spectra])
                   for name in ("mz", "inv_mobility", "intensity")]
        return len(columns[0])

    def bare():
        return sum(len(dctx.decompress(payload, max_output_size=size))
                   for payload, size in blocks)

    cases = {
        "peaks": lambda: len(default.peaks()),
        "peaks3": lambda: len(default.peaks(columns=SPECTRUM)),
        "loop": loop,
        "loop_keep": loop_keep,
        "threads1": lambda: len(one.peaks()),
        "threads2": lambda: len(two.peaks()),
        "raw1": lambda: len(one.peaks(columns=RAW)),
        "bare": bare,
        "slice": lambda: len(default.peaks(**narrow)),
    }
    best = dict.fromkeys(cases, math.inf)
    for _ in range(a.repeat):
        for name, fn in cases.items():
            t0 = time.perf_counter()
            fn()
            best[name] = min(best[name], time.perf_counter() - t0)

    kinds = {}
    for f in frames:
        kinds.setdefault(f.msms_type, []).append(f.num_peaks)
    names = {0: "MS1", 8: "PASEF", 9: "DIA", 10: "PRM"}
    mix = ", ".join(f"{len(v)} {names.get(k, k)}" for k, v in sorted(kinds.items()))
    print(f"{len(frames)} frames ({mix}), {total} peaks, type 2; {cores} cores; "
          f"best of {a.repeat} passes, wall clock")
    labels = {
        "peaks": f"Run.peaks(), {cores} threads",
        "peaks3": "  same, mz/inv_mobility/intensity", "loop": "decode_spectrum loop",
        "loop_keep": "  same, kept and concatenated",
        "threads1": "Run.peaks(), 1 thread", "threads2": "Run.peaks(), 2 threads",
        "raw1": "raw columns, 1 thread", "bare": "zstandard decompression",
        "slice": f"narrow slice ({sliced} peaks)",
    }
    for name, label in labels.items():
        print(f"  {label:32s} {best[name] * 1e3:9.1f} ms {total / best[name] / 1e6:7.1f} M peaks/s")
    print(f"whole run: decode_spectrum loop / peaks() {best['loop'] / best['peaks']:.2f}x "
          f"(target >= 3x; {best['loop'] / best['peaks3']:.2f}x with its three columns only; "
          f"{best['loop_keep'] / best['peaks3']:.2f}x against the loop that keeps them)")
    print(f"threads:   1 thread / 2 threads {best['threads1'] / best['threads2']:.2f}x "
          "(target >= 1.7x)")
    print(f"raw:       raw columns / zstandard {best['raw1'] / best['bare']:.2f}x "
          "(target <= 1.3x)")
    print(f"slice:     whole run / narrow slice {best['peaks'] / best['slice']:.2f}x "
          "(target >= 10x)")
    if tmp:
        tmp.cleanup()
    return 0


if __name__ == "__main__":
    sys.exit(main())
