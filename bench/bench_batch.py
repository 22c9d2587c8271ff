"""Benchmark: batches on a Dask cluster and the memory of the Parquet export.

* 8 runs converted to mzML (and exported to Parquet) by a Dask LocalCluster of
  one worker process against two (one thread each); target: two >= 1.7x one.
* Run.to_parquet of a 300- and a 3,000-frame run, each in a fresh child
  process; target: peak memory within 50 MB.

    python bench/bench_batch.py                     # runs in a temporary directory
    python bench/bench_batch.py --workdir /tmp/vb   # keep the runs for a rerun

Needs the built module (VELMORA_BUILD_DIR, default build), dask[distributed]
and pyarrow.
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
sys.path[:0] = [str(ROOT / "tests"), str(ROOT / "python")]

CHILD = r"""
import json, os, sys, time
sys.path[:0] = os.environ["VB_PATHS"].split(os.pathsep)
from velmora_tools import Run
run, out = sys.argv[1:3]
t0 = time.perf_counter()
result = Run(run, threads=2).to_parquet(out, overwrite=True)
print(json.dumps({"wall": time.perf_counter() - t0, "rows": result.rows}))
"""


def module_dir() -> Path:
    build = Path(os.environ.get("VELMORA_BUILD_DIR", ROOT / "build"))
    return (build if build.is_absolute() else ROOT / build) / "python"


def ensure_run(workdir: Path, name: str, frames: int, seed: int) -> Path:
    import tdf_writer

    run = workdir / f"{name}.d"
    if not (run / "analysis.tdf_bin").exists():
        tdf_writer.write_realistic_run(str(run), frames, seed=seed, keep_peaks=False)
    return run


def batch_time(paths, out: Path, workers: int, kind: str) -> float:
    from distributed import Client, LocalCluster

    from velmora_tools import batch

    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                      dashboard_address=None) as cluster, Client(cluster) as client:
        shutil.rmtree(out, ignore_errors=True)
        t0 = time.perf_counter()
        if kind == "convert":
            results = batch.convert(paths, out, client=client)
        else:  # tasks of 50 frames: 4 a run, so the two workers end together
            results = batch.export(paths, out, client=client, frames_per_task=50)
        wall = time.perf_counter() - t0
    assert all(r.status == "done" for r in results), results
    return wall


def export_memory(run: Path, out: Path) -> dict:
    env = dict(os.environ, VB_PATHS=os.pathsep.join([str(ROOT / "python"), str(module_dir())]))
    proc = subprocess.Popen([sys.executable, "-c", CHILD, str(run), str(out)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, text=True)
    _, status, usage = os.wait4(proc.pid, 0)
    stdout, stderr = proc.stdout.read(), proc.stderr.read()
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"bench_batch: export of {run} failed:\n{stderr}")
    result = json.loads(stdout.strip().splitlines()[-1])
    result["max_rss_mib"] = usage.ru_maxrss / 1024.0
    return result


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--workdir", type=Path, help="keep the runs here")
    ap.add_argument("--frames", type=int, default=200, help="frames of each of the 8 runs")
    a = ap.parse_args(argv)
    sys.path.insert(0, str(module_dir()))
    workdir = a.workdir or Path(tempfile.mkdtemp(prefix="bench_batch."))
    workdir.mkdir(parents=True, exist_ok=True)
    print(f"# {os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.1f}")
    try:
        paths = [ensure_run(workdir, f"batch-{a.frames}-{i}", a.frames, i) for i in range(8)]
        for kind in ("convert", "export"):
            one = batch_time(paths, workdir / f"out-{kind}-1", 1, kind)
            two = batch_time(paths, workdir / f"out-{kind}-2", 2, kind)
            print(f"{kind:7} 8 runs of {a.frames} frames: 1 worker {one:6.2f} s, 2 workers "
                  f"{two:6.2f} s: {one / two:.2f}x (target >= 1.7x)")
        small = export_memory(ensure_run(workdir, "realistic-300", 300, 0), workdir / "e300")
        large = export_memory(ensure_run(workdir, "realistic-3000", 3000, 0), workdir / "e3000")
        print(f"export memory: 3000 frames {large['max_rss_mib']:.0f} MiB ({large['wall']:.1f} s, "
              f"{large['rows']} rows), 300 frames {small['max_rss_mib']:.0f} MiB: "
              f"{large['max_rss_mib'] - small['max_rss_mib']:+.0f} MiB (target within 50 MB)")
    finally:
        if a.workdir is None:
            shutil.rmtree(workdir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
