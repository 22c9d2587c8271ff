"""Checks of the arguments shared by ``Run``, the export and the batches.

Each check takes the argument's name for its messages: a mistake raises
``TypeError`` (wrong kind of value) or ``ValueError`` (wrong value) whose text
starts with that name.
"""

from __future__ import annotations

import math
import numbers
import operator
import os
from collections.abc import Sequence
from typing import Any

import numpy as np
from numpy.typing import NDArray

U32_MAX = 2**32 - 1
I64_MIN, I64_MAX = -(2**63), 2**63 - 1

#: The acquisition kinds by name, as ``Frames.MsMsType`` numbers them.
MSMS_KINDS: dict[str, int] = {"ms1": 0, "pasef": 8, "dia": 9, "prm": 10}

#: The MsMsType numbers of each MS level: level 1 is the survey (MS1) frames,
#: level 2 every fragment kind: MS/MS (2), PASEF (8), DIA (9) and PRM (10).
MS_LEVELS: dict[int, tuple[int, ...]] = {1: (0,), 2: (2, 8, 9, 10)}

#: Units a retention time may be given in, with their length in seconds.
RT_UNITS: dict[str, float] = {"s": 1.0, "min": 60.0}

#: Every column ``peaks()`` can build, and the ones it builds by default.
COLUMNS: tuple[str, ...] = (
    "frame_id", "scan", "tof", "intensity", "mz", "inv_mobility", "rt",
    "precursor_id", "isolation_mz", "isolation_width", "corrected_intensity")
DEFAULT_COLUMNS: tuple[str, ...] = COLUMNS[:7]


# --------------------------------------------------------------------------
# Argument checks. Each takes the argument's name for its messages.


def _is_bool(value: object) -> bool:
    return isinstance(value, (bool, np.bool_))


def _type_name(value: object) -> str:
    if isinstance(value, np.ndarray):
        return f"{value.dtype} array"
    return type(value).__name__


def _expected(what: str, kind: str) -> str:
    """'expected an integer', or 'low must be an integer' for one side of a range."""
    return f"{what}must be {kind}" if what else f"expected {kind}"


def _int(name: str, value: object, lo: int, hi: int, what: str = "") -> int:
    if _is_bool(value):
        raise TypeError(f"{name}: {_expected(what, 'an integer')}, got bool")
    try:
        number = operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"{name}: {_expected(what, 'an integer')}, got {_type_name(value)}") \
            from None
    if not lo <= number <= hi:
        raise ValueError(f"{name}: {what}{number} is out of range [{lo}, {hi}]")
    return number


def _float(name: str, value: object, what: str = "") -> float:
    if _is_bool(value) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name}: {_expected(what, 'a number')}, got {_type_name(value)}")
    number = float(value)
    if math.isnan(number):
        raise ValueError(f"{name}: {what or 'value '}is NaN")
    return number


def _pair(name: str, value: object) -> tuple[object, object]:
    if isinstance(value, (str, bytes)) or not hasattr(value, "__len__") \
            or not hasattr(value, "__getitem__"):
        raise TypeError(f"{name}: expected a (low, high) pair, got {_type_name(value)}")
    if len(value) != 2:
        raise ValueError(f"{name}: expected a (low, high) pair, got {len(value)} values")
    return value[0], value[1]


def _range(name: str, value: object, side: Any, open_low: Any,
           open_high: Any) -> tuple[Any, Any] | None:
    """A checked (low, high) pair; ``side(name, value, what)`` checks one bound."""
    if value is None:
        return None
    low, high = _pair(name, value)
    lo = open_low if low is None else side(name, low, "low ")
    hi = open_high if high is None else side(name, high, "high ")
    if lo > hi:
        raise ValueError(f"{name}: low {lo!r} is greater than high {hi!r}")
    return lo, hi


def _float_range(name: str, value: object) -> tuple[float, float] | None:
    return _range(name, value, _float, -math.inf, math.inf)


