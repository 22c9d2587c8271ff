"""``velmora convert A.d B.d ... -o DIR/`` and ``velmora export``: batches on a
local process pool or a Dask cluster, and the single-run export."""

from __future__ import annotations

import os
import sys
from typing import Any

from .common import CliError, check_output, open_run, warn_findings

EXIT_ERROR = 1
EXIT_SKIPPED = 3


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
    """The summary table; the exit status is the worst of the runs: 1 when
    one failed, 3 when one lost frames to --skip-corrupt, else 0."""
    from .batch import summary

    print(summary(results))
    failed = [r for r in results if r.status == "failed"]
    lossy = [r for r in results if r.status == "done" and r.skipped]
    if lossy:
        print(f"velmora: {len(lossy)} of {len(results)} runs left corrupt frames out",
              file=sys.stderr)
    if failed:
        print(f"velmora: {len(failed)} of {len(results)} runs failed", file=sys.stderr)
        return EXIT_ERROR
    return EXIT_SKIPPED if lossy else 0


def _warn_runs(paths) -> None:
    """Before a batch starts, what each run's outputs will carry: the bundle's
    problems and the calibration fallback."""
    import velmora

    for path in paths:
        warn_findings(path)
        try:
            velmora.Reader(path).calibration()
        except RuntimeError:
            pass  # the run's task reports it



def _bars(args, runs: int, what: str):
    from .progress import BatchBars, enabled

    return BatchBars(runs, what, show=enabled(getattr(args, "progress", None)))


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
    _warn_runs(args.bundle)
    options = dict(args.options, skip_corrupt=args.skip_corrupt)
    fmt = options.pop("format")
    if args.threads is not None:
        options["threads"] = args.threads
    client = _client(args)
    try:
        with _bars(args, len(args.bundle), "converting") as bars:
            results = batch.convert(args.bundle, out_dir, client=client, jobs=args.jobs,
                                    format=fmt, progress=bars.finished,
                                    step=bars.step if bars.show else None, force=args.force,
                                    **options)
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
        _warn_runs(args.bundle)
        client = _client(args)
        try:
            with _bars(args, len(args.bundle), "exporting") as bars:
                results = batch.export(args.bundle, out_dir, client=client, jobs=args.jobs,
                                       frames_per_task=args.frames_per_file,
                                       columns=args.columns, progress=bars.finished,
                                       step=bars.step if bars.show else None, force=args.force,
                                       on_error="skip" if args.skip_corrupt else "raise",
                                       **filters)
        except (TypeError, ValueError) as e:
            raise CliError(str(e)) from None
        finally:
            if client is not None:
                client.close()
        return _report(results)

    (bundle,), out = args.bundle, args.output
    check_output(out, args.force, [bundle], directory=True)
    warn_findings(bundle)
    run = open_run(bundle, threads=args.threads)
    from .progress import Bar, enabled

    try:
        with Bar("exporting", show=enabled(args.progress), unit="frame") as bar:
            result = run.to_parquet(out, columns=args.columns,
                                    frames_per_file=args.frames_per_file,
                                    on_error="skip" if args.skip_corrupt else "raise",
                                    overwrite=args.force, progress=bar.update, **filters)
    except (TypeError, ValueError) as e:
        raise CliError(f"{bundle}: {e}") from None
    except FileExistsError:
        raise CliError(f"{out}: exists (use --force to replace it)") from None
    except RuntimeError as e:
        raise CliError(f"{bundle}: {e}") from None
    print(f"{out}: {result.rows} rows of {result.frames} frames in {result.files} files")
    for frame_id, message in sorted(result.skipped.items()):
        print(f"velmora: skipped frame {frame_id}: {message}", file=sys.stderr)
    if result.skipped:
        print(f"velmora: {len(result.skipped)} corrupt frames left out", file=sys.stderr)
        return EXIT_SKIPPED
    return 0
