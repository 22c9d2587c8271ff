"""velmora_tools.LoadedRun and the many-target extractions against Run:
slices, chromatograms and mobilograms from the index and in one pass,
their arguments, corrupt frames, pickling, close(), and Ctrl-C."""

from __future__ import annotations

import gc
import os
import pickle
import signal
import sqlite3
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest

import tdf_writer as tw
from bundles import decode_errors
from test_run import (COLUMNS, SLICES, assert_table_equals, other_thread_progress, ref,  # noqa: F401
                      value)
from velmora_tools import DEFAULT_COLUMNS, PeakTable, Run, XicTable


@pytest.fixture(scope="module")
def run(ref):  # noqa: F811
    return Run(ref.path, threads=2)


@pytest.fixture(scope="module")
def loaded(run):
    return run.load()


def run_table(run, **kw):
    table = run.peaks(**kw)
    return table.to_dict()


# --------------------------------------------------------------------------
# Slices from the index


@pytest.mark.parametrize("make, empty", [(m, e) for _, m, e in SLICES],
                         ids=[name for name, _, _ in SLICES])
def test_slice_of_the_index_equals_the_runs(ref, run, loaded, make, empty):  # noqa: F811
    filters = make(ref)
    expected = run.peaks(**filters, columns=COLUMNS)
    if empty is not None:
        assert (len(expected) == 0) == empty, "the case does not test what it says"
    got = loaded.peaks(**filters, columns=COLUMNS)
    assert_table_equals(got, expected.to_dict())
    assert got.skipped == {}


def test_default_and_picked_columns(run, loaded):
    assert_table_equals(loaded.peaks(), run_table(run), DEFAULT_COLUMNS)
    picked = ("isolation_width", "mz", "frame_id")
    assert_table_equals(loaded.peaks(columns=list(picked), msms_type="dia"),
                        run_table(run, columns=list(picked), msms_type="dia"), picked)


def test_only_the_loaded_frames_are_held(ref, run):  # noqa: F811
    times = [f.time for f in ref.frames]
    part = run.load(msms_type=["ms1", "dia"], rt=(times[3], times[17]))
    ids = [f.id for f in ref.frames if f.msms_type in (0, 9) and times[3] <= f.time <= times[17]]
    assert part.frame_ids.tolist() == ids
    assert part.num_peaks == sum(f.num_peaks for f in ref.frames if f.id in ids)
    assert_table_equals(part.peaks(columns=COLUMNS),
                        run_table(run, columns=COLUMNS, frames=ids))
    # Frames that are not held count as not selected.
    assert len(part.peaks(msms_type="pasef")) == 0
    assert_table_equals(part.peaks(mz=(400.0, 800.0)),
                        run_table(run, frames=ids, mz=(400.0, 800.0)), DEFAULT_COLUMNS)


@pytest.mark.parametrize("compression_type", [1, 2])
def test_scans_whose_tof_falls_are_cut_peak_by_peak(tmp_path, compression_type):
    # Both layouts can hold a scan whose TOF falls (the steps wrap): such a
    # frame cannot be cut by binary search, and keeps the decoders' order.
    scans = [[(500, 1), (300, 2), (400, 3), (100, 4)], [(10, 5), (20, 6), (30, 7)],
             [(900, 8), (50, 9), (950, 10)]]
    frames = [tw.Frame(1, scans), tw.Frame(2, [[(5, 1), (6, 2)], [(7, 3)], []])]
    bundle = tw.write_bundle(str(tmp_path / "falls.d"), frames,
                             compression_type=compression_type)
    run = Run(bundle.path, threads=1)
    loaded = run.load()
    assert loaded.peaks(frames=1, columns=["tof"])["tof"].tolist() == [
        500, 300, 400, 100, 10, 20, 30, 900, 50, 950]
    for tof in [(300, 500), (0, 120), (20, 920), (301, 399), (6, 30)]:
        assert_table_equals(loaded.peaks(tof=tof, columns=COLUMNS),
                            run_table(run, tof=tof, columns=COLUMNS))
    mz = run.tof_to_mz(300, 1), run.tof_to_mz(500, 1)
    assert_table_equals(loaded.peaks(mz=mz, min_intensity=2, columns=COLUMNS),
                        run_table(run, mz=mz, min_intensity=2, columns=COLUMNS))


