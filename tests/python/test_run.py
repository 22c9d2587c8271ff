"""velmora_tools.Run against velmora.Reader: whole runs, slices, chunks, corrupt
frames, chromatograms, conversions, the tables' views, and the interpreter
lock released while decoding."""

from __future__ import annotations

import math
import shutil
import sqlite3
import sys
import threading
import time
import warnings
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import pytest

import tdf_writer as tw
from bundles import decode_errors
import velmora
import velmora_tools
from velmora_tools import COLUMNS, DEFAULT_COLUMNS, PeakTable, Run

INTEGER = {"frame_id": np.uint32, "scan": np.uint32, "tof": np.uint32, "intensity": np.uint32,
           "precursor_id": np.int64}
DTYPES = {c: np.dtype(INTEGER.get(c, np.float64)) for c in COLUMNS}


def windows_of(reader, frame):
    """(begin, end, precursor id or window group, isolation m/z, width) in table order."""
    if frame.msms_type == 8:
        return [(w.scan_num_begin, w.scan_num_end, w.precursor_id, w.isolation_mz,
                 w.isolation_width) for w in reader.pasef_msms_info_for_frame(frame.id)]
    if frame.msms_type == 9:
        group = reader.dia_windows_for_frame(frame.id)
        return [] if group is None else [
            (w.scan_num_begin, w.scan_num_end, group.window_group, w.isolation_mz,
             w.isolation_width) for w in group.windows]
    return []


@dataclass
class Reference:
    """Every peak of a run as velmora.Reader gives it frame by frame, with
    the columns peaks() can build plus each peak's msms_type."""

    path: str
    frames: list
    table: dict
    windows: dict  # frame id -> windows_of() of the frame

    def select(self, mask):
        return {c: v[mask] for c, v in self.table.items()}


def reference(path) -> Reference:
    reader = velmora.Reader(str(path))
    frames = reader.frames()
    parts = {c: [] for c in (*COLUMNS, "msms_type")}
    windows = {}
    for f in frames:
        windows[f.id] = windows_of(reader, f)
        peaks = reader.decode_peaks(f)
        spectrum = reader.decode_spectrum(f)
        n = len(peaks)
        scan = np.array([p.scan for p in peaks], np.uint32)
        intensity = np.array([p.intensity for p in peaks], np.uint32)
        precursor = np.full(n, -1, np.int64)
        iso_mz, iso_width = np.full(n, np.nan), np.full(n, np.nan)
        # The first window (in table order) holding the scan wins: assign in reverse.
        for begin, end, pid, mz, width in reversed(windows_of(reader, f)):
            inside = (scan >= begin) & (scan < end)
            precursor[inside], iso_mz[inside], iso_width[inside] = pid, mz, width
        acc = f.accumulation_time
        corrected = (intensity * 100.0 / acc if acc is not None and math.isfinite(acc) and acc > 0
                     else np.full(n, np.nan))
        columns = {
            "frame_id": np.full(n, f.id, np.uint32), "scan": scan,
            "tof": np.array([p.tof for p in peaks], np.uint32), "intensity": intensity,
            "mz": spectrum.mz, "inv_mobility": spectrum.inv_mobility,
            "rt": np.full(n, f.time), "precursor_id": precursor, "isolation_mz": iso_mz,
            "isolation_width": iso_width, "corrected_intensity": corrected,
            "msms_type": np.full(n, f.msms_type, np.uint32)}
        for c, v in columns.items():
            parts[c].append(v)
    table = {c: np.concatenate(v).astype(DTYPES.get(c, np.uint32)) for c, v in parts.items()}
    return Reference(str(path), frames, table, windows)


def assert_table_equals(table: PeakTable, expected: dict, columns=COLUMNS):
    assert table.columns == tuple(columns)
    assert len(table) == len(expected["frame_id"])
    for c in columns:
        got = table[c]
        assert got.dtype == DTYPES[c] and got.ndim == 1 and got.flags.c_contiguous, c
        if c == "corrected_intensity":  # intensity * 100 / AccumulationTime, to rounding
            np.testing.assert_allclose(got, expected[c], rtol=1e-15, atol=0, err_msg=c)
        elif got.dtype.kind == "f":  # bit for bit, NaN where the reader has none
            np.testing.assert_array_equal(got, expected[c], err_msg=c)
            assert np.array_equal(np.signbit(got), np.signbit(expected[c])), c
        else:
            np.testing.assert_array_equal(got, expected[c], err_msg=c)


@pytest.fixture(scope="module", params=[1, 2], ids=["lzf", "zstd"])
def ref(request, tmp_path_factory):
    path = tmp_path_factory.mktemp(f"type{request.param}") / "run.d"
    bundle = tw.write_realistic_run(str(path), 24, scale=0.02, seed=5,
                                    compression_type=request.param, keep_peaks=False)
    assert all(bundle.counts.get(k) for k in ("ms1", "pasef", "dia", "prm"))
    return reference(path)


@pytest.fixture(scope="module")
def run(ref):
    return Run(ref.path, threads=2)


# --------------------------------------------------------------------------
# The whole run


@pytest.mark.parametrize("threads", [1, 2])
def test_whole_run_equals_the_reader_frame_by_frame(ref, threads):
    whole = Run(ref.path, threads=threads)
    assert_table_equals(whole.peaks(columns=COLUMNS), ref.table)
    default = whole.peaks()
    assert default.columns == DEFAULT_COLUMNS and default.skipped == {}
    assert_table_equals(default, ref.table, DEFAULT_COLUMNS)
    # Any subset, in the order asked for.
    picked = ("isolation_width", "mz", "frame_id")
    assert_table_equals(whole.peaks(columns=list(picked)), ref.table, picked)


def test_corrected_intensity_is_per_100_ms_of_accumulation(tmp_path):
    times = [100.0, 50.0, 0.0, -5.0, None, float("inf")]
    frames = [tw.Frame(i + 1, [[(10, 7)], [(20, 9)]], columns={"AccumulationTime": t})
              for i, t in enumerate(times)]
    bundle = tw.write_bundle(str(tmp_path / "acc.d"), frames)
    table = Run(bundle.path, threads=1).peaks(columns=["frame_id", "corrected_intensity"])
    np.testing.assert_array_equal(table["corrected_intensity"],
                                  [7, 9, 14, 18] + [np.nan] * 8)


