"""Benchmark: ``velmora convert`` (bundle -> indexed mzML, the native writer)
against the earlier psims writer and against streaming the run alone.

For each run length (realistic mixed runs from the shared test-bundle writer)
it measures, each in a fresh child process:

* stream - ``for rec in Reader(run).iter_records(): pass``
* psims  - the earlier writer (``tests/psims_mzml.py``): mzML through psims
* native - ``velmora_tools.convert(run, out, threads=THREADS)``

and prints wall time, CPU time (all threads), spectra per second and peak
resident memory of each, the native writer's speed-up over psims (target:
>= 10x) and the peak memory of the native writer on the longest run against
the shortest (target: within 30 MB). Wall times count only the measured call.
Its floor (decoding and compressing every frame) is measured by
``build/bench/bench_mzml``.

    python bench/bench_convert.py                       # 300- and 3000-frame runs
    python bench/bench_convert.py --frames 1000         # one run
    python bench/bench_convert.py --workdir /tmp/vb     # keep the runs for a rerun
    python bench/bench_convert.py --no-psims            # the native writer only
    python bench/bench_convert.py --frames 3000 --mix pasef --mgf --no-psims
                                                        # MGF against mzML of a DDA run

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
sys.path[:0] = [os.environ["VB_PYTHON"], os.environ["VB_MODULE"], os.environ["VB_TESTS"]]
mode, run, out, compression, threads = sys.argv[1:6]
import velmora
if mode == "psims":
    import psims_mzml
    import psims.mzml.writer  # imported before timing
elif mode in ("native", "mgf"):
    import velmora_tools
c0, w0 = time.process_time(), time.perf_counter()
spectra = 0
if mode == "stream":
    for rec in velmora.Reader(run).iter_records():
        spectra += 1
elif mode == "psims":
    spectra = psims_mzml.write_file(run, out, compression=compression)["spectra"]
else:
    spectra = velmora_tools.convert(run, out, compression=compression, threads=int(threads),
                                    force=True, format="mgf" if mode == "mgf" else "mzml").spectra
wall, cpu = time.perf_counter() - w0, time.process_time() - c0
print(json.dumps({"wall": wall, "cpu": cpu, "spectra": spectra}))
"""


def module_dir() -> Path:
    build = Path(os.environ.get("VELMORA_BUILD_DIR", ROOT / "build"))
    d = (build if build.is_absolute() else ROOT / build) / "python"
    if not any(d.glob("velmora*.so")):
        sys.exit(f"bench_convert: no built module in {d} (set VELMORA_BUILD_DIR)")
    return d


