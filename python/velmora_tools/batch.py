"""Many runs at once: conversion and Parquet export of a list of bundles on a
local process pool or on a Dask distributed cluster.

One task converts one run; an export is one task per chunk of frames of each
run, so a big run is spread over the workers too. Every output is written under
a temporary name and renamed when complete, so a task that runs twice (the
scheduler retries a task whose worker was lost) writes the same file once and
a half-written file never appears under an output's name. A run's dataset is
put together in a directory of its own attempt and replaces the old output
as a whole, so parts of an earlier, interrupted attempt never mix into it. A
run that fails is reported and the others go on. A manifest in the output
directory (``.velmora-manifest.json``) records, for each output, its source's
size and modification time, the options and the output's SHA-256, written
only once the output is in place: a rerun skips an output that is complete
and current (``force`` redoes it). An existing output is replaced only when
the manifest lists it or with ``force`` (a directory only when this tool
wrote it), and never when it is, lies inside or contains an input. Workers
of the local pool exit when the process that started them dies.

Dask (``pip install 'velmora[dask]'``) is needed only for a cluster; without it
the local pool works.
"""

from __future__ import annotations

import concurrent.futures
import hashlib
import json
import multiprocessing
import os
import shutil
import threading
import time
from dataclasses import dataclass
from typing import Any, Callable, Optional, Sequence

from . import outputs

__all__ = ["TaskResult", "convert", "export", "MANIFEST"]

MANIFEST = ".velmora-manifest.json"
DEFAULT_FRAMES_PER_TASK = 1024


@dataclass(frozen=True)
class TaskResult:
    """What became of one run."""

    source: str
    output: str
    status: str  # "done", "current" (complete and up to date: not redone) or "failed"
    seconds: float = 0.0
    message: str = ""
    skipped: int = 0  # frames and precursors left out as corrupt (skip_corrupt)


# --------------------------------------------------------------------------
# Outputs, checksums and the manifest


def _stem(bundle: str) -> str:
    name = os.path.basename(os.path.normpath(os.path.abspath(bundle)))
    return name[:-2] if name.lower().endswith(".d") and len(name) > 2 else name


def _outputs(paths: Sequence[str], out_dir: str, suffix: str) -> list[tuple[str, str]]:
    """(source, output) per run; refused when two runs would write one output
    or an output is, lies inside or contains any of the inputs."""
    pairs: list[tuple[str, str]] = []
    seen: dict[str, str] = {}
    for path in paths:
        output = os.path.join(out_dir, _stem(path) + suffix)
        if output in seen:
            raise ValueError(f"{path} and {seen[output]} would both write {output}")
        seen[output] = path
        pairs.append((os.fspath(path), output))
    for _, output in pairs:
        outputs.check_not_input(output, paths)
    return pairs


def _checksum(output: str) -> str:
    """SHA-256 of a file, or of a dataset directory's files in name order."""
    digest = hashlib.sha256()
    files = [output] if not os.path.isdir(output) else sorted(
        os.path.join(output, n) for n in os.listdir(output) if not n.startswith("."))
    for name in files:
        digest.update(os.path.basename(name).encode() + b"\0")
        with open(name, "rb") as fh:
            for block in iter(lambda: fh.read(1 << 20), b""):
                digest.update(block)
    return digest.hexdigest()


def _source_state(bundle: str) -> dict[str, Any]:
    state = {}
    for name in ("analysis.tdf", "analysis.tdf_bin"):
        st = os.stat(os.path.join(bundle, name))
        state[name] = [st.st_size, st.st_mtime_ns]
    return state


