"""Record streaming: Reader.iter_records() and RecordIter.

Records are checked against an expectation computed here from what the test
writer encoded (peaks, Frames rows, acquisition tables, calibration row), not
from the module's other methods.
"""

import ctypes
import gc
import math
import os
import sqlite3
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import tdf_writer as tw
import velmora

NUM_SCANS = 40
K0_LOWER, K0_UPPER = 0.6, 1.6

RECORD_KEYS = [
    "acquisition_event_id", "analyzer", "base_peak_intensity", "base_peak_mz", "extra",
    "faims_cv", "filter", "high_mz", "index", "intensity", "inv_mobility",
    "inv_mobility_per_peak", "ion_injection_time_ms", "low_mz", "ms_level", "mz", "native_id",
    "polarity", "precursor", "reported_base_peak_intensity", "reported_base_peak_mz",
    "reported_total_ion_current", "retention_time_sec", "scan_mode", "scan_number",
    "total_ion_current",
]
PRECURSOR_KEYS = [
    "activation", "analyzer", "ccs", "ce_is_nce", "charge", "collision_energy", "intensity",
    "isolation_width", "precursor_native_id", "selected_mz", "target_mz",
]


# --------------------------------------------------------------------------
# Bundles


def scans_from(rng, num_scans=NUM_SCANS, empty=(), peaks_per_scan=(0, 6), shared_tofs=()):
    """Peaks per scan; `shared_tofs` appear in several scans so that equal m/z
    values from different scans exercise the stable sort."""
    scans = []
    for s in range(num_scans):
        if s in empty:
            scans.append([])
            continue
        n = int(rng.integers(*peaks_per_scan))
        tofs = sorted(rng.choice(np.arange(1000, 390000), size=n, replace=False).tolist())
        if s % 3 == 0:
            tofs = sorted(set(tofs) | set(shared_tofs))
        scans.append([(t, int(rng.integers(1, 5000))) for t in tofs])
    return scans


def write_mixed_run(path, *, corrupt_frame=None, seed=1):
    """MS1 (three polarities), PASEF with a missing precursor, DIA with and
    without windows, PRM and an unknown frame type whose block is garbage."""
    rng = np.random.default_rng(seed)
    shared = [200000, 250000]
    frames = [
        tw.Frame(1, scans_from(rng, shared_tofs=shared)),
        tw.Frame(2, scans_from(rng, shared_tofs=shared), msms_type=8),
        tw.Frame(3, scans_from(rng, empty=range(20, 25)), msms_type=9),
        tw.Frame(4, scans_from(rng), msms_type=9),  # window group without windows
        tw.Frame(5, scans_from(rng), msms_type=9),  # not listed in DiaFrameMsMsInfo
        tw.Frame(6, scans_from(rng), msms_type=10),
        # Never decoded: its block is garbage.
        tw.Frame(7, [[(5, 5)]] * NUM_SCANS, msms_type=2, block=b"\x00garbage"),
        tw.Frame(8, scans_from(rng), polarity="-", columns={"AccumulationTime": None}),
        tw.Frame(9, scans_from(rng), polarity="", columns={"AccumulationTime": 0.5,
                                                            "SummedIntensities": None,
                                                            "MaxIntensity": None}),
        tw.Frame(10, scans_from(rng, shared_tofs=shared), msms_type=8, time=12.25),
        tw.Frame(11, scans_from(rng, empty=range(NUM_SCANS)), polarity="++"),
    ]
    if corrupt_frame is not None:
        for i, f in enumerate(frames):
            if f.id == corrupt_frame:
                frames[i] = tw.Frame(f.id, f.scans, msms_type=f.msms_type, polarity=f.polarity,
                                     block=b"\x01\x02\x03")
    return tw.write_bundle(
        path, frames,
        precursors=[
            {"Id": 1, "LargestPeakMz": 500.25, "MonoisotopicMz": 499.75, "Charge": 2,
             "Intensity": 1234.5, "Parent": 1, "ScanNumber": 10.0, "AverageMz": 500.0},
            {"Id": 2, "LargestPeakMz": 612.5, "MonoisotopicMz": None, "Charge": None,
             "Intensity": 99.0, "Parent": 8, "ScanNumber": 20.0, "AverageMz": 612.0},
        ],
        pasef=[
            {"Frame": 2, "ScanNumBegin": 15, "ScanNumEnd": 30, "IsolationMz": 612.5,
             "IsolationWidth": 3.0, "CollisionEnergy": 35.5, "Precursor": 2},
            {"Frame": 2, "ScanNumBegin": 5, "ScanNumEnd": 15, "IsolationMz": 500.0,
             "IsolationWidth": 2.0, "CollisionEnergy": 30.0, "Precursor": 1},
            {"Frame": 2, "ScanNumBegin": 30, "ScanNumEnd": 40, "IsolationMz": 700.125,
             "IsolationWidth": 2.5, "CollisionEnergy": 40.0, "Precursor": 77},
            {"Frame": 10, "ScanNumBegin": 0, "ScanNumEnd": 40, "IsolationMz": 450.0,
             "IsolationWidth": 2.0, "CollisionEnergy": 25.0, "Precursor": 1},
        ],
        dia_info=[{"Frame": 3, "WindowGroup": 1}, {"Frame": 4, "WindowGroup": 2}],
        dia_windows=[
            {"WindowGroup": 1, "ScanNumBegin": 20, "ScanNumEnd": 25, "IsolationMz": 800.0,
             "IsolationWidth": 25.0, "CollisionEnergy": 42.0},
            {"WindowGroup": 1, "ScanNumBegin": 0, "ScanNumEnd": 20, "IsolationMz": 600.0,
             "IsolationWidth": 25.0, "CollisionEnergy": 38.0},
        ],
        prm_info=[{"Frame": 6, "ScanNumBegin": 0, "ScanNumEnd": 10, "IsolationMz": 500.0,
                   "IsolationWidth": 2.0, "CollisionEnergy": 30.0, "Target": 1}],
        prm_targets=[{"Id": 1, "MonoisotopicMz": 500.0, "Charge": 2}],
    )