@pytest.mark.parametrize("msms_type", [None, "ms1", ["pasef", "dia"]])
def test_chromatograms_from_the_index(ref, run, loaded, msms_type):  # noqa: F811
    for name in ("tic", "bpc"):
        a, b = getattr(run, name)(msms_type), getattr(loaded, name)(msms_type)
        assert [x.tolist() for x in a] == [x.tolist() for x in b]
    mz = value(ref, "mz", 0.4)
    kw = {"rt": (0.5, 2.0), "inv_mobility": (0.8, 1.3)}
    a = run.xic(mz, ppm=50, msms_type=msms_type, **kw)
    b = loaded.xic(mz, ppm=50, msms_type=msms_type, **kw)
    assert [x.tolist() for x in a] == [x.tolist() for x in b] and b.intensity.dtype == np.uint64
    a = run.mobilogram(mz, ppm=200, msms_type=msms_type)
    b = loaded.mobilogram(mz, ppm=200, msms_type=msms_type)
    assert [x.tolist() for x in a] == [x.tolist() for x in b]


# --------------------------------------------------------------------------
# Many targets in one pass


def random_targets(ref, n, seed):  # noqa: F811
    """m/z of the run's MS1 peaks (a few shifted off any peak), with their own
    tolerance, rt window and 1/K0 window (some open, some empty)."""
    rng = np.random.default_rng(seed)
    ms1 = ref.table["msms_type"] == 0
    mz = rng.choice(ref.table["mz"][ms1], size=n)
    mz[::17] *= 1.37
    ppm = rng.uniform(0, 60, n)
    times = [f.time for f in ref.frames]
    rt = np.sort(rng.uniform(min(times) - 0.2, max(times) + 0.2, (n, 2)), axis=1)
    rt[::5] = (-np.inf, np.inf)
    rt[3::11] = (50.0, 60.0)  # outside the run: no frame
    k0 = np.sort(rng.uniform(0.6, 1.6, (n, 2)), axis=1)
    k0[1::4] = (-np.inf, np.inf)
    return mz, ppm, rt, k0


@pytest.mark.parametrize("source", ["run", "loaded"])
def test_xics_equal_one_xic_per_target(ref, run, loaded, source):  # noqa: F811
    mz, ppm, rt, k0 = random_targets(ref, 200, seed=3)
    table = (run if source == "run" else loaded).xics(mz, ppm=ppm, rt=rt, inv_mobility=k0)
    assert isinstance(table, XicTable) and len(table) == 200
    assert table.intensity.dtype == np.uint64 and table.offsets[0] == 0
    assert table.frame_id.tolist() == [f.id for f in ref.frames if f.msms_type == 0]
    nonzero = 0
    for i in range(200):
        one = run.xic(mz[i], ppm=ppm[i], rt=tuple(rt[i]), inv_mobility=tuple(k0[i]))
        got = table.chromatogram(i)
        assert [x.tolist() for x in got] == [x.tolist() for x in one], i
        nonzero += bool(one.intensity.any())
    assert 30 < nonzero < 200  # the case holds targets that count and ones that do not
    assert table.offsets[3 + 11] == table.offsets[3 + 11 + 1]  # a window outside the run


