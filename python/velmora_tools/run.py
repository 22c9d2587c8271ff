"""Whole runs and slices of them as NumPy columns: ``velmora_tools.Run``.

A ``Run`` opens a bundle once (its Frames table, calibration and acquisition
tables) and decodes the frames a query selects on a pool of worker threads,
with the interpreter lock released for the whole decode.  Filters are applied
while decoding, so a peak that a filter excludes is never built.

Every argument is checked (``arguments``) before anything is decoded; a mistake raises
``TypeError`` (wrong kind of value) or ``ValueError`` (wrong value) whose text
starts with the argument's name.
"""

from __future__ import annotations

import os
import warnings
from collections.abc import Callable, Iterator, Mapping, Sequence
from typing import TYPE_CHECKING, Any, NamedTuple, Union, overload

import numpy as np
from numpy.typing import NDArray

from . import _native
from .arguments import (COLUMNS, DEFAULT_COLUMNS, I64_MAX, MS_LEVELS, MSMS_KINDS, U32_MAX,
                        _columns, _float_array, _ids, _int, _int_array, _mz_window,
                        _positive_or_zero, _query, _rt_unit, _skip, _threads, _type_name)
from .coverage import Coverage, acquired_ranges, warn_outside
from .preallocated import checked_out, peaks_into
from .table import PeakTable, Table, _optional

if TYPE_CHECKING:
    from .export import ExportResult
    from .loaded import LoadedRun, Mobilograms, Tolerance, Windows, XicTable

__all__ = ["Run", "Chromatogram", "Mobilogram", "IonImage", "PrecursorSpectrum", "COLUMNS",
           "DEFAULT_COLUMNS", "MSMS_KINDS", "MS_LEVELS", "DEFAULT_CENTROID_WINDOW", "MALDI_COLUMNS"]


IntScalar = Union[int, np.integer[Any]]
FloatScalar = Union[float, np.floating[Any], np.integer[Any]]
IntArray = Union[NDArray[np.integer[Any]], Sequence[int]]
FloatArray = Union[NDArray[np.floating[Any]], NDArray[np.integer[Any]], Sequence[float]]
Bound = Union[float, np.floating[Any], np.integer[Any], None]
IntBound = Union[int, np.integer[Any], None]
FloatRange = tuple[Bound, Bound]
IntRange = tuple[IntBound, IntBound]
Kind = Union[int, str]
Kinds = Union[Kind, Sequence[Kind]]
Ids = Union[IntScalar, IntArray]


class Chromatogram(NamedTuple):
    """One value per frame, in frame order."""

    rt: NDArray[np.float64]
    """Retention time of each frame, seconds."""
    intensity: NDArray[np.uint64]
    """Summed (TIC, XIC) or largest (BPC) intensity of the frame's peaks."""
    frame_id: NDArray[np.uint32]
    """Id of each frame."""

    def to_pandas(self) -> Any:
        """A ``pandas.DataFrame`` with the columns ``rt``, ``intensity`` and
        ``frame_id`` (the ``frames`` extra)."""
        pd = _optional("pandas")
        return pd.DataFrame({"rt": self.rt, "intensity": self.intensity,
                             "frame_id": self.frame_id}, copy=False)


class Mobilogram(NamedTuple):
    """Summed intensity per scan (one row per scan index of the frames)."""

    inv_mobility: NDArray[np.float64]
    """1/K0 of each scan, V·s/cm² (descending: scan 0 has the largest)."""
    intensity: NDArray[np.uint64]
    """Summed intensity of the peaks in that scan over the selected frames."""
    scan: NDArray[np.uint32]
    """The scan index, 0, 1, 2, ..."""

    def to_pandas(self) -> Any:
        """A ``pandas.DataFrame`` with the columns ``inv_mobility``,
        ``intensity`` and ``scan`` (the ``frames`` extra)."""
        pd = _optional("pandas")
        return pd.DataFrame({"inv_mobility": self.inv_mobility, "intensity": self.intensity,
                             "scan": self.scan}, copy=False)


#: The spot columns ``frame_table()`` adds for an imaging run: index
#: position ``x``/``y``, ``spot_name``, ``region``, motor position in µm,
#: and the laser settings (NaN, -1 or None when the bundle has no value).
MALDI_COLUMNS = ("x", "y", "spot_name", "region", "motor_x", "motor_y", "laser_info",
                 "laser_power", "laser_rep_rate", "laser_apply_times", "laser_shots")

