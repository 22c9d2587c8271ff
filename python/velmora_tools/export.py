"""Parquet export: a run's peaks as a Parquet dataset that DuckDB, Polars,
pandas and Spark read.

A dataset is a directory with one file per chunk of frames
(``part-00000.parquet``, ...). A file is written a few frames at a time
(``DEFAULT_FRAMES_PER_READ``); each piece is ordered by m/z (when the m/z
column is written) and cut into row groups, so a row group covers a few
consecutive frames (a narrow retention-time range) and a narrow m/z range:
the column statistics Parquet keeps per row group let a reader skip what a
filter on ``rt`` or ``mz`` does not need. Every file carries the run's information in
its key-value metadata: ``velmora.run_info`` (the run metadata as JSON),
``velmora.calibration`` (the m/z calibration model and its fallback reason)
and ``velmora.query`` (the filters applied).

The engine's columns go to pyarrow one chunk of frames at a time, so memory
stays flat however long the run. The dataset is written under a temporary
name beside the destination and moved onto it when complete; it holds the
marker file ``outputs.DATASET_MARKER`` by which a later ``overwrite`` knows it
may replace the directory. An output that is, lies inside or contains the
bundle is refused.
"""

from __future__ import annotations

import json
import os
from dataclasses import dataclass, field
from typing import Any, Callable, Optional, Sequence

import numpy as np

from . import outputs
from .table import _optional

__all__ = ["ExportResult", "export", "write_part", "DEFAULT_FRAMES_PER_FILE",
           "DEFAULT_ROW_GROUP_SIZE"]

DEFAULT_FRAMES_PER_FILE = 256
DEFAULT_FRAMES_PER_READ = 16
DEFAULT_ROW_GROUP_SIZE = 1 << 20
PART_NAME = "part-{:05d}.parquet"
# The filters that pick frames (the others pick peaks within them).
FRAME_FILTERS = ("frames", "rt", "msms_type", "ms_level", "rt_unit", "precursors",
                 "isolation_mz")


@dataclass(frozen=True)
class ExportResult:
    """What an export wrote."""

    path: str
    files: int
    rows: int
    frames: int
    skipped: dict[int, str] = field(default_factory=dict)  # frame id -> why, on_error="skip"


def _json(value: Any) -> Any:
    """A query value as JSON (arrays as lists)."""
    if isinstance(value, np.ndarray):
        return value.tolist()
    if isinstance(value, (tuple, list)):
        return [_json(v) for v in value]
    return value


def _metadata(run: Any, query: dict[str, Any]) -> dict[bytes, bytes]:
    info = run.run_info()
    calibration = {"model": run.mz_calibration_model,
                   "fallback_reason": run.mz_calibration_fallback_reason}
    return {b"velmora.run_info": json.dumps(info, sort_keys=True).encode(),
            b"velmora.calibration": json.dumps(calibration, sort_keys=True).encode(),
            b"velmora.query": json.dumps({k: _json(v) for k, v in query.items()},
                                         sort_keys=True).encode()}