def test_dense_matrix_and_the_long_form(ref, run, loaded):  # noqa: F811
    pd = pytest.importorskip("pandas")
    pa = pytest.importorskip("pyarrow")
    mz, ppm, rt, _ = random_targets(ref, 30, seed=8)
    sparse = loaded.xics(mz, ppm=ppm, rt=rt)
    dense = run.xics(mz, ppm=ppm, rt=rt, dense=True)
    frames = len(dense.frame_id)
    assert dense.offsets.tolist() == [i * frames for i in range(31)]
    np.testing.assert_array_equal(dense.matrix(), sparse.matrix())
    assert np.shares_memory(dense.matrix(), dense.intensity)
    # Row i of the matrix is target i's chromatogram where its window holds frames.
    for i in (0, 5, 7):
        c = sparse.chromatogram(i)
        cols = np.searchsorted(sparse.frame_id, c.frame_id)
        np.testing.assert_array_equal(sparse.matrix()[i, cols], c.intensity)
    assert sparse.chromatogram(-1).frame_id.tolist() == sparse.chromatogram(29).frame_id.tolist()
    frame = sparse.to_pandas()
    assert isinstance(frame, pd.DataFrame)
    assert list(frame.columns) == ["target", "frame_id", "rt", "intensity"]
    for i in (0, 5):
        rows = frame[frame["target"] == i]
        c = sparse.chromatogram(i)
        assert rows["frame_id"].tolist() == c.frame_id.tolist()
        assert rows["rt"].tolist() == c.rt.tolist()
        assert rows["intensity"].tolist() == c.intensity.tolist()
    arrow = sparse.to_arrow()
    assert isinstance(arrow, pa.Table) and arrow.num_rows == len(sparse.intensity)
    assert arrow.column("intensity").type == pa.uint64()


def test_da_tolerance(ref, run, loaded):  # noqa: F811
    mz = np.array([value(ref, "mz", 0.3), value(ref, "mz", 0.6)])
    for source in (run, loaded):
        table = source.xics(mz, da=[0.01, 0.0], msms_type=None)
        for i, da in enumerate((0.01, 0.0)):
            stats = run.peaks(mz=(mz[i] - da, mz[i] + da), columns=["frame_id", "intensity"])
            expected = [int(stats["intensity"][stats["frame_id"] == f].sum())
                        for f in table.frame_id]
            assert table.chromatogram(i).intensity.tolist() == expected
            assert sum(expected) > 0


@pytest.mark.parametrize("kind", ["dia", "pasef"])
def test_fragments_count_in_the_windows_of_their_target(ref, run, loaded, kind):  # noqa: F811
    peaks = run.peaks(msms_type=kind, columns=["frame_id", "mz", "intensity", "precursor_id",
                                                "isolation_mz", "isolation_width"])
    rng = np.random.default_rng(4)
    inside = np.flatnonzero(peaks["precursor_id"] >= 0)
    pick = rng.choice(inside, size=12)
    mz = peaks["mz"][pick]
    ids = peaks["precursor_id"][pick]
    # A precursor m/z inside the window of the picked peak (its centre) and one
    # near its edge.
    isolation = peaks["isolation_mz"][pick].copy()
    isolation[::2] += peaks["isolation_width"][pick][::2] / 2
    frame_ids = np.array([f.id for f in ref.frames if f.msms_type == {"dia": 9, "pasef": 8}[kind]])
    for source in (run, loaded):
        by_id = source.xics(mz, ppm=30, msms_type=kind, precursors=ids)
        by_mz = source.xics(mz, ppm=30, msms_type=kind, isolation_mz=isolation)
        assert by_id.frame_id.tolist() == frame_ids.tolist()
        for i in range(12):
            half = mz[i] * 30 / 1e6
            near = (peaks["mz"] >= mz[i] - half) & (peaks["mz"] <= mz[i] + half)
            lo = peaks["isolation_mz"] - peaks["isolation_width"] / 2
            hi = peaks["isolation_mz"] + peaks["isolation_width"] / 2
            for table, keep in ((by_id, near & (peaks["precursor_id"] == ids[i])),
                                (by_mz, near & (lo <= isolation[i]) & (isolation[i] <= hi))):
                expected = [int(peaks["intensity"][keep & (peaks["frame_id"] == f)].sum())
                            for f in frame_ids]
                assert table.chromatogram(i).intensity.tolist() == expected, i
                assert sum(expected) > 0


