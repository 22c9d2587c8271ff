"""Record streaming throughput and memory.

1. Throughput: a realistic mixed run (MS1, PASEF, DIA and PRM frames) streamed
   through Reader.iter_records(), records/s and peaks/s, beside two yardsticks
   over the same frames of the same run:
   - decode_spectrum: decoding and calibration into NumPy arrays, no records;
   - the floor of a record: per frame decode_spectrum, then per spectrum the
     selection of its scans, a stable ordering by m/z and tolist() of its
     three arrays (what every record has to cost before its scalar members).
2. Memory: the resident high-water mark (VmHWM) of a process that streams a long run
   against one that streams a run a tenth as long, each in a fresh
   subprocess. Flat memory means the two stay close (target: within 25 MB).

    python bench/bench_stream.py [--frames 1000] [--scale 1.0]
        [--memory-frames 300 3000] [--memory-scale 0.25] [--workdir DIR]

The module is found through VELMORA_BUILD_DIR (default: build) as in the tests.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
BUILD = Path(os.environ.get("VELMORA_BUILD_DIR", ROOT / "build")).resolve()
PATHS = [str(BUILD / "python"), str(ROOT / "tests")]
sys.path[:0] = PATHS

import numpy as np  # noqa: E402
import tdf_writer as tw  # noqa: E402
import velmora  # noqa: E402

STREAMED_TYPES = (0, 8, 9)  # MS1, PASEF and DIA frames give spectra


def write_run(path, frames, scale):
    if not (Path(path) / "analysis.tdf").exists():
        tw.write_realistic_run(path, frames=frames, scale=scale, keep_peaks=False)
    return path


def stream(path):
    reader = velmora.Reader(path)
    records = peaks = 0
    t0 = time.perf_counter()
    for rec in reader.iter_records():
        records += 1
        peaks += len(rec["mz"])
    return time.perf_counter() - t0, records, peaks


def decode_same_frames(path):
    reader = velmora.Reader(path)
    frames = [f for f in reader.frames() if f.msms_type in STREAMED_TYPES]
    reader.calibration()  # computed once per Reader, not part of the loop
    peaks = 0
    t0 = time.perf_counter()
    for f in frames:
        peaks += len(reader.decode_spectrum(f).mz)
    return time.perf_counter() - t0, len(frames), peaks


def spectrum_windows(reader, frames):
    """The scan ranges [begin, end) of every spectrum of each frame, as
    iter_records makes them: the whole frame for MS1, one per PASEF row or
    DIA window."""
    out = []
    for f in frames:
        if f.msms_type == 0:
            out.append((f, [None]))
        elif f.msms_type == 8:
            out.append((f, [(r.scan_num_begin, r.scan_num_end)
                            for r in reader.pasef_msms_info_for_frame(f.id)]))
        else:
            windows = reader.dia_windows_for_frame(f.id)
            out.append((f, [(w.scan_num_begin, w.scan_num_end)
                            for w in (windows.windows if windows else [])]))
    return out


def record_floor(path):
    """decode_spectrum per frame; per spectrum its scans (as a 1/K0 range:
    1/K0 is the same linear function of the scan in both), a stable m/z order
    and the three arrays as lists."""
    reader = velmora.Reader(path)
    frames = [f for f in reader.frames() if f.msms_type in STREAMED_TYPES]
    cal = reader.calibration()
    work = []
    for f, windows in spectrum_windows(reader, frames):
        ranges = []
        for w in windows:
            if w is None:
                ranges.append(None)
            else:
                a = cal.scan_to_inv_mobility(w[0])
                b = cal.scan_to_inv_mobility(max(w[1] - 1, w[0]))
                ranges.append((min(a, b), max(a, b), w[1] > w[0]))
        work.append((f, ranges))
    spectra = peaks = 0
    t0 = time.perf_counter()
    for f, ranges in work:
        s = reader.decode_spectrum(f)
        mz, k0, intensity = s.mz, s.inv_mobility, s.intensity
        for r in ranges:
            if r is None:
                smz, sk0, sint = mz, k0, intensity
            else:
                keep = (k0 >= r[0]) & (k0 <= r[1]) if r[2] else np.zeros(len(k0), bool)
                smz, sk0, sint = mz[keep], k0[keep], intensity[keep]
            order = np.argsort(smz, kind="stable")
            lists = smz[order].tolist(), sint[order].tolist(), sk0[order].tolist()
            spectra += 1
            peaks += len(lists[0])
    return time.perf_counter() - t0, spectra, peaks


# The high-water mark is read from VmHWM: unlike ru_maxrss, it belongs to the
# process image started by exec and does not include the parent's size.
MEMORY_CHILD = """
import sys, json
sys.path[:0] = {paths!r}
import velmora

