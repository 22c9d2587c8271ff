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
name beside the destination and renamed onto it when complete.
"""

from __future__ import annotations

import json
import os
import shutil
import tempfile
from dataclasses import dataclass, field
from typing import Any, Optional, Sequence

import numpy as np

from .table import _optional

__all__ = ["ExportResult", "export", "write_part", "DEFAULT_FRAMES_PER_FILE",
           "DEFAULT_ROW_GROUP_SIZE"]

DEFAULT_FRAMES_PER_FILE = 256
DEFAULT_FRAMES_PER_READ = 16
DEFAULT_ROW_GROUP_SIZE = 1 << 20
PART_NAME = "part-{:05d}.parquet"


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
               **filters: Any) -> tuple[int, dict[int, str]]:
    """Write the peaks of ``frames`` (ids, with ``filters``) to one Parquet
    file at ``path``, through a temporary file renamed onto it. The frames are
    read ``frames_per_row_groups`` at a time; each such piece is ordered by
    m/z and written as row groups of at most ``row_group_size`` rows, so only
    one piece is in memory. Returns the rows written and the frames skipped."""
    pa = _optional("pyarrow")
    pq = _optional("pyarrow.parquet")
    pc = _optional("pyarrow.compute")
    from .arguments import _query

    if metadata is None:
        metadata = _metadata(run, _query(**filters))
    frames = np.asarray(frames, dtype=np.uint32)
    parent = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(prefix=f".{os.path.basename(path)}.", suffix=".part", dir=parent)
    os.close(fd)
    rows, skipped = 0, {}
    try:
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
        finally:
            if writer is not None:
                writer.close()
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise
    return rows, skipped


def export(run: Any, path: "str | os.PathLike[str]", *, columns: Optional[Sequence[str]] = None,
           frames_per_file: int = DEFAULT_FRAMES_PER_FILE,
           row_group_size: int = DEFAULT_ROW_GROUP_SIZE, on_error: str = "raise",
           overwrite: bool = False, **filters: Any) -> ExportResult:
    """Write the peaks ``run.peaks(columns=..., **filters)`` would return as a
    Parquet dataset at ``path``: see the module's description."""
    from .arguments import _columns, _int, _query, _skip

    path = os.fspath(path)
    query = _query(**filters)  # checked before anything is written
    _columns(columns)
    _skip(on_error)
    per_file = _int("frames_per_file", frames_per_file, 1, 2**32 - 1)
    group = _int("row_group_size", row_group_size, 1, 2**62)
    if os.path.exists(path) and not overwrite:
        raise FileExistsError(f"{path}: exists")
    frame_filters = {k: filters[k] for k in ("frames", "rt", "msms_type", "precursors",
                                             "isolation_mz") if filters.get(k) is not None}
    selected = run._engine.select_frames(_query(**frame_filters))
    metadata = _metadata(run, query)
    parent = os.path.dirname(os.path.abspath(path))
    tmp = tempfile.mkdtemp(prefix=f".{os.path.basename(path)}.", suffix=".part", dir=parent)
    rows, skipped, files = 0, {}, 0
    try:
        # An empty selection still gets one (empty) file, so readers see the columns.
        starts = range(0, len(selected), per_file) if len(selected) else [0]
        for index, start in enumerate(starts):
            chunk = np.ascontiguousarray(selected[start:start + per_file])
            part_filters = {k: v for k, v in filters.items() if k != "frames"}
            n, s = write_part(run, os.path.join(tmp, PART_NAME.format(index)), chunk,
                              columns=columns, on_error=on_error, row_group_size=group,
                              metadata=metadata, **part_filters)
            rows += n
            skipped.update(s)
            files += 1
        if os.path.lexists(path):
            _remove(path)
        os.replace(tmp, path)
    except BaseException:
        shutil.rmtree(tmp, ignore_errors=True)
        raise
    return ExportResult(path, files, rows, len(selected), skipped)


def _remove(path: str) -> None:
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    else:
        os.unlink(path)
