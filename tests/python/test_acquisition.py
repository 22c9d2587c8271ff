"""PASEF, DIA and PRM queries of velmora.Reader and their result classes."""

import gc

import pytest

import tdf_writer
import velmora

U32_MAX = 2**32 - 1

ACQUISITION_TABLES = (
    "Precursors", "PasefFrameMsMsInfo", "DiaFrameMsMsInfo", "DiaFrameMsMsWindows",
    "PrmFrameMsMsInfo", "PrmTargets",
)

# Methods, their argument name and what "nothing" looks like.
METHODS = [
    ("precursor", "precursor_id", None),
    ("prm_target", "target_id", None),
    ("dia_windows_for_frame", "frame_id", None),
    ("prm_msms_info_for_frame", "frame_id", []),
    ("pasef_msms_info_for_frame", "frame_id", []),
]


def write(tmp_path, **tables):
    return velmora.Reader(tdf_writer.write_bundle(tmp_path / "run.d", **tables).path)


@pytest.fixture
def full(tmp_path):
    """A bundle with every acquisition table; rows inserted out of scan order."""
    return write(
        tmp_path,
        precursors=[
            (1, 650.25, 650.75, 649.5, 2, 412.5, 12345.0, 10),
            (2, 600.0, 601.0, None, None, 300.0, 7.0, 11),
            (3, 1.0, 1.0, 1.0, -1, 1.0, 1.0, -1),
        ],
        pasef=[
            (2, 300, 320, 700.5, 2.0, 35.0, 3),
            (3, 150, 170, 999.0, 3.0, 40.0, 9),
            (2, 100, 120, 500.25, 2.0, 30.0, 1),
            (2, 200, 220, 600.0, 3.0, 32.5, 2),
        ],
        dia_info=[(8, 2), (9, 3)],
        dia_windows=[
            (2, 300, 399, 900.0, 25.0, 45.0),
            (1, 0, 99, 1.0, 1.0, 1.0),
            (2, 100, 199, 500.0, 25.0, 35.0),
            (2, 200, 299, 700.0, 25.0, 40.0),
        ],
        prm_info=[
            (4, 300, 330, 800.0, 1.5, 25.0, 12),
            (4, 100, 130, 400.0, 1.5, 20.0, 4294967297),
            (4, 200, 230, 600.0, 1.5, 22.0, 11),
        ],
        prm_targets=[
            (1, "PEPTIDE_2+", 1234.5, 0.95, 785.8421, 2, "target a"),
            (2, None, 10.0, 1.0, 500.0, -1, None),
        ],
    )


def fields(obj, names):
    return {n: getattr(obj, n) for n in names}


# --- values -----------------------------------------------------------------

def test_precursor_values(full):
    p = full.precursor(1)
    assert type(p) is velmora.Precursor
    assert fields(p, ["id", "largest_peak_mz", "average_mz", "monoisotopic_mz", "charge",
                      "scan_number", "intensity", "parent_frame_id"]) == {
        "id": 1, "largest_peak_mz": 650.25, "average_mz": 650.75, "monoisotopic_mz": 649.5,
        "charge": 2, "scan_number": 412.5, "intensity": 12345.0, "parent_frame_id": 10,
    }
    assert type(p.id) is int and type(p.scan_number) is float
    nulls = full.precursor(2)
    assert nulls.monoisotopic_mz is None and nulls.charge is None
    wrapped = full.precursor(3)
    assert (wrapped.charge, wrapped.parent_frame_id) == (U32_MAX, U32_MAX)


def test_prm_target_values(full):
    t = full.prm_target(1)
    assert type(t) is velmora.PrmTarget
    assert fields(t, ["id", "external_id", "time", "one_over_k0", "monoisotopic_mz", "charge",
                      "description"]) == {
        "id": 1, "external_id": "PEPTIDE_2+", "time": 1234.5, "one_over_k0": 0.95,
        "monoisotopic_mz": 785.8421, "charge": 2, "description": "target a",
    }
    nulls = full.prm_target(2)
    assert (nulls.external_id, nulls.description, nulls.charge) == ("", "", U32_MAX)


def test_msms_lists_in_ascending_scan_order(full):
    pasef = full.pasef_msms_info_for_frame(2)
    assert all(type(r) is velmora.PasefMsMsInfo for r in pasef)
    assert [(r.frame_id, r.scan_num_begin, r.scan_num_end, r.isolation_mz, r.isolation_width,
             r.collision_energy, r.precursor_id) for r in pasef] == [
        (2, 100, 120, 500.25, 2.0, 30.0, 1),
        (2, 200, 220, 600.0, 3.0, 32.5, 2),
        (2, 300, 320, 700.5, 2.0, 35.0, 3),
    ]
    prm = full.prm_msms_info_for_frame(4)
    assert all(type(r) is velmora.PrmMsMsInfo for r in prm)
    assert [(r.scan_num_begin, r.scan_num_end, r.target_id) for r in prm] == [
        (100, 130, 1), (200, 230, 11), (300, 330, 12)]
    assert prm[0].isolation_mz == 400.0 and prm[0].collision_energy == 20.0


