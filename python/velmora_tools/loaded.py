"""A run decoded once into memory (``LoadedRun``), and the chromatograms and
mobilograms of many targets extracted in one pass (``XicTable``).

``Run.load()`` decodes the frames it selects once, on every core, into a
compact index: per scan the offset of its first peak, per peak its TOF index
and intensity (four bytes each).  ``LoadedRun`` answers the queries of
``Run`` from it; a slice picks frames, then a stretch of each frame's scans,
then the TOF range within each scan by binary search, so it touches only the
peaks it returns and costs a small fraction of decoding them again.

``Run.xics()`` and ``LoadedRun.xics()`` match every frame's peaks against all
targets at once, so thousands of targets cost one pass over the frames.
"""

from __future__ import annotations

import itertools
import math
import os
import weakref
from collections.abc import Callable, Sequence
from typing import TYPE_CHECKING, Any, NamedTuple, Union

import numpy as np
from numpy.typing import NDArray

from . import _native
from .arguments import (I64_MAX, I64_MIN, _columns, _float, _float_array, _float_range,
                        _int, _int_array, _kinds, _positive, _query, _skip, _type_name)
from .table import PeakTable, Table

if TYPE_CHECKING:
    from .run import (Bound, Chromatogram, FloatArray, FloatRange, FloatScalar, IntRange, Ids,
                      Kinds, Mobilogram, Run)

__all__ = ["LoadedRun", "XicTable", "Mobilograms"]

#: Per-target windows: one (low, high) pair for every target, or an (N, 2) array.
Windows = Union["FloatRange", NDArray[np.floating[Any]], Sequence[tuple["Bound", "Bound"]]]
Tolerance = Union["FloatScalar", "FloatArray", None]


# --------------------------------------------------------------------------
# Arguments


def _tolerance(mz: NDArray[np.float64], ppm: object, da: object
               ) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    """The closed m/z windows ``mz`` ± ``mz * ppm / 1e6`` or ``mz`` ± ``da``."""
    if (ppm is None) == (da is None):
        raise TypeError("ppm, da: give exactly one of them")
    name, value = ("ppm", ppm) if ppm is not None else ("da", da)
    if np.ndim(value) == 0:  # type: ignore[arg-type]
        tolerance = np.asarray(_float(name, value))
    else:
        tolerance = _float_array(name, value)
        if tolerance.shape != mz.shape:
            raise ValueError(f"{name}: expected one value or one per target ({len(mz)}), "
                             f"got shape {tolerance.shape}")
    bad = ~(np.isfinite(tolerance) & (tolerance >= 0))
    if bad.any():
        raise ValueError(f"{name}: {float(tolerance[bad][0])!r} is not a finite number >= 0")
    half = mz * tolerance / 1e6 if name == "ppm" else np.broadcast_to(tolerance, mz.shape)
    return np.ascontiguousarray(mz - half), np.ascontiguousarray(mz + half)


def _targets_mz(mz: object) -> NDArray[np.float64]:
    values = _float_array("mz", mz)
    if values.ndim != 1:
        raise ValueError(f"mz: expected a 1-D array of m/z values, got shape {values.shape}")
    if values.size and not (np.all(np.isfinite(values)) and np.all(values > 0)):
        bad = values[~(np.isfinite(values) & (values > 0))][0]
        raise ValueError(f"mz: {float(bad)!r} is not a positive finite number")
    return values


