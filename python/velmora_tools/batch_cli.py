"""``velmora convert A.d B.d ... -o DIR/`` and ``velmora export``: batches on a
local process pool or a Dask cluster, and the single-run export."""

from __future__ import annotations

import os
import sys
from typing import Any

from .common import CliError, check_output, open_run

EXIT_ERROR = 1


def _client(args) -> Any:
    if args.scheduler is None:
        return None
    try:
        from distributed import Client
    except ImportError:
        raise CliError("--scheduler needs Dask: pip install 'velmora[dask]'") from None
    try:
        return Client(args.scheduler, timeout="30s")
    except (OSError, TimeoutError) as e:
        raise CliError(f"{args.scheduler}: cannot reach the scheduler: {e}") from None


def _report(results) -> int:
    from .batch import summary

    print(summary(results))
    failed = [r for r in results if r.status == "failed"]
    if failed:
        print(f"velmora: {len(failed)} of {len(results)} runs failed", file=sys.stderr)
        return EXIT_ERROR
    return 0


def _progress(result) -> None:
    print(f"velmora: {os.path.basename(result.source)}: {result.status}", file=sys.stderr,
          flush=True)


def _check_bundles(paths) -> None:
    for path in paths:
        if not os.path.isdir(path):
            raise CliError(f"{path}: no such bundle directory")


def _out_dir(path: str) -> str:
    if os.path.exists(path) and not os.path.isdir(path):
        raise CliError(f"{path}: not a directory")
    return path


def run_convert(args) -> int:
    from . import batch

    _check_bundles(args.bundle)
    out_dir = _out_dir(args.output)
    fmt = args.format or "mzml"
    options = dict(mobility=False if args.no_mobility else None, compression=args.compression,
                   numpress=args.numpress, mz_precision=args.mz_precision, ms1=args.ms1,
                   ms2=args.ms2, centroid_window=args.centroid_window,
                   min_intensity=args.min_intensity, top_n=args.top_n,
                   skip_corrupt=args.skip_corrupt)
    if args.threads is not None:
        options["threads"] = args.threads
    client = _client(args)
    try:
        results = batch.convert(args.bundle, out_dir, client=client, jobs=args.jobs, format=fmt,
                                progress=_progress, **options)
    except ValueError as e:
        raise CliError(str(e)) from None
    finally:
        if client is not None:
            client.close()
    return _report(results)


def _filters(args) -> dict[str, Any]:
    names = ("frames", "rt", "msms_type", "scans", "inv_mobility", "tof", "mz", "min_intensity",
             "precursors", "isolation_mz")
    return {n: getattr(args, n) for n in names if getattr(args, n) is not None}


def run_export(args) -> int:
    filters = _filters(args)
    if len(args.bundle) > 1 or args.output.endswith(("/", os.sep)) or args.jobs is not None \
            or args.scheduler is not None:
        from . import batch

        _check_bundles(args.bundle)
        out_dir = _out_dir(args.output)
        client = _client(args)
        try:
            results = batch.export(args.bundle, out_dir, client=client, jobs=args.jobs,
                                   frames_per_task=args.frames_per_file, columns=args.columns,
                                   progress=_progress, **filters)
        except (TypeError, ValueError) as e:
            raise CliError(str(e)) from None
        finally:
            if client is not None:
                client.close()
        return _report(results)

    (bundle,), out = args.bundle, args.output
    run = open_run(bundle)
    if args.threads is not None:
        from .run import Run

        run = Run(bundle, threads=args.threads)
    if os.path.exists(out) and not args.force:
        raise CliError(f"{out}: exists (use --force to replace it)")
    parent = os.path.dirname(os.path.abspath(out))
    if not os.path.isdir(parent):
        check_output(out, True)
    try:
        result = run.to_parquet(out, columns=args.columns, frames_per_file=args.frames_per_file,
                                overwrite=args.force, **filters)
    except (TypeError, ValueError) as e:
        raise CliError(f"{bundle}: {e}") from None
    except RuntimeError as e:
        raise CliError(f"{bundle}: {e}") from None
    print(f"{out}: {result.rows} rows of {result.frames} frames in {result.files} files")
    return 0