# --------------------------------------------------------------------------
# Slices against a brute-force filter of the whole-run table


def brute_force(ref: Reference, frames=None, rt=None, msms_type=None, scans=None,
                inv_mobility=None, tof=None, mz=None, min_intensity=None, precursors=None,
                isolation_mz=None):
    t = ref.table
    keep = np.ones(len(t["frame_id"]), bool)

    def inside(values, bounds):
        low, high = bounds
        return ((values >= low) if low is not None else True) & \
            ((values <= high) if high is not None else True)

    keep &= np.isin(t["frame_id"], frame_ids(ref, frames, rt, msms_type))
    for name, column in (("scans", "scan"), ("inv_mobility", "inv_mobility"),
                         ("tof", "tof"), ("mz", "mz")):
        bounds = locals()[name]
        if bounds is not None:
            keep &= inside(t[column], bounds)
    if min_intensity is not None:
        keep &= t["intensity"] >= min_intensity
    if precursors is not None or isolation_mz is not None:
        # A peak counts when any window holding its scan is selected (windows may overlap).
        selected = np.zeros(len(keep), bool)
        for frame_id, windows in ref.windows.items():
            at = t["frame_id"] == frame_id
            for begin, end, wid, mz, _ in windows:
                if precursors is not None and wid not in np.atleast_1d(precursors):
                    continue
                if isolation_mz is not None and not inside(np.float64(mz), isolation_mz):
                    continue
                selected |= at & (t["scan"] >= begin) & (t["scan"] < end)
        keep &= np.isin(t["msms_type"], [8, 9]) & selected
    return ref.select(keep)


def distinct(table, column):
    values = np.unique(table[column])
    return values[~np.isnan(values)] if values.dtype.kind == "f" else values


def value(ref, column, at, table=None):
    """The distinct value of a column found at a fraction of its sorted values."""
    values = distinct(ref.table if table is None else table, column)
    return values[min(int(at * len(values)), len(values) - 1)].item()


def between(ref, column, at):
    """A range strictly between two neighbouring distinct values: holds no peak."""
    values = distinct(ref.table, column)
    if values.dtype.kind == "f":
        low, high = np.nextafter(values[:-1], np.inf), np.nextafter(values[1:], -np.inf)
    else:
        low, high = values[:-1] + 1, values[1:] - 1
    gaps = np.flatnonzero(low <= high)
    i = gaps[min(int(at * len(gaps)), len(gaps) - 1)]
    return low[i].item(), high[i].item()


KINDS = {"ms1": 0, "pasef": 8, "dia": 9, "prm": 10}


def frame_ids(ref, frames=None, rt=None, msms_type=None):
    """The frames the frame-level filters select, brute force."""
    kinds = None if msms_type is None else {
        KINDS.get(k, k) for k in ([msms_type] if isinstance(msms_type, (str, int))
                                  else msms_type)}
    return [f.id for f in ref.frames
            if (frames is None or f.id in np.atleast_1d(frames))
            and (rt is None or ((rt[0] is None or rt[0] <= f.time)
                                and (rt[1] is None or f.time <= rt[1])))
            and (kinds is None or f.msms_type in kinds)]


def frame_time(ref, index):
    return ref.frames[index].time


def first_of_kind(ref, kind):
    return next(f for f in ref.frames if f.msms_type == kind)


# (id, filters made from the run, whether the result must be empty: True, False, None = either)
SLICES = [
    ("everything", lambda r: {}, False),
    ("frames with repeats and an unknown id", lambda r: {"frames": [5, 3, 3, 10_000]}, False),
    ("one frame as an int", lambda r: {"frames": 4}, False),
    ("frames as a uint64 array", lambda r: {"frames": np.array([2, 7], np.uint64)}, False),
    ("no frames", lambda r: {"frames": []}, True),
    ("rt bounds on frame times",
     lambda r: {"rt": (frame_time(r, 3), frame_time(r, 7))}, False),
    ("rt bounds on one frame's time",
     lambda r: {"rt": (frame_time(r, 6), frame_time(r, 6))}, False),
    ("rt open below", lambda r: {"rt": (None, frame_time(r, 2))}, False),
    ("rt between two frames",
     lambda r: {"rt": (frame_time(r, 2) + 1e-6, frame_time(r, 3) - 1e-6)}, True),
    ("rt infinite sides", lambda r: {"rt": (-math.inf, math.inf)}, False),
    ("kind by name", lambda r: {"msms_type": "pasef"}, False),
    ("kinds mixed", lambda r: {"msms_type": ["ms1", 9]}, False),
    ("kind by number", lambda r: {"msms_type": 10}, False),
    ("a kind the run lacks", lambda r: {"msms_type": 3}, True),
    ("no kinds", lambda r: {"msms_type": []}, True),
    ("scans on values", lambda r: {"scans": (value(r, "scan", 0.3), value(r, "scan", 0.6))}, False),
    ("one scan", lambda r: {"scans": (value(r, "scan", 0.5),) * 2}, False),
    ("scans open above", lambda r: {"scans": (value(r, "scan", 0.9), None)}, False),
    ("1/K0 on values",
     lambda r: {"inv_mobility": (value(r, "inv_mobility", 0.2), value(r, "inv_mobility", 0.4))},
     False),
    ("one scan's 1/K0", lambda r: {"inv_mobility": (value(r, "inv_mobility", 0.7),) * 2}, False),
    ("1/K0 outside the run", lambda r: {"inv_mobility": (5.0, 6.0)}, True),
    ("1/K0 between two scans", lambda r: {"inv_mobility": between(r, "inv_mobility", 0.5)},
     True),
    ("tof on values", lambda r: {"tof": (value(r, "tof", 0.1), value(r, "tof", 0.15))}, False),
    ("one m/z value", lambda r: {"mz": (value(r, "mz", 0.5),) * 2}, False),
    ("m/z on values", lambda r: {"mz": (value(r, "mz", 0.40), value(r, "mz", 0.41))}, False),
    ("m/z between two peaks", lambda r: {"mz": between(r, "mz", 0.5)}, True),
    ("tof between two peaks", lambda r: {"tof": between(r, "tof", 0.5)}, True),
    ("min intensity on a value", lambda r: {"min_intensity": value(r, "intensity", 0.9)}, False),
    ("min intensity above all", lambda r: {"min_intensity": 2**32 - 1}, True),
    ("precursors of a PASEF frame and a DIA group",
     lambda r: {"precursors": [value(r, "precursor_id", 0.3), 2]}, False),
    ("a precursor nobody has", lambda r: {"precursors": [10**12]}, True),
    ("isolation m/z", lambda r: {"isolation_mz": (value(r, "isolation_mz", 0.2),
                                                  value(r, "isolation_mz", 0.5))}, False),
    ("isolation m/z with PRM frames asked for",
     lambda r: {"isolation_mz": (0, None), "msms_type": ["prm", "dia"]}, False),
    ("rt, 1/K0 and m/z together",
     lambda r: {"rt": (frame_time(r, 0), frame_time(r, 12)),
                "inv_mobility": (value(r, "inv_mobility", 0.1), value(r, "inv_mobility", 0.9)),
                "mz": (value(r, "mz", 0.1), value(r, "mz", 0.7)), "msms_type": ("ms1", "pasef"),
                "min_intensity": value(r, "intensity", 0.2)}, False),
]

