"""The module, its classes, and opening a bundle from Python."""

import gc
import inspect
import os
import pathlib
import sqlite3
import weakref

import pytest

import tdf_writer
import velmora

CLASSES = [
    "RecordIter", "Reader", "Calibration", "Frame", "Peak", "DecodedSpectrum",
    "Metadata", "DiaWindow", "DiaFrameWindows", "PasefMsMsInfo", "PrmMsMsInfo",
    "PrmTarget", "Precursor",
]
EMPTY_DOC = ["Calibration", "Frame", "Peak", "Metadata", "DiaWindow", "DiaFrameWindows",
             "PasefMsMsInfo", "PrmMsMsInfo", "PrmTarget", "Precursor"]

Py_TPFLAGS_BASETYPE = 1 << 10
Py_TPFLAGS_HAVE_GC = 1 << 14


def write(path, **kw):
    return tdf_writer.write_bundle(path, **kw).path


@pytest.fixture
def bundle(tmp_path):
    return write(tmp_path / "run.d")


def open_fds():
    return len(os.listdir("/proc/self/fd"))


def set_meta(bundle_path, key, value):
    """Replaces one GlobalMetadata value in place (any storage class)."""
    con = sqlite3.connect(os.path.join(bundle_path, "analysis.tdf"))
    with con:
        con.execute("DELETE FROM GlobalMetadata WHERE Key = ?", (key,))
        con.execute("INSERT INTO GlobalMetadata VALUES (?, ?)", (key, value))
    con.close()


# --------------------------------------------------------------------------
# The module and its classes

def test_module_attributes_in_order():
    assert velmora.__version__ == "3.0.0"
    assert velmora.__doc__ == ""
    standard = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}
    added = [k for k in vars(velmora) if k not in standard]
    # In this order, nothing else, and no functions.
    assert added == CLASSES[:1] + ["__version__"] + CLASSES[1:]
    assert not [k for k in dir(velmora) if inspect.isbuiltin(getattr(velmora, k))]


@pytest.mark.parametrize("name", CLASSES)
def test_common_class_properties(name):
    cls = getattr(velmora, name)
    assert isinstance(cls, type)
    assert cls.__module__ == "velmora"
    assert cls.__name__ == name
    assert cls.__qualname__ == name
    assert repr(cls) == f"<class 'velmora.{name}'>"
    assert cls.__bases__ == (object,)
    assert not cls.__flags__ & Py_TPFLAGS_BASETYPE
    assert not cls.__flags__ & Py_TPFLAGS_HAVE_GC
    assert cls.__dictoffset__ == 0
    assert cls.__weakrefoffset__ == 0
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    if name in EMPTY_DOC:
        assert cls.__doc__ == ""


@pytest.mark.parametrize("name", [n for n in CLASSES if n != "Reader"])
def test_classes_other_than_reader_cannot_be_created(name):
    cls = getattr(velmora, name)
    for args, kwargs in [((), {}), ((1,), {}), ((), {"x": 1})]:
        with pytest.raises(TypeError) as info:
            cls(*args, **kwargs)
        assert str(info.value) == f"cannot create 'velmora.{name}' instances"


def test_class_docstrings():
    assert velmora.RecordIter.__doc__ == (
        "Bounded stream of canonical spectrum records, decoded one frame at a time.")
    assert velmora.Reader.__doc__ == (
        "Open a `.d/` (TDF) bundle and read its metadata and peak data.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "path : str\n"
        "    Path to the `.d/` directory.")
    assert velmora.Reader.__text_signature__ == "(path)"
    assert str(inspect.signature(velmora.Reader)) == "(path)"


def test_cannot_subclass_reader():
    with pytest.raises(TypeError):
        class X(velmora.Reader):  # noqa: F841
            pass


def test_reader_members(bundle):
    r = velmora.Reader(bundle)
    assert velmora.Reader.metadata.__text_signature__ == "($self)"
    assert str(inspect.signature(r.metadata)) == "()"
    for attr in ("bundle_dir", "compression_type"):
        descriptor = vars(velmora.Reader)[attr]
        assert inspect.isgetsetdescriptor(descriptor)
        assert descriptor.__doc__ is None
        with pytest.raises(AttributeError):
            setattr(r, attr, "x")
        with pytest.raises(AttributeError):
            delattr(r, attr)
    assert not hasattr(velmora.Reader, "close")
    assert not hasattr(velmora.Reader, "__enter__")