#: Half-width, in TOF indices, of the centroiding of precursor spectra.
DEFAULT_CENTROID_WINDOW = 2

# Precursors computed per call of the engine by Run.precursor_spectra.
_PRECURSOR_BATCH = 256


class IonImage(NamedTuple):
    """Summed intensity of an m/z window at each spot of an imaging run."""

    image: NDArray[np.float64]
    """Rows by y, columns by x; NaN where the raster has no spot."""
    x: NDArray[np.int64]
    """The x index position of each column."""
    y: NDArray[np.int64]
    """The y index position of each row."""


class PrecursorSpectrum(NamedTuple):
    """One precursor's selections summed along TOF and centroided."""

    precursor_id: int
    mz: NDArray[np.float64]
    """m/z of each peak, ascending."""
    intensity: NDArray[np.float64]
    """Summed intensity of each peak."""
    selected_mz: float
    """Monoisotopic m/z, else the m/z of the largest peak of the precursor."""
    charge: int | None
    precursor_intensity: float
    rt: float
    """Retention time of the parent frame, seconds (else of the first selection's)."""
    inv_mobility: float | None
    """1/K0 at the precursor's fractional scan number, V·s/cm²."""
    ccs: float | None
    """Collision cross section, Å² (N2, 305 K); None without charge or 1/K0."""
    parent_frame_id: int
    frame_ids: list[int]
    """The frame of each selection, in frame order."""
    native_ids: list[str]
    """The native id of each selection ("frame=F scan=B-E")."""
    isolation_mz: float
    isolation_width: float
    collision_energy: float
    """Of the first selection."""


# --------------------------------------------------------------------------


class _Closed:
    """What a closed Run holds instead of its engine: every use says so."""

    __slots__ = ("bundle_dir",)

    def __init__(self, bundle_dir: str) -> None:
        self.bundle_dir = bundle_dir

    def __getattr__(self, name: str) -> Any:
        raise ValueError(f"{self.bundle_dir}: the Run is closed")