def _int_range(name: str, value: object) -> tuple[int, int] | None:
    return _range(name, value, lambda n, v, what: _int(n, v, 0, U32_MAX, what), 0, U32_MAX)


def _int_array(name: str, value: object, dtype: type[np.integer[Any]], lo: int, hi: int,
               what: str = "ids") -> NDArray[Any]:
    """An array of integers of any shape, checked against [lo, hi] and cast."""
    if _is_bool(value):
        raise TypeError(f"{name}: expected integer {what}, got bool")
    if isinstance(value, (str, bytes)):
        raise TypeError(f"{name}: expected integer {what}, got {_type_name(value)}")
    try:
        array = np.asarray(value)
    except (TypeError, ValueError, OverflowError):
        array = np.asarray(value, dtype=object)
    if array.size == 0 and array.dtype.kind in "iuf":
        return np.zeros(array.shape, dtype=dtype)
    if array.dtype.kind == "O":
        flat = [_int(name, v, lo, hi) for v in array.ravel()]
        return np.array(flat, dtype=dtype).reshape(array.shape)
    if array.dtype.kind not in "iu":
        raise TypeError(f"{name}: expected integer {what}, got {_type_name(array)}")
    low, high = int(array.min()), int(array.max())
    for bad in (low, high):
        if not lo <= bad <= hi:
            raise ValueError(f"{name}: {bad} is out of range [{lo}, {hi}]")
    return array.astype(dtype, copy=False)


def _float_array(name: str, value: object) -> NDArray[np.float64]:
    if _is_bool(value) or isinstance(value, (str, bytes)):
        raise TypeError(f"{name}: expected numbers, got {_type_name(value)}")
    try:
        array = np.asarray(value)
    except (TypeError, ValueError):
        raise TypeError(f"{name}: expected numbers, got {_type_name(value)}") from None
    if array.dtype.kind not in "iuf":
        raise TypeError(f"{name}: expected numbers, got {_type_name(array)}")
    return array.astype(np.float64, copy=False)


def _ids(name: str, value: object, dtype: type[np.integer[Any]], lo: int,
         hi: int) -> NDArray[Any] | None:
    if value is None:
        return None
    array = _int_array(name, value, dtype, lo, hi)
    if array.ndim > 1:
        raise ValueError(f"{name}: expected one id or a 1-D sequence of ids, "
                         f"got an array of shape {array.shape}")
    return np.ascontiguousarray(array.ravel())


def _kind(value: object) -> int:
    if isinstance(value, str):
        try:
            return MSMS_KINDS[value]
        except KeyError:
            raise ValueError(f"msms_type: unknown kind {value!r} (expected 'ms1', 'pasef', "
                             "'dia', 'prm' or an integer MsMsType)") from None
    return _int("msms_type", value, 0, U32_MAX)


def _kinds(value: object) -> tuple[int, ...] | None:
    if value is None:
        return None
    if isinstance(value, (str, int, np.integer)):
        return (_kind(value),)
    if not isinstance(value, (Sequence, set, frozenset, np.ndarray)):
        raise TypeError(f"msms_type: expected a kind or a sequence of kinds, "
                        f"got {_type_name(value)}")
    return tuple(sorted({_kind(v) for v in value}))


def _columns(value: object) -> tuple[str, ...]:
    if value is None:
        return DEFAULT_COLUMNS
    if isinstance(value, (str, bytes)) or not isinstance(value, (Sequence, np.ndarray)):
        raise TypeError(f"columns: expected a sequence of column names, got {_type_name(value)}")
    names = []
    for name in value:
        if not isinstance(name, str):
            raise TypeError(f"columns: expected column names, got {_type_name(name)}")
        if name not in COLUMNS:
            raise ValueError(f"columns: unknown column {name!r} (known: {', '.join(COLUMNS)})")
        if name in names:
            raise ValueError(f"columns: {name!r} is asked for twice")
        names.append(name)
    if not names:
        raise ValueError("columns: no column asked for")
    return tuple(names)


