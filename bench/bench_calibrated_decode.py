"""decode_spectrum throughput against two yardsticks, measured in one run.

For every frame of a realistic type-2 run (by default the decoding
benchmark's: one MS1 frame of 100k-300k peaks in ten, the others PASEF
frames of 5k-20k peaks; ``--mix mixed`` adds DIA and PRM frames):

* ours    -- ``Reader.decode_spectrum(frame)``: read, zstd, byte planes,
             peaks, m/z and 1/K0 into three NumPy arrays;
* bare    -- reading the same blocks and zstd-decompressing them (python
             ``zstandard``, one reused context), nothing else: the floor;
* numpy   -- a hand-written reader: ``zstandard`` plus vectorised NumPy
             byte-plane, TOF and calibration arithmetic.

Each method runs over all frames ``--repeat`` times, interleaved; the best
pass of each is reported. Targets: ours <= 1.6x bare, numpy >= 3x ours.

    python bench/bench_calibrated_decode.py [--frames 1000] [--repeat 5] [--mix pasef|mixed]
                                   [--seed 11] [--bundle DIR]

The module is taken from $VELMORA_BUILD_DIR/python (default build/python).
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
sys.path.insert(0, str(Path(os.environ.get("VELMORA_BUILD_DIR", ROOT / "build")).resolve() / "python"))

import numpy as np  # noqa: E402
import zstandard  # noqa: E402

from bench_bundle import add_bundle_arguments, prepare_bundle  # noqa: E402
import velmora  # noqa: E402


def block_table(bundle: str):
    """(tims_id, num_scans, num_peaks, MzCalibration) of every frame, in id order."""
    with sqlite3.connect(os.path.join(bundle, "analysis.tdf")) as db:
        rows = db.execute(
            "SELECT TimsId, NumScans, NumPeaks, MzCalibration FROM Frames ORDER BY Id").fetchall()
        cal = {r[0]: r[1:] for r in db.execute(
            "SELECT Id, DigitizerTimebase, DigitizerDelay, C0, C1, C2, C4 FROM MzCalibration")}
        meta = dict(db.execute("SELECT Key, Value FROM GlobalMetadata"))
    db.close()
    return rows, cal, meta


def bare(fd, rows, dctx):
    total = 0
    for off, s, p, _ in rows:
        size, _scans = struct.unpack("<II", os.pread(fd, 8, off))
        payload = os.pread(fd, size - 8, off + 8)
        total += len(dctx.decompress(payload, max_output_size=8 * p + 4 * s))
    return total


class NumpyReader:
    """Decodes and calibrates type-2 blocks with NumPy's vectorised operations."""

    def __init__(self, fd, cal, meta):
        self.fd = fd
        self.dctx = zstandard.ZstdDecompressor()
        self.rows = {}
        for cid, (timebase, delay, c0, c1, c2, c4) in cal.items():
            f = 1e6 / math.sqrt(c1)
            self.rows[cid] = (timebase, delay, c0, c2, c4, f)
        lower = float(meta["OneOverK0AcqRangeLower"])
        upper = float(meta["OneOverK0AcqRangeUpper"])
        self.k0 = (lower, upper)

    def set_scan_max(self, scan_max):
        lower, upper = self.k0
        self.im = (upper, (lower - upper) / scan_max)

    def spectrum(self, off, s, p, cid):
        size, _ = struct.unpack("<II", os.pread(self.fd, 8, off))
        inner = self.dctx.decompress(os.pread(self.fd, size - 8, off + 8),
                                     max_output_size=8 * p + 4 * s)
        n = s + 2 * p
        planes = np.frombuffer(inner, np.uint8).reshape(4, n)
        words = np.ascontiguousarray(planes.T).view("<u4").ravel()
        counts = np.empty(s, np.int64)
        counts[:-1] = words[1:s] >> 1
        counts[-1] = p - counts[:-1].sum()
        pairs = words[s:].reshape(p, 2)
        scan = np.repeat(np.arange(s, dtype=np.float64), counts)
        # TOF within each scan: running sum of deltas from -1, modulo 2**32.
        run = np.cumsum(pairs[:, 0], dtype=np.uint64)
        starts = np.concatenate(([0], np.cumsum(counts)[:-1]))
        base = np.concatenate((np.zeros(1, np.uint64), run))[starts]
        tof = ((run - np.repeat(base, counts) - np.uint64(1)) & np.uint64(0xFFFFFFFF))
        tof = tof.astype(np.float64)
        timebase, delay, c0, c2, c4, f = self.rows[cid]
        m = ((delay + timebase * tof) - c0) + c2 * c4
        u = (2.0 * m) / (f + np.sqrt(f * f + (4.0 * c2) * m))
        mz = u * u - c4
        a, b = self.im
        return mz, a + b * scan, pairs[:, 1].copy()


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    add_bundle_arguments(ap, mix="pasef")
    a = ap.parse_args(argv)
    bundle, tmp = prepare_bundle(a)

    rows, cal, meta = block_table(bundle)
    reader = velmora.Reader(bundle)
    frames = reader.frames()
    assert reader.compression_type == 2 and len(frames) == len(rows)
    total_peaks = sum(f.num_peaks for f in frames)
    kinds = {}
    for f in frames:
        kinds.setdefault(f.msms_type, []).append(f.num_peaks)
    fd = os.open(os.path.join(bundle, "analysis.tdf_bin"), os.O_RDONLY)
    dctx = zstandard.ZstdDecompressor()
    npr = NumpyReader(fd, cal, meta)
    npr.set_scan_max(max(r[1] for r in rows))

    # Warm the page cache and the calibration; check the two readers agree.
    bare(fd, rows, dctx)
    for f, row in zip(frames[:20], rows[:20]):
        s = reader.decode_spectrum(f)
        mz, k0, intensity = npr.spectrum(*row)
        assert np.array_equal(s.mz, mz) and np.array_equal(s.inv_mobility, k0)
        assert np.array_equal(s.intensity, intensity)

    def ours():
        n = 0
        for f in frames:
            n += len(reader.decode_spectrum(f))
        return n

    def numpy_reader():
        n = 0
        for row in rows:
            n += len(npr.spectrum(*row)[0])
        return n

    # Wall-clock and CPU time of this thread; on a shared machine the CPU
    # time is the steadier of the two.
    best = {(n, c): math.inf for n in ("bare", "ours", "numpy") for c in ("wall", "cpu")}
    for _ in range(a.repeat):
        for name, fn in (("bare", lambda: bare(fd, rows, dctx)), ("ours", ours),
                         ("numpy", numpy_reader)):
            w0, c0 = time.perf_counter(), time.thread_time()
            fn()
            c1, w1 = time.thread_time(), time.perf_counter()
            best[name, "wall"] = min(best[name, "wall"], w1 - w0)
            best[name, "cpu"] = min(best[name, "cpu"], c1 - c0)
    os.close(fd)

    names = {0: "MS1", 8: "PASEF", 9: "DIA", 10: "PRM"}
    mix = ", ".join(f"{len(v)} {names.get(k, k)} ({min(v)}-{max(v)} peaks)"
                    for k, v in sorted(kinds.items()))
    print(f"{len(frames)} frames, {total_peaks} peaks, type 2: {mix}")
    print(f"best of {a.repeat} passes over all frames (wall clock | CPU time of the thread)")
    for name, label in (("bare", "bare read + zstd (floor)"), ("ours", "decode_spectrum"),
                        ("numpy", "zstandard + NumPy reader")):
        w_, c_ = best[name, "wall"], best[name, "cpu"]
        print(f"  {label:26s} {w_ * 1e3:8.1f} ms {total_peaks / w_ / 1e6:6.1f} M peaks/s"
              f" | {c_ * 1e3:8.1f} ms {total_peaks / c_ / 1e6:6.1f} M peaks/s")
    for clock in ("wall", "cpu"):
        ratio_bare = best["ours", clock] / best["bare", clock]
        speedup = best["numpy", clock] / best["ours", clock]
        print(f"{clock:4s}: decode_spectrum / bare decompression {ratio_bare:.2f}x (target <= 1.6x);"
              f" NumPy reader / decode_spectrum {speedup:.2f}x (target >= 3x)")
    if tmp:
        tmp.cleanup()
    return 0


if __name__ == "__main__":
    sys.exit(main())