def test_dia_windows(full):
    d = full.dia_windows_for_frame(8)
    assert type(d) is velmora.DiaFrameWindows
    assert (d.frame_id, d.window_group) == (8, 2)
    assert [(w.window_group, w.scan_num_begin, w.scan_num_end, w.isolation_mz,
             w.isolation_width, w.collision_energy) for w in d.windows] == [
        (2, 100, 199, 500.0, 25.0, 35.0),
        (2, 200, 299, 700.0, 25.0, 40.0),
        (2, 300, 399, 900.0, 25.0, 45.0),
    ]
    empty_group = full.dia_windows_for_frame(9)
    assert (empty_group.frame_id, empty_group.window_group, empty_group.windows) == (9, 3, [])


def test_windows_is_a_fresh_list_of_fresh_objects(full):
    d = full.dia_windows_for_frame(8)
    first, second = d.windows, d.windows
    assert first is not second
    assert all(a is not b for a, b in zip(first, second))
    assert [w.scan_num_begin for w in first] == [w.scan_num_begin for w in second]
    first.clear()
    assert [w.scan_num_begin for w in d.windows] == [100, 200, 300]


def test_results_outlive_the_reader(full):
    p, d, rows = full.precursor(1), full.dia_windows_for_frame(8), full.prm_msms_info_for_frame(4)
    del full
    gc.collect()
    assert p.largest_peak_mz == 650.25
    assert [w.isolation_mz for w in d.windows] == [500.0, 700.0, 900.0]
    assert [r.target_id for r in rows] == [1, 11, 12]


def test_each_call_returns_new_objects(full):
    assert full.precursor(1) is not full.precursor(1)
    assert full.precursor(1).id == full.precursor(precursor_id=1).id == 1


# --- nothing to find ----------------------------------------------------------

@pytest.mark.parametrize("tables", [
    pytest.param({}, id="no-tables"),
    pytest.param({"precursors": [], "pasef": [], "dia_info": [], "dia_windows": [],
                  "prm_info": [], "prm_targets": []}, id="empty-tables"),
    pytest.param({"precursors": [(7, 1.0, 1.0, None, None, 1.0, 1.0, 1)],
                  "pasef": [(7, 1, 2, 1.0, 1.0, 1.0, 7)], "dia_info": [(7, 1)],
                  "dia_windows": [(1, 1, 2, 1.0, 1.0, 1.0)],
                  "prm_info": [(7, 1, 2, 1.0, 1.0, 1.0, 7)],
                  "prm_targets": [(7, "x", 1.0, 1.0, 1.0, 2, "d")]}, id="other-ids-only"),
])
@pytest.mark.parametrize("method,arg,nothing", METHODS)
def test_nothing_found(tmp_path, tables, method, arg, nothing):
    reader = write(tmp_path, **tables)
    for value in (0, 1, U32_MAX):
        assert getattr(reader, method)(value) == nothing
        assert getattr(reader, method)(**{arg: value}) == nothing


# --- arguments ----------------------------------------------------------------

@pytest.fixture
def broken(tmp_path):
    """Every acquisition table lacks a column, so any query that runs raises RuntimeError."""
    return write(
        tmp_path, precursors=[], pasef=[], dia_info=[(1, 1)], dia_windows=[], prm_info=[],
        prm_targets=[],
        omit_columns={"Precursors": ["Parent"], "PasefFrameMsMsInfo": ["Precursor"],
                      "DiaFrameMsMsInfo": ["WindowGroup"], "PrmFrameMsMsInfo": ["Target"],
                      "PrmTargets": ["Charge"]})


@pytest.mark.parametrize("value,exc,message", [
    (-1, OverflowError, "out of range integral type conversion attempted"),
    (2**32, OverflowError, "out of range integral type conversion attempted"),
    (2**64, OverflowError, None),
    ("3", TypeError, None),
    (1.0, TypeError, None),
    (None, TypeError, None),
])
@pytest.mark.parametrize("method,arg,nothing", METHODS)
def test_bad_argument_raises_before_any_query(broken, method, arg, nothing, value, exc, message):
    for call in (lambda: getattr(broken, method)(value),
                 lambda: getattr(broken, method)(**{arg: value})):
        with pytest.raises(exc) as info:
            call()
        if message is not None:
            assert str(info.value) == message
        assert info.value.__notes__ == [f"while processing '{arg}'"]


class Index:
    def __init__(self, n):
        self.n = n

    def __index__(self):
        return self.n


@pytest.mark.parametrize("value", [True, Index(1)], ids=["bool", "index"])
def test_integer_like_arguments(full, value):
    assert full.precursor(value).id == 1
    assert [r.scan_num_begin for r in full.pasef_msms_info_for_frame(Index(2))] == [100, 200, 300]


@pytest.mark.parametrize("method,arg,nothing", METHODS)
def test_signature_and_argument_count(full, method, arg, nothing):
    bound = getattr(full, method)
    assert getattr(velmora.Reader, method).__text_signature__ == f"($self, {arg})"
    with pytest.raises(TypeError):
        bound()
    with pytest.raises(TypeError):
        bound(1, 2)
    with pytest.raises(TypeError):
        bound(id=1)
    with pytest.raises(TypeError):
        bound(1, **{arg: 1})