def _windows(name: str, value: object, n: int
             ) -> tuple[NDArray[np.float64], NDArray[np.float64]] | None:
    """Per-target (low, high) arrays from one pair for all or an (N, 2) array of
    pairs; a None side is open."""
    if value is None:
        return None
    if isinstance(value, (str, bytes)):
        raise TypeError(f"{name}: expected a (low, high) pair or one per target, got str")
    try:
        shape = np.shape(value)  # type: ignore[call-overload]
    except ValueError:
        raise ValueError(f"{name}: expected a (low, high) pair or one per target") from None
    if shape == (2,):
        pair = _float_range(name, value)
        assert pair is not None
        return np.full(n, pair[0]), np.full(n, pair[1])
    if len(shape) != 2 or shape != (n, 2):
        raise ValueError(f"{name}: expected a (low, high) pair or an array of shape ({n}, 2), "
                         f"got shape {shape}")
    rows = np.asarray(value, dtype=object)
    try:
        low = np.array([-math.inf if v is None else v for v in rows[:, 0]], dtype=np.float64)
        high = np.array([math.inf if v is None else v for v in rows[:, 1]], dtype=np.float64)
    except (TypeError, ValueError):
        raise TypeError(f"{name}: expected numbers, got {_type_name(value)}") from None
    bad = np.flatnonzero(np.isnan(low) | np.isnan(high) | (low > high))
    if bad.size:
        i = int(bad[0])
        raise ValueError(f"{name}: target {i}: ({float(low[i])!r}, {float(high[i])!r}) "
                         "is not a range")
    return low, high


def _per_target(name: str, value: object, n: int, dtype: type[Any]) -> NDArray[Any] | None:
    if value is None:
        return None
    if dtype is np.int64:
        array = _int_array(name, value, np.int64, I64_MIN, I64_MAX)
    else:
        array = _float_array(name, value)
        if np.any(np.isnan(array)):
            raise ValueError(f"{name}: value is NaN")
    if array.ndim == 0:
        array = np.broadcast_to(array, (n,))
    if array.shape != (n,):
        raise ValueError(f"{name}: expected one value or one per target ({n}), "
                         f"got shape {array.shape}")
    return np.ascontiguousarray(array, dtype=dtype)


def _extraction(mz: object, ppm: object, da: object, rt: object, inv_mobility: object,
                msms_type: object, precursors: object, isolation_mz: object,
                dense: object) -> tuple[dict[str, Any], dict[str, Any]]:
    """The engine's targets and frame query of xics() and mobilograms()."""
    if not isinstance(dense, (bool, np.bool_)):
        raise TypeError(f"dense: expected a bool, got {_type_name(dense)}")
    centres = _targets_mz(mz)
    n = len(centres)
    low, high = _tolerance(centres, ppm, da)
    targets: dict[str, Any] = {"mz_low": low, "mz_high": high, "dense": bool(dense)}
    for name, value, keys in (("rt", rt, ("rt_low", "rt_high")),
                              ("inv_mobility", inv_mobility, ("im_low", "im_high"))):
        window = _windows(name, value, n)
        if window is not None:
            targets[keys[0]], targets[keys[1]] = window
    targets["precursors"] = _per_target("precursors", precursors, n, np.int64)
    targets["isolation_mz"] = _per_target("isolation_mz", isolation_mz, n, np.float64)
    kinds = _kinds(msms_type)
    if (precursors is not None or isolation_mz is not None) and kinds is not None \
            and not {8, 9} & set(kinds):
        raise ValueError("precursors, isolation_mz: select PASEF or DIA frames "
                         "(msms_type='dia', 'pasef' or None)")
    query = {} if kinds is None else {"msms_types": kinds}
    return targets, query


# --------------------------------------------------------------------------
# Results