# --------------------------------------------------------------------------
# The expectation, from what the writer encoded


def f32(x):
    return float(np.float32(x))


def shortest(x):
    return np.format_float_positional(x, unique=True, trim="-")


def expected_records(bundle):
    cal = tw.mz_calibration_row()
    scan_max = max(f.row["NumScans"] for f in bundle.frames)
    im_slope = (K0_LOWER - K0_UPPER) / scan_max
    con = sqlite3.connect(bundle.tdf)
    pasef = con.execute("SELECT Frame, ScanNumBegin, ScanNumEnd, IsolationMz, IsolationWidth, "
                        "CollisionEnergy, Precursor FROM PasefFrameMsMsInfo").fetchall()
    precursors = {r[0]: r[1:] for r in con.execute(
        "SELECT Id, MonoisotopicMz, LargestPeakMz, Charge, Intensity, Parent FROM Precursors")}
    dia_group = dict(con.execute("SELECT Frame, WindowGroup FROM DiaFrameMsMsInfo"))
    windows = con.execute("SELECT WindowGroup, ScanNumBegin, ScanNumEnd, IsolationMz, "
                          "IsolationWidth, CollisionEnergy FROM DiaFrameMsMsWindows").fetchall()
    con.close()

    def peaks_dict(wf, lower, upper):
        sel = [(s, t, i) for s, t, i in wf.peaks
               if (lower is None or s >= lower) and (upper is None or s < upper)]
        if not sel:
            return dict(mz=[], intensity=[], inv_mobility_per_peak=None, inv_mobility=None,
                        total_ion_current=0.0, base_peak_mz=0.0, base_peak_intensity=0.0,
                        low_mz=0.0, high_mz=0.0)
        triples = [(float(tw.tof_to_mz(cal, t)), f32(i), s) for s, t, i in sel]
        triples.sort(key=lambda x: x[0])  # stable: equal m/z keep block order
        total = 0.0
        best_mz, best_i = triples[0][0], 0.0
        for mz, inten, _ in triples:
            total += inten
            if inten > best_i:
                best_mz, best_i = mz, inten
        mean = sum(p[0] for p in sel) / len(sel)
        mean_scan = math.floor(mean + 0.5)
        return dict(
            mz=[m for m, _, _ in triples],
            intensity=[i for _, i, _ in triples],
            inv_mobility_per_peak=[f32(K0_UPPER + im_slope * s) for _, _, s in triples],
            inv_mobility=K0_UPPER + im_slope * mean_scan,
            total_ion_current=total, base_peak_mz=best_mz, base_peak_intensity=best_i,
            low_mz=triples[0][0], high_mz=triples[-1][0])

    def extra(row):
        e = {
            "velmora.frame_id": str(row["Id"]), "velmora.tims_id": str(row["TimsId"]),
            "velmora.num_scans": str(row["NumScans"]), "velmora.num_peaks": str(row["NumPeaks"]),
            "velmora.polarity_symbol": row["Polarity"],
            "velmora.scan_mode": str(row["ScanMode"]), "velmora.msms_type": str(row["MsMsType"]),
            "velmora.mz_calibration_id": str(row["MzCalibration"]),
        }
        if row["AccumulationTime"] is not None:
            e["velmora.accumulation_time"] = shortest(row["AccumulationTime"])
        if row["SummedIntensities"] is not None:
            e["velmora.summed_intensities"] = str(row["SummedIntensities"])
        if row["MaxIntensity"] is not None:
            e["velmora.max_intensity"] = str(row["MaxIntensity"])
        return dict(sorted(e.items()))

    def record(wf, native_id, ms_level, lower, upper, precursor):
        row = wf.row
        p = peaks_dict(wf, lower, upper)
        rec = dict(
            acquisition_event_id=None, analyzer="tofms", extra=extra(row), faims_cv=None,
            filter=None, ion_injection_time_ms=row["AccumulationTime"], ms_level=ms_level,
            native_id=native_id, polarity={"+": "positive", "-": "negative"}.get(row["Polarity"]),
            precursor=precursor, retention_time_sec=row["Time"], scan_mode="centroid",
            reported_total_ion_current=p["total_ion_current"],
            reported_base_peak_mz=p["base_peak_mz"],
            reported_base_peak_intensity=p["base_peak_intensity"], **p)
        return rec

    def precursor_dict(target, width, ce, selected=None, charge=None, intensity=None,
                       native=None):
        return dict(activation="hcd", analyzer="tofms", ccs=None, ce_is_nce=False, charge=charge,
                    collision_energy=ce, intensity=intensity, isolation_width=width,
                    precursor_native_id=native, selected_mz=selected, target_mz=target)

    out = []
    for wf in bundle.frames:
        fid, kind = wf.id, wf.msms_type
        if kind == 0:
            out.append(record(wf, f"frame={fid} scan=1", 1, None, None, None))
        elif kind == 8:
            for _, b, e, iso, width, ce, pid in sorted(
                    (r for r in pasef if r[0] == fid), key=lambda r: r[1]):
                pre = precursors.get(pid)
                if pre is None:
                    prec = precursor_dict(iso, width, ce)
                else:
                    mono, largest, charge, inten, parent = pre
                    prec = precursor_dict(iso, width, ce,
                                          selected=mono if mono is not None else largest,
                                          charge=charge, intensity=inten,
                                          native=f"frame={parent} scan=1")
                out.append(record(wf, f"frame={fid} scan={b}-{e}", 2, b, e, prec))
        elif kind == 9 and fid in dia_group:
            for _, b, e, iso, width, ce in sorted(
                    (w for w in windows if w[0] == dia_group[fid]), key=lambda w: w[1]):
                out.append(record(wf, f"frame={fid} scan={b}-{e}", 2, b, e,
                                  precursor_dict(iso, width, ce)))
    for n, rec in enumerate(out):
        rec["index"], rec["scan_number"] = n, n + 1
    return [dict(sorted(r.items())) for r in out]


