"""``peaks(out=...)``: columns written into arrays the caller allocated once.

A loop over chunks that hands the same arrays to every call pays for fresh
memory (the kernel clears every new page) only once.  Each array is checked
before anything is decoded: the column's dtype, one dimension, C-contiguous,
writeable, not sharing memory with another, and room for every peak of the
frames the call selects.
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

import numpy as np
from numpy.typing import NDArray

from .arguments import _type_name
from .table import PeakTable

__all__: list[str] = []

_INTEGER = {"frame_id": np.uint32, "scan": np.uint32, "tof": np.uint32, "intensity": np.uint32,
            "precursor_id": np.int64}


def column_dtype(name: str) -> np.dtype[Any]:
    return np.dtype(_INTEGER.get(name, np.float64))


def checked_out(out: object, names: tuple[str, ...]) -> list[NDArray[Any]]:
    """The arrays of ``out`` in column order, each checked."""
    if not isinstance(out, Mapping):
        raise TypeError(f"out: expected a mapping of column names to arrays, "
                        f"got {_type_name(out)}")
    extra = [k for k in out if k not in names]
    if extra:
        raise ValueError(f"out: {extra[0]!r} is not a column asked for "
                         f"({', '.join(names)})")
    arrays: list[NDArray[Any]] = []
    for name in names:
        if name not in out:
            raise ValueError(f"out: no array for column {name!r}")
        array = out[name]
        want = column_dtype(name)
        if not isinstance(array, np.ndarray):
            raise TypeError(f"out[{name!r}]: expected a NumPy array, got {_type_name(array)}")
        if array.dtype != want:
            raise TypeError(f"out[{name!r}]: expected a {want} array, got {array.dtype}")
        if array.ndim != 1 or not array.flags.c_contiguous or not array.flags.writeable:
            raise ValueError(f"out[{name!r}]: expected a writeable, contiguous, "
                             "one-dimensional array")
        for other, seen in zip(names, arrays):
            if np.may_share_memory(array, seen):
                raise ValueError(f"out: the arrays of {other!r} and {name!r} share memory")
        arrays.append(array)
    return arrays


def peaks_into(engine: Any, query: dict[str, Any], names: tuple[str, ...], threads: int,
               skip: bool, arrays: list[NDArray[Any]]) -> PeakTable:
    """The table of a peaks call whose columns are the first rows of ``arrays``."""
    rows, skipped = engine.peaks_into(query, names, threads, skip, arrays)
    return PeakTable({n: a[:rows] for n, a in zip(names, arrays)}, skipped)