def test_mobilograms_equal_one_mobilogram_per_target(ref, run, loaded):  # noqa: F811
    mz, ppm, rt, _ = random_targets(ref, 20, seed=6)
    for source in (run, loaded):
        m = source.mobilograms(mz, ppm=ppm, rt=rt)
        assert m.intensity.shape == (20, len(m.scan)) and m.intensity.dtype == np.uint64
        for i in range(20):
            one = run.mobilogram(mz[i], ppm=ppm[i], rt=tuple(rt[i]))
            n = len(one.scan)
            assert m.intensity[i, :n].tolist() == one.intensity.tolist(), i
            assert not m.intensity[i, n:].any()
            assert m.inv_mobility[:n].tolist() == one.inv_mobility.tolist()
        assert m.intensity.sum() > 0


def test_no_targets_and_no_frames(run, loaded):
    for source in (run, loaded):
        empty = source.xics([], ppm=10)
        assert len(empty) == 0 and empty.offsets.tolist() == [0] and len(empty.intensity) == 0
        none = source.xics([500.0], ppm=10, msms_type=[])
        assert len(none.frame_id) == 0 and none.offsets.tolist() == [0, 0]
        m = source.mobilograms([500.0], ppm=10, msms_type=[])
        assert m.intensity.shape == (1, 0) and len(m.inv_mobility) == 0


BAD_TARGETS = [
    ({"ppm": 10, "da": 0.01}, TypeError, "ppm, da: give exactly one of them"),
    ({}, TypeError, "ppm, da: give exactly one of them"),
    ({"ppm": -1}, ValueError, "ppm: -1.0 is not a finite number >= 0"),
    ({"da": [0.1, float("nan")]}, ValueError, "da: nan is not a finite number >= 0"),
    ({"ppm": [1, 2, 3]}, ValueError, "ppm: expected one value or one per target (2), "
                                     "got shape (3,)"),
    ({"mz": [[500.0, 600.0]], "ppm": 10}, ValueError,
     "mz: expected a 1-D array of m/z values, got shape (1, 2)"),
    ({"mz": [500.0, -3.0], "ppm": 10}, ValueError, "mz: -3.0 is not a positive finite number"),
    ({"mz": "500", "ppm": 10}, TypeError, "mz: expected numbers, got str"),
    ({"ppm": 10, "rt": (2.0, 1.0)}, ValueError, "rt: low 2.0 is greater than high 1.0"),
    ({"ppm": 10, "rt": [(1.0, 2.0)]}, ValueError,
     "rt: expected a (low, high) pair or an array of shape (2, 2), got shape (1, 2)"),
    ({"ppm": 10, "rt": [(1.0, 2.0), (3.0, 0.0)]}, ValueError,
     "rt: target 1: (3.0, 0.0) is not a range"),
    ({"ppm": 10, "inv_mobility": [(None, 1.0), ("a", 2.0)]}, TypeError,
     "inv_mobility: expected numbers, got list"),
    ({"ppm": 10, "precursors": [1, 2, 3]}, ValueError,
     "precursors: expected one value or one per target (2), got shape (3,)"),
    ({"ppm": 10, "precursors": [1, 2]}, ValueError,
     "precursors, isolation_mz: select PASEF or DIA frames (msms_type='dia', 'pasef' or None)"),
    ({"ppm": 10, "isolation_mz": float("nan"), "msms_type": "dia"}, ValueError,
     "isolation_mz: value is NaN"),
    ({"ppm": 10, "dense": 1}, TypeError, "dense: expected a bool, got int"),
    ({"ppm": 10, "msms_type": "ms3"}, ValueError,
     "msms_type: unknown kind 'ms3' (expected 'ms1', 'pasef', 'dia', 'prm' or an integer "
     "MsMsType)"),
]