class Run:
    """A bundle opened for whole-run and sliced queries.

    ``threads`` is the number of decoding threads of every call (``None``: one
    per core, ``os.cpu_count()``; 1: decode on the calling thread).  When the
    m/z calibration falls back to the acquisition-range model, the
    constructor issues one ``RuntimeWarning`` with the same text as
    ``velmora.Reader``.  A failure to open the bundle raises ``RuntimeError``
    with the module's message.  ``with Run(path) as run:`` closes the bundle
    at the end of the block (as ``close()`` does); a closed run raises
    ``ValueError`` on every query.  ``rt_unit`` ("s" or "min") is the unit of
    the ``rt`` filter of every call; a call's own ``rt_unit`` overrides it.

    Filters (all keyword-only; ``None`` means no filter):

    * ``frames``: a frame id or a sequence of them (order and repeats do not
      matter; an unknown id selects nothing);
    * ``rt``: retention time range in ``rt_unit`` (seconds by default);
    * ``msms_type``: 0, 8, 9, 10 (or any MsMsType number), ``"ms1"``,
      ``"pasef"``, ``"dia"``, ``"prm"``, or a sequence of those; or
      ``ms_level``: 1 (MS1 frames, type 0) or 2 (every fragment kind: MS/MS 2,
      PASEF 8, DIA 9 and PRM 10), not both;
    * ``scans`` or ``inv_mobility``: scan index range or 1/K0 range;
    * ``tof`` or ``mz``: TOF index range or m/z range;
    * ``min_intensity``: the smallest intensity kept;
    * ``precursors``: PASEF precursor ids or DIA window groups;
      ``isolation_mz``: range of a window's isolation m/z (its centre).  With
      either, only PASEF and DIA frames can match, and a peak counts when any
      window that holds its scan is selected (windows may overlap; the
      ``precursor_id`` and ``isolation_*`` columns name the first of them).

    A range is a closed ``(low, high)`` pair; ``None`` for one side leaves it
    open.  Integer bounds (``scans``, ``tof``, ``min_intensity``, ids) must
    lie in [0, 2**32 - 1] (precursor ids: any 64-bit value); a value outside
    is a ``ValueError``, not clamped.

    A filter that lies wholly outside the run (frame ids it lacks, an ``rt``
    range beyond its retention times, an ``msms_type`` it has no frame of, an
    ``mz`` or ``inv_mobility`` range outside the acquired range) selects
    nothing: the call then issues a ``UserWarning`` naming the run's range.
    """

    __slots__ = ("_engine", "_threads", "_model", "_reason", "_first_frame", "_rt_unit",
                 "_coverage")

    def __init__(self, path: str | os.PathLike[str], *, threads: int | None = None,
                 rt_unit: str = "s") -> None:
        self._threads = _threads(threads)
        _rt_unit(rt_unit)
        self._rt_unit = rt_unit
        self._coverage: Coverage | None = None
        try:
            text = os.fspath(path)
        except TypeError:
            raise TypeError(f"path: expected a str or os.PathLike, got {_type_name(path)}") \
                from None
        if not isinstance(text, str):
            raise TypeError(f"path: expected a str or os.PathLike, got {_type_name(text)}")
        self._engine = _native.Engine(text)
        calibration = self._engine.calibration()
        self._model = calibration["model_kind"]
        self._reason = calibration["fallback_reason"]
        self._first_frame: int | None = None
        warning = calibration.get("warning")
        if warning:
            warnings.warn(warning, RuntimeWarning, stacklevel=2)

    def __repr__(self) -> str:
        closed = ", closed" if isinstance(self._engine, _Closed) else ""
        return f'Run(bundle_dir="{self._engine.bundle_dir}"{closed})'

    def close(self) -> None:
        """Close the bundle; the run's queries raise ``ValueError`` afterwards."""
        if not isinstance(self._engine, _Closed):
            self._engine = _Closed(self._engine.bundle_dir)  # type: ignore[assignment]
            self._coverage = None

    @property
    def closed(self) -> bool:
        return isinstance(self._engine, _Closed)

    def __enter__(self) -> Run:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    @property
    def rt_unit(self) -> str:
        """The unit of ``rt`` filters: ``"s"`` or ``"min"``."""
        return self._rt_unit

    def _query(self, rt_unit: str | None = None, **filters: Any) -> dict[str, Any]:
        """The engine's query of ``filters``, warning when one selects nothing."""
        unit = self._rt_unit if rt_unit is None else rt_unit
        query = _query(rt_unit=unit, **filters)
        if self._coverage is None:
            self._coverage = Coverage(self._engine.frame_table(),
                                      acquired_ranges(self._engine.bundle_dir))
        warn_outside(self._coverage.outside(query, unit), self._engine.bundle_dir, stacklevel=3)
        return query

    @property
    def bundle_dir(self) -> str:
        """The bundle directory as given."""
        return self._engine.bundle_dir

    @property
    def threads(self) -> int:
        """Decoding threads of each call."""
        return self._threads

    @property
    def mz_calibration_model(self) -> str:
        """``"tables"`` or ``"range_fallback"``, as ``Reader.mz_calibration_model()``."""
        return str(self._model)

    @property
    def mz_calibration_fallback_reason(self) -> str | None:
        """Why the fallback model is used, or None."""
        return self._reason

    # ---------------------------------------------------------------- peaks

    def peaks(self, *, frames: Ids | None = None, rt: FloatRange | None = None,
              msms_type: Kinds | None = None, scans: IntRange | None = None,
              inv_mobility: FloatRange | None = None, tof: IntRange | None = None,
              mz: FloatRange | None = None, min_intensity: int | None = None,
              precursors: Ids | None = None, isolation_mz: FloatRange | None = None,
              columns: Sequence[str] | None = None, on_error: str = "raise",
              ms_level: int | None = None, rt_unit: str | None = None,
              out: Mapping[str, NDArray[Any]] | None = None) -> PeakTable:
        """The peaks the filters keep, as a ``PeakTable`` of the ``columns`` asked for.

        Peaks come in frame-id order, and within a frame in the order
        ``Reader.decode_peaks`` gives them.  ``columns`` (default
        ``DEFAULT_COLUMNS``) picks what is built; nothing else is computed.
        With ``on_error="raise"`` a frame that cannot be decoded fails the
        call with ``RuntimeError`` and the module's message for that frame;
        with ``"skip"`` its peaks are left out and ``table.skipped`` names it.
        ``out`` maps each column asked for to an array the columns are written
        into (see ``velmora_tools.preallocated``); the table's columns are then
        views of their first rows.
        """
        query = self._query(frames=frames, rt=rt, msms_type=msms_type, scans=scans,
                            inv_mobility=inv_mobility, tof=tof, mz=mz,
                            min_intensity=min_intensity, precursors=precursors,
                            isolation_mz=isolation_mz, ms_level=ms_level, rt_unit=rt_unit)
        names, skip = _columns(columns), _skip(on_error)
        if out is not None:
            return peaks_into(self._engine, query, names, self._threads, skip,
                              checked_out(out, names))
        data, skipped = self._engine.peaks(query, names, self._threads, skip)
        return PeakTable(data, skipped)

    def iter_peaks(self, *, frames: Ids | None = None, rt: FloatRange | None = None,
                   msms_type: Kinds | None = None, scans: IntRange | None = None,
                   inv_mobility: FloatRange | None = None, tof: IntRange | None = None,
                   mz: FloatRange | None = None, min_intensity: int | None = None,
                   precursors: Ids | None = None, isolation_mz: FloatRange | None = None,
                   columns: Sequence[str] | None = None, on_error: str = "raise",
                   frames_per_chunk: int = 64, ms_level: int | None = None,
                   rt_unit: str | None = None,
                   out: Mapping[str, NDArray[Any]] | None = None) -> Iterator[PeakTable]:
        """``peaks()`` in pieces of ``frames_per_chunk`` selected frames each.

        The frames are selected once, when this is called (arguments are
        checked then too); each ``next()`` decodes the next chunk.  Only one
        chunk is held at a time, so memory is bounded by the largest chunk
        however long the run is.  Concatenated, the chunks are what
        ``peaks()`` returns; each chunk's ``skipped`` names its own frames.
        With ``out`` every chunk is written into the same arrays, so a chunk's
        columns are valid until the next ``next()``.
        """
        query = self._query(frames=frames, rt=rt, msms_type=msms_type, scans=scans,
                            inv_mobility=inv_mobility, tof=tof, mz=mz,
                            min_intensity=min_intensity, precursors=precursors,
                            isolation_mz=isolation_mz, ms_level=ms_level, rt_unit=rt_unit)
        names, skip = _columns(columns), _skip(on_error)
        size = _int("frames_per_chunk", frames_per_chunk, 1, I64_MAX)
        arrays = None if out is None else checked_out(out, names)
        selected = self._engine.select_frames(query)
        return self._chunks(query, selected, names, skip, size, arrays)

    def _chunks(self, query: dict[str, Any], selected: NDArray[np.uint32],
                names: tuple[str, ...], skip: bool, size: int,
                arrays: list[NDArray[Any]] | None) -> Iterator[PeakTable]:
        for start in range(0, len(selected), size):
            chunk = dict(query, frames=np.ascontiguousarray(selected[start:start + size]))
            if arrays is not None:
                yield peaks_into(self._engine, chunk, names, self._threads, skip, arrays)
                continue
            data, skipped = self._engine.peaks(chunk, names, self._threads, skip)
            yield PeakTable(data, skipped)

    def to_parquet(self, path: str | os.PathLike[str], *, columns: Sequence[str] | None = None,
                   frames_per_file: int = 256, row_group_size: int = 1 << 20,
                   on_error: str = "raise", overwrite: bool = False,
                   progress: Callable[[int, int], object] | None = None,
                   **filters: Any) -> ExportResult:
        """Write what ``peaks(columns=..., **filters)`` returns as a Parquet
        dataset (a directory of ``part-NNNNN.parquet`` files of
        ``frames_per_file`` frames each, written 16 frames at a time, each
        piece in m/z order and cut into row groups; the run's information in
        the key-value metadata); returns a ``velmora_tools.export.ExportResult``.
        ``progress(done, total)`` is called with the frames written, a few
        frames at a time. Needs pyarrow (the ``frames`` extra)."""
        from .export import export

        return export(self, path, columns=columns, frames_per_file=frames_per_file,
                      row_group_size=row_group_size, on_error=on_error, overwrite=overwrite,
                      progress=progress, **filters)

    # ------------------------------------------------------------ precursors

    def precursor_spectra(self, ids: Ids | None = None, *,
                          centroid_window: int = DEFAULT_CENTROID_WINDOW,
                          min_intensity: float | None = None,
                          top_n: int | None = None,
                          progress: Callable[[int, int], object] | None = None
                          ) -> Iterator[PrecursorSpectrum]:
        """The spectrum of every PASEF precursor (or of ``ids``, in that order).

        All selections of a precursor, across frames, are summed per TOF
        index within one calibration row (rows are merged in m/z) and
        centroided along TOF with ``centroid_window`` indices each side (0:
        not centroided). ``min_intensity`` drops weaker centroids, ``top_n``
        keeps the strongest. A precursor without selections is left out;
        one whose frames are missing or corrupt raises ``RuntimeError``.
        Spectra are computed a batch at a time on the run's threads;
        ``progress(done, total)`` is called with the precursors done after each.
        """
        chosen = _ids("ids", ids, np.uint32, 0, U32_MAX)
        window = _int("centroid_window", centroid_window, 0, U32_MAX)
        floor = 0.0 if min_intensity is None else _positive_or_zero("min_intensity", min_intensity)
        keep = 0 if top_n is None else _int("top_n", top_n, 1, U32_MAX)
        if progress is not None and not callable(progress):
            raise TypeError(f"progress: expected a callable, got {_type_name(progress)}")
        if chosen is None:
            chosen = self._engine.precursor_ids()
        return self._precursor_batches(chosen, window, floor, keep, progress)

    def _precursor_batches(self, ids: NDArray[np.uint32], window: int, floor: float,
                           keep: int, progress: Callable[[int, int], object] | None
                           ) -> Iterator[PrecursorSpectrum]:
        for start in range(0, len(ids), _PRECURSOR_BATCH):
            batch = np.ascontiguousarray(ids[start:start + _PRECURSOR_BATCH])
            spectra, _ = self._engine.precursor_spectra(batch, window, floor, keep,
                                                        self._threads, False)
            if progress is not None:
                progress(start + len(batch), len(ids))
            for s in spectra:
                yield PrecursorSpectrum(**s)

    # ---------------------------------------------------------------- frames

    def frame_table(self) -> Table:
        """The Frames table as columns, in frame-id order.

        ``frame_id``, ``rt`` (seconds), ``num_scans``, ``num_peaks``,
        ``msms_type``, ``scan_mode``, ``mz_calibration_id``,
        ``accumulation_time`` (ms; NaN when NULL), ``summed_intensities`` and
        ``max_intensity`` (-1 when NULL), as the bundle records them.  An
        imaging run (``is_imaging``) adds its spots' columns (see
        ``maldi_columns``).
        """
        data = self._engine.frame_table()
        if self.is_imaging:
            data.update(self._maldi_columns(data["frame_id"]))
        return Table(data)

    # --------------------------------------------------------- acquisitions

    @property
    def is_imaging(self) -> bool:
        """Whether the run is a MALDI imaging run (it has a MaldiFrameInfo table)."""
        return self._engine.maldi_table() is not None

    def _maldi_columns(self, frame_id: NDArray[np.uint32]) -> dict[str, NDArray[Any]]:
        """The spot columns of each frame (a frame without a spot: x and y -1)."""
        spots = self._engine.maldi_table()
        assert spots is not None
        rows = np.searchsorted(spots["frame_id"], frame_id)
        rows = np.minimum(rows, max(len(spots["frame_id"]) - 1, 0))
        found = (np.asarray(spots["frame_id"])[rows] == frame_id) if len(spots["frame_id"]) \
            else np.zeros(len(frame_id), dtype=bool)
        out: dict[str, NDArray[Any]] = {}
        for name in MALDI_COLUMNS:
            values = spots[name]
            if isinstance(values, list):
                array = np.array([values[r] if ok else None for r, ok in zip(rows, found)],
                                 dtype=object)
            else:
                fill = np.nan if values.dtype.kind == "f" else -1
                array = np.where(found, values[rows] if len(values) else fill, fill)
                array = array.astype(values.dtype)
            out[name] = array
        return out

    def windows(self) -> Table:
        """Every isolation window of the run's PASEF, DIA and PRM frames, for joins
        with ``peaks()`` on ``frame_id`` and scan.

        One row per frame and window, in frame order and within a frame in
        ScanNumBegin order: ``frame_id``, ``msms_type``, ``window_group`` (DIA,
        else -1), ``precursor_id`` (PASEF rows with a precursor, else -1),
        ``target_id`` (PRM, else -1), ``scan_begin`` and ``scan_end`` (scans
        [begin, end)), ``isolation_mz``, ``isolation_width``,
        ``collision_energy`` (eV), and ``inv_mobility_low``/``inv_mobility_high``
        (1/K0 of the last and the first scan; NaN without a calibration).
        Windows of one frame may overlap (midia-PASEF): a scan can lie in
        several rows, whereas the ``precursor_id`` and ``isolation_*`` columns
        of ``peaks()`` name the first of them.  Absent acquisition tables
        read as empty ones.
        """
        return Table(self._engine.window_table())

    def ion_image(self, mz: FloatScalar, *, ppm: FloatScalar,
                  inv_mobility: FloatRange | None = None) -> IonImage:
        """The ion image of an imaging run: per spot, the summed intensity of
        the peaks of its MS1 frame within ``mz`` ± ``mz * ppm / 1e6`` (and
        ``inv_mobility``), on the raster the spots span (NaN where there is no
        spot).  A run without spots raises ``ValueError``."""
        if not self.is_imaging:
            raise ValueError("ion_image: not an imaging run (no MaldiFrameInfo table)")
        stats = self._stats(_query(msms_type="ms1", inv_mobility=inv_mobility,
                                   mz=_mz_window(mz, ppm)))
        table = self.frame_table()
        rows = np.searchsorted(table["frame_id"], stats["frame_id"])
        x, y = table["x"][rows], table["y"][rows]
        spot = x >= 0
        if not spot.any():
            raise ValueError("ion_image: the run has no MS1 frame with a spot")
        x, y, values = x[spot], y[spot], stats["summed_intensity"][spot].astype(np.float64)
        xs = np.arange(x.min(), x.max() + 1, dtype=np.int64)
        ys = np.arange(y.min(), y.max() + 1, dtype=np.int64)
        image = np.full((len(ys), len(xs)), np.nan)
        # Several frames at one spot add up.
        image[y - ys[0], x - xs[0]] = 0.0
        np.add.at(image, (y - ys[0], x - xs[0]), values)
        return IonImage(image, xs, ys)

    def frames_without_data(self) -> NDArray[np.uint32]:
        """Ids of the frames recorded without data (NumScans 0, no block):
        they have no peaks but are frames of the run all the same."""
        return self._engine.frames_without_data()

    def run_info(self) -> dict[str, Any]:
        """The run metadata the written documents carry (as
        ``velmora.Reader.run_info()``, also for runs the module refuses)."""
        import json

        info: dict[str, Any] = json.loads(self._engine.run_info())
        return info

    def _stats(self, query: dict[str, Any]) -> dict[str, NDArray[Any]]:
        data, _ = self._engine.frame_stats(query, self._threads, False)
        return data

    def tic(self, msms_type: Kinds | None = None, *,
            ms_level: int | None = None) -> Chromatogram:
        """Total ion current: each selected frame's summed intensity, decoded."""
        stats = self._stats(self._query(msms_type=msms_type, ms_level=ms_level))
        return Chromatogram(stats["rt"], stats["summed_intensity"], stats["frame_id"])

    def bpc(self, msms_type: Kinds | None = None, *,
            ms_level: int | None = None) -> Chromatogram:
        """Base peak chromatogram: each selected frame's largest intensity (0 when empty)."""
        stats = self._stats(self._query(msms_type=msms_type, ms_level=ms_level))
        return Chromatogram(stats["rt"], stats["max_intensity"].astype(np.uint64),
                            stats["frame_id"])

    def xic(self, mz: FloatScalar, *, ppm: FloatScalar | None = None,
            da: FloatScalar | None = None, rt: FloatRange | None = None,
            inv_mobility: FloatRange | None = None, msms_type: Kinds | None = "ms1",
            rt_unit: str | None = None) -> Chromatogram:
        """Extracted ion chromatogram: per frame, the summed intensity of the
        peaks within ``mz`` ± ``mz * ppm / 1e6`` or ``mz`` ± ``da`` (closed;
        exactly one of the two), and inside ``rt`` and ``inv_mobility`` when
        given.  A frame without such peaks counts 0."""
        query = self._query(rt=rt, inv_mobility=inv_mobility, msms_type=msms_type,
                            mz=_mz_window(mz, ppm, da), rt_unit=rt_unit)
        stats = self._stats(query)
        return Chromatogram(stats["rt"], stats["summed_intensity"], stats["frame_id"])

    def mobilogram(self, mz: FloatScalar, *, ppm: FloatScalar | None = None,
                   da: FloatScalar | None = None, rt: FloatRange | None = None,
                   msms_type: Kinds | None = "ms1", rt_unit: str | None = None) -> Mobilogram:
        """Summed intensity per scan of the peaks within ``mz`` ± ``mz * ppm / 1e6``
        or ``mz`` ± ``da`` (exactly one) over the selected frames, one row per
        scan index of those frames, with the scan's 1/K0 (from the first
        selected frame's mobility model)."""
        query = self._query(rt=rt, msms_type=msms_type, mz=_mz_window(mz, ppm, da),
                            rt_unit=rt_unit)
        selected = self._engine.select_frames(query)
        data, _ = self._engine.peaks(query, ("scan", "intensity"), self._threads, False)
        table = self._engine.frame_table()
        rows = np.searchsorted(table["frame_id"], selected)
        num_scans = int(table["num_scans"][rows].max()) if len(rows) else 0
        sums = np.bincount(data["scan"], weights=data["intensity"], minlength=num_scans)
        scan = np.arange(len(sums), dtype=np.uint32)
        if len(selected):
            reference = np.full(len(scan), selected[0], dtype=np.uint32)
            inv_mobility = self._engine.scan_to_inv_mobility(scan, reference)
        else:
            inv_mobility = np.empty(0, dtype=np.float64)
        return Mobilogram(inv_mobility, sums.astype(np.uint64), scan)

    # ---------------------------------------------------------------- many targets, in memory

    def load(self, *, msms_type: Kinds | None = None, rt: FloatRange | None = None,
             progress: Callable[[int, int], object] | None = None,
             on_error: str = "raise") -> LoadedRun:
        """Decode the selected frames once into an index in memory (8 bytes a
        peak plus 4 a scan); see ``velmora_tools.loaded.LoadedRun``."""
        from .loaded import load

        return load(self, msms_type, rt, progress, on_error)

    def xics(self, mz: FloatArray, *, ppm: Tolerance = None, da: Tolerance = None,
             rt: Windows | None = None, inv_mobility: Windows | None = None,
             msms_type: Kinds | None = "ms1", precursors: Ids | None = None,
             isolation_mz: Tolerance = None, dense: bool = False) -> XicTable:
        """The ``xic()`` of every m/z in ``mz``, each with its own windows, in one
        pass over the frames; see ``velmora_tools.loaded.XicTable``."""
        from .loaded import xics

        return xics(self._engine, self, mz, ppm, da, rt, inv_mobility, msms_type, precursors,
                    isolation_mz, dense)

    def mobilograms(self, mz: FloatArray, *, ppm: Tolerance = None, da: Tolerance = None,
                    rt: Windows | None = None, msms_type: Kinds | None = "ms1",
                    precursors: Ids | None = None,
                    isolation_mz: Tolerance = None) -> Mobilograms:
        """The ``mobilogram()`` of every m/z in ``mz`` in one pass over the frames."""
        from .loaded import mobilograms

        return mobilograms(self._engine, self, mz, ppm, da, rt, msms_type, precursors,
                           isolation_mz)

    # ---------------------------------------------------------------- conversions

    def _first(self) -> int:
        if self._first_frame is None:
            ids = self._engine.select_frames({})
            if not len(ids):
                raise ValueError("frame_id: the run has no frames")
            self._first_frame = int(ids[0])
        return self._first_frame

    def _convert(self, function: Any, name: str, values: NDArray[Any],
                 frame_id: object) -> Any:
        frame = _int_array("frame_id", self._first() if frame_id is None else frame_id,
                           np.uint32, 0, U32_MAX)
        try:
            values, frame = np.broadcast_arrays(values, frame)
        except ValueError:
            raise ValueError(f"{name} and frame_id: shapes {values.shape} and {frame.shape} "
                             "do not broadcast together") from None
        out = function(np.ascontiguousarray(values.ravel()),
                       np.ascontiguousarray(frame.ravel())).reshape(values.shape)
        return out.item() if out.ndim == 0 else out

    @overload
    def tof_to_mz(self, tof: IntScalar, frame_id: IntScalar) -> float: ...
    @overload
    def tof_to_mz(self, tof: IntArray, frame_id: IntScalar | IntArray) -> NDArray[np.float64]: ...
    @overload
    def tof_to_mz(self, tof: IntScalar, frame_id: IntArray) -> NDArray[np.float64]: ...

    def tof_to_mz(self, tof: IntScalar | IntArray,
                  frame_id: IntScalar | IntArray) -> float | NDArray[np.float64]:
        """m/z of TOF indices, each through its frame's calibration (exactly the
        values ``decode_spectrum`` gives).  Arrays and scalars broadcast; two
        scalars give a float.  An unknown frame id raises ``ValueError``."""
        values = _int_array("tof", tof, np.uint32, 0, U32_MAX, "TOF indices")
        return self._convert(self._engine.tof_to_mz, "tof", values, frame_id)  # type: ignore[no-any-return]

    @overload
    def mz_to_tof(self, mz: FloatScalar, frame_id: IntScalar) -> int: ...
    @overload
    def mz_to_tof(self, mz: FloatArray, frame_id: IntScalar | IntArray) -> NDArray[np.uint32]: ...
    @overload
    def mz_to_tof(self, mz: FloatScalar, frame_id: IntArray) -> NDArray[np.uint32]: ...

    def mz_to_tof(self, mz: FloatScalar | FloatArray,
                  frame_id: IntScalar | IntArray) -> int | NDArray[np.uint32]:
        """The TOF index of m/z values, rounded and clamped as ``Calibration.mz_to_tof``."""
        values = _float_array("mz", mz)
        return self._convert(self._engine.mz_to_tof, "mz", values, frame_id)  # type: ignore[no-any-return]

    @overload
    def scan_to_inv_mobility(self, scan: IntScalar,
                             frame_id: IntScalar | None = None) -> float: ...
    @overload
    def scan_to_inv_mobility(self, scan: IntArray,
                             frame_id: IntScalar | IntArray | None = None) -> NDArray[np.float64]: ...
    @overload
    def scan_to_inv_mobility(self, scan: IntScalar, frame_id: IntArray) -> NDArray[np.float64]: ...

    def scan_to_inv_mobility(self, scan: IntScalar | IntArray,
                             frame_id: IntScalar | IntArray | None = None
                             ) -> float | NDArray[np.float64]:
        """1/K0 of scan indices (``frame_id`` None: the run's first frame)."""
        values = _int_array("scan", scan, np.uint32, 0, U32_MAX, "scan indices")
        return self._convert(self._engine.scan_to_inv_mobility, "scan", values, frame_id)  # type: ignore[no-any-return]

    @overload
    def inv_mobility_to_scan(self, inv_mobility: FloatScalar,
                             frame_id: IntScalar | None = None) -> int: ...
    @overload
    def inv_mobility_to_scan(self, inv_mobility: FloatArray,
                             frame_id: IntScalar | IntArray | None = None) -> NDArray[np.uint32]: ...
    @overload
    def inv_mobility_to_scan(self, inv_mobility: FloatScalar,
                             frame_id: IntArray) -> NDArray[np.uint32]: ...

    def inv_mobility_to_scan(self, inv_mobility: FloatScalar | FloatArray,
                             frame_id: IntScalar | IntArray | None = None
                             ) -> int | NDArray[np.uint32]:
        """The scan index of 1/K0 values, rounded and clamped as
        ``Calibration.inv_mobility_to_scan`` (``frame_id`` None: the first frame)."""
        values = _float_array("inv_mobility", inv_mobility)
        return self._convert(self._engine.inv_mobility_to_scan, "inv_mobility", values, frame_id)  # type: ignore[no-any-return]
