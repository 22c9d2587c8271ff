"""peaks(out=...) and iter_peaks(out=...): the same tables written into the
caller's arrays, and every array checked before anything is decoded."""

from __future__ import annotations

import numpy as np
import pytest

import tdf_writer as tw
from bundles import decode_errors
from test_run import COLUMNS, DTYPES, assert_table_equals, ref  # noqa: F401
from velmora_tools import DEFAULT_COLUMNS, Run


def arrays(rows, columns=COLUMNS, fill=0):
    return {c: np.full(rows, fill, dtype=DTYPES[c]) for c in columns}


@pytest.fixture(scope="module")
def run(ref):  # noqa: F811
    return Run(ref.path, threads=2)


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("filters", [{}, {"msms_type": "pasef", "mz": (400.0, 900.0)},
                                     {"rt": (0.5, 1.5), "min_intensity": 20}, {"frames": []}],
                         ids=["whole", "mz", "rt and intensity", "nothing"])
def test_out_gives_the_same_table_in_the_callers_arrays(ref, filters, threads):  # noqa: F811
    run = Run(ref.path, threads=threads)
    expected = run.peaks(**filters, columns=COLUMNS)
    out = arrays(sum(f.num_peaks for f in ref.frames) + 5, fill=7)
    table = run.peaks(**filters, columns=COLUMNS, out=out)
    assert_table_equals(table, expected.to_dict())
    for c in COLUMNS:
        assert table[c].ctypes.data == out[c].ctypes.data, c


def test_chunks_reuse_the_arrays(ref, run):  # noqa: F811
    size = 5
    largest = max(sum(f.num_peaks for f in ref.frames[i:i + size])
                  for i in range(0, len(ref.frames), size))
    out = arrays(largest, DEFAULT_COLUMNS)
    plain = list(run.iter_peaks(frames_per_chunk=size))
    seen = 0
    for expected, chunk in zip(plain, run.iter_peaks(frames_per_chunk=size, out=out),
                               strict=True):
        assert_table_equals(chunk, expected.to_dict(), DEFAULT_COLUMNS)
        assert all(chunk[c].ctypes.data == out[c].ctypes.data for c in DEFAULT_COLUMNS)
        seen += 1
    assert seen == len(plain) > 1


@pytest.mark.parametrize("compression_type, knobs", [(1, {"scan_streams": {0: b"\x05\x01"}}),
                                                      (2, {"count_words": [8]})],
                         ids=["lzf", "zstd"])
def test_skipped_frames_leave_no_hole(tmp_path, compression_type, knobs):
    frames = [tw.Frame(i, [[(10 * i, i), (10 * i + 1, 2 * i)], [(5, 3)]],
                       encode=knobs if i in (2, 4) else None) for i in range(1, 6)]
    bundle = tw.write_bundle(str(tmp_path / "damaged.d"), frames,
                             compression_type=compression_type)
    run = Run(bundle.path, threads=2)
    out = arrays(15, ["frame_id", "tof"], fill=99)
    table = run.peaks(columns=["frame_id", "tof"], on_error="skip", out=out)
    assert table.skipped == decode_errors(bundle.path)
    assert table["frame_id"].tolist() == [1, 1, 1, 3, 3, 3, 5, 5, 5]
    assert table["tof"].tolist() == [10, 11, 5, 30, 31, 5, 50, 51, 5]


def bad_out(rows):
    ok = arrays(rows, ("mz", "frame_id"))
    shared = np.zeros(rows, np.float64)
    return [
        ([("mz", ok["mz"])], TypeError,
         "out: expected a mapping of column names to arrays, got list"),
        ({"mz": ok["mz"]}, ValueError, "out: no array for column 'frame_id'"),
        (dict(ok, tof=ok["frame_id"]), ValueError,
         "out: 'tof' is not a column asked for (mz, frame_id)"),
        (dict(ok, mz=ok["mz"].astype(np.float32)), TypeError,
         "out['mz']: expected a float64 array, got float32"),
        (dict(ok, frame_id=ok["frame_id"].astype(np.int64)), TypeError,
         "out['frame_id']: expected a uint32 array, got int64"),
        (dict(ok, mz=list(ok["mz"])), TypeError, "out['mz']: expected a NumPy array, got list"),
        (dict(ok, mz=np.zeros((rows, 2))[:, 0]), ValueError,
         "out['mz']: expected a writeable, contiguous, one-dimensional array"),
        (dict(ok, mz=np.zeros((2, rows))), ValueError,
         "out['mz']: expected a writeable, contiguous, one-dimensional array"),
        (dict(ok, mz=np.frombuffer(bytes(8 * rows), np.float64)), ValueError,
         "out['mz']: expected a writeable, contiguous, one-dimensional array"),
        ({"mz": shared, "frame_id": shared.view(np.uint32)[:rows]}, ValueError,
         "out: the arrays of 'mz' and 'frame_id' share memory"),
    ]


def test_bad_out_is_refused_before_decoding(ref, run):  # noqa: F811
    rows = sum(f.num_peaks for f in ref.frames)
    for out, error, message in bad_out(rows):
        for call in (run.peaks, run.iter_peaks):
            with pytest.raises(error) as e:
                call(columns=["mz", "frame_id"], out=out)
            assert type(e.value) is error and str(e.value) == message
    # Too short for the frames selected, though the filters might keep fewer.
    short = arrays(rows - 1, ("mz", "frame_id"))
    with pytest.raises(ValueError) as e:
        run.peaks(columns=["mz", "frame_id"], min_intensity=2**31, out=short)
    assert str(e.value) == (f"out['mz']: room for {rows - 1} rows, but the frames selected "
                            f"hold {rows} peaks")
    first = ref.frames[0].num_peaks
    with pytest.raises(ValueError, match=rf"^out\['mz'\]: room for {first - 1} rows, but the "
                                         rf"frames selected hold {first} peaks$"):
        next(run.iter_peaks(columns=["mz", "frame_id"], frames_per_chunk=1,
                            out=arrays(first - 1, ("mz", "frame_id"))))