class XicTable:
    """The ion chromatograms of N targets, as a sparse N × frames matrix.

    ``frame_id`` and ``rt`` are the selected frames (the matrix's columns);
    target ``i``'s entries are ``offsets[i]:offsets[i + 1]`` of ``frame_index``
    (into ``frame_id``) and ``intensity`` (summed, uint64), one per selected
    frame inside the target's retention-time window, in frame order.  With
    ``dense=True`` every target has an entry for every frame and ``matrix()``
    is a view of ``intensity``.
    """

    __slots__ = ("frame_id", "rt", "offsets", "frame_index", "intensity", "dense")

    def __init__(self, data: dict[str, NDArray[Any]], dense: bool) -> None:
        self.frame_id: NDArray[np.uint32] = data["frame_id"]
        self.rt: NDArray[np.float64] = data["rt"]
        self.offsets: NDArray[np.uint64] = data["offsets"]
        self.frame_index: NDArray[np.uint32] = data["column"]
        self.intensity: NDArray[np.uint64] = data["intensity"]
        self.dense = dense

    def __len__(self) -> int:
        return len(self.offsets) - 1

    def __repr__(self) -> str:
        return (f"XicTable({len(self)} targets, {len(self.frame_id)} frames, "
                f"{len(self.intensity)} entries)")

    def chromatogram(self, target: int) -> Chromatogram:
        """Target ``target``'s chromatogram, as ``Run.xic()`` gives it."""
        from .run import Chromatogram

        i = _index("target", target, len(self))
        part = slice(int(self.offsets[i]), int(self.offsets[i + 1]))
        index = self.frame_index[part]
        return Chromatogram(self.rt[index], self.intensity[part], self.frame_id[index])

    def _counts(self) -> NDArray[np.int64]:
        offsets = self.offsets.astype(np.int64)
        counts: NDArray[np.int64] = offsets[1:] - offsets[:-1]
        return counts

    def matrix(self) -> NDArray[np.uint64]:
        """The N × frames matrix of summed intensity (0 where a target has no entry)."""
        n, f = len(self), len(self.frame_id)
        if self.dense:
            return self.intensity.reshape(n, f)
        out = np.zeros((n, f), dtype=np.uint64)
        rows = np.repeat(np.arange(n), self._counts())
        out[rows, self.frame_index] = self.intensity
        return out

    def to_table(self) -> Table:
        """The long form: one row per entry, columns ``target`` (uint32),
        ``frame_id``, ``rt`` and ``intensity``."""
        counts = self._counts()
        return Table({"target": np.repeat(np.arange(len(self), dtype=np.uint32), counts),
                      "frame_id": self.frame_id[self.frame_index],
                      "rt": self.rt[self.frame_index], "intensity": self.intensity})

    def to_pandas(self) -> Any:
        """The long form as a ``pandas.DataFrame`` (needs the ``frames`` extra)."""
        return self.to_table().to_pandas()

    def to_arrow(self) -> Any:
        """The long form as a ``pyarrow.Table`` (needs the ``frames`` extra)."""
        return self.to_table().to_arrow()


class Mobilograms(NamedTuple):
    """Summed intensity per target and scan over the selected frames."""

    inv_mobility: NDArray[np.float64]
    """1/K0 of each scan (from the first selected frame's mobility model)."""
    intensity: NDArray[np.uint64]
    """N × scans: row i is target i's mobilogram."""
    scan: NDArray[np.uint32]
    """The scan index, 0, 1, 2, ..."""


def _index(name: str, value: object, n: int) -> int:
    """A position in [-n, n), counted from the end when negative."""
    i = _int(name, value, -n, n - 1)
    return i + n if i < 0 else i


def xics(source: Any, run: Run, mz: object, ppm: object, da: object, rt: object,
         inv_mobility: object, msms_type: object, precursors: object, isolation_mz: object,
         dense: object) -> XicTable:
    targets, query = _extraction(mz, ppm, da, rt, inv_mobility, msms_type, precursors,
                                 isolation_mz, dense)
    return XicTable(_native.xics(source, targets, query, run.threads), bool(dense))


def mobilograms(source: Any, run: Run, mz: object, ppm: object, da: object, rt: object,
                msms_type: object, precursors: object, isolation_mz: object) -> Mobilograms:
    targets, query = _extraction(mz, ppm, da, rt, None, msms_type, precursors, isolation_mz,
                                 False)
    data = _native.mobilograms(source, targets, query, run.threads)
    n, scans = len(targets["mz_low"]), int(data["num_scans"])
    scan = np.arange(scans, dtype=np.uint32)
    if data["first_frame"] is None:
        inv_mobility = np.empty(0, dtype=np.float64)
    else:
        inv_mobility = np.asarray(run.scan_to_inv_mobility(scan, int(data["first_frame"])),
                                  dtype=np.float64)
    return Mobilograms(inv_mobility, data["intensity"].reshape(n, scans), scan)