FILTERS = ["frames", "rt", "msms_type", "scans", "inv_mobility", "tof", "mz", "min_intensity",
           "precursors", "isolation_mz"]


def random_slice(ref: Reference, seed: int) -> dict:
    """Three or four filters with bounds drawn from the run's own values (or open)."""
    rng = np.random.default_rng(seed)
    column = {"rt": "rt", "scans": "scan", "inv_mobility": "inv_mobility", "tof": "tof",
              "mz": "mz", "isolation_mz": "isolation_mz"}

    def bound(c):
        return None if rng.random() < 0.15 else value(ref, c, rng.random())

    kw = {}
    for name in rng.choice(FILTERS, size=int(rng.integers(3, 5)), replace=False):
        if name in column:
            low, high = bound(column[name]), bound(column[name])
            if low is not None and high is not None and low > high:
                low, high = high, low
            kw[name] = (low, high)
        elif name == "frames":
            kw[name] = rng.choice([f.id for f in ref.frames], size=8).tolist()
        elif name == "msms_type":
            kw[name] = [["ms1", "pasef", "dia", "prm", 9][i] for i in rng.integers(0, 5, 2)]
        elif name == "min_intensity":
            kw[name] = value(ref, "intensity", rng.random() * 0.5)
        else:
            kw[name] = [value(ref, "precursor_id", rng.random()) for _ in range(3)]
    return kw


SLICES += [(f"random {seed}", lambda r, seed=seed: random_slice(r, seed), None)
           for seed in range(12)]


@pytest.mark.parametrize("make, empty", [(m, e) for _, m, e in SLICES],
                         ids=[name for name, _, _ in SLICES])
@pytest.mark.filterwarnings("ignore:.*the selection is empty:UserWarning")
def test_slice_equals_a_brute_force_filter(ref, run, make, empty):
    filters = make(ref)
    expected = brute_force(ref, **filters)
    if empty is not None:
        assert (len(expected["frame_id"]) == 0) == empty, "the case does not test what it says"
    assert_table_equals(run.peaks(**filters, columns=COLUMNS), expected)


@pytest.mark.parametrize("filters, size", [
    ({}, 1), ({}, 5), ({"msms_type": "pasef", "mz": (400.0, 900.0)}, 3),
    ({"rt": (1.0, 1.5)}, 1000), ({"frames": []}, 2)])
def test_chunks_concatenate_to_the_whole(ref, run, filters, size):
    whole = run.peaks(**filters, columns=COLUMNS)
    chunks = list(run.iter_peaks(**filters, columns=COLUMNS, frames_per_chunk=size))
    # One chunk per `size` selected frames, holding only those frames' peaks.
    selected = frame_ids(ref, rt=filters.get("rt"), msms_type=filters.get("msms_type"),
                         frames=filters.get("frames"))
    assert len(chunks) == math.ceil(len(selected) / size)
    for i, chunk in enumerate(chunks):
        assert set(chunk["frame_id"].tolist()) <= set(selected[i * size:(i + 1) * size])
    joined = {c: np.concatenate([t[c] for t in chunks] or [np.empty(0, DTYPES[c])])
              for c in COLUMNS}
    assert_table_equals(whole, joined)


def test_chunks_are_decoded_one_at_a_time(run, ref):
    # The frames are picked when iter_peaks is called; each next() decodes one chunk.
    chunks = run.iter_peaks(msms_type="ms1", frames_per_chunk=1)
    ms1 = [f.id for f in ref.frames if f.msms_type == 0]
    assert [np.unique(next(chunks)["frame_id"]).tolist() for _ in ms1] == [[i] for i in ms1]
    assert next(chunks, None) is None


# --------------------------------------------------------------------------
# Corrupt frames


@pytest.fixture(params=[(1, {"scan_streams": {0: b"\x05\x01"}}), (2, {"count_words": [8]})],
                ids=["lzf", "zstd"])
def damaged(request, tmp_path):
    """Frames 1-5, frames 2 and 4 with a damaged block; the module's messages for them."""
    compression_type, knobs = request.param
    frames = [tw.Frame(i, [[(10 * i, i), (10 * i + 1, 2 * i)], [(5, 3)]],
                       encode=knobs if i in (2, 4) else None) for i in range(1, 6)]
    bundle = tw.write_bundle(str(tmp_path / "damaged.d"), frames,
                             compression_type=compression_type)
    messages = decode_errors(bundle.path)
    assert sorted(messages) == [2, 4]
    return bundle.path, messages