class _Manifest:
    def __init__(self, out_dir: str):
        self.path = os.path.join(out_dir, MANIFEST)
        try:
            with open(self.path, encoding="utf-8") as fh:
                self.entries: dict[str, Any] = json.load(fh)
        except (OSError, ValueError):
            self.entries = {}

    def current(self, source: str, output: str, options: dict[str, Any]) -> bool:
        entry = self.entries.get(os.path.basename(output))
        if not entry or not os.path.exists(output):
            return False
        try:
            state = _source_state(source)
        except OSError:
            return False
        return bool(entry.get("source") == os.path.abspath(source)
                    and entry.get("state") == state and entry.get("options") == options
                    and entry.get("sha256") == _checksum(output))

    def knows(self, output: str) -> bool:
        """Whether this tool wrote ``output`` (the manifest lists it)."""
        return os.path.basename(output) in self.entries

    def record(self, source: str, output: str, options: dict[str, Any]) -> None:
        self.entries[os.path.basename(output)] = {
            "source": os.path.abspath(source), "state": _source_state(source),
            "options": options, "sha256": _checksum(output)}
        tmp = outputs.temporary_file(self.path)
        with outputs.removed_on_failure(tmp):
            with open(tmp, "w", encoding="utf-8") as fh:
                json.dump(self.entries, fh, indent=1, sort_keys=True)
            outputs.commit_file(tmp, self.path)


def _replaceable(output: str, manifest: _Manifest, force: bool) -> Optional[str]:
    """Why ``output`` may not be written over, or None."""
    if not os.path.lexists(output):
        return None
    try:
        outputs.check_replaceable(output, force=True, directory=output.endswith(".parquet"))
    except (OSError, ValueError) as e:
        return str(e)
    if not force and not manifest.knows(output):
        return f"{output}: exists and velmora's manifest does not list it (use --force to " \
               "replace it)"
    return None


# --------------------------------------------------------------------------
# Workers of the local pool


def _watch_parent(parent: int) -> None:
    """Runs in each worker of the local pool: end the worker as soon as the
    process that started it is gone, so that a killed batch leaves nothing
    running (its temporaries are removed by the next run)."""
    def watch() -> None:
        while os.getppid() == parent:
            time.sleep(0.5)
        os._exit(1)

    threading.Thread(target=watch, name="velmora-parent-watch", daemon=True).start()


# --------------------------------------------------------------------------
# Tasks (module-level so that worker processes can import them)


class _Steps:
    """A task's progress callback that sends (output, done, total) to the
    batch's queue, at most a few times a second."""

    def __init__(self, queue: Any, output: str) -> None:
        self.queue, self.output, self.last = queue, output, 0.0

    def __call__(self, done: int, total: int) -> None:
        now = time.monotonic()
        if now - self.last >= 0.2 or done == total:
            self.last = now
            self.queue.put((self.output, done, total))


def _convert_task(source: str, output: str, options: dict[str, Any],
                  queue: Any = None) -> tuple[str, int]:
    import warnings

    from .conversion import convert as convert_one

    steps = None if queue is None else _Steps(queue, output)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # the driver reports the fallback
        result = convert_one(source, output, force=True, progress=steps, **options)
    left = len(result.skipped) + len(result.skipped_precursors)
    return f"{result.spectra} spectra" + (f", {left} left out" if left else ""), left


def _frame_chunks(source: str, frames_per_task: int, filters: dict[str, Any]) -> list[list[int]]:
    from .arguments import _query
    from .run import Run

    run = Run(source, threads=1)
    from .export import FRAME_FILTERS

    frame_filters = {k: filters[k] for k in FRAME_FILTERS if filters.get(k) is not None}
    selected = run._engine.select_frames(_query(**frame_filters)).tolist()
    chunks = [selected[i:i + frames_per_task] for i in range(0, len(selected), frames_per_task)]
    return chunks or [[]]


def _export_task(source: str, part: str, frames: list[int], options: dict[str, Any],
                 threads: Optional[int]) -> tuple[int, int]:
    import warnings

    import numpy as np

    from .export import write_part
    from .run import Run

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # the driver reports the fallback
        run = Run(source, threads=threads)
    filters = {k: v for k, v in options["filters"].items() if k != "frames"}
    rows, skipped = write_part(run, part, np.array(frames, dtype=np.uint32),
                               columns=options.get("columns"),
                               row_group_size=options["row_group_size"],
                               on_error=options.get("on_error", "raise"), **filters)
    return rows, len(skipped)


# --------------------------------------------------------------------------
# Running tasks