def hwm_kb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])

reader = velmora.Reader({path!r})
before = hwm_kb()
n = 0
for rec in reader.iter_records():
    n += 1
print(json.dumps({{"records": n, "before_kb": before, "peak_kb": hwm_kb()}}))
"""


def memory(path):
    out = subprocess.run([sys.executable, "-c", MEMORY_CHILD.format(paths=PATHS, path=path)],
                         check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--frames", type=int, default=1000)
    ap.add_argument("--scale", type=float, default=1.0)
    ap.add_argument("--memory-frames", type=int, nargs=2, default=(300, 3000))
    ap.add_argument("--memory-scale", type=float, default=0.25)
    ap.add_argument("--workdir", default=None, help="keep the written runs here")
    args = ap.parse_args(argv)

    with tempfile.TemporaryDirectory() as tmp:
        work = Path(args.workdir or tmp)
        work.mkdir(parents=True, exist_ok=True)

        run = write_run(str(work / f"run_{args.frames}_{args.scale}.d"), args.frames, args.scale)
        counts = {}
        for f in velmora.Reader(run).frames():
            counts[f.msms_type] = counts.get(f.msms_type, 0) + 1
        print(f"run: {args.frames} frames (by MsMsType {dict(sorted(counts.items()))}), "
              f"scale {args.scale}")
        # Warm the page cache so that neither side pays for the first read.
        decode_same_frames(run)
        s_time, s_records, s_peaks = stream(run)
        d_time, d_frames, d_peaks = decode_same_frames(run)
        print(f"iter_records:    {s_records:7d} records  {s_peaks:11d} peaks  {s_time:7.2f} s  "
              f"{s_records / s_time:9.0f} records/s  {s_peaks / s_time / 1e6:7.2f} M peaks/s")
        print(f"decode_spectrum: {d_frames:7d} frames   {d_peaks:11d} peaks  {d_time:7.2f} s  "
              f"{d_frames / d_time:9.0f} frames/s   {d_peaks / d_time / 1e6:7.2f} M peaks/s")
        f_time, f_spectra, f_peaks = record_floor(run)
        print(f"record floor:    {f_spectra:7d} spectra  {f_peaks:11d} peaks  {f_time:7.2f} s  "
              f"{f_spectra / f_time:9.0f} spectra/s  {f_peaks / f_time / 1e6:7.2f} M peaks/s")
        assert (f_spectra, f_peaks) == (s_records, s_peaks), "the floor must make the same spectra"
        print(f"ratio iter_records / decode_spectrum time: {s_time / d_time:.2f}")
        print(f"ratio iter_records / record floor time: {s_time / f_time:.2f} (target <= 1.3)")

        small_n, large_n = args.memory_frames
        results = {}
        for n in (small_n, large_n):
            path = write_run(str(work / f"run_{n}_{args.memory_scale}.d"), n, args.memory_scale)
            results[n] = memory(path)
            r = results[n]
            print(f"memory, {n:5d} frames: {r['records']:6d} records, RSS high-water "
                  f"{r['peak_kb'] / 1024:7.1f} MB (after opening {r['before_kb'] / 1024:.1f} MB)")
        diff_mb = (results[large_n]["peak_kb"] - results[small_n]["peak_kb"]) / 1024
        print(f"memory difference {large_n} vs {small_n} frames: {diff_mb:+.1f} MB "
              f"(target: within 25 MB) -> {'ok' if abs(diff_mb) <= 25 else 'OVER'}")


if __name__ == "__main__":
    main()