@pytest.mark.parametrize("threads", [1, 2])
def test_corrupt_frame_raises_or_is_skipped(damaged, threads):
    path, messages = damaged
    run = Run(path, threads=threads)
    for call in (lambda: run.peaks(), lambda: run.peaks(frames=[3, 4]),
                 lambda: run.tic(), lambda: list(run.iter_peaks(frames_per_chunk=2))):
        with pytest.raises(RuntimeError) as e:
            call()
        assert type(e.value) is RuntimeError and str(e.value) in messages.values()
    with pytest.raises(RuntimeError, match=f"^{messages[4]}$"):
        run.peaks(frames=[3, 4, 5])

    table = run.peaks(on_error="skip", columns=["frame_id", "scan", "tof", "intensity"])
    assert table.skipped == messages
    assert list(zip(*(table[c].tolist() for c in table.columns))) == [
        peak for i in (1, 3, 5) for peak in ((i, 0, 10 * i, i), (i, 0, 10 * i + 1, 2 * i),
                                            (i, 1, 5, 3))]
    assert [t.skipped for t in run.iter_peaks(on_error="skip", frames_per_chunk=2)] == [
        {2: messages[2]}, {4: messages[4]}, {}]
    assert run.peaks(frames=[1, 3], columns=["frame_id"]).skipped == {}
    assert "2 frames skipped" in repr(table)


# --------------------------------------------------------------------------
# Bad arguments: checked before anything is decoded (every frame here is corrupt)


@pytest.fixture(scope="module")
def all_corrupt(tmp_path_factory):
    frames = [tw.Frame(i, [[(1, 1), (2, 2)], [(3, 3)]], encode={"count_words": [8]})
              for i in (1, 2)]
    return tw.write_bundle(str(tmp_path_factory.mktemp("corrupt") / "c.d"), frames).path


BAD_PEAKS = [
    ({"rt": (5.0, 3.0)}, ValueError, "rt: low 5.0 is greater than high 3.0"),
    ({"rt": (float("nan"), 3.0)}, ValueError, "rt: low is NaN"),
    ({"mz": (100.0, float("nan"))}, ValueError, "mz: high is NaN"),
    ({"rt": (1.0, 2.0, 3.0)}, ValueError, "rt: expected a (low, high) pair, got 3 values"),
    ({"inv_mobility": 1.0}, TypeError, "inv_mobility: expected a (low, high) pair, got float"),
    ({"isolation_mz": "400-500"}, TypeError, "isolation_mz: expected a (low, high) pair, got str"),
    ({"mz": ("100", 200)}, TypeError, "mz: low must be a number, got str"),
    ({"rt": (True, 2.0)}, TypeError, "rt: low must be a number, got bool"),
    ({"scans": (10, 5)}, ValueError, "scans: low 10 is greater than high 5"),
    ({"scans": (-1, 5)}, ValueError, "scans: low -1 is out of range [0, 4294967295]"),
    ({"tof": (0, 2**32)}, ValueError, "tof: high 4294967296 is out of range [0, 4294967295]"),
    ({"scans": (1.0, 5)}, TypeError, "scans: low must be an integer, got float"),
    ({"tof": (None, True)}, TypeError, "tof: high must be an integer, got bool"),
    ({"min_intensity": -1}, ValueError, "min_intensity: -1 is out of range [0, 4294967295]"),
    ({"min_intensity": 2.5}, TypeError, "min_intensity: expected an integer, got float"),
    ({"min_intensity": True}, TypeError, "min_intensity: expected an integer, got bool"),
    ({"frames": [1, -2]}, ValueError, "frames: -2 is out of range [0, 4294967295]"),
    ({"frames": [2**32]}, ValueError, "frames: 4294967296 is out of range [0, 4294967295]"),
    ({"frames": [1.0]}, TypeError, "frames: expected integer ids, got float64 array"),
    ({"frames": True}, TypeError, "frames: expected integer ids, got bool"),
    ({"frames": "1"}, TypeError, "frames: expected integer ids, got str"),
    ({"frames": [[1, 2]]}, ValueError, "frames: expected one id or a 1-D sequence of ids, "
                                        "got an array of shape (1, 2)"),
    ({"precursors": [2**63]}, ValueError,
     "precursors: 9223372036854775808 is out of range [-9223372036854775808, 9223372036854775807]"),
    ({"msms_type": "xyz"}, ValueError, "msms_type: unknown kind 'xyz' (expected 'ms1', 'pasef', "
                                       "'dia', 'prm' or an integer MsMsType)"),
    ({"msms_type": ["ms1", "MS1"]}, ValueError, "msms_type: unknown kind 'MS1' (expected 'ms1', "
                                                "'pasef', 'dia', 'prm' or an integer MsMsType)"),
    ({"msms_type": -1}, ValueError, "msms_type: -1 is out of range [0, 4294967295]"),
    ({"msms_type": True}, TypeError, "msms_type: expected an integer, got bool"),
    ({"msms_type": 8.0}, TypeError, "msms_type: expected a kind or a sequence of kinds, got float"),
    ({"columns": ["mz", "foo"]}, ValueError,
     "columns: unknown column 'foo' (known: " + ", ".join(COLUMNS) + ")"),
    ({"columns": "mz"}, TypeError, "columns: expected a sequence of column names, got str"),
    ({"columns": ["mz", "mz"]}, ValueError, "columns: 'mz' is asked for twice"),
    ({"columns": []}, ValueError, "columns: no column asked for"),
    ({"columns": [1]}, TypeError, "columns: expected column names, got int"),
    ({"on_error": "ignore"}, ValueError, "on_error: expected 'raise' or 'skip', got 'ignore'"),
    ({"on_error": None}, ValueError, "on_error: expected 'raise' or 'skip', got None"),
]


@pytest.mark.parametrize("kw, error, message", BAD_PEAKS, ids=[m for _, _, m in BAD_PEAKS])
def test_bad_filter_is_refused_before_decoding(all_corrupt, kw, error, message):
    run = Run(all_corrupt, threads=1)
    for call in (run.peaks, run.iter_peaks):
        with pytest.raises(error) as e:
            call(**kw)
        assert type(e.value) is error and str(e.value) == message