def write_part(run: Any, path: str, frames: Any, *, columns: Optional[Sequence[str]] = None,
               on_error: str = "raise", row_group_size: int = DEFAULT_ROW_GROUP_SIZE,
               metadata: Optional[dict[bytes, bytes]] = None,
               frames_per_row_groups: int = DEFAULT_FRAMES_PER_READ,
               progress: Optional[Callable[[int], object]] = None,
               **filters: Any) -> tuple[int, dict[int, str]]:
    """Write the peaks of ``frames`` (ids, with ``filters``) to one Parquet
    file at ``path``, through a temporary file renamed onto it. The frames are
    read ``frames_per_row_groups`` at a time; each such piece is ordered by
    m/z and written as row groups of at most ``row_group_size`` rows, so only
    one piece is in memory. ``progress(frames)`` is called with the frames
    of the file written so far. Returns the rows written and the frames skipped."""
    pa = _optional("pyarrow")
    pq = _optional("pyarrow.parquet")
    pc = _optional("pyarrow.compute")
    from .arguments import _query

    if metadata is None:
        metadata = _metadata(run, _query(**filters))
    frames = np.asarray(frames, dtype=np.uint32)
    tmp = outputs.temporary_file(path)
    rows, skipped = 0, {}
    with outputs.removed_on_failure(tmp):
        writer = None
        try:
            starts = range(0, len(frames), frames_per_row_groups) if len(frames) else [0]
            for start in starts:
                piece = np.ascontiguousarray(frames[start:start + frames_per_row_groups])
                table = run.peaks(frames=piece, columns=columns, on_error=on_error, **filters)
                arrow = table.to_arrow()
                if "mz" in table.columns and len(table):
                    # The system allocator gives the sorted copy back when it
                    # is dropped; Arrow's default pool keeps growing here.
                    arrow = pc.take(arrow, pa.array(np.argsort(table["mz"], kind="stable")),
                                    memory_pool=pa.system_memory_pool())
                arrow = arrow.replace_schema_metadata(metadata)
                if writer is None:
                    writer = pq.ParquetWriter(tmp, arrow.schema, compression="zstd",
                                              write_statistics=True)
                if len(arrow) or rows == 0:
                    writer.write_table(arrow, row_group_size=row_group_size)
                rows += len(table)
                skipped.update(table.skipped)
                del table, arrow
                if progress is not None:
                    progress(min(start + frames_per_row_groups, len(frames)))
        finally:
            if writer is not None:
                writer.close()
        outputs.commit_file(tmp, path)
    return rows, skipped


def export(run: Any, path: "str | os.PathLike[str]", *, columns: Optional[Sequence[str]] = None,
           frames_per_file: int = DEFAULT_FRAMES_PER_FILE,
           row_group_size: int = DEFAULT_ROW_GROUP_SIZE, on_error: str = "raise",
           overwrite: bool = False, progress: Optional[Callable[[int, int], object]] = None,
           **filters: Any) -> ExportResult:
    """Write the peaks ``run.peaks(columns=..., **filters)`` would return as a
    Parquet dataset at ``path``: see the module's description.
    ``progress(done, total)`` is called with the frames written, a few frames at a time."""
    from .arguments import _columns, _int, _query, _skip

    path = os.fspath(path)
    filters = dict(filters)
    filters.setdefault("rt_unit", getattr(run, "rt_unit", "s"))
    query = _query(**filters)  # checked before anything is written
    _columns(columns)
    _skip(on_error)
    per_file = _int("frames_per_file", frames_per_file, 1, 2**32 - 1)
    group = _int("row_group_size", row_group_size, 1, 2**62)
    outputs.prepare(path, [run.bundle_dir], force=overwrite, directory=True)
    frame_filters = {k: filters[k] for k in FRAME_FILTERS if filters.get(k) is not None}
    selected = run._engine.select_frames(_query(**frame_filters))
    metadata = _metadata(run, query)
    tmp = outputs.temporary_dir(path)
    rows, skipped, files = 0, {}, 0
    with outputs.removed_on_failure(tmp):
        # An empty selection still gets one (empty) file, so readers see the columns.
        starts = range(0, len(selected), per_file) if len(selected) else [0]
        for index, start in enumerate(starts):
            chunk = np.ascontiguousarray(selected[start:start + per_file])
            part_filters = {k: v for k, v in filters.items() if k != "frames"}
            def done_in_part(frames: int, start: int = start) -> None:
                if progress is not None:
                    progress(start + frames, len(selected))

            n, s = write_part(run, os.path.join(tmp, PART_NAME.format(index)), chunk,
                              columns=columns, on_error=on_error, row_group_size=group,
                              metadata=metadata, progress=done_in_part, **part_filters)
            rows += n
            skipped.update(s)
            files += 1
        outputs.mark_dataset(tmp, {"source": os.path.abspath(run.bundle_dir), "files": files})
        # Checked again: the output may have appeared while the dataset was written.
        outputs.check_replaceable(path, force=overwrite, directory=True)
        outputs.commit_dir(tmp, path)
    return ExportResult(path, files, rows, len(selected), skipped)