@pytest.mark.parametrize("kw, error, message", BAD_TARGETS, ids=[m for _, _, m in BAD_TARGETS])
def test_bad_targets_name_the_argument(run, loaded, kw, error, message):
    kw = {"mz": [500.0, 600.0], **kw}
    mz = kw.pop("mz")
    for call in (run.xics, loaded.xics, run.mobilograms, loaded.mobilograms):
        if ("inv_mobility" in kw or "dense" in kw) and call in (run.mobilograms,
                                                                loaded.mobilograms):
            continue
        with pytest.raises(error) as e:
            call(mz, **kw)
        assert type(e.value) is error and str(e.value) == message


@pytest.mark.parametrize("call, error, message", [
    (lambda r, l: r.load(progress=5), TypeError, "progress: expected a callable or None, got int"),
    (lambda r, l: r.load(on_error="x"), ValueError,
     "on_error: expected 'raise' or 'skip', got 'x'"),
    (lambda r, l: r.load(rt=(3, 1)), ValueError, "rt: low 3.0 is greater than high 1.0"),
    (lambda r, l: l.peaks(mz=(2.0, 1.0)), ValueError, "mz: low 2.0 is greater than high 1.0"),
    (lambda r, l: l.peaks(columns=["x"]), ValueError,
     "columns: unknown column 'x' (known: " + ", ".join(COLUMNS) + ")"),
    (lambda r, l: l.xic(500.0, ppm=10, da=1), TypeError, "ppm, da: give exactly one of them"),
    (lambda r, l: l.xics([500.0], ppm=1).chromatogram(1), ValueError,
     "target: 1 is out of range [-1, 0]"),
])
def test_bad_call_names_the_argument(run, loaded, call, error, message):
    with pytest.raises(error) as e:
        call(run, loaded)
    assert type(e.value) is error and str(e.value) == message


# --------------------------------------------------------------------------
# Loading: corrupt frames, progress, the object's life


@pytest.mark.parametrize("compression_type, knobs", [(1, {"scan_streams": {0: b"\x05\x01"}}),
                                                      (2, {"count_words": [8]})],
                         ids=["lzf", "zstd"])
def test_corrupt_frame_fails_the_load_or_is_skipped(tmp_path, compression_type, knobs):
    frames = [tw.Frame(i, [[(10 * i, i), (10 * i + 1, 2 * i)], [(5, 3)]],
                       encode=knobs if i in (2, 4) else None) for i in range(1, 6)]
    bundle = tw.write_bundle(str(tmp_path / "damaged.d"), frames,
                             compression_type=compression_type)
    messages = decode_errors(bundle.path)
    run = Run(bundle.path, threads=2)
    with pytest.raises(RuntimeError, match=f"^{messages[2]}$"):
        run.load()
    loaded = run.load(on_error="skip")
    assert loaded.skipped == messages and loaded.frame_ids.tolist() == [1, 3, 5]
    table = loaded.peaks(columns=["frame_id", "tof"])
    assert table.skipped == messages
    assert_table_equals(table, run_table(run, columns=["frame_id", "tof"], on_error="skip"),
                        ["frame_id", "tof"])
    assert loaded.peaks(frames=[4, 5]).skipped == {4: messages[4]}
    assert loaded.peaks(frames=[1]).skipped == {}


@pytest.mark.parametrize("column", ["NumPeaks", "NumScans"])
def test_a_row_that_claims_too_much_costs_nothing_when_skipped(tmp_path, column):
    frames = [tw.Frame(i, [[(10 * i, i)], [(5, 3)]]) for i in range(1, 4)]
    bundle = tw.write_bundle(str(tmp_path / "claims.d"), frames)
    db = sqlite3.connect(Path(bundle.path) / "analysis.tdf")
    with db:
        db.execute(f"UPDATE Frames SET {column} = 4294967295 WHERE Id = 2")
    db.close()
    run = Run(bundle.path, threads=1)
    before = rss()
    loaded = run.load(on_error="skip")
    assert list(loaded.skipped) == [2] and loaded.frame_ids.tolist() == [1, 3]
    assert loaded.nbytes < 1000 and rss() - before < 50 << 20
    assert loaded.peaks(columns=["frame_id", "tof"]).to_dict().keys() == {"frame_id", "tof"}
    assert loaded.peaks(columns=["tof"])["tof"].tolist() == [10, 5, 30, 5]