BAD_CALLS = [
    (lambda p: Run(p, threads=0), ValueError, "threads: 0 is less than 1"),
    (lambda p: Run(p, threads=-3), ValueError, "threads: -3 is less than 1"),
    (lambda p: Run(p, threads=2.0), TypeError, "threads: expected an integer, got float"),
    (lambda p: Run(p, threads=True), TypeError, "threads: expected an integer, got bool"),
    (lambda p: Run(5), TypeError, "path: expected a str or os.PathLike, got int"),
    (lambda p: Run(p + "/missing.d"), RuntimeError,
     "bundle missing required file: {p}/missing.d/analysis.tdf"),
    (lambda p: Run(p).iter_peaks(frames_per_chunk=0), ValueError,
     "frames_per_chunk: 0 is out of range [1, 9223372036854775807]"),
    (lambda p: Run(p).tic(msms_type="ms3"), ValueError,
     "msms_type: unknown kind 'ms3' (expected 'ms1', 'pasef', 'dia', 'prm' or an integer MsMsType)"),
    (lambda p: Run(p).xic(-500.0, ppm=10), ValueError, "mz: -500.0 is not a positive finite number"),
    (lambda p: Run(p).xic(500.0, ppm=-1), ValueError, "ppm: -1.0 is not a finite number >= 0"),
    (lambda p: Run(p).xic("500", ppm=1), TypeError, "mz: expected a number, got str"),
    (lambda p: Run(p).xic(500.0, ppm=10, rt=(2, 1)), ValueError, "rt: low 2.0 is greater than high 1.0"),
    (lambda p: Run(p).mobilogram(float("nan"), ppm=10), ValueError, "mz: value is NaN"),
    (lambda p: Run(p).tof_to_mz(-1, 1), ValueError, "tof: -1 is out of range [0, 4294967295]"),
    (lambda p: Run(p).tof_to_mz([1.5], 1), TypeError,
     "tof: expected integer TOF indices, got float64 array"),
    (lambda p: Run(p).tof_to_mz(1, 7), ValueError, "unknown frame id 7"),
    (lambda p: Run(p).scan_to_inv_mobility([1, 2, 3], [1, 2]), ValueError,
     "scan and frame_id: shapes (3,) and (2,) do not broadcast together"),
    (lambda p: Run(p).mz_to_tof("500", 1), TypeError, "mz: expected numbers, got str"),
    (lambda p: Run(p).inv_mobility_to_scan([True], 1), TypeError,
     "inv_mobility: expected numbers, got bool array"),
]


@pytest.mark.parametrize("call, error, message", BAD_CALLS, ids=[m for _, _, m in BAD_CALLS])
def test_bad_call_names_the_argument(all_corrupt, call, error, message):
    with pytest.raises(error) as e:
        call(all_corrupt)
    assert type(e.value) is error and str(e.value) == message.format(p=all_corrupt)


# --------------------------------------------------------------------------
# Frame table, chromatograms, mobilogram


def test_frame_table_is_the_frames_table(run, ref):
    table = run.frame_table()
    f = ref.frames
    expected = {
        "frame_id": [x.id for x in f], "rt": [x.time for x in f],
        "num_scans": [x.num_scans for x in f], "num_peaks": [x.num_peaks for x in f],
        "msms_type": [x.msms_type for x in f], "scan_mode": [x.scan_mode for x in f],
        "mz_calibration_id": [x.mz_calibration_id for x in f],
        "accumulation_time": [x.accumulation_time for x in f],
        "summed_intensities": [x.summed_intensities for x in f],
        "max_intensity": [x.max_intensity for x in f]}
    assert table.columns == tuple(expected)
    assert {c: table[c].tolist() for c in table.columns} == expected


def test_frame_table_nulls(tmp_path):
    frames = [tw.Frame(1, [[(1, 2)]], columns={"AccumulationTime": None, "MaxIntensity": None,
                                                "SummedIntensities": None})]
    table = Run(tw.write_bundle(str(tmp_path / "n.d"), frames).path).frame_table()
    assert np.isnan(table["accumulation_time"][0])
    assert (table["summed_intensities"].tolist(), table["max_intensity"].tolist()) == ([-1], [-1])


def per_frame(ref, table, frame_ids, reduce):
    return [int(reduce(table["intensity"][table["frame_id"] == i].astype(np.uint64),
                       initial=0)) for i in frame_ids]


@pytest.mark.parametrize("msms_type", [None, "ms1", ["pasef", "dia"], 10, []])
def test_tic_and_bpc(run, ref, msms_type):
    ids = frame_ids(ref, msms_type=msms_type)
    frames = [f for f in ref.frames if f.id in ids]
    for chrom, reduce in ((run.tic(msms_type), np.add.reduce), (run.bpc(msms_type), np.maximum.reduce)):
        assert chrom.frame_id.tolist() == ids
        assert chrom.rt.tolist() == [f.time for f in frames]
        assert chrom.intensity.dtype == np.uint64
        assert chrom.intensity.tolist() == per_frame(ref, ref.table, ids, reduce)
    if msms_type is None:  # the writer records the sums it wrote
        assert run.tic().intensity.tolist() == [f.summed_intensities for f in ref.frames]


@pytest.mark.parametrize("at, ppm, rt, inv_mobility, msms_type", [
    (0.5, 10, None, None, "ms1"),
    (0.3, 50, (1.0, 2.0), None, "ms1"),
    (0.7, 20, None, (0.9, 1.3), ["ms1", "pasef"]),
    (0.2, 0, None, None, None),
    (0.6, 1e4, None, None, "dia"),
])
def test_xic_sums_the_window_per_frame(run, ref, at, ppm, rt, inv_mobility, msms_type):
    # An m/z the selected frames have, so that the window holds peaks.
    mz = value(ref, "mz", at, brute_force(ref, rt=rt, msms_type=msms_type,
                                          inv_mobility=inv_mobility))
    half = mz * ppm / 1e6
    chrom = run.xic(mz, ppm=ppm, rt=rt, inv_mobility=inv_mobility, msms_type=msms_type)
    window = brute_force(ref, msms_type=msms_type, rt=rt, inv_mobility=inv_mobility,
                         mz=(mz - half, mz + half))
    ids = frame_ids(ref, rt=rt, msms_type=msms_type)  # frames without such peaks count 0
    assert chrom.frame_id.tolist() == ids
    assert chrom.rt.tolist() == [f.time for f in ref.frames if f.id in ids]
    assert chrom.intensity.dtype == np.uint64
    assert chrom.intensity.tolist() == per_frame(ref, window, ids, np.add.reduce)
    assert chrom.intensity.sum() > 0
    if msms_type is None:  # the case covers frames that count 0
        assert (chrom.intensity == 0).any()


