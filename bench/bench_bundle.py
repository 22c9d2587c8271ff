"""The benchmark run shared by the Python benchmarks: the command-line options
that describe it and the bundle they name, written once by the test-bundle
writer and reused on the next run."""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
import tdf_writer  # noqa: E402


def add_bundle_arguments(ap: argparse.ArgumentParser, *, mix: str) -> None:
    ap.add_argument("--frames", type=int, default=1000)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--mix", default=mix, help=f"frame mix of the run (default: {mix})")
    ap.add_argument("--seed", type=int, default=11)
    ap.add_argument("--bundle", help="reuse (or create) this bundle directory")


def prepare_bundle(args: argparse.Namespace
                   ) -> tuple[str, tempfile.TemporaryDirectory[str] | None]:
    """The type-2 bundle the options name: ``--bundle`` (written when missing),
    or one in a temporary directory, returned for the caller to clean up."""
    tmp = None
    bundle = args.bundle
    if bundle is None:
        tmp = tempfile.TemporaryDirectory(prefix="velmora-bench-")
        bundle = os.path.join(tmp.name, "run.d")
    if not os.path.exists(os.path.join(bundle, "analysis.tdf")):
        t = time.perf_counter()
        tdf_writer.write_realistic_run(bundle, args.frames, compression_type=2, keep_peaks=False,
                                       mix=args.mix, seed=args.seed)
        print(f"wrote {bundle} in {time.perf_counter() - t:.1f} s")
    return bundle, tmp