def measure(mode: str, run: Path, out: Path, compression: str, threads: int) -> dict:
    env = dict(os.environ, VB_PYTHON=str(ROOT / "python"), VB_MODULE=str(module_dir()),
               VB_TESTS=str(ROOT / "tests"))
    if out.exists():
        out.unlink()
    proc = subprocess.Popen([sys.executable, "-c", CHILD, mode, str(run), str(out), compression,
                             str(threads)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, text=True)
    _, status, usage = os.wait4(proc.pid, 0)
    stdout, stderr = proc.stdout.read(), proc.stderr.read()
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.exit(f"bench_convert: {mode} of {run} failed ({proc.returncode}):\n{stderr}")
    result = json.loads(stdout.strip().splitlines()[-1])
    result["max_rss_mib"] = usage.ru_maxrss / 1024.0  # kilobytes on Linux
    return result


def ensure_run(workdir: Path, frames: int, mix: str = "mixed") -> Path:
    run = workdir / (f"realistic-{frames}.d" if mix == "mixed" else f"realistic-{mix}-{frames}.d")
    if not (run / "analysis.tdf_bin").exists():
        sys.path.insert(0, str(ROOT / "tests"))
        import tdf_writer

        t0 = time.perf_counter()
        b = tdf_writer.write_realistic_run(str(run), frames, mix=mix, keep_peaks=False)
        print(f"# wrote {run}: {len(b.frames)} frames, {b.num_peaks} peaks, "
              f"{b.bin_size / 2**20:.0f} MiB in {time.perf_counter() - t0:.0f} s", flush=True)
    return run


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--frames", type=int, nargs="+", default=[300, 3000],
                    help="run lengths in frames (default: 300 3000)")
    ap.add_argument("--compression", choices=("zlib", "none"), default="zlib")
    ap.add_argument("--threads", type=int, default=os.cpu_count(),
                    help="threads of the native writer (default: every core)")
    ap.add_argument("--workdir", type=Path, help="keep the runs and the mzML files here")
    ap.add_argument("--repeat", type=int, default=1, help="measure each this many times; best kept")
    ap.add_argument("--no-psims", action="store_true", help="leave out the psims writer")
    ap.add_argument("--mix", default="mixed", choices=("mixed", "pasef", "dia", "prm"),
                    help="acquisition kinds of the runs (default: mixed)")
    ap.add_argument("--mgf", action="store_true",
                    help="also write MGF (one centroided spectrum per precursor)")
    a = ap.parse_args(argv)

    modes = ("stream", "native") if a.no_psims else ("stream", "psims", "native")
    if a.mgf:
        modes += ("mgf",)
    workdir = a.workdir or Path(tempfile.mkdtemp(prefix="bench_convert."))
    workdir.mkdir(parents=True, exist_ok=True)
    print(f"# {os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.1f}; "
          f"compression {a.compression}; native writer on {a.threads} threads")
    rows = []
    try:
        for frames in a.frames:
            run = ensure_run(workdir, frames, a.mix)
            best: dict[str, dict] = {}
            for _ in range(a.repeat):
                for mode in modes:
                    out = workdir / f"realistic-{frames}.{mode}.{'mgf' if mode == 'mgf' else 'mzML'}"
                    r = measure(mode, run, out, a.compression, a.threads)
                    r["mzml_mib"] = out.stat().st_size / 2**20 if out.exists() else 0.0
                    if a.workdir is None and out.exists():
                        out.unlink()
                    if mode not in best or r["wall"] < best[mode]["wall"]:
                        best[mode] = r
            rows.append((frames, best))
    finally:
        if a.workdir is None:
            shutil.rmtree(workdir, ignore_errors=True)

    print(f"{'frames':>6} {'spectra':>7} | {'what':7} {'wall s':>7} {'cpu s':>7} "
          f"{'spectra/s':>9} {'max RSS MiB':>11} {'mzML MiB':>8}")
    for frames, best in rows:
        for mode in modes:
            r = best[mode]
            print(f"{frames:>6} {r['spectra']:>7} | {mode:7} {r['wall']:>7.2f} {r['cpu']:>7.2f} "
                  f"{r['spectra'] / r['wall']:>9.0f} {r['max_rss_mib']:>11.0f} "
                  f"{r['mzml_mib']:>8.0f}")
        nat = best["native"]
        line = f"{'':>6} {'':>7} | native vs stream: wall {nat['wall'] / best['stream']['wall']:.2f}x"
        if "psims" in best:
            line += f"; speed-up over psims {best['psims']['wall'] / nat['wall']:.1f}x (target >= 10x)"
        if "mgf" in best:
            line += (f"; MGF vs native mzML: wall {best['mgf']['wall'] / nat['wall']:.2f}x "
                     f"(target <= 1.5x)")
        print(line)
    if len(rows) > 1:
        (f0, b0), (f1, b1) = rows[0], rows[-1]
        m0, m1 = b0["native"]["max_rss_mib"], b1["native"]["max_rss_mib"]
        print(f"peak memory of the native writer, {f1} vs {f0} frames: {m1:.0f} - {m0:.0f} MiB = "
              f"{m1 - m0:+.0f} MiB (target: within 30 MB)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