def test_progress_is_reported_and_its_exception_stops_the_load(run, ref):  # noqa: F811
    seen = []
    run.load(progress=lambda done, total: seen.append((done, total)))
    n = len(ref.frames)
    assert seen and seen[-1] == (n, n) and all(t == n for _, t in seen)
    assert [d for d, _ in seen] == sorted(d for d, _ in seen)

    def fail(done, total):
        raise ZeroDivisionError("stop here")

    with pytest.raises(ZeroDivisionError, match="stop here"):
        run.load(progress=fail)


def test_close_releases_and_later_calls_fail(run):
    loaded = run.load(msms_type="ms1")
    assert loaded.nbytes >= 8 * loaded.num_peaks and not loaded.closed
    with loaded as same:
        assert same is loaded and len(same.peaks(columns=["tof"])) == loaded.num_peaks
    assert loaded.closed and repr(loaded) == f'LoadedRun(bundle_dir="{run.bundle_dir}", closed)'
    for call in (loaded.peaks, loaded.tic, lambda: loaded.xics([500.0], ppm=1),
                 lambda: loaded.frame_ids):
        with pytest.raises(ValueError, match="^the loaded run is closed$"):
            call()
    loaded.close()  # twice is fine


def rss() -> int:
    with open("/proc/self/statm") as fh:
        return int(fh.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the address sanitizer's allocator keeps its own accounts: "
                           "resident memory does not follow the index")
def test_the_memory_goes_with_close_and_with_the_object(big):
    run = Run(big, threads=2)
    run.load().close()  # the engine's own first-use allocations out of the way
    for release in ("close", "collect"):
        before = rss()
        loaded = run.load()
        size = loaded.nbytes
        assert 8 * loaded.num_peaks <= size <= 9 * loaded.num_peaks
        assert rss() - before >= 0.75 * size
        grown = rss()
        if release == "close":
            loaded.close()
        else:
            del loaded
            gc.collect()
        assert grown - rss() >= 0.75 * size, release


def test_a_pickle_refers_to_the_object_in_this_process(run, loaded):
    data = pickle.dumps(loaded)
    assert pickle.loads(data) is loaded
    assert len(data) < 200  # a reference, not the peaks
    code = "import pickle, sys; pickle.loads(sys.stdin.buffer.read())"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", code], input=data, capture_output=True,
                          env=env, timeout=120)
    assert done.returncode != 0
    assert ("RuntimeError: a LoadedRun is held in the memory of the process that loaded it and "
            "cannot be shared with another process; call Run.load() there") in done.stderr.decode()
    gone = run.load(msms_type="ms1")
    data = pickle.dumps(gone)
    del gone
    with pytest.raises(RuntimeError, match="no longer exists"):
        pickle.loads(data)


# --------------------------------------------------------------------------
# The interpreter lock and Ctrl-C


@pytest.fixture(scope="module")
def big(tmp_path_factory):
    """A run with enough frames that loading it on one thread takes a while:
    40 frames written, their rows repeated five times later in the run (the
    copies share the blocks)."""
    path = tmp_path_factory.mktemp("big") / "big.d"
    tw.write_realistic_run(str(path), 40, scale=1.0, seed=2, keep_peaks=False)
    db = sqlite3.connect(path / "analysis.tdf")
    columns = [row[1] for row in db.execute("PRAGMA table_info(Frames)")]
    with db:
        for k in range(1, 6):
            shifted = {"Id": f"Id + {1000 * k}", "Time": f"Time + {10.0 * k}"}
            db.execute(f"INSERT INTO Frames ({', '.join(columns)}) SELECT "
                       f"{', '.join(shifted.get(c, c) for c in columns)} FROM Frames "
                       "WHERE Id < 1000")
    db.close()
    return str(path)