# --- bad tables ---------------------------------------------------------------

@pytest.mark.parametrize("tables,call,message", [
    pytest.param({"dia_info": [(1, 2)]}, ("dia_windows_for_frame", 1),
                 "sqlite: no such table: DiaFrameMsMsWindows", id="dia-windows-table-missing"),
    pytest.param({"precursors": [{"Id": 1, "LargestPeakMz": 1.0, "AverageMz": 1.0,
                                  "ScanNumber": 1.0, "Intensity": 1.0}]},
                 ("precursor", 1), "sqlite: Invalid column type Null at index: 7, name: Parent",
                 id="precursor-null-parent"),
    pytest.param({"precursors": [], "omit_columns": {"Precursors": ["Parent"]}},
                 ("precursor", 1), "sqlite: no such column: Parent", id="precursor-no-parent"),
    pytest.param({"prm_targets": [(1, "a", 1.0, 1.0, 1.0, None, "d")]}, ("prm_target", 1),
                 "sqlite: Invalid column type Null at index: 5, name: Charge",
                 id="prm-target-null-charge"),
    pytest.param({"pasef": [(1, 100, 2, 1.0, 1.0, 1.0, 1), (1, -5, 2, 1.0, 1.0, 1.0, 1)]},
                 ("pasef_msms_info_for_frame", 1), "sqlite: Integer -5 out of range at index 1",
                 id="pasef-negative-scan"),
    pytest.param({"pasef": [(1, 100, 2, 1.0, 1.0, 1.0, 1), (1, 200, 2, "x", 1.0, 1.0, 1)]},
                 ("pasef_msms_info_for_frame", 1),
                 "sqlite: Invalid column type Text at index: 3, name: IsolationMz",
                 id="pasef-second-row-text-mz"),
    pytest.param({"prm_info": [(1, 1, 2**32, 1.0, 1.0, 1.0, 1)]}, ("prm_msms_info_for_frame", 1),
                 "sqlite: Integer 4294967296 out of range at index 2", id="prm-scan-end-too-large"),
    pytest.param({"dia_info": [(1, b"\x01")], "dia_windows": []}, ("dia_windows_for_frame", 1),
                 "sqlite: Invalid column type Blob at index: 0, name: WindowGroup",
                 id="dia-blob-group"),
])
def test_bad_table_raises_and_reader_stays_usable(tmp_path, tables, call, message):
    tables = dict(tables)
    # A healthy row beside the broken one, to show the reader still answers.
    tables["prm_targets"] = [*tables.get("prm_targets", []),
                             (4000000000, "ok", 1.0, 1.0, 1.0, 1, "ok")]
    reader = write(tmp_path, **tables)
    method, value = call
    for _ in range(2):
        with pytest.raises(RuntimeError) as info:
            getattr(reader, method)(value)
        assert str(info.value) == message
    assert reader.prm_target(4000000000).external_id == "ok"
    assert reader.metadata().compression_type == 2


# --- the classes --------------------------------------------------------------

CLASSES = [
    (velmora.Precursor, ["id", "largest_peak_mz", "average_mz", "monoisotopic_mz", "charge",
                         "scan_number", "intensity", "parent_frame_id"]),
    (velmora.PrmTarget, ["id", "external_id", "time", "one_over_k0", "monoisotopic_mz",
                         "charge", "description"]),
    (velmora.PasefMsMsInfo, ["frame_id", "scan_num_begin", "scan_num_end", "isolation_mz",
                             "isolation_width", "collision_energy", "precursor_id"]),
    (velmora.PrmMsMsInfo, ["frame_id", "scan_num_begin", "scan_num_end", "isolation_mz",
                           "isolation_width", "collision_energy", "target_id"]),
    (velmora.DiaWindow, ["window_group", "scan_num_begin", "scan_num_end", "isolation_mz",
                         "isolation_width", "collision_energy"]),
    (velmora.DiaFrameWindows, ["frame_id", "window_group", "windows"]),
]


@pytest.mark.parametrize("cls,attrs", CLASSES, ids=[c.__name__ for c, _ in CLASSES])
def test_class_shape(cls, attrs):
    declared = [k for k, v in vars(cls).items() if type(v).__name__ == "getset_descriptor"]
    assert declared == attrs
    with pytest.raises(TypeError, match=rf"^cannot create 'velmora\.{cls.__name__}' instances$"):
        cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_attributes_are_read_only(full):
    objects = [full.precursor(1), full.prm_target(1), full.pasef_msms_info_for_frame(2)[0],
               full.prm_msms_info_for_frame(4)[0], full.dia_windows_for_frame(8).windows[0],
               full.dia_windows_for_frame(8)]
    for obj, (cls, attrs) in zip(objects, CLASSES):
        assert type(obj) is cls
        for name in attrs:
            with pytest.raises(AttributeError):
                setattr(obj, name, getattr(obj, name))
        with pytest.raises(AttributeError):
            obj.extra = 1
