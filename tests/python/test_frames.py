"""Frame rows in Python: Reader.frame, Reader.frames and the Frame class."""

import math
import pathlib

import pytest

import tdf_writer as tw
import velmora


def _bundle(tmp_path, frames, **kw):
    return tw.write_bundle(str(tmp_path / "run.d"), frames, **kw)


@pytest.fixture
def run(tmp_path):
    frames = [
        tw.Frame(3, [[(10, 5)], [], [(4, 1), (9, 2)]], time=1234.56789, msms_type=8),
        tw.Frame(1, [[(1, 1)]], time=2.0, polarity="-"),
        tw.Frame(2, [], polarity="+ ", columns={
            "AccumulationTime": None, "SummedIntensities": None, "MaxIntensity": None,
            "MzCalibration": None, "ScanMode": None, "MsMsType": None}),
        tw.Frame(7, [[(1, 1)]], polarity="x", time=math.inf,
                 columns={"TimsId": -5, "ScanMode": -1, "MsMsType": 2**32 + 9,
                          "SummedIntensities": -1, "MaxIntensity": 2**63 - 1}),
    ]
    b = _bundle(tmp_path, frames)
    return b, velmora.Reader(b.path)


def test_attributes_follow_the_stored_row(run):
    b, r = run
    f = r.frame(3)
    row = b.frame(3).row
    assert (f.id, f.time, f.num_scans, f.num_peaks, f.tims_id) == (
        3, 1234.56789, 3, 3, row["TimsId"])
    assert (f.polarity_symbol, f.polarity, f.scan_mode, f.msms_type, f.mz_calibration_id) == (
        "+", "positive", row["ScanMode"], 8, 1)
    assert (f.accumulation_time, f.summed_intensities, f.max_intensity) == (100.0, 8, 5)
    assert type(f.time) is float and type(f.accumulation_time) is float

    nulls = r.frame(2)
    assert (nulls.accumulation_time, nulls.summed_intensities, nulls.max_intensity) == (
        None, None, None)
    assert (nulls.mz_calibration_id, nulls.scan_mode, nulls.msms_type) == (1, 0, 0)

    wrapped = r.frame(7)
    assert wrapped.tims_id == 2**64 - 5
    assert (wrapped.scan_mode, wrapped.msms_type) == (2**32 - 1, 9)
    assert (wrapped.summed_intensities, wrapped.max_intensity) == (2**64 - 1, 2**63 - 1)


@pytest.mark.parametrize("frame_id, symbol, polarity", [
    (1, "-", "negative"), (2, "+ ", "unknown"), (3, "+", "positive"), (7, "x", "unknown")])
def test_polarity(run, frame_id, symbol, polarity):
    f = run[1].frame(frame_id)
    assert (f.polarity_symbol, f.polarity) == (symbol, polarity)


def test_repr_rounds_time_to_three_decimals(run):
    r = run[1]
    assert repr(r.frame(3)) == "Frame(id=3, time=1234.568, num_scans=3, num_peaks=3, msms_type=8)"
    assert repr(r.frame(1)) == "Frame(id=1, time=2.000, num_scans=1, num_peaks=1, msms_type=0)"
    assert repr(r.frame(7)).startswith("Frame(id=7, time=inf, ")


def test_frames_lists_every_row_in_id_order(run):
    b, r = run
    frames = r.frames()
    assert [f.id for f in frames] == [1, 2, 3, 7]
    assert all(type(f) is velmora.Frame for f in frames)
    for f in frames:
        assert r.frame(f.id).time == f.time or math.isnan(f.time)
        assert f.num_peaks == b.frame(f.id).num_peaks
    assert r.frames() is not frames and r.frames()[0] is not frames[0]


def test_empty_table_and_missing_id(tmp_path):
    r = velmora.Reader(_bundle(tmp_path, []).path)
    assert r.frames() == []
    with pytest.raises(RuntimeError) as e:
        r.frame(0)
    assert str(e.value) == "sqlite: Query returned no rows"


def test_a_bad_row_fails_the_whole_list(tmp_path):
    b = _bundle(tmp_path, [tw.Frame(1, [[(1, 1)]]), tw.Frame(2, [[(1, 1)]], columns={"Polarity": None})])
    r = velmora.Reader(b.path)
    with pytest.raises(RuntimeError) as e:
        r.frames()
    assert str(e.value) == "sqlite: Invalid column type Null at index: 5, name: Polarity"
    assert r.frame(1).id == 1


@pytest.mark.parametrize("arg, exc, message", [
    (-1, OverflowError, "out of range integral type conversion attempted"),
    (2**32, OverflowError, "out of range integral type conversion attempted"),
    (2**64, OverflowError, None),
    ("3", TypeError, None),
    (1.0, TypeError, None),
])
def test_id_argument_conversion(run, arg, exc, message):
    with pytest.raises(exc) as e:
        run[1].frame(arg)
    if message:
        assert str(e.value) == message
    assert e.value.__notes__ == ["while processing 'id'"]


def test_id_by_keyword_index_protocol_and_bool(run):
    class Idx:
        def __index__(self):
            return 3

    r = run[1]
    assert r.frame(id=3).id == 3
    assert r.frame(Idx()).id == 3
    assert r.frame(True).id == 1
    with pytest.raises(TypeError):
        r.frames(1)
    with pytest.raises(TypeError):
        r.frame()
    with pytest.raises(TypeError):
        r.frame(1, 2)


def test_class_surface():
    with pytest.raises(TypeError, match=r"^cannot create 'velmora\.Frame' instances$"):
        velmora.Frame()
    with pytest.raises(TypeError):
        class Sub(velmora.Frame):
            pass
    assert velmora.Frame.__doc__ in ("", None)
    assert velmora.Frame.time.__doc__ == "Retention time in seconds."
    assert velmora.Frame.polarity_symbol.__doc__ == '`Frames.Polarity` as stored (`"+"` or `"-"`).'
    assert velmora.Frame.polarity.__doc__ == "Ion polarity read from `Frames.Polarity`."
    for name in ("id", "num_scans", "num_peaks", "tims_id", "scan_mode", "msms_type",
                 "mz_calibration_id", "accumulation_time", "summed_intensities", "max_intensity"):
        assert getattr(velmora.Frame, name).__doc__ is None, name
    assert velmora.Reader.frame.__text_signature__ == "($self, id)"
    assert velmora.Reader.frames.__text_signature__ == "($self)"


def test_frames_are_immutable_copies(run):
    b, r = run
    f = r.frame(3)
    with pytest.raises(AttributeError):
        f.id = 4
    # Built on each access (one-character texts are shared by the interpreter).
    two = r.frame(2)
    assert two.polarity_symbol == two.polarity_symbol == "+ "
    assert two.polarity_symbol is not two.polarity_symbol
    del r
    assert (f.id, f.num_peaks) == (3, 3)
    other = velmora.Reader(b.path)
    assert [(p.scan, p.tof, p.intensity) for p in other.decode_peaks(f)] == b.frame(3).peaks
