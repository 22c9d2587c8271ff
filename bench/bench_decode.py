"""Decoding and frame-listing benchmarks.

    python bench/bench_decode.py --build BUILD_DIR [--frames 1000] [--work DIR]

1. Writes a realistic run of each block type with the test-bundle writer
   (MS1 frames of 100k-300k peaks, PASEF frames of 5k-20k) and runs
   BUILD_DIR/bench/bench_decode on it: reader::Reader::decode_peaks against
   the bare decompression of the same blocks, side by side.
2. Times Reader.frames() on a 100,000-row Frames table against Python's
   sqlite3 fetching the same twelve columns, best of several rounds, and
   prints both with their ratio.
"""

import argparse
import os
import sqlite3
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
import tdf_writer as tw  # noqa: E402

FRAMES_SQL = """SELECT Id, Time, NumScans, NumPeaks, TimsId, Polarity, ScanMode, MsMsType,
                    MzCalibration, AccumulationTime, SummedIntensities, MaxIntensity
             FROM Frames ORDER BY Id ASC"""


def decode_bench(args):
    for ctype in (2, 1):
        path = os.path.join(args.work, f"bench-type{ctype}-{args.frames}.d")
        if not os.path.exists(os.path.join(path, "analysis.tdf")):
            t = time.perf_counter()
            b = tw.write_realistic_run(path, frames=args.frames, compression_type=ctype,
                                       mix="pasef", keep_peaks=False, seed=11)
            print(f"wrote {path}: {len(b.frames)} frames, {b.num_peaks} peaks "
                  f"({time.perf_counter() - t:.0f} s)", flush=True)
        subprocess.run([args.bench_bin, path, str(args.rounds)], check=True)


def best(fn, rounds):
    times = []
    for _ in range(rounds):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def frames_bench(args):
    path = os.path.join(args.work, "bench-frames-100k.d")
    if not os.path.exists(os.path.join(path, "analysis.tdf")):
        tw.write_bundle(path, [tw.Frame(1, [[(1, 1)]])])
        con = sqlite3.connect(os.path.join(path, "analysis.tdf"))
        con.execute("""
            WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i < 100000)
            INSERT INTO Frames (Id, Time, Polarity, ScanMode, MsMsType, TimsId, MaxIntensity,
                SummedIntensities, NumScans, NumPeaks, MzCalibration, T1, T2, TimsCalibration,
                PropertyGroup, AccumulationTime, RampTime)
            SELECT i, i * 0.1035, CASE WHEN i % 7 = 0 THEN '-' ELSE '+' END, 8, i % 10 = 0 ? 0 : 8,
                   i * 1000, 5000 + i, 900000 + i, 918, 12000 + i % 5000, 1, 25.4, 24.9, 1, 1,
                   100.0, 100.0
            FROM n""".replace("i % 10 = 0 ? 0 : 8", "CASE WHEN i % 10 = 0 THEN 0 ELSE 8 END"))
        con.commit()
        con.close()
    import velmora
    r = velmora.Reader(path)
    con = sqlite3.connect(os.path.join(path, "analysis.tdf"))
    n_ours = len(r.frames())
    n_sql = len(con.execute(FRAMES_SQL).fetchall())
    assert n_ours == n_sql == 100000, (n_ours, n_sql)
    ours = best(r.frames, args.rounds)
    theirs = best(lambda: con.execute(FRAMES_SQL).fetchall(), args.rounds)
    print(f"frames: {n_ours} rows")
    print(f"  Reader.frames()      {ours * 1e3:8.1f} ms")
    print(f"  sqlite3 fetchall()   {theirs * 1e3:8.1f} ms")
    print(f"  ratio ours/sqlite3   {ours / theirs:8.2f} (target <= 1.0)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True, help="build directory")
    ap.add_argument("--frames", type=int, default=1000)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--work", default="/tmp", help="where the bench bundles go")
    ap.add_argument("--bench-bin", default=None)
    ap.add_argument("--skip-decode", action="store_true")
    args = ap.parse_args()
    args.bench_bin = args.bench_bin or os.path.join(args.build, "bench", "bench_decode")
    sys.path.insert(0, os.path.join(os.path.abspath(args.build), "python"))
    if not args.skip_decode:
        decode_bench(args)
    frames_bench(args)


if __name__ == "__main__":
    main()