def assert_key_order(value, where="record"):
    """Every dict, at every level, lists its keys in ascending byte order."""
    if isinstance(value, dict):
        keys = list(value)
        assert keys == sorted(keys, key=lambda k: k.encode()), where
        for k, v in value.items():
            assert_key_order(v, f"{where}.{k}")
    elif isinstance(value, list):
        for v in value:
            assert_key_order(v, where)


def same(a, b):
    """Equality that tells -0.0 from 0.0 and treats NaN as equal to NaN."""
    if isinstance(a, float) and isinstance(b, float):
        if math.isnan(a) or math.isnan(b):
            return math.isnan(a) and math.isnan(b)
        return a == b and math.copysign(1, a) == math.copysign(1, b)
    if isinstance(a, dict) and isinstance(b, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return type(a) is type(b) and a == b


def first_difference(got, want):
    if list(got) != list(want):
        return f"keys {list(got)} != {list(want)}"
    for k in want:
        if not same(got[k], want[k]):
            return f"{k}: {str(got[k])[:300]} != {str(want[k])[:300]}"
    return None


# --------------------------------------------------------------------------
# Process state


def thread_ids():
    """The process's threads. Tests compare sets of ids, not counts: a decode
    thread left by an earlier test may end at any moment, which would shift
    a count but never adds an id."""
    return set(os.listdir("/proc/self/task"))


def open_files_under(path):
    path = os.path.realpath(path)
    found = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        if target.startswith(path + os.sep):
            found.append(os.path.basename(target))
    return sorted(found)


def wait_for(condition, guard=600.0):
    """Polls until `condition()` holds and returns its value. What the tests
    wait for follows from a bounded amount of work (a thread finishing the
    record in hand), not from time, so the wait has no time limit of its own;
    `guard` only turns a real hang into a failure instead of a stuck run."""
    deadline = time.monotonic() + guard
    while True:
        value = condition()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(0.005)


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]


