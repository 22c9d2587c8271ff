"""Column tables: named NumPy arrays of one length, with pandas and Arrow views."""

from __future__ import annotations

from collections.abc import Iterator, Mapping
from typing import Any, TypeVar, Union, overload

import numpy as np
from numpy.typing import NDArray

__all__ = ["Table", "PeakTable"]

_T = TypeVar("_T", bound="Table")

#: Rows ``repr`` shows, as a DataFrame does.
REPR_ROWS = 5


def _optional(module: str) -> Any:
    """Imports pandas or pyarrow, or says which extra brings it."""
    import importlib

    try:
        return importlib.import_module(module)
    except ImportError as e:
        raise ImportError(
            f"{module} is needed for this (pip install 'velmora[frames]'): {e}") from None


def _cell(value: Any) -> str:
    if isinstance(value, (float, np.floating)):
        return f"{value:.4f}"
    return str(value)


class Table:
    """Named NumPy arrays of one length, in a fixed column order.

    ``table["mz"]`` and ``table.mz`` are the column's array itself (no copy),
    ``table[["mz", "rt"]]`` a table of those columns (sharing the arrays),
    ``len(table)`` the number of rows, ``table.columns`` the names in order,
    ``head(n)`` the first ``n`` rows.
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

    def _column(self, name: str) -> NDArray[Any]:
        try:
            return self._data[name]
        except KeyError:
            raise KeyError(f"no column {name!r}; the table has {', '.join(self._data)}") from None

    @overload
    def __getitem__(self, name: str) -> NDArray[Any]: ...
    @overload
    def __getitem__(self: _T, name: Union[list[str], tuple[str, ...]]) -> _T: ...

    def __getitem__(self: _T, name: Union[str, list[str], tuple[str, ...]]
                    ) -> Union[NDArray[Any], _T]:
        if isinstance(name, str):
            return self._column(name)
        if not isinstance(name, (list, tuple)) or not all(isinstance(n, str) for n in name):
            raise TypeError(f"expected a column name or a list of them, got {type(name).__name__}")
        if len(set(name)) != len(name):
            raise KeyError(f"a column is asked for twice: {list(name)}")
        return self._like({n: self._column(n) for n in name})

    def __getattr__(self, name: str) -> NDArray[Any]:
        # Only called when normal lookup fails: columns read as attributes.
        if name.startswith("_"):
            raise AttributeError(name)
        try:
            return self._data[name]
        except KeyError:
            raise AttributeError(f"{type(self).__name__!r} object has no attribute or column "
                                 f"{name!r}; its columns are {', '.join(self._data)}") from None

    def __dir__(self) -> list[str]:
        return sorted(set(super().__dir__()) | set(self._data))

    def _like(self: _T, data: Mapping[str, NDArray[Any]]) -> _T:
        """A table of the same kind over other columns."""
        return type(self)(data)

    def head(self: _T, n: int = REPR_ROWS) -> _T:
        """The first ``n`` rows (views of the arrays, no copy)."""
        if isinstance(n, bool) or not isinstance(n, (int, np.integer)):
            raise TypeError(f"n: expected an integer, got {type(n).__name__}")
        return self._like({k: v[:max(int(n), 0)] for k, v in self._data.items()})

    def __contains__(self, name: object) -> bool:
        return name in self._data

    def __iter__(self) -> Iterator[str]:
        return iter(self._data)

    def __len__(self) -> int:
        return self._rows

    def _summary(self) -> str:
        return f"{type(self).__name__}({self._rows} rows: {', '.join(self._data)})"

    def __repr__(self) -> str:
        """The summary line, then the first rows under their column names."""
        shown = min(self._rows, REPR_ROWS)
        if not self._data or not shown:
            return self._summary()
        index = [str(i) for i in range(shown)]
        columns = [[name] + [_cell(v) for v in values[:shown].tolist()]
                   for name, values in self._data.items()]
        columns.insert(0, [""] + index)
        widths = [max(len(c) for c in column) for column in columns]
        lines = [self._summary()]
        for row in range(shown + 1):
            lines.append("  ".join(column[row].rjust(width)
                                   for column, width in zip(columns, widths)).rstrip())
        if self._rows > shown:
            lines.append(f"... {self._rows - shown} more rows")
        return "\n".join(lines)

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

    def _like(self, data: Mapping[str, NDArray[Any]]) -> PeakTable:
        return PeakTable(data, self._skipped)

    def _summary(self) -> str:
        text = super()._summary()
        if self._skipped:
            text = f"{text[:-1]}; {len(self._skipped)} frames skipped)"
        return text