class _Pool:
    """submit(fn, *args) -> future with result(); a process pool or a Dask client."""

    def __init__(self, client: Any, jobs: Optional[int], steps: bool = False):
        self.client = client
        self.executor = None
        self.queue: Any = None  # where local tasks send their progress
        self.manager: Any = None
        if client is None:
            context = multiprocessing.get_context("spawn")
            self.executor = concurrent.futures.ProcessPoolExecutor(
                max_workers=jobs or os.cpu_count(), mp_context=context,
                initializer=_watch_parent, initargs=(os.getpid(),))
            if steps:
                from multiprocessing.managers import SyncManager

                # Its server exits with this process too.
                self.manager = SyncManager(ctx=context)
                self.manager.start(_watch_parent, (os.getpid(),))
                self.queue = self.manager.Queue()

    def submit(self, key: str, fn: Callable[..., Any], *args: Any) -> Any:
        if self.executor is not None:
            return self.executor.submit(fn, *args)
        # One key per output: a task the scheduler retries keeps its key.
        return self.client.submit(fn, *args, key=key, pure=False, retries=2)

    def wait_any(self, futures: list[Any],
                 step: Optional[Callable[[str, int, int], None]] = None) -> list[Any]:
        if self.executor is not None:
            while True:
                done, _ = concurrent.futures.wait(
                    futures, timeout=None if self.queue is None else 0.2,
                    return_when=concurrent.futures.FIRST_COMPLETED)
                self.drain(step)
                if done:
                    return list(done)
        from distributed import wait

        done, _ = wait(futures, return_when="FIRST_COMPLETED")  # type: ignore[no-untyped-call]
        return list(done)

    def drain(self, step: Optional[Callable[[str, int, int], None]]) -> None:
        """Hand the progress the tasks sent to ``step``."""
        while self.queue is not None:
            try:
                output, done, total = self.queue.get_nowait()
            except Exception:  # queue.Empty, or the manager is gone
                return
            if step is not None:
                step(output, done, total)

    def close(self) -> None:
        if self.executor is not None:
            self.executor.shutdown(wait=True, cancel_futures=True)
        if self.manager is not None:
            self.manager.shutdown()


def _convert_defaults() -> dict[str, Any]:
    """The options of velmora_tools.convert with their defaults, so that a
    rerun that states a default compares equal to one that leaves it out."""
    import inspect

    from .conversion import convert as convert_one

    return {name: p.default for name, p in inspect.signature(convert_one).parameters.items()
            if p.kind is inspect.Parameter.KEYWORD_ONLY and name not in ("force", "progress")}


def _to_do(pairs: list[tuple[str, str]], manifest: _Manifest, options: dict[str, Any],
           results: dict[str, TaskResult], progress: Optional[Callable[[TaskResult], None]],
           force: bool = False) -> list[tuple[str, str]]:
    """The (source, output) pairs to (re)do: not complete and current (all of
    them with ``force``), and replaceable; the others are reported."""
    left = []
    for source, output in pairs:
        refused = _replaceable(output, manifest, force)
        if refused is not None:
            results[output] = TaskResult(source, output, "failed", message=refused)
        elif not force and manifest.current(source, output, options):
            results[output] = TaskResult(source, output, "current")
        else:
            left.append((source, output))
            continue
        if progress:
            progress(results[output])
    return left


def _plain(options: dict[str, Any]) -> dict[str, Any]:
    """The options as the manifest stores them (JSON: tuples become lists)."""
    result: dict[str, Any] = json.loads(json.dumps(options))
    return result


def _error_text(e: BaseException) -> str:
    text = str(e) or type(e).__name__
    return " ".join(text.split())


def _key(kind: str, output: str) -> str:
    return f"velmora-{kind}-{hashlib.sha1(os.path.abspath(output).encode()).hexdigest()[:16]}"