@pytest.mark.parametrize("at, ppm, rt", [(0.5, 20, None), (0.4, 200, (0.0, 1.5)), (0.8, 0, None)])
def test_mobilogram_sums_per_scan(run, ref, at, ppm, rt):
    mz = value(ref, "mz", at, brute_force(ref, rt=rt, msms_type="ms1"))
    half = mz * ppm / 1e6
    m = run.mobilogram(mz, ppm=ppm, rt=rt)
    window = brute_force(ref, msms_type="ms1", rt=rt, mz=(mz - half, mz + half))
    num_scans = max(f.num_scans for f in ref.frames if f.msms_type == 0)
    expected = np.zeros(num_scans, np.uint64)
    np.add.at(expected, window["scan"], window["intensity"].astype(np.uint64))
    assert m.scan.tolist() == list(range(num_scans)) and m.intensity.dtype == np.uint64
    np.testing.assert_array_equal(m.intensity, expected)
    assert m.intensity.sum() > 0
    cal = velmora.Reader(ref.path).calibration()
    assert m.inv_mobility.tolist() == [cal.scan_to_inv_mobility(s) for s in range(num_scans)]


def test_mobilogram_of_nothing_is_empty(run):
    with pytest.warns(UserWarning, match="rt: 1e"):
        m = run.mobilogram(500.0, ppm=10, rt=(1e6, 2e6))
    assert (len(m.inv_mobility), len(m.intensity), len(m.scan)) == (0, 0, 0)


# --------------------------------------------------------------------------
# Conversions


def test_conversions_give_the_decoded_values(run, ref):
    t = ref.table
    mz = run.tof_to_mz(t["tof"], t["frame_id"])
    assert mz.dtype == np.float64 and mz.tobytes() == t["mz"].tobytes()
    k0 = run.scan_to_inv_mobility(t["scan"], t["frame_id"])
    assert k0.tobytes() == t["inv_mobility"].tobytes()
    cal = velmora.Reader(ref.path).calibration()
    sample = np.linspace(0, len(t["mz"]) - 1, 200).astype(int)
    tofs = run.mz_to_tof(t["mz"][sample], t["frame_id"][sample])
    assert tofs.dtype == np.uint32
    assert tofs.tolist() == [cal.mz_to_tof(float(v)) for v in t["mz"][sample]]
    scans = run.inv_mobility_to_scan(t["inv_mobility"][sample], 1)
    assert scans.tolist() == [cal.inv_mobility_to_scan(float(v)) for v in t["inv_mobility"][sample]]


def test_conversions_broadcast_and_give_scalars_for_scalars(run, ref):
    cal = velmora.Reader(ref.path).calibration()
    ids = [f.id for f in ref.frames[:3]]
    tof = np.array([[1000, 2000, 3000], [4000, 5000, 6000]], np.uint16)
    mz = run.tof_to_mz(tof, ids)
    assert mz.shape == (2, 3)
    assert mz.tolist() == [[cal.tof_to_mz(int(v)) for v in row] for row in tof]
    assert run.tof_to_mz(1000, np.array(ids)).tolist() == [cal.tof_to_mz(1000)] * 3
    one = run.tof_to_mz(np.uint64(1000), ids[1])
    assert type(one) is float and one == cal.tof_to_mz(1000)
    assert type(run.mz_to_tof(500, 1)) is int and run.mz_to_tof(500, 1) == cal.mz_to_tof(500.0)
    assert run.scan_to_inv_mobility(110) == cal.scan_to_inv_mobility(110)
    assert run.inv_mobility_to_scan([1.2, 0.9]).tolist() == [
        cal.inv_mobility_to_scan(1.2), cal.inv_mobility_to_scan(0.9)]
    assert run.tof_to_mz([], []).shape == (0,)


# --------------------------------------------------------------------------
# PeakTable views


def test_pandas_and_arrow_share_the_arrays(run):
    pd = pytest.importorskip("pandas")
    pa = pytest.importorskip("pyarrow")
    table = run.peaks(columns=["frame_id", "mz", "precursor_id", "isolation_mz"], msms_type="dia")
    assert len(table) > 0
    frame = table.to_pandas()
    assert isinstance(frame, pd.DataFrame) and list(frame.columns) == list(table.columns)
    arrow = table.to_arrow()
    assert isinstance(arrow, pa.Table) and arrow.column_names == list(table.columns)
    for c in table.columns:
        assert frame[c].dtype == table[c].dtype
        assert np.shares_memory(frame[c].to_numpy(), table[c]), c
        (chunk,) = arrow.column(c).chunks
        assert chunk.type == pa.from_numpy_dtype(table[c].dtype)
        assert chunk.buffers()[1].address == table[c].ctypes.data, c
        np.testing.assert_array_equal(chunk.to_numpy(), table[c])


def test_missing_extra_is_named(run, monkeypatch):
    table = run.peaks(frames=[1])
    for module, method in (("pandas", table.to_pandas), ("pyarrow", table.to_arrow)):
        monkeypatch.setitem(sys.modules, module, None)
        with pytest.raises(ImportError, match=rf"^{module} is needed for this "
                                              r"\(pip install 'velmora\[frames\]'\)"):
            method()


def test_table_access(run):
    table = run.peaks(frames=[1, 2], columns=["scan", "mz", "rt"])
    assert table["mz"] is table["mz"] is table.mz and list(table) == ["scan", "mz", "rt"]
    assert "mz" in table and "mz" in dir(table) and table.to_dict().keys() == {"scan", "mz", "rt"}
    with pytest.raises(KeyError, match="no column 'tof'; the table has scan, mz, rt"):
        table["tof"]
    with pytest.raises(AttributeError, match="no attribute or column 'tof'; its columns are "):
        table.tof
    narrow = table[["rt", "mz"]]
    assert type(narrow) is PeakTable and narrow.columns == ("rt", "mz") and narrow.mz is table.mz
    with pytest.raises(KeyError, match="asked for twice"):
        table[["mz", "mz"]]
    head = table.head(3)
    assert len(head) == 3 and np.shares_memory(head.mz, table.mz)
    assert head.scan.tolist() == table.scan[:3].tolist() and len(table.head(10**9)) == len(table)
    empty = run.peaks(frames=[])
    assert len(empty) == 0 and all(empty[c].dtype == DTYPES[c] for c in empty.columns)
    assert repr(empty) == f"PeakTable(0 rows: {', '.join(DEFAULT_COLUMNS)})"


