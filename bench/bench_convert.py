"""Benchmark: ``velmora convert`` (bundle -> mzML) against streaming the same
run with ``Reader.iter_records()`` alone.

For each run length (realistic runs from the shared test-bundle writer) it
measures, each in a fresh child process:

* stream  - ``for rec in Reader(run).iter_records(): pass``
* convert - ``velmora convert run -o out.mzML`` (in-process ``cli.main``)

and prints wall time, CPU time (all threads), spectra per second and peak
resident memory of both, the convert/stream time ratios (target: <= 2.5) and
the peak-memory ratio between the longest and the shortest run (flat memory:
close to 1).  Wall times count only the measured call; the child's start-up
(interpreter, imports) is reported apart.

    python bench/bench_convert.py                       # 300- and 3000-frame runs
    python bench/bench_convert.py --frames 1000         # one run
    python bench/bench_convert.py --workdir /tmp/vb     # keep the runs for a rerun

Needs the built module (VELMORA_BUILD_DIR, default build) and psims.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]

CHILD = r"""
import json, os, sys, time
sys.path[:0] = [os.environ["VB_PYTHON"], os.environ["VB_MODULE"]]
mode, run, out, compression = sys.argv[1:5]
t0 = time.perf_counter()
import velmora
if mode == "convert":
    from velmora_tools import cli
    import psims.mzml.writer  # imported before timing, like the stream's module
startup = time.perf_counter() - t0
c0, w0 = time.process_time(), time.perf_counter()
spectra = peaks = 0
if mode == "stream":
    for rec in velmora.Reader(run).iter_records():
        spectra += 1
        peaks += len(rec["mz"])
else:
    rc = cli.main(["convert", run, "-o", out, "--force", "--compression", compression])
    if rc != 0:
        sys.exit(rc)
wall, cpu = time.perf_counter() - w0, time.process_time() - c0
print(json.dumps({"wall": wall, "cpu": cpu, "startup": startup,
                  "spectra": spectra, "peaks": peaks}))
"""


def module_dir() -> Path:
    build = Path(os.environ.get("VELMORA_BUILD_DIR", ROOT / "build"))
    d = (build if build.is_absolute() else ROOT / build) / "python"
    if not any(d.glob("velmora*.so")):
        sys.exit(f"bench_convert: no built module in {d} (set VELMORA_BUILD_DIR)")
    return d


def measure(mode: str, run: Path, out: Path, compression: str) -> dict:
    env = dict(os.environ, VB_PYTHON=str(ROOT / "python"), VB_MODULE=str(module_dir()))
    proc = subprocess.Popen([sys.executable, "-c", CHILD, mode, str(run), str(out), compression],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, text=True)
    _, status, usage = os.wait4(proc.pid, 0)
    stdout, stderr = proc.stdout.read(), proc.stderr.read()
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.exit(f"bench_convert: {mode} of {run} failed ({proc.returncode}):\n{stderr}")
    result = json.loads(stdout.strip().splitlines()[-1])
    result["max_rss_mib"] = usage.ru_maxrss / 1024.0  # kilobytes on Linux
    return result


def ensure_run(workdir: Path, frames: int) -> Path:
    run = workdir / f"realistic-{frames}.d"
    if not (run / "analysis.tdf_bin").exists():
        sys.path.insert(0, str(ROOT / "tests"))
        import tdf_writer

        t0 = time.perf_counter()
        b = tdf_writer.write_realistic_run(str(run), frames, keep_peaks=False)
        print(f"# wrote {run}: {len(b.frames)} frames, {b.num_peaks} peaks, "
              f"{b.bin_size / 2**20:.0f} MiB in {time.perf_counter() - t0:.0f} s", flush=True)
    return run


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--frames", type=int, nargs="+", default=[300, 3000],
                    help="run lengths in frames (default: 300 3000)")
    ap.add_argument("--compression", choices=("zlib", "none"), default="zlib")
    ap.add_argument("--workdir", type=Path, help="keep the runs and the mzML files here")
    ap.add_argument("--repeat", type=int, default=1, help="measure each pair this many times; best kept")
    a = ap.parse_args(argv)

    workdir = a.workdir or Path(tempfile.mkdtemp(prefix="bench_convert."))
    workdir.mkdir(parents=True, exist_ok=True)
    print(f"# {os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.1f}; "
          f"compression {a.compression}")
    rows = []
    try:
        for frames in a.frames:
            run = ensure_run(workdir, frames)
            out = workdir / f"realistic-{frames}.mzML"
            best: dict[str, dict] = {}
            for _ in range(a.repeat):
                for mode in ("stream", "convert"):
                    r = measure(mode, run, out, a.compression)
                    if mode not in best or r["wall"] < best[mode]["wall"]:
                        best[mode] = r
            s, c = best["stream"], best["convert"]
            c["spectra"], c["peaks"] = s["spectra"], s["peaks"]
            c["mzml_mib"] = out.stat().st_size / 2**20
            if a.workdir is None:
                out.unlink()
            rows.append((frames, s, c))
    finally:
        if a.workdir is None:
            shutil.rmtree(workdir, ignore_errors=True)

    print(f"{'frames':>6} {'spectra':>7} {'peaks':>10} | {'what':7} {'wall s':>7} {'cpu s':>7} "
          f"{'spectra/s':>9} {'max RSS MiB':>11} {'startup s':>9}")
    for frames, s, c in rows:
        for name, r in (("stream", s), ("convert", c)):
            print(f"{frames:>6} {s['spectra']:>7} {s['peaks']:>10} | {name:7} {r['wall']:>7.2f} "
                  f"{r['cpu']:>7.2f} {s['spectra'] / r['wall']:>9.0f} {r['max_rss_mib']:>11.0f} "
                  f"{r['startup']:>9.2f}")
        print(f"{'':>6} {'':>7} {'':>10} | ratio convert/stream: wall {c['wall'] / s['wall']:.2f}x, "
              f"cpu {c['cpu'] / s['cpu']:.2f}x (target wall <= 2.5x); mzML {c['mzml_mib']:.0f} MiB")
    if len(rows) > 1:
        (f0, s0, c0), (f1, s1, c1) = rows[0], rows[-1]
        print(f"peak memory {f1} vs {f0} frames: convert {c1['max_rss_mib']:.0f} / "
              f"{c0['max_rss_mib']:.0f} MiB = {c1['max_rss_mib'] / c0['max_rss_mib']:.2f}x, "
              f"stream {s1['max_rss_mib']:.0f} / {s0['max_rss_mib']:.0f} MiB = "
              f"{s1['max_rss_mib'] / s0['max_rss_mib']:.2f}x (flat: close to 1)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
