"""Reader.run_info() and Reader.read_chromatograms()."""

import math
import os
import sys

import numpy as np
import pytest

import tdf_writer as tw
import velmora

RUN_INFO_KEYS = [
    "acquisition_software_name", "acquisition_software_version", "analyzers", "extra",
    "instrument", "instrument_serial_number", "mobility_array_kind", "native_id_format",
    "software_name", "software_version", "source_file_format", "source_file_name",
    "start_timestamp",
]
CHROMATOGRAM_KEYS = ["chromatogram_type", "id", "index", "intensity", "precursor_mz",
                     "product_mz", "time_sec"]
TIC = {"accession": "MS:1000235", "name": "total ion current chromatogram"}
BPC = {"accession": "MS:1000628", "name": "basepeak chromatogram"}
SRM = {"accession": "MS:1001473", "name": "selected reaction monitoring chromatogram"}


def f32(x):
    return float(np.float32(x))


def assert_key_order(value):
    if isinstance(value, dict):
        assert list(value) == sorted(value, key=lambda k: k.encode())
        for v in value.values():
            assert_key_order(v)
    elif isinstance(value, list):
        for v in value:
            assert_key_order(v)


def simple_bundle(path, **kw):
    return tw.write_bundle(path, [tw.Frame(1, [[(1000, 5)], [(2000, 7)]])], **kw)


# --------------------------------------------------------------------------
# run_info


def test_run_info_dict(tmp_path):
    b = simple_bundle(str(tmp_path / "run_01.d"))
    info = velmora.Reader(b.path).run_info()
    assert list(info) == RUN_INFO_KEYS
    assert_key_order(info)
    gm = tw.default_global_metadata()
    assert info == {
        "acquisition_software_name": gm["AcquisitionSoftware"],
        "acquisition_software_version": gm["AcquisitionSoftwareVersion"],
        "analyzers": [],
        "extra": {
            "velmora.acquisition_date_time": gm["AcquisitionDateTime"],
            "velmora.compression_type": "2",
            "velmora.instrument_name": "timsTOF Pro",
            "velmora.mz_calibration": "tables",
            "velmora.schema_version_major": "3",
            "velmora.schema_version_minor": "7",
        },
        "instrument": {"accession": "MS:1003005", "name": "timsTOF Pro"},
        "instrument_serial_number": gm["InstrumentSerialNumber"],
        "mobility_array_kind": "inverse_reduced_k0",
        "native_id_format": {"accession": "MS:1002818", "name": "Bruker TDF nativeID format"},
        "software_name": "velmora",
        "software_version": "3.0.0",
        "source_file_format": {"accession": "MS:1002817", "name": "Bruker TDF format"},
        "source_file_name": "run_01.d",
        "start_timestamp": gm["AcquisitionDateTime"],
    }


def test_run_info_with_nothing_optional(tmp_path):
    b = simple_bundle(str(tmp_path / "bare.d"), omit_tables=["MzCalibration"],
                      global_metadata={"AcquisitionDateTime": tw.OMIT,
                                       "InstrumentSerialNumber": tw.OMIT,
                                       "AcquisitionSoftware": "  ",
                                       "AcquisitionSoftwareVersion": tw.OMIT})
    info = velmora.Reader(b.path).run_info()
    assert list(info) == RUN_INFO_KEYS
    assert info["start_timestamp"] is None
    assert info["instrument_serial_number"] is None
    assert info["acquisition_software_name"] is None
    assert info["acquisition_software_version"] is None
    assert info["extra"]["velmora.mz_calibration"] == "range_fallback"
    assert info["extra"]["velmora.mz_calibration_fallback_reason"] == (
        "the MzCalibration table is absent")
    assert list(info["extra"]) == sorted(info["extra"])


@pytest.mark.parametrize("suffix, name", [
    ("", "run_01.d"),
    ("/", "run_01.d"),
    ("//.//", "run_01.d"),
    ("/sub/..", ""),
])
def test_source_file_name(tmp_path, suffix, name):
    b = simple_bundle(str(tmp_path / "run_01.d"))
    os.mkdir(os.path.join(b.path, "sub"))
    reader = velmora.Reader(b.path + suffix)
    assert reader.run_info()["source_file_name"] == name
    # The stream names its own source differently, but still sees the same run.
    assert [r["native_id"] for r in reader.iter_records()] == ["frame=1 scan=1"]


@pytest.mark.parametrize("path", [".", "./"])
def test_source_file_name_of_the_current_directory_is_empty(tmp_path, monkeypatch, path):
    b = simple_bundle(str(tmp_path / "here.d"))
    monkeypatch.chdir(b.path)
    assert velmora.Reader(path).run_info()["source_file_name"] == ""


def test_run_info_calls_are_equal_but_distinct(tmp_path):
    reader = velmora.Reader(simple_bundle(str(tmp_path / "a.d")).path)
    a, b = reader.run_info(), reader.run_info()
    assert a == b
    assert a is not b and a["extra"] is not b["extra"] and a["instrument"] is not b["instrument"]
    a["extra"]["x"] = "y"
    assert "x" not in reader.run_info()["extra"]


def test_run_info_source_error(tmp_path):
    b = simple_bundle(str(tmp_path / "nok0.d"),
                      global_metadata={"OneOverK0AcqRangeUpper": tw.OMIT})
    reader = velmora.Reader(b.path)
    for call in (reader.run_info, reader.read_chromatograms):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == "invalid metadata: GlobalMetadata.OneOverK0AcqRangeUpper is missing"
    assert reader.metadata().instrument_name == "timsTOF Pro"  # still usable