def mallinfo2():
    libc = ctypes.CDLL(None)
    libc.mallinfo2.restype = MallInfo2
    return libc.mallinfo2()


@pytest.fixture
def mixed(tmp_path):
    return write_mixed_run(str(tmp_path / "mixed.d"))


# --------------------------------------------------------------------------
# Records


def test_mixed_run_matches_what_the_writer_encoded(mixed):
    want = expected_records(mixed)
    got = list(velmora.Reader(mixed.path).iter_records())
    assert [r["native_id"] for r in got] == [r["native_id"] for r in want]
    for g, w in zip(got, want):
        assert list(g) == RECORD_KEYS
        assert_key_order(g)
        if g["precursor"] is not None:
            assert list(g["precursor"]) == PRECURSOR_KEYS
        assert first_difference(g, w) is None, (g["native_id"], first_difference(g, w))


def test_mixed_run_features_are_present(mixed):
    """Guards the fixture itself: each case the comparison relies on occurs."""
    recs = {r["native_id"]: r for r in velmora.Reader(mixed.path).iter_records()}
    missing = recs["frame=2 scan=30-40"]["precursor"]
    assert missing["selected_mz"] is None and missing["precursor_native_id"] is None
    assert missing["target_mz"] == 700.125
    assert recs["frame=2 scan=15-30"]["precursor"]["selected_mz"] == 612.5  # no monoisotopic
    empty = recs["frame=3 scan=20-25"]
    assert empty["mz"] == [] and empty["inv_mobility_per_peak"] is None
    assert empty["total_ion_current"] == 0.0 and empty["reported_base_peak_mz"] == 0.0
    assert recs["frame=8 scan=1"]["polarity"] == "negative"
    assert recs["frame=9 scan=1"]["polarity"] is None
    assert recs["frame=9 scan=1"]["extra"]["velmora.accumulation_time"] == "0.5"
    assert recs["frame=1 scan=1"]["extra"]["velmora.accumulation_time"] == "100"
    assert "velmora.accumulation_time" not in recs["frame=8 scan=1"]["extra"]
    mz = recs["frame=1 scan=1"]["mz"]
    assert len(mz) != len(set(mz)), "equal m/z from different scans"
    assert not any(k.startswith(("frame=4 ", "frame=5 ", "frame=6 ", "frame=7 ")) for k in recs)


def test_iterator_protocol_and_end(mixed):
    it = velmora.Reader(mixed.path).iter_records()
    assert iter(it) is it
    n = sum(1 for _ in it)
    assert n == len(expected_records(mixed))
    for _ in range(3):
        with pytest.raises(StopIteration):
            next(it)


def test_run_without_spectra_ends_at_once(tmp_path):
    b = tw.write_bundle(str(tmp_path / "prm.d"),
                        [tw.Frame(1, [[(1000, 5)]], msms_type=10), tw.Frame(2, [], msms_type=3)],
                        prm_info=[], prm_targets=[])
    it = velmora.Reader(b.path).iter_records()
    with pytest.raises(StopIteration):
        next(it)


def test_corrupt_frame_yields_one_error_in_place(tmp_path):
    good = write_mixed_run(str(tmp_path / "good.d"))
    bad = write_mixed_run(str(tmp_path / "bad.d"), corrupt_frame=3)
    want = expected_records(good)
    before = [r for r in want if int(r["native_id"].split()[0][6:]) < 3]
    assert len(before) == 4  # one MS1 record and three PASEF records

    reader = velmora.Reader(bad.path)
    with pytest.raises(RuntimeError) as decode_error:
        reader.decode_peaks(reader.frame(3))
    base_threads = thread_ids()
    it = reader.iter_records()
    got = [next(it) for _ in before]
    assert [first_difference(g, w) for g, w in zip(got, before)] == [None] * len(before)
    with pytest.raises(RuntimeError) as stream_error:
        next(it)
    assert str(stream_error.value) == "vendor parser error: " + str(decode_error.value)
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(it)
    assert wait_for(lambda: thread_ids() <= base_threads)
    assert wait_for(lambda: open_files_under(bad.path) == ["analysis.tdf", "analysis.tdf_bin"])


