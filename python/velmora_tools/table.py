"""Column tables: named NumPy arrays of one length, with pandas and Arrow views."""

from __future__ import annotations

from collections.abc import Iterator, Mapping
from typing import Any

import numpy as np
from numpy.typing import NDArray

__all__ = ["Table", "PeakTable"]


def _optional(module: str) -> Any:
    """Imports pandas or pyarrow, or says which extra brings it."""
    import importlib

    try:
        return importlib.import_module(module)
    except ImportError as e:
        raise ImportError(
            f"{module} is needed for this (pip install 'velmora[frames]'): {e}") from None


class Table:
    """Named NumPy arrays of one length, in a fixed column order.

    ``table["mz"]`` is the column's array itself (no copy), ``len(table)`` the
    number of rows, ``table.columns`` the names in order.
    """

    __slots__ = ("_data", "_rows")

    def __init__(self, data: Mapping[str, NDArray[Any]]) -> None:
        lengths = {len(a) for a in data.values()}
        if len(lengths) > 1:
            raise ValueError(f"columns of different lengths: {sorted(lengths)}")
        self._data: dict[str, NDArray[Any]] = dict(data)
        self._rows = lengths.pop() if lengths else 0

    @property
    def columns(self) -> tuple[str, ...]:
        return tuple(self._data)

    def __getitem__(self, name: str) -> NDArray[Any]:
        try:
            return self._data[name]
        except KeyError:
            raise KeyError(f"no column {name!r}; the table has {', '.join(self._data)}") from None

    def __contains__(self, name: object) -> bool:
        return name in self._data

    def __iter__(self) -> Iterator[str]:
        return iter(self._data)

    def __len__(self) -> int:
        return self._rows

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self._rows} rows: {', '.join(self._data)})"

    def to_dict(self) -> dict[str, NDArray[Any]]:
        """A new dict of the column arrays (the arrays themselves, not copies)."""
        return dict(self._data)

    def to_pandas(self) -> Any:
        """A ``pandas.DataFrame`` over the same arrays.

        Each column keeps its dtype and, where pandas allows, its memory: the
        frame is built with ``copy=False``, one block per column.  Needs the
        ``frames`` extra (``pip install 'velmora[frames]'``).
        """
        pd = _optional("pandas")
        return pd.DataFrame(self._data, columns=list(self._data), copy=False)

    def to_arrow(self) -> Any:
        """A ``pyarrow.Table`` whose columns wrap the NumPy buffers without a copy.

        NaN stays a NaN value in Arrow, not a null.  Needs the ``frames``
        extra (``pip install 'velmora[frames]'``).
        """
        pa = _optional("pyarrow")
        return pa.table([pa.array(a) for a in self._data.values()], names=list(self._data))


class PeakTable(Table):
    """The peaks a query kept, one array per column asked for.

    ``skipped`` maps the id of each frame left out because it could not be
    decoded (``on_error="skip"``) to the message it failed with.
    """

    __slots__ = ("_skipped",)

    def __init__(self, data: Mapping[str, NDArray[Any]],
                 skipped: Mapping[int, str] | None = None) -> None:
        super().__init__(data)
        self._skipped = dict(skipped or {})

    @property
    def skipped(self) -> dict[int, str]:
        return self._skipped

    def __repr__(self) -> str:
        text = super().__repr__()
        if self._skipped:
            text = f"{text[:-1]}; {len(self._skipped)} frames skipped)"
        return text