# --------------------------------------------------------------------------
# The loaded run

# Live loaded runs by token, so that a pickle can refer to one.
_LIVE: weakref.WeakValueDictionary[str, LoadedRun] = weakref.WeakValueDictionary()
_COUNTER = itertools.count()


def _by_reference(token: str) -> LoadedRun:
    """Unpickles a LoadedRun: the object of this process that the token names."""
    pid = token.split("-", 1)[0]
    if pid != str(os.getpid()):
        raise RuntimeError("a LoadedRun is held in the memory of the process that loaded it and "
                           "cannot be shared with another process; call Run.load() there")
    try:
        return _LIVE[token]
    except KeyError:
        raise RuntimeError("the LoadedRun this pickle refers to no longer exists") from None


class LoadedRun:
    """A run's frames decoded once into an index in memory (``Run.load()``).

    Holds per scan the offset of its first peak and per peak its TOF index and
    intensity: 8 bytes a peak plus 4 a scan.  ``peaks()``, ``tic()``,
    ``bpc()``, ``xic()``, ``mobilogram()``, ``xics()`` and ``mobilograms()``
    take the arguments of the ``Run`` methods of the same names and give the
    same results for the frames held (other frames count as not selected).

    ``close()`` (or leaving a ``with`` block, or garbage collection) releases
    the memory.  A pickle of a ``LoadedRun`` is a reference to this object in
    this process: it unpickles to the same object here and fails in another
    process.
    """

    __slots__ = ("_native", "_run", "_token", "__weakref__")

    def __init__(self, run: Run, native: Any) -> None:
        self._run = run
        self._native = native
        self._token = f"{os.getpid()}-{next(_COUNTER)}"
        _LIVE[self._token] = self

    def __repr__(self) -> str:
        if self._native.closed:
            return f'LoadedRun(bundle_dir="{self._run.bundle_dir}", closed)'
        return (f'LoadedRun(bundle_dir="{self._run.bundle_dir}", '
                f"{len(self.frame_ids)} frames, {self.num_peaks} peaks)")

    def __reduce__(self) -> tuple[Callable[[str], LoadedRun], tuple[str]]:
        return _by_reference, (self._token,)

    def __enter__(self) -> LoadedRun:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        """Releases the index; calls in progress finish first.  Later calls raise ``ValueError``."""
        self._native.close()

    @property
    def closed(self) -> bool:
        return bool(self._native.closed)

    @property
    def run(self) -> Run:
        """The run this was loaded from."""
        return self._run

    @property
    def frame_ids(self) -> NDArray[np.uint32]:
        """Ids of the frames held, in frame order (without frames skipped at load time)."""
        ids: NDArray[np.uint32] = self._native.frame_ids()
        return ids

    @property
    def num_peaks(self) -> int:
        return int(self._native.num_peaks)

    @property
    def nbytes(self) -> int:
        """Memory the index holds, bytes."""
        return int(self._native.nbytes)

    @property
    def skipped(self) -> dict[int, str]:
        """``{frame id: message}`` of the frames skipped at load time (``on_error="skip"``)."""
        skipped: dict[int, str] = self._native.skipped()
        return skipped

    def peaks(self, *, frames: Ids | None = None, rt: FloatRange | None = None,
              msms_type: Kinds | None = None, scans: IntRange | None = None,
              inv_mobility: FloatRange | None = None, tof: IntRange | None = None,
              mz: FloatRange | None = None, min_intensity: int | None = None,
              precursors: Ids | None = None, isolation_mz: FloatRange | None = None,
              columns: Sequence[str] | None = None) -> PeakTable:
        """``Run.peaks()`` from the index: the same table for the frames held."""
        query = _query(frames=frames, rt=rt, msms_type=msms_type, scans=scans,
                       inv_mobility=inv_mobility, tof=tof, mz=mz, min_intensity=min_intensity,
                       precursors=precursors, isolation_mz=isolation_mz)
        data, skipped = self._native.peaks(query, _columns(columns), self._run.threads)
        return PeakTable(data, skipped)

    def _stats(self, query: dict[str, Any]) -> dict[str, NDArray[Any]]:
        data, _ = self._native.frame_stats(query, self._run.threads)
        stats: dict[str, NDArray[Any]] = data
        return stats

    def tic(self, msms_type: Kinds | None = None) -> Chromatogram:
        """``Run.tic()`` from the index."""
        from .run import Chromatogram

        stats = self._stats(_query(msms_type=msms_type))
        return Chromatogram(stats["rt"], stats["summed_intensity"], stats["frame_id"])

    def bpc(self, msms_type: Kinds | None = None) -> Chromatogram:
        """``Run.bpc()`` from the index."""
        from .run import Chromatogram

        stats = self._stats(_query(msms_type=msms_type))
        return Chromatogram(stats["rt"], stats["max_intensity"].astype(np.uint64),
                            stats["frame_id"])

    def xic(self, mz: FloatScalar, *, ppm: FloatScalar | None = None,
            da: FloatScalar | None = None, rt: FloatRange | None = None,
            inv_mobility: FloatRange | None = None,
            msms_type: Kinds | None = "ms1") -> Chromatogram:
        """``Run.xic()`` from the index: per frame, the summed intensity of the
        peaks within ``mz`` ± ``mz * ppm / 1e6`` (or ± ``da``), closed."""
        from .run import Chromatogram

        query = _query(rt=rt, inv_mobility=inv_mobility, msms_type=msms_type,
                       mz=_window(mz, ppm, da))
        stats = self._stats(query)
        return Chromatogram(stats["rt"], stats["summed_intensity"], stats["frame_id"])

    def mobilogram(self, mz: FloatScalar, *, ppm: FloatScalar | None = None,
                   da: FloatScalar | None = None, rt: FloatRange | None = None,
                   msms_type: Kinds | None = "ms1") -> Mobilogram:
        """``Run.mobilogram()`` from the index."""
        from .run import Mobilogram

        m = self.mobilograms([_positive("mz", mz)], ppm=ppm, da=da, rt=rt,
                             msms_type=msms_type)
        return Mobilogram(m.inv_mobility, m.intensity[0], m.scan)

    def xics(self, mz: FloatArray, *, ppm: Tolerance = None, da: Tolerance = None,
             rt: Windows | None = None, inv_mobility: Windows | None = None,
             msms_type: Kinds | None = "ms1", precursors: Ids | None = None,
             isolation_mz: Tolerance = None, dense: bool = False) -> XicTable:
        """``Run.xics()`` from the index."""
        return xics(self._native, self._run, mz, ppm, da, rt, inv_mobility, msms_type,
                    precursors, isolation_mz, dense)

    def mobilograms(self, mz: FloatArray, *, ppm: Tolerance = None, da: Tolerance = None,
                    rt: Windows | None = None, msms_type: Kinds | None = "ms1",
                    precursors: Ids | None = None,
                    isolation_mz: Tolerance = None) -> Mobilograms:
        """``Run.mobilograms()`` from the index."""
        return mobilograms(self._native, self._run, mz, ppm, da, rt, msms_type, precursors,
                           isolation_mz)


def _window(mz: object, ppm: object, da: object) -> tuple[float, float]:
    """The closed m/z range of one target."""
    centre = np.array([_positive("mz", mz)])
    low, high = _tolerance(centre, ppm, da)
    return float(low[0]), float(high[0])


def load(run: Run, msms_type: object, rt: object, progress: object, on_error: object
         ) -> LoadedRun:
    query = _query(msms_type=msms_type, rt=rt)
    skip = _skip(on_error)
    if progress is not None and not callable(progress):
        raise TypeError(f"progress: expected a callable or None, got {_type_name(progress)}")
    native = _native.Loaded(run._engine, query, run.threads, skip, progress)
    return LoadedRun(run, native)