def _skip(on_error: object) -> bool:
    if not isinstance(on_error, str) or on_error not in ("raise", "skip"):
        raise ValueError(f"on_error: expected 'raise' or 'skip', got {on_error!r}")
    return on_error == "skip"


def _threads(value: object) -> int:
    if value is None:
        return os.cpu_count() or 1
    if _is_bool(value) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"threads: expected an integer, got {_type_name(value)}")
    if value < 1:
        raise ValueError(f"threads: {int(value)} is less than 1")
    return int(value)


def _positive(name: str, value: object) -> float:
    number = _float(name, value)
    if not (0 < number < math.inf):
        raise ValueError(f"{name}: {number!r} is not a positive finite number")
    return number


def _positive_or_zero(name: str, value: object) -> float:
    number = _float(name, value)
    if not 0 <= number < math.inf:
        raise ValueError(f"{name}: must be a finite number >= 0, got {number!r}")
    return number


def _mz_window(mz: object, ppm: object, da: object = None) -> tuple[float, float]:
    """The closed m/z range ``mz`` ± ``mz * ppm / 1e6``, or ``mz`` ± ``da``:
    exactly one of the two tolerances is given."""
    if (ppm is None) == (da is None):
        raise TypeError("ppm, da: give exactly one tolerance, ppm=... (parts per million) "
                        "or da=... (daltons)")
    centre = _positive("mz", mz)
    name, value = ("ppm", ppm) if da is None else ("da", da)
    tolerance = _float(name, value)
    if not 0 <= tolerance < math.inf:
        raise ValueError(f"{name}: {tolerance!r} is not a finite number >= 0")
    half = centre * tolerance / 1e6 if da is None else tolerance
    return centre - half, centre + half


def _rt_unit(value: object) -> float:
    """Seconds per unit of ``rt_unit`` ("s" or "min")."""
    if not isinstance(value, str) or value not in RT_UNITS:
        raise ValueError(f"rt_unit: expected 's' or 'min', got {value!r}")
    return RT_UNITS[value]


def _ms_level(value: object) -> tuple[int, ...] | None:
    if value is None:
        return None
    return MS_LEVELS[_int("ms_level", value, 1, 2)]


def _query(*, frames: object = None, rt: object = None, msms_type: object = None,
           scans: object = None, inv_mobility: object = None, tof: object = None,
           mz: object = None, min_intensity: object = None, precursors: object = None,
           isolation_mz: object = None, ms_level: object = None,
           rt_unit: object = "s") -> dict[str, Any]:
    """The engine's query dict: every filter checked and normalised, None ones left out.

    ``rt`` is in ``rt_unit`` ("s" or "min") and goes to the engine in seconds;
    ``ms_level`` (1 or 2) is another spelling of ``msms_type`` (not both)."""
    seconds = _rt_unit(rt_unit)
    levels = _ms_level(ms_level)
    if levels is not None and msms_type is not None:
        raise ValueError("ms_level: give ms_level or msms_type, not both")
    window = _float_range("rt", rt)
    if window is not None and seconds != 1.0:
        window = (window[0] * seconds, window[1] * seconds)
    query: dict[str, Any] = {
        "frames": _ids("frames", frames, np.uint32, 0, U32_MAX),
        "rt": window,
        "msms_types": levels if levels is not None else _kinds(msms_type),
        "scans": _int_range("scans", scans),
        "inv_mobility": _float_range("inv_mobility", inv_mobility),
        "tof": _int_range("tof", tof),
        "mz": _float_range("mz", mz),
        "min_intensity": None if min_intensity is None
        else _int("min_intensity", min_intensity, 0, U32_MAX),
        "precursors": _ids("precursors", precursors, np.int64, I64_MIN, I64_MAX),
        "isolation_mz": _float_range("isolation_mz", isolation_mz),
    }
    return {k: v for k, v in query.items() if v is not None}