def test_iter_records_on_a_removed_bundle_raises_and_starts_nothing(tmp_path):
    b = tw.write_bundle(str(tmp_path / "gone.d"), [tw.Frame(1, [[(1000, 5)]])])
    reader = velmora.Reader(b.path)
    os.remove(b.tdf)
    base = thread_ids()
    with pytest.raises(RuntimeError, match=r"^bundle missing required file: .*analysis\.tdf"):
        reader.iter_records()
    assert thread_ids() <= base


def test_record_iter_is_not_constructible_and_documented():
    with pytest.raises(TypeError, match=r"cannot create 'velmora.RecordIter' instances"):
        velmora.RecordIter()
    assert velmora.Reader.iter_records.__text_signature__ == "($self)"
    assert velmora.Reader.iter_records.__doc__ == (
        "Stream full canonical spectrum records with a two-record buffer.")


def test_conversion_failure_does_not_end_the_stream(mixed, monkeypatch):
    import json

    class Broken(Exception):
        pass

    calls = []

    class FakeJson:
        @staticmethod
        def loads(text):
            calls.append(text)
            if len(calls) == 2:
                raise Broken("no")
            return json.loads(text)

    want = expected_records(mixed)
    it = velmora.Reader(mixed.path).iter_records()
    monkeypatch.setitem(sys.modules, "json", FakeJson)
    first = next(it)
    with pytest.raises(Broken):
        next(it)
    third = next(it)
    monkeypatch.undo()
    assert first["native_id"] == want[0]["native_id"]
    assert third["native_id"] == want[2]["native_id"]
    # The scalar part went through loads as text, without the peak arrays.
    assert '"mz":[]' in calls[0] and '"intensity":[]' in calls[0]
    assert len(list(it)) == len(want) - 3


# --------------------------------------------------------------------------
# Threads and lifecycle


def test_dropping_the_iterator_ends_its_thread_and_closes_the_bundle(tmp_path):
    b = tw.write_bundle(str(tmp_path / "many.d"),
                        [tw.Frame(i, [[(1000 + i, 5)]] * 4) for i in range(1, 50)])
    reader = velmora.Reader(b.path)
    own_files = open_files_under(b.path)
    assert own_files == ["analysis.tdf", "analysis.tdf_bin"]
    base = thread_ids()
    it = reader.iter_records()
    assert next(it)["native_id"] == "frame=1 scan=1"
    # The decode thread is now blocked on a full channel.
    started = thread_ids() - base
    assert len(started) == 1
    assert open_files_under(b.path) == sorted(own_files * 2)
    del it
    assert wait_for(lambda: not started & thread_ids()), "the decode thread did not end"
    assert wait_for(lambda: open_files_under(b.path) == own_files)


def test_iterator_outlives_its_reader(mixed):
    want = expected_records(mixed)
    reader = velmora.Reader(mixed.path)
    it = reader.iter_records()
    del reader
    gc.collect()
    # Only the stream's own reader is still open.
    assert wait_for(lambda: open_files_under(mixed.path) == ["analysis.tdf", "analysis.tdf_bin"])
    got = list(it)
    assert [first_difference(g, w) for g, w in zip(got, want)] == [None] * len(want)
    assert wait_for(lambda: open_files_under(mixed.path) == [])