def test_method_docs():
    assert velmora.Reader.run_info.__text_signature__ == "($self)"
    assert velmora.Reader.read_chromatograms.__text_signature__ == "($self)"
    assert velmora.Reader.read_chromatograms.__doc__ == (
        "Canonical TIC, BPC, and scheduled PRM chromatograms.")
    assert "run metadata" in velmora.Reader.run_info.__doc__


# --------------------------------------------------------------------------
# read_chromatograms


def prm_run(path, corrupt_prm=False):
    """Two survey frames, PRM frames for targets 7, 3 and 5 (5 has no
    PrmTargets row), one row whose range holds no peak."""
    frames = [
        tw.Frame(1, [[(1000, 10)], [(1100, 30)]], time=1.5),
        tw.Frame(2, [[(5, 7)], [(6, 8)], [(7, 9)]], msms_type=10, time=2.25),
        tw.Frame(3, [[(2000, 1)], [], [(3000, 4), (3001, 6)]], msms_type=10, time=3.125,
                 block=b"\xff" * 12 if corrupt_prm else None),
        tw.Frame(4, [[(4000, 16777217)]], time=4.0),
    ]
    window = {"IsolationMz": 500.0, "IsolationWidth": 2.0, "CollisionEnergy": 30.0}
    prm_info = [{"Frame": f, "ScanNumBegin": lo, "ScanNumEnd": hi, "Target": t, **window}
                for f, lo, hi, t in [(2, 0, 2, 7), (2, 2, 3, 3), (2, 0, 1, 5), (3, 1, 2, 7),
                                     (3, 0, 3, 3)]]
    target = {"ExternalId": "x", "Time": 1.0, "OneOverK0": 1.0, "Charge": 2, "Description": "t"}
    return tw.write_bundle(path, frames, prm_info=prm_info, prm_targets=[
        {"Id": 3, "MonoisotopicMz": 433.25, **target}, {"Id": 7, "MonoisotopicMz": 712.5, **target}])


def test_read_chromatograms_matches_the_bundle(tmp_path):
    b = prm_run(str(tmp_path / "prm.d"))
    got = velmora.Reader(b.path).read_chromatograms()
    rows = [f.row for f in b.frames]
    times = [f32(r["Time"]) for r in rows]
    want = [
        {"chromatogram_type": TIC, "id": "TIC", "index": 0,
         "intensity": [f32(r["SummedIntensities"]) for r in rows], "precursor_mz": None,
         "product_mz": None, "time_sec": times},
        {"chromatogram_type": BPC, "id": "BPC", "index": 1,
         "intensity": [f32(r["MaxIntensity"]) for r in rows], "precursor_mz": None,
         "product_mz": None, "time_sec": times},
        {"chromatogram_type": SRM, "id": "SRM_3", "index": 2, "intensity": [9.0, 11.0],
         "precursor_mz": 433.25, "product_mz": None, "time_sec": [times[1], times[2]]},
        {"chromatogram_type": SRM, "id": "SRM_7", "index": 3, "intensity": [15.0, -0.0],
         "precursor_mz": 712.5, "product_mz": None, "time_sec": [times[1], times[2]]},
    ]
    assert got == want
    assert math.copysign(1, got[3]["intensity"][1]) == -1  # an empty range sums to -0.0
    assert got[0]["intensity"][3] == 16777216.0  # 2**24 + 1 as a 32-bit float
    for c in got:
        assert list(c) == CHROMATOGRAM_KEYS
        assert_key_order(c)


def test_no_chromatogram_data_gives_an_empty_list(tmp_path):
    b = tw.write_bundle(str(tmp_path / "none.d"),
                        [tw.Frame(1, [[(1000, 5)]],
                                  columns={"SummedIntensities": None, "MaxIntensity": None})])
    assert velmora.Reader(b.path).read_chromatograms() == []


def test_failing_prm_frame_gives_the_error_and_nothing_else(tmp_path):
    b = prm_run(str(tmp_path / "bad.d"), corrupt_prm=True)
    reader = velmora.Reader(b.path)
    with pytest.raises(RuntimeError) as decode_error:
        reader.decode_peaks(reader.frame(3))
    with pytest.raises(RuntimeError) as e:
        reader.read_chromatograms()
    assert str(e.value) == "vendor parser error: " + str(decode_error.value)
    # The Reader stays usable.
    assert reader.run_info()["source_file_name"] == "bad.d"


def test_json_layer_is_used_per_call_and_its_failure_propagates(tmp_path, monkeypatch):
    import json

    b = prm_run(str(tmp_path / "j.d"))
    reader = velmora.Reader(b.path)
    texts, inner_calls = [], []

    class Broken(Exception):
        pass

    class FakeJson:
        fail_at = None

        @classmethod
        def loads(cls, text):
            texts.append(text)
            try:
                reader.metadata()
                inner_calls.append("ran")
            except RuntimeError:
                inner_calls.append("refused")
            if len(texts) == cls.fail_at:
                raise Broken(text)
            return json.loads(text)

    monkeypatch.setitem(sys.modules, "json", FakeJson)
    FakeJson.fail_at = 3
    with pytest.raises(Broken):
        reader.read_chromatograms()
    # Every list goes through the text here, unlike the record stream.
    assert texts[0].startswith('{"chromatogram_type":{"accession":"MS:1000235"')
    assert '"time_sec":[1.5,2.25,3.125,4.0]' in texts[0]
    # The dicts are made while the Reader is held.
    assert inner_calls == ["refused"] * 3
    FakeJson.fail_at = None
    texts.clear()
    assert len(reader.read_chromatograms()) == 4
    assert len(reader.run_info()) == len(RUN_INFO_KEYS)
    assert len(texts) == 5