def test_repr_shows_the_first_rows_under_their_names(run):
    table = run.peaks(frames=[1], columns=["scan", "mz"])
    lines = repr(table).splitlines()
    assert lines[0] == f"PeakTable({len(table)} rows: scan, mz)"
    assert lines[1].split() == ["scan", "mz"] and lines[-1] == f"... {len(table) - 5} more rows"
    for i, line in enumerate(lines[2:-1]):
        assert line.split() == [str(i), str(table.scan[i]), f"{table.mz[i]:.4f}"]
    assert len(repr(table.head(2)).splitlines()) == 4
    skipped = PeakTable({"mz": np.arange(2.0)}, {7: "broken"})
    assert repr(skipped).splitlines()[0] == "PeakTable(2 rows: mz; 1 frames skipped)"
    assert skipped[["mz"]].skipped == {7: "broken"}


def test_chromatogram_and_mobilogram_to_pandas(run):
    pytest.importorskip("pandas")
    tic = run.tic("ms1")
    frame = tic.to_pandas()
    assert list(frame.columns) == ["rt", "intensity", "frame_id"]
    assert frame["intensity"].tolist() == tic.intensity.tolist()
    assert frame["rt"].tolist() == tic.rt.tolist()
    mob = run.mobilogram(float(run.peaks(msms_type="ms1", columns=["mz"]).mz[50]), ppm=20)
    frame = mob.to_pandas()
    assert list(frame.columns) == ["inv_mobility", "intensity", "scan"]
    assert frame["intensity"].tolist() == mob.intensity.tolist() and len(frame) == len(mob.scan)


# --------------------------------------------------------------------------
# Other spellings: tolerance in Da, MS level, retention time in minutes


def test_xic_and_mobilogram_take_a_tolerance_in_da(run):
    mz = float(run.peaks(msms_type="ms1", columns=["mz"]).mz[100])
    da = mz * 20 / 1e6
    assert run.xic(mz, da=da).intensity.tolist() == run.xic(mz, ppm=20).intensity.tolist()
    assert run.xic(mz, da=0.05).intensity.sum() >= run.xic(mz, ppm=1).intensity.sum() > 0
    assert run.mobilogram(mz, da=da).intensity.tolist() == \
        run.mobilogram(mz, ppm=20).intensity.tolist()
    for kw in ({}, {"ppm": 10, "da": 0.01}):
        with pytest.raises(TypeError, match="ppm, da: give exactly one tolerance"):
            run.xic(mz, **kw)
    with pytest.raises(ValueError, match="da: -0.1 is not a finite number >= 0"):
        run.mobilogram(mz, da=-0.1)


def test_ms_level_selects_the_kinds_of_that_level(run, ref):
    kinds = np.array([f.msms_type for f in ref.frames])
    for level, selected in ((1, kinds == 0), (2, kinds != 0)):
        got = run.peaks(ms_level=level, columns=["frame_id"])
        want = [f.id for f, keep in zip(ref.frames, selected) if keep and f.num_peaks]
        assert np.unique(got.frame_id).tolist() == want
        assert run.tic(ms_level=level).frame_id.tolist() == \
            [f.id for f, keep in zip(ref.frames, selected) if keep]
    with pytest.raises(ValueError, match="ms_level: give ms_level or msms_type, not both"):
        run.peaks(ms_level=1, msms_type="ms1")
    with pytest.raises(ValueError, match=r"ms_level: 3 is out of range \[1, 2\]"):
        run.peaks(ms_level=3)


def test_rt_in_minutes_on_the_run_or_per_call(run, ref):
    seconds = run.peaks(rt=(0.6, 1.8), columns=["frame_id"]).frame_id
    assert len(seconds) > 0
    per_call = run.peaks(rt=(0.01, 0.03), rt_unit="min", columns=["frame_id"]).frame_id
    minutes = Run(ref.path, rt_unit="min")
    assert minutes.rt_unit == "min"
    on_run = minutes.peaks(rt=(0.01, 0.03), columns=["frame_id"]).frame_id
    assert per_call.tolist() == on_run.tolist() == seconds.tolist()
    assert minutes.xic(500.0, ppm=50, rt=(0.01, 0.03)).frame_id.tolist() == \
        run.xic(500.0, ppm=50, rt=(0.6, 1.8)).frame_id.tolist()
    assert minutes.peaks(rt=(0.6, 1.8), rt_unit="s", columns=["frame_id"]).frame_id.tolist() \
        == seconds.tolist()
    with pytest.raises(ValueError, match="rt_unit: expected 's' or 'min', got 'h'"):
        Run(ref.path, rt_unit="h")


# --------------------------------------------------------------------------
# A filter outside the run says so


OUTSIDE = [
    ({"frames": [0, 99999]}, "frames: the run has no frame 0, 99999 (its frame ids are 1 to 24)"),
    ({"rt": (1000.0, 2000.0)}, "rt: 1000 to 2000 s lies outside the run (0.3"),
    ({"msms_type": 1}, "msms_type: the run has no frame of type 1 (it has 0 (ms1), 8 (pasef), "
                       "9 (dia), 10 (prm)); MS1 frames are msms_type 0 ('ms1'), or ms_level=1"),
    ({"mz": (2000.0, 2100.0)}, "mz: 2000 to 2100 lies outside the acquired range (100 to 1700)"),
    ({"inv_mobility": (5.0, 6.0)}, "inv_mobility: 5 to 6 V·s/cm² lies outside the acquired range"),
]