def test_other_threads_run_while_next_waits(tmp_path):
    """The decode thread is held on a database lock taken by another
    connection; only another Python thread can release it, so next() can only
    return a record if it waits without the interpreter lock."""
    frames = [tw.Frame(i, [[(1000 * i, 5)]]) for i in (1, 2, 3)]
    frames.append(tw.Frame(4, [[(7000, 9)]] * 2, msms_type=8))
    b = tw.write_bundle(str(tmp_path / "locked.d"), frames, precursors=[],
                        pasef=[{"Frame": 4, "ScanNumBegin": 0, "ScanNumEnd": 2,
                                "IsolationMz": 400.0, "IsolationWidth": 2.0,
                                "CollisionEnergy": 20.0, "Precursor": 1}])
    it = velmora.Reader(b.path).iter_records()
    locker = sqlite3.connect(b.tdf, isolation_level=None, check_same_thread=False)
    locker.execute("BEGIN EXCLUSIVE")
    # Frames 1 to 3 need no query: two records wait in the channel, the third
    # in a blocked send. The PASEF frame's query comes after the first next().
    assert [next(it)["native_id"] for _ in range(3)] == [f"frame={i} scan=1" for i in (1, 2, 3)]

    seen = {}

    def helper():
        # iter() is refused exactly while a next() is running; reaching that
        # answer from this thread means next() let go of the interpreter lock
        # while it waits. Until then next() has not started: let it run.
        while True:
            try:
                iter(it)
            except RuntimeError as e:
                seen["iter"] = str(e)
                break
            time.sleep(0.001)
        try:
            next(it)
        except RuntimeError as e:
            seen["next"] = str(e)
        # Only now may the decode thread go on (its wait for the database lock
        # is far longer than this takes).
        locker.execute("ROLLBACK")

    t = threading.Thread(target=helper)
    t.start()
    rec = next(it)
    t.join()
    locker.close()
    assert rec["native_id"] == "frame=4 scan=0-2"
    assert seen == {"next": "Already borrowed", "iter": "Already mutably borrowed"}
    with pytest.raises(StopIteration):
        next(it)


def test_many_streams_leak_no_threads_files_or_memory(tmp_path):
    b = tw.write_bundle(str(tmp_path / "loop.d"),
                        [tw.Frame(i, [[(1000 + 7 * i + j, 5 + j) for j in range(500)]] * 8)
                         for i in range(1, 20)])
    reader = velmora.Reader(b.path)
    base_threads = thread_ids()
    own_files = open_files_under(b.path)

    def churn(n):
        for k in range(n):
            it = reader.iter_records()
            if k % 10 == 0:
                for _ in it:
                    pass
            elif k % 2 == 1:
                next(it)
            del it

    def allocated_kb():
        # Bytes the C allocator has handed out and not had back, over all its
        # arenas. Unlike the resident size, this does not move with how many
        # decode threads happened to run at once (each may get an arena and a
        # cached stack) or with what the allocator keeps for reuse.
        info = mallinfo2()
        return (info.uordblks + info.hblkhd) // 1024

    churn(60)
    assert wait_for(lambda: thread_ids() <= base_threads)
    gc.collect()
    start = allocated_kb()
    churn(300)
    assert wait_for(lambda: thread_ids() <= base_threads), "decode threads left behind"
    assert wait_for(lambda: open_files_under(b.path) == own_files), "bundle files left open"
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        return  # the sanitizer's allocator keeps no glibc accounts
    gc.collect()
    grown_kb = allocated_kb() - start
    # A leaked stream keeps its database connection and the records queued in
    # its channel (4,000 peaks each, well over 100 kB per stream); 300 of them
    # would show.
    assert grown_kb < 8 * 1024, f"allocated memory grew by {grown_kb} kB over 300 streams"


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="address-space limits do not work with the address sanitizer")
def test_thread_start_failure_is_an_internal_fault(tmp_path):
    b = tw.write_bundle(str(tmp_path / "nothread.d"), [tw.Frame(1, [[(1000, 5)]])])
    script = textwrap.dedent(f"""
        import resource, sys, gc
        import velmora
        r = velmora.Reader({b.path!r})
        r.run_info()  # warm up allocations the source needs
        with open("/proc/self/statm") as f:
            vm = int(f.read().split()[0]) * resource.getpagesize()
        # Room for the source, not for a thread stack of several MB.
        resource.setrlimit(resource.RLIMIT_AS, (vm + (2 << 20), resource.RLIM_INFINITY))
        try:
            r.iter_records()
        except SystemError as e:
            print("SystemError:", e)
        except BaseException as e:
            print("other:", type(e).__name__, e)
        else:
            print("started")
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert out.stdout.startswith("SystemError: failed to spawn thread"), out.stdout + out.stderr


def test_interpreter_exits_with_streams_still_open(tmp_path):
    """Detached decode threads, blocked or busy, must neither hang nor crash
    the process at exit."""
    b = tw.write_bundle(str(tmp_path / "exit.d"),
                        [tw.Frame(i, [[(1000 + i, 5)]] * 4) for i in range(1, 40)])
    script = textwrap.dedent(f"""
        import velmora
        r = velmora.Reader({b.path!r})
        streams = [r.iter_records() for _ in range(4)]
        next(streams[1])
        print("ok")
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         timeout=60, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert (out.returncode, out.stdout) == (0, "ok\n"), out.stderr