def convert(paths: Sequence["str | os.PathLike[str]"], out_dir: "str | os.PathLike[str]", *,
            client: Any = None, jobs: Optional[int] = None, format: str = "mzml",
            progress: Optional[Callable[[TaskResult], None]] = None, force: bool = False,
            step: Optional[Callable[[str, int, int], None]] = None,
            **options: Any) -> list[TaskResult]:
    """Convert each bundle of ``paths`` into ``out_dir`` (``NAME.mzML`` or
    ``NAME.mgf`` for ``NAME.d``), one task per run, with the options of
    ``velmora_tools.convert``. ``client`` is a ``dask.distributed.Client``;
    without one, a local pool of ``jobs`` processes (default: one per core)
    runs the tasks, each converting with one thread. Returns one result per
    run in the order of ``paths``; ``progress`` is called with each as it ends,
    and ``step(output, done, total)`` as a run's spectra are written (on the
    local pool; on a cluster a run reports when it ends). ``force`` redoes runs
    whose outputs are current and replaces outputs the manifest does not list.
    """
    out_dir = os.fspath(out_dir)
    suffix = ".mgf" if format == "mgf" else ".mzML"
    pairs = _outputs([os.fspath(p) for p in paths], out_dir, suffix)
    os.makedirs(out_dir, exist_ok=True)
    outputs.remove_dead_temporaries(out_dir)
    options = dict(_convert_defaults(), **options, format=format)
    if options.get("threads") is None:
        options["threads"] = 1  # a task a core: the processes or worker threads share them
    options = _plain(options)
    manifest = _Manifest(out_dir)
    results: dict[str, TaskResult] = {}
    pool = _Pool(client, jobs, steps=step is not None)
    started: dict[Any, tuple[str, str, float]] = {}
    try:
        for source, output in _to_do(pairs, manifest, options, results, progress, force):
            task_args = (source, output, options) + ((pool.queue,) if pool.queue else ())
            future = pool.submit(_key("convert", output), _convert_task, *task_args)
            started[future] = (source, output, time.monotonic())
        while started:
            for future in pool.wait_any(list(started), step):
                source, output, t0 = started.pop(future)
                try:
                    message, left = future.result()
                    manifest.record(source, output, options)
                    result = TaskResult(source, output, "done", time.monotonic() - t0, message,
                                        left)
                except Exception as e:  # a failed run is reported, the others go on
                    result = TaskResult(source, output, "failed", time.monotonic() - t0,
                                        _error_text(e))
                outputs.remove_dead_temporaries(out_dir)
                results[output] = result
                if progress:
                    progress(result)
    finally:
        pool.close()
    return [results[output] for _, output in pairs]