@pytest.mark.parametrize("make", ["reader", "metadata"])
def test_instances_have_no_dict_weakref_or_gc(bundle, make):
    obj = velmora.Reader(bundle)
    if make == "metadata":
        obj = obj.metadata()
    assert not gc.is_tracked(obj)
    assert not hasattr(obj, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(obj)
    with pytest.raises(AttributeError):
        obj.new_attribute = 1
    assert hash(obj) == object.__hash__(obj)


# --------------------------------------------------------------------------
# Reader(path): argument conversion

@pytest.mark.parametrize("value, type_name", [
    (pathlib.Path("/tmp"), "PosixPath"),
    (b"/tmp", "bytes"),
    (None, "NoneType"),
    (3, "int"),
])
def test_path_must_be_str(value, type_name):
    with pytest.raises(TypeError) as info:
        velmora.Reader(value)
    assert type(info.value) is TypeError
    assert str(info.value) == f"'{type_name}' object is not an instance of 'str'"
    assert info.value.__notes__ == ["while processing 'path'"]


def test_path_forms(bundle):
    assert velmora.Reader(str(pathlib.Path(bundle))).compression_type == 2
    assert velmora.Reader(path=bundle).bundle_dir == bundle

    class MyStr(str):
        pass

    r = velmora.Reader(MyStr(bundle))
    assert type(r.bundle_dir) is str
    assert r.bundle_dir == bundle


def test_lone_surrogate_path():
    with pytest.raises(UnicodeEncodeError) as info:
        velmora.Reader("/tmp/\udc80.d")
    assert info.value.__notes__ == ["while processing 'path'"]


@pytest.mark.parametrize("args, kwargs, match", [
    ((), {}, r"Reader.__new__\(\) missing .*'path'"),  # wording is the interpreter's
    (("a", "b"), {}, r"Reader.__new__\(\)"),
    (("a",), {"path": "a"}, r"Reader.__new__\(\)"),
    ((), {"paht": "a"}, r"Reader.__new__\(\)"),
    (("a",), {"extra": 1}, r"Reader.__new__\(\)"),
])
def test_wrong_arguments(args, kwargs, match):
    with pytest.raises(TypeError, match=match):
        velmora.Reader(*args, **kwargs)


def test_embedded_nul_is_not_cut_off(bundle):
    # The part after the NUL must not be dropped: "<bundle>/analysis.tdf\0x"
    # names no directory at all.
    path = os.path.join(bundle, "analysis.tdf") + "\0x"
    with pytest.raises(RuntimeError) as info:
        velmora.Reader(path)
    assert str(info.value) == f"bundle missing required file: {path}/analysis.tdf"


# --------------------------------------------------------------------------
# bundle_dir and repr

@pytest.mark.parametrize("name, shown", [
    ("run_01.d", "run_01.d"),
    ('a"b.d', 'a\\"b.d'),
    ("a\\b.d", "a\\\\b.d"),
    ("caf\u00e9.d", "caf\u00e9.d"),
    ("it's.d", "it's.d"),
    ("tab\there.d", "tab\\there.d"),
    ("e\u0301.d", "e\\u{301}.d"),
    ("zw\u200b.d", "zw\\u{200b}.d"),
    ("\x7f.d", "\\u{7f}.d"),
])
def test_repr_quotes_bundle_dir(tmp_path, name, shown):
    path = write(tmp_path / name)
    r = velmora.Reader(path)
    assert r.bundle_dir == path
    assert repr(r) == f'Reader(bundle_dir="{tmp_path}/{shown}")'


def test_bundle_dir_kept_as_given(tmp_path, monkeypatch):
    write(tmp_path / "run.d")
    monkeypatch.chdir(tmp_path)
    for given in ["run.d", "run.d/", "./run.d//", "../" + tmp_path.name + "/run.d"]:
        r = velmora.Reader(given)
        assert r.bundle_dir == given
        assert repr(r) == f'Reader(bundle_dir="{given}")'


# --------------------------------------------------------------------------
# compression_type and metadata()

@pytest.mark.parametrize("stored, value", [("1", 1), ("2", 2), (" 2 ", 2), ("+3", 3),
                                           ("4294967295", 4294967295)])
def test_compression_type(tmp_path, stored, value):
    path = write(tmp_path / "run.d", global_metadata={"TimsCompressionType": stored})
    r = velmora.Reader(path)
    assert r.compression_type == value
    assert type(r.compression_type) is int
    assert r.metadata().compression_type == value


def test_metadata_values_and_repr(bundle):
    m = velmora.Reader(bundle).metadata()
    assert type(m) is velmora.Metadata
    values = {
        "schema_version_major": 3,
        "schema_version_minor": 7,
        "instrument_name": "timsTOF Pro",
        "acquisition_software": "Bruker otofControl",
        "acquisition_software_version": "6.2.26.0",
        "compression_type": 2,
        "acquisition_date_time": "2023-03-14T09:26:53.412+01:00",
    }
    assert [k for k in vars(velmora.Metadata) if not k.startswith("_")] == list(values)
    for k, v in values.items():
        assert getattr(m, k) == v and type(getattr(m, k)) is type(v)
        assert vars(velmora.Metadata)[k].__doc__ is None
        with pytest.raises(AttributeError):
            setattr(m, k, v)
    assert repr(m) == (
        "Metadata(schema=3.7, instrument='timsTOF Pro', "
        "software='Bruker otofControl 6.2.26.0', codec=2, "
        'datetime="2023-03-14T09:26:53.412+01:00")')


def test_metadata_repr_quoting(tmp_path):
    path = write(tmp_path / "run.d", global_metadata={
        "SchemaVersionMajor": " 4294967295 ",
        "SchemaVersionMinor": "+0",
        "InstrumentName": "it's \"x\"",
        "AcquisitionSoftware": "",
        "AcquisitionSoftwareVersion": " v\u00e9 ",
        "AcquisitionDateTime": 'a"b\\c\n\u00e9\u0301',
    })
    m = velmora.Reader(path).metadata()
    assert m.schema_version_major == 4294967295
    assert m.instrument_name == "it's \"x\""
    assert m.acquisition_software_version == " v\u00e9 "
    assert repr(m) == (
        "Metadata(schema=4294967295.0, instrument='it's \"x\"', software='  v\u00e9 ', codec=2, "
        'datetime="a\\"b\\\\c\\n\u00e9\\u{301}")')


@pytest.mark.parametrize("date, attribute", [(tdf_writer.OMIT, None), ("", "")])
def test_metadata_absent_or_empty_date(tmp_path, date, attribute):
    path = write(tmp_path / "run.d", global_metadata={"AcquisitionDateTime": date})
    m = velmora.Reader(path).metadata()
    assert m.acquisition_date_time == attribute
    assert repr(m).endswith(', datetime="")')


def test_metadata_without_optional_keys(tmp_path):
    path = write(tmp_path / "run.d",
                 global_metadata=[("TimsCompressionType", "1")])
    m = velmora.Reader(path).metadata()
    assert (m.schema_version_major, m.schema_version_minor) == (0, 0)
    assert (m.instrument_name, m.acquisition_software, m.acquisition_software_version) == (
        "", "", "")
    assert m.acquisition_date_time is None
    assert repr(m) == "Metadata(schema=0.0, instrument='', software=' ', codec=1, datetime=\"\")"


def test_metadata_objects_are_fresh_copies(bundle):
    r = velmora.Reader(bundle)
    a, b = r.metadata(), r.metadata()
    assert a is not b
    assert a != b  # no comparison beyond identity
    assert repr(a) == repr(b)
    del r
    gc.collect()
    assert a.instrument_name == "timsTOF Pro"
    assert repr(a) == repr(b)


def test_metadata_reads_the_database_each_call(bundle):
    r = velmora.Reader(bundle)
    assert r.metadata().instrument_name == "timsTOF Pro"
    set_meta(bundle, "InstrumentName", "timsTOF SCP")
    assert r.metadata().instrument_name == "timsTOF SCP"
    set_meta(bundle, "SchemaVersionMajor", "3.1")
    with pytest.raises(RuntimeError) as info:
        r.metadata()
    assert info.value.args == (
        'invalid metadata: GlobalMetadata.SchemaVersionMajor "3.1" is not an unsigned integer',)
    # The failed call changed nothing.
    assert r.compression_type == 2
    set_meta(bundle, "SchemaVersionMajor", "4")
    assert r.metadata().schema_version_major == 4


def test_metadata_takes_no_arguments(bundle):
    r = velmora.Reader(bundle)
    with pytest.raises(TypeError):
        r.metadata(1)
    with pytest.raises(TypeError):
        r.metadata(x=1)


# --------------------------------------------------------------------------
# Open errors

def _no_tdf(p):
    os.remove(os.path.join(p, "analysis.tdf"))


def _no_bin(p):
    os.remove(os.path.join(p, "analysis.tdf_bin"))


def _not_db(p):
    with open(os.path.join(p, "analysis.tdf"), "wb") as f:
        f.write(b"\x00garbage" * 512)


def _sql(statement):
    def damage(p):
        con = sqlite3.connect(os.path.join(p, "analysis.tdf"))
        with con:
            con.executescript(statement)
        con.close()
    return damage


OPEN_ERRORS = [
    ("no_tdf", _no_tdf, "bundle missing required file: {p}/analysis.tdf"),
    ("no_files", lambda p: (_no_tdf(p), _no_bin(p)),
     "bundle missing required file: {p}/analysis.tdf"),
    ("no_bin", _no_bin, "bundle missing required file: {p}/analysis.tdf_bin"),
    ("not_db", _not_db, "file is not a database"),
    ("no_table", _sql("DROP TABLE GlobalMetadata"), "no such table: GlobalMetadata"),
    ("no_codec", _sql("DELETE FROM GlobalMetadata WHERE Key = 'TimsCompressionType'"),
     "Query returned no rows"),
    ("codec_abc", _sql("UPDATE GlobalMetadata SET Value = 'abc' "
                       "WHERE Key = 'TimsCompressionType'"), "unsupported codec: abc"),
    ("codec_blanks", _sql("UPDATE GlobalMetadata SET Value = ' -2 ' "
                          "WHERE Key = 'TimsCompressionType'"), "unsupported codec:  -2 "),
    ("codec_integer", _sql("UPDATE GlobalMetadata SET Value = 2 "
                           "WHERE Key = 'TimsCompressionType'"),
     "Invalid column type Integer at index: 0, name: Value"),
    ("max_abc", _sql("UPDATE GlobalMetadata SET Value = 'abc' "
                     "WHERE Key = 'MaxNumPeaksPerScan'"),
     'invalid metadata: GlobalMetadata.MaxNumPeaksPerScan "abc" is not an unsigned integer'),
    ("max_null", _sql("UPDATE GlobalMetadata SET Value = NULL "
                      "WHERE Key = 'MaxNumPeaksPerScan'"),
     "Invalid column type Null at index: 0, name: Value"),
]


@pytest.mark.parametrize("label, damage, message", OPEN_ERRORS, ids=[c[0] for c in OPEN_ERRORS])
def test_open_errors(bundle, label, damage, message):
    damage(bundle)
    message = message.format(p=bundle)
    if not message.startswith(("bundle missing", "unsupported codec", "invalid metadata")):
        message = "sqlite: " + message
    before = open_fds()
    with pytest.raises(RuntimeError) as info:
        velmora.Reader(bundle)
    assert type(info.value) is RuntimeError
    assert info.value.args == (message,)
    del info
    assert open_fds() == before


def test_open_errors_for_odd_paths(tmp_path):
    with pytest.raises(RuntimeError) as info:
        velmora.Reader("/no/such/dir")
    assert info.value.args == ("bundle missing required file: /no/such/dir/analysis.tdf",)
    plain = tmp_path / "plain"
    plain.write_text("x")
    with pytest.raises(RuntimeError) as info:
        velmora.Reader(str(plain))
    assert info.value.args == (f"bundle missing required file: {plain}/analysis.tdf",)


def test_reader_releases_its_files(bundle):
    before = open_fds()
    r = velmora.Reader(bundle)
    m = r.metadata()
    assert open_fds() > before
    del r
    assert open_fds() == before
    assert m.schema_version_major == 3


# --------------------------------------------------------------------------
# Integer argument conversion (shared by every id-taking method)

@pytest.fixture
def frame_reader(tmp_path):
    if not hasattr(velmora.Reader, "frame"):
        pytest.skip("Reader.frame is not there yet")
    return velmora.Reader(write(tmp_path / "run.d", frames=[tdf_writer.Frame(1, [[(5, 10)]])]))


@pytest.mark.parametrize("value, exc, message", [
    (-1, OverflowError, "out of range integral type conversion attempted"),
    (2**32, OverflowError, "out of range integral type conversion attempted"),
    (2**64, OverflowError, None),
    ("3", TypeError, None),
    (1.0, TypeError, None),
    (None, TypeError, None),
])
def test_integer_argument_conversion(frame_reader, value, exc, message):
    with pytest.raises(exc) as info:
        frame_reader.frame(value)
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message
    assert info.value.__notes__ == ["while processing 'id'"]


def test_integer_argument_forms(frame_reader):
    class Index:
        def __index__(self):
            return 1

    assert frame_reader.frame(True).id == 1
    assert frame_reader.frame(Index()).id == 1
    assert frame_reader.frame(id=1).id == 1
    with pytest.raises(RuntimeError) as info:
        frame_reader.frame(4294967295)
    assert info.value.args == ("sqlite: Query returned no rows",)
    with pytest.raises(TypeError):
        frame_reader.frames(1)