def test_other_threads_run_while_loading_and_extracting(big):
    run = Run(big, threads=1)
    loaded = run.load()
    mz = loaded.peaks(msms_type="ms1", columns=["mz"])["mz"][::5000]
    assert other_thread_progress(lambda: run.load().close()) > 0
    assert other_thread_progress(lambda: loaded.xics(mz, ppm=10)) > 0
    assert other_thread_progress(lambda: run.xics(mz, ppm=10)) > 0


def test_one_loaded_run_serves_several_threads_at_once(ref, loaded):  # noqa: F811
    mz, ppm, rt, k0 = random_targets(ref, 50, seed=9)
    calls = [lambda: loaded.peaks(columns=COLUMNS).to_dict(),
             lambda: loaded.peaks(mz=(400.0, 600.0), msms_type="pasef").to_dict(),
             lambda: loaded.xics(mz, ppm=ppm, rt=rt, inv_mobility=k0).matrix(),
             lambda: loaded.mobilograms(mz, ppm=ppm).intensity]
    expected = [call() for call in calls]
    results = {}

    def work(i):
        results[i] = [calls[i % len(calls)]() for _ in range(3)]

    workers = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert sorted(results) == list(range(8))
    for i, got in results.items():
        want = expected[i % len(calls)]
        for one in got:
            if isinstance(want, dict):
                assert_table_equals(PeakTable(one), want, tuple(want))
            else:
                np.testing.assert_array_equal(one, want)


@pytest.mark.parametrize("filters", [
    {"mz": (600.0, 600.5)}, {"inv_mobility": (1.0, 1.05), "tof": (200_000, 210_000)},
    {"msms_type": "dia", "precursors": [2], "min_intensity": 30},
    {"rt": (0.0, 20.0), "mz": (700.0, 720.0), "scans": (300, 600)}])
def test_slices_of_many_frames_on_two_threads(big, filters):
    # Enough frames that the index is cut on several threads.
    run = Run(big, threads=2)
    loaded = run.load()
    assert len(loaded.frame_ids) >= 200
    expected = run.peaks(**filters, columns=COLUMNS)
    assert len(expected) > 0
    assert_table_equals(loaded.peaks(**filters, columns=COLUMNS), expected.to_dict())
    a, b = run.tic(), loaded.tic()
    assert [x.tolist() for x in a] == [x.tolist() for x in b]


def test_ctrl_c_stops_the_load_and_the_extraction(big):
    run = Run(big, threads=1)
    frames = len(run.frame_table()["frame_id"])
    seen = []

    def interrupt_once(done, total):
        # Ctrl-C once the load is under way, from another thread.
        seen.append(done)
        if len(seen) == 1:
            threading.Thread(target=os.kill, args=(os.getpid(), signal.SIGINT)).start()

    with pytest.raises(KeyboardInterrupt):
        run.load(progress=interrupt_once)
    assert seen and max(seen) < frames  # stopped before the last frame
    loaded = run.load()  # the run still works

    # Thousands of targets with wide windows: seconds of work, a fraction of a
    # second per frame.
    mz = loaded.peaks(msms_type="ms1", columns=["mz"])["mz"][::200]
    started = threading.Event()

    def ctrl_c():
        started.wait()
        time.sleep(0.2)
        os.kill(os.getpid(), signal.SIGINT)

    for source in (loaded, run):
        killer = threading.Thread(target=ctrl_c)
        killer.start()
        t0 = time.perf_counter()
        with pytest.raises(KeyboardInterrupt):
            started.set()
            source.xics(mz, ppm=2e4)
        elapsed = time.perf_counter() - t0
        killer.join()
        started.clear()
        assert elapsed < 60  # a guard only: the full call takes far longer
    small = loaded.xics(mz[:5], ppm=10)
    assert [x.tolist() for x in small.chromatogram(2)] == [
        x.tolist() for x in run.xic(mz[2], ppm=10)]