@pytest.mark.parametrize("kw, message", OUTSIDE, ids=[next(iter(k)) for k, _ in OUTSIDE])
def test_a_filter_outside_the_run_warns_naming_the_runs_range(run, ref, kw, message):
    with pytest.warns(UserWarning) as caught:
        table = run.peaks(**kw)
    assert len(table) == 0 and len(caught) == 1
    text = str(caught[0].message)
    assert text.startswith(f"{ref.path}: the selection is empty: {message}")
    assert caught[0].filename == __file__  # points at the caller's line


def test_xic_outside_the_acquired_range_warns_and_an_inside_one_does_not(run):
    with pytest.warns(UserWarning, match="mz: 2499.95 to 2500.05 lies outside the acquired"):
        assert run.xic(2500.0, da=0.05).intensity.sum() == 0
    with pytest.warns(UserWarning, match="rt: 100 to 200 min lies outside the run"):
        run.xic(500.0, ppm=10, rt=(100, 200), rt_unit="min")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        run.xic(500.0, ppm=10, rt=(0.0, 1.0))
        run.peaks(frames=[1, 99999], msms_type=[1, 0], mz=(50.0, 150.0), rt=(-5.0, 0.5))


# --------------------------------------------------------------------------
# Closing


def open_files(path):
    fd_dir = Path("/proc/self/fd")
    found = []
    for fd in fd_dir.iterdir():
        try:
            target = fd.resolve()
        except OSError:
            continue
        if str(target).startswith(str(Path(path).resolve())):
            found.append(target.name)
    return found


def test_with_closes_the_bundle_and_later_calls_say_so(ref):
    import gc

    gc.collect()
    before = len(open_files(ref.path))  # other tests' runs of the same bundle
    with Run(ref.path) as run:
        assert len(run.peaks(frames=[1])) > 0 and len(open_files(ref.path)) > before
        chunks = run.iter_peaks(frames_per_chunk=4)
        next(chunks)
    assert run.closed and len(open_files(ref.path)) == before
    assert repr(run) == f'Run(bundle_dir="{ref.path}", closed)'
    for call in (run.peaks, run.tic, run.frame_table, lambda: next(chunks),
                 lambda: run.tof_to_mz(1000, 1)):
        with pytest.raises(ValueError, match=f"^{ref.path}: the Run is closed$"):
            call()
    run.close()  # a second close is harmless


# --------------------------------------------------------------------------
# The calibration fallback warning


def test_fallback_warns_once_with_the_readers_text(ref, tmp_path):
    path = tmp_path / "fallback.d"
    shutil.copytree(ref.path, path)
    db = sqlite3.connect(path / "analysis.tdf")
    with db:
        db.execute("UPDATE MzCalibration SET ModelType = 2")
    db.close()
    with warnings.catch_warnings(record=True) as from_reader:
        warnings.simplefilter("always")
        velmora.Reader(str(path)).mz_calibration_model()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        run = Run(str(path), threads=1)
        table = run.peaks(columns=["mz"])
        run.tic()
    assert [(w.category, str(w.message)) for w in caught] == [
        (w.category, str(w.message)) for w in from_reader]
    assert len(caught) == 1 and caught[0].category is RuntimeWarning
    assert caught[0].filename == __file__
    assert (run.mz_calibration_model, run.mz_calibration_fallback_reason) == (
        "range_fallback", "MzCalibration row 1: ModelType 2 is not supported (only ModelType 1 is)")
    reader = velmora.Reader(str(path))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        expected = np.concatenate([reader.decode_spectrum(f).mz for f in reader.frames()])
    assert table["mz"].tobytes() == expected.tobytes()
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        with pytest.raises(RuntimeWarning):
            Run(str(path))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        Run(ref.path)
    assert caught == []


def test_run_attributes(run, ref):
    assert repr(run) == f'Run(bundle_dir="{ref.path}")' and run.bundle_dir == ref.path
    assert run.threads == 2 and run.mz_calibration_model == "tables"
    assert run.mz_calibration_fallback_reason is None
    import os
    assert Run(ref.path).threads == os.cpu_count() and Run(Path(ref.path)).bundle_dir == ref.path
    assert velmora_tools.Run is Run


# --------------------------------------------------------------------------
# The interpreter lock


def other_thread_progress(call, rounds=3):
    """How many steps a Python thread made while ``call`` ran, over a few calls.

    The switch interval is made so long that the interpreter never takes the
    lock from a running thread, so the stepping thread, which sleeps between
    steps, gets the lock back only when the caller gives it up itself.
    """
    state = {"steps": 0, "stop": False}
    started = threading.Event()

    def step():
        started.set()
        while not state["stop"]:
            state["steps"] += 1
            time.sleep(0.0001)

    old = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    stepper = threading.Thread(target=step)
    try:
        stepper.start()
        started.wait()
        progress = 0
        for _ in range(rounds):
            before = state["steps"]
            call()
            progress += state["steps"] - before
    finally:
        state["stop"] = True
        stepper.join()
        sys.setswitchinterval(old)
    return progress


def test_another_thread_runs_while_peaks_decodes(tmp_path):
    path = tmp_path / "big.d"
    tw.write_realistic_run(str(path), 12, scale=0.3, seed=2, keep_peaks=False)
    reader = velmora.Reader(str(path))
    frames = reader.frames()
    # The module holds the lock while it decodes: the measure sees no progress there ...
    assert other_thread_progress(lambda: [reader.decode_spectrum(f) for f in frames]) == 0
    # ... and some while peaks() decodes, with one thread or several.
    for threads in (1, 2):
        run = Run(str(path), threads=threads)
        assert other_thread_progress(lambda: run.peaks(columns=COLUMNS)) > 0


def test_one_run_serves_several_threads_at_once(run, ref):
    # With the lock released, calls from several threads overlap inside the engine.
    queries = [{}, {"msms_type": "pasef", "columns": COLUMNS}, {"mz": (400.0, 600.0)},
               {"rt": (0.5, 1.5), "on_error": "skip"}]
    expected = [run.peaks(**q) for q in queries]
    results = {}

    def work(i):
        results[i] = [run.peaks(**queries[i % len(queries)]) for _ in range(3)]

    workers = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    for i, tables in sorted(results.items()):
        for table in tables:
            assert_table_equals(table, expected[i % len(queries)].to_dict(),
                                expected[i % len(queries)].columns)
    assert len(results) == 8