def export(paths: Sequence["str | os.PathLike[str]"], out_dir: "str | os.PathLike[str]", *,
           client: Any = None, jobs: Optional[int] = None,
           frames_per_task: int = DEFAULT_FRAMES_PER_TASK, columns: Optional[Sequence[str]] = None,
           row_group_size: int = 1 << 20, progress: Optional[Callable[[TaskResult], None]] = None,
           on_error: str = "raise", force: bool = False,
           step: Optional[Callable[[str, int, int], None]] = None,
           **filters: Any) -> list[TaskResult]:
    """Export each bundle of ``paths`` as a Parquet dataset ``out_dir/NAME.parquet``
    (as ``Run.to_parquet`` with ``columns`` and ``filters``), one task per chunk
    of ``frames_per_task`` frames of each run (one file per chunk). A run's
    dataset appears under its name only when all its chunks are written.
    ``on_error="skip"`` leaves corrupt frames out (counted in ``skipped``).
    ``client``, ``jobs``, ``progress``, ``force`` and the result are as for
    :func:`convert`; ``step(output, done, total)`` is called as a run's chunks
    are written.
    """
    from .arguments import _columns, _query, _skip

    out_dir = os.fspath(out_dir)
    _query(**filters)  # checked before any task starts
    _skip(on_error)
    names = list(_columns(columns))
    pairs = _outputs([os.fspath(p) for p in paths], out_dir, ".parquet")
    os.makedirs(out_dir, exist_ok=True)
    outputs.remove_dead_temporaries(out_dir)
    options = {"columns": names, "row_group_size": int(row_group_size),
               "frames_per_task": int(frames_per_task), "on_error": on_error,
               "filters": {k: (v.tolist() if hasattr(v, "tolist") else v)
                           for k, v in filters.items()}}
    options = _plain(options)
    threads = 1  # a task a core, as for conversions
    manifest = _Manifest(out_dir)
    results: dict[str, TaskResult] = {}
    pool = _Pool(client, jobs)
    planned: dict[Any, tuple[str, str, float]] = {}
    parts: dict[Any, tuple[str, str]] = {}
    waiting: dict[str, int] = {}
    chunk_counts: dict[str, int] = {}
    failed: dict[str, str] = {}
    started: dict[str, float] = {}
    skipped: dict[str, int] = {}
    attempts: dict[str, str] = {}  # output -> the directory its parts go to
    try:
        for source, output in _to_do(pairs, manifest, options, results, progress, force):
            future = pool.submit(_key("plan", output), _frame_chunks, source,
                                 options["frames_per_task"], options["filters"])
            planned[future] = (source, output, time.monotonic())
        while planned or parts:
            for future in pool.wait_any(list(planned) + list(parts)):
                if future in planned:
                    source, output, t0 = planned.pop(future)
                    started[output] = t0
                    try:
                        chunks = future.result()
                    except Exception as e:
                        failed[output] = _error_text(e)
                        waiting[output] = 0
                    else:
                        # This attempt's own directory: parts of an earlier
                        # attempt, whatever its options, never mix in.
                        tmp = attempts[output] = outputs.temporary_dir(output)
                        waiting[output] = chunk_counts[output] = len(chunks)
                        for i, frames in enumerate(chunks):
                            part = os.path.join(tmp, f"part-{i:05d}.parquet")
                            f = pool.submit(_key("part", part), _export_task, source, part,
                                            frames, options, threads)
                            parts[f] = (source, output)
                else:
                    source, output = parts.pop(future)
                    waiting[output] -= 1
                    try:
                        _, left = future.result()
                        skipped[output] = skipped.get(output, 0) + left
                    except Exception as e:
                        failed.setdefault(output, _error_text(e))
                    if step is not None:
                        step(output, chunk_counts[output] - waiting[output],
                             chunk_counts[output])
                if waiting.get(output) == 0 and output not in results:
                    results[output] = _finish_export(
                        manifest, source, output, attempts.get(output), options,
                        failed.get(output), started[output], skipped.get(output, 0), force)
                    if progress:
                        progress(results[output])
    finally:
        pool.close()
        for tmp in attempts.values():  # what an interrupted batch leaves of its attempts
            if os.path.isdir(tmp):
                shutil.rmtree(tmp, ignore_errors=True)
    return [results[output] for _, output in pairs]


def _finish_export(manifest: _Manifest, source: str, output: str, tmp: Optional[str],
                   options: dict[str, Any], error: Optional[str], t0: float, skipped: int,
                   force: bool) -> TaskResult:
    seconds = time.monotonic() - t0
    try:
        if error is None and tmp is not None:
            for name in os.listdir(tmp):
                if name.startswith("."):  # a part a lost task left half-written
                    os.unlink(os.path.join(tmp, name))
            files = len(os.listdir(tmp))
            outputs.mark_dataset(tmp, {"source": os.path.abspath(source), "files": files})
            # Checked again: something may have appeared under the name meanwhile.
            refused = _replaceable(output, manifest, force)
            if refused is not None:
                raise FileExistsError(refused)
            outputs.commit_dir(tmp, output)
            manifest.record(source, output, options)
            message = f"{files} files" + (f", {skipped} left out" if skipped else "")
            return TaskResult(source, output, "done", seconds, message, skipped)
    except OSError as e:
        error = _error_text(e)
    if tmp is not None and os.path.isdir(tmp):
        shutil.rmtree(tmp, ignore_errors=True)
    return TaskResult(source, output, "failed", seconds, error or "no frames planned")


def summary(results: Sequence[TaskResult]) -> str:
    """A table of the results, one line per run."""
    width = max([len(os.path.basename(r.source)) for r in results] + [3])
    lines = [f"{'run':<{width}}  {'status':<7}  {'seconds':>7}  output / message"]
    for r in results:
        what = r.message if r.status == "failed" else (
            f"{r.output} ({r.message})" if r.message else r.output)
        lines.append(f"{os.path.basename(r.source):<{width}}  {r.status:<7}  "
                     f"{r.seconds:>7.1f}  {what}")
    return "\n".join(lines)
