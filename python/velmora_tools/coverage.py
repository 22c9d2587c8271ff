"""What a run covers: its frame ids, retention times, acquisition kinds and
acquired m/z and 1/K0 ranges, and the warning a query gets when one of its
filters lies wholly outside them, so that an empty result is not a silent one.
"""

from __future__ import annotations

import sqlite3
import warnings
from collections.abc import Mapping
from pathlib import Path
from typing import Any

import numpy as np
from numpy.typing import NDArray

from .arguments import MSMS_KINDS, RT_UNITS

__all__ = ["Coverage", "acquired_ranges", "warn_outside"]

_KIND_NAMES = {v: k for k, v in MSMS_KINDS.items()}


def acquired_ranges(bundle_dir: str) -> dict[str, tuple[float, float]]:
    """The m/z and 1/K0 ranges the instrument was set to acquire, from the
    bundle's global metadata (read only); a range that is missing or not a
    pair of numbers is left out."""
    keys = {"mz": ("MzAcqRangeLower", "MzAcqRangeUpper"),
            "inv_mobility": ("OneOverK0AcqRangeLower", "OneOverK0AcqRangeUpper")}
    uri = Path(bundle_dir, "analysis.tdf").absolute().as_uri() + "?mode=ro"
    try:
        con = sqlite3.connect(uri, uri=True)
        try:
            values = dict(con.execute("SELECT Key, Value FROM GlobalMetadata WHERE Key IN "
                                      "(?, ?, ?, ?)", [k for pair in keys.values() for k in pair]))
        finally:
            con.close()
    except sqlite3.Error:
        return {}
    out = {}
    for name, (low, high) in keys.items():
        try:
            lo, hi = float(values[low]), float(values[high])
        except (KeyError, TypeError, ValueError):
            continue
        if np.isfinite(lo) and np.isfinite(hi) and lo < hi:
            out[name] = (lo, hi)
    return out


def _number(value: float) -> str:
    return f"{value:.6g}"


def _kind_name(kind: int) -> str:
    name = _KIND_NAMES.get(kind)
    return f"{kind} ({name})" if name else str(kind)


class Coverage:
    """The ranges of one run a query's filters are compared with."""

    def __init__(self, frame_table: Mapping[str, NDArray[Any]],
                 ranges: Mapping[str, tuple[float, float]]) -> None:
        ids = frame_table["frame_id"]
        rt = frame_table["rt"][np.isfinite(frame_table["rt"])]
        self.ids: NDArray[Any] = np.asarray(ids)
        self.rt = (float(rt.min()), float(rt.max())) if len(rt) else None
        self.kinds = sorted({int(k) for k in frame_table["msms_type"]})
        self.mz = ranges.get("mz")
        self.inv_mobility = ranges.get("inv_mobility")

    def outside(self, query: Mapping[str, Any], rt_unit: str = "s") -> list[str]:
        """A sentence for each filter of ``query`` (the engine's form, rt in
        seconds) that selects nothing because it lies outside the run."""
        found = []
        frames = query.get("frames")
        if frames is not None and len(frames) and len(self.ids) \
                and not np.isin(frames, self.ids).any():
            shown = ", ".join(str(int(f)) for f in frames[:5]) + (", ..." if len(frames) > 5 else "")
            found.append(f"frames: the run has no frame {shown} (its frame ids are "
                         f"{int(self.ids.min())} to {int(self.ids.max())})")
        rt = query.get("rt")
        if rt is not None and self.rt is not None and (rt[1] < self.rt[0] or rt[0] > self.rt[1]):
            scale = RT_UNITS[rt_unit]
            found.append(f"rt: {_number(rt[0] / scale)} to {_number(rt[1] / scale)} {rt_unit} "
                         f"lies outside the run ({_number(self.rt[0] / scale)} to "
                         f"{_number(self.rt[1] / scale)} {rt_unit})")
        kinds = query.get("msms_types")
        if kinds is not None and len(kinds) and self.kinds and not set(kinds) & set(self.kinds):
            hint = "; MS1 frames are msms_type 0 ('ms1'), or ms_level=1" if 1 in kinds else ""
            found.append(f"msms_type: the run has no frame of type "
                         f"{', '.join(_kind_name(k) for k in kinds)} (it has "
                         f"{', '.join(_kind_name(k) for k in self.kinds)}){hint}")
        for name, have, unit in (("mz", self.mz, ""), ("inv_mobility", self.inv_mobility,
                                                       " V·s/cm²")):
            want = query.get(name)
            if want is not None and have is not None and (want[1] < have[0] or want[0] > have[1]):
                found.append(f"{name}: {_number(want[0])} to {_number(want[1])}{unit} lies "
                             f"outside the acquired range ({_number(have[0])} to "
                             f"{_number(have[1])}{unit})")
        return found


def warn_outside(messages: list[str], bundle_dir: str, stacklevel: int) -> None:
    """One ``UserWarning`` naming every filter that selects nothing."""
    if messages:
        warnings.warn(f"{bundle_dir}: the selection is empty: " + "; ".join(messages),
                      UserWarning, stacklevel=stacklevel + 1)
