"""The native mzML writer: its document against the earlier psims writer,
schema validity and read-back by two independent readers for every option
set, the index and checksum, threads, corrupt frames and the Python API."""

from __future__ import annotations

import base64
import re
import struct
import sys
import warnings
import zlib
from importlib.resources import files
from pathlib import Path

import numpy as np
import pytest
from lxml import etree
from pyteomics import mzml as pyteomics_mzml

import tdf_writer as tw
from bundles import check_index_and_checksum, decode_errors, write_edge_run
import velmora

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "python"))
sys.path.insert(0, str(ROOT / "tests"))

import psims_mzml  # noqa: E402
import velmora_tools  # noqa: E402
from velmora_tools import cli  # noqa: E402

NS = "{http://psi.hupo.org/ms/mzml}"
MOBILITY_ARRAY = "mean inverse reduced ion mobility array"
FLOAT_TYPES = {"MS:1000521": np.float32, "MS:1000523": np.float64}


@pytest.fixture(scope="module")
def mixed_run(tmp_path_factory):
    """MS1, PASEF (some precursors without charge), DIA and PRM frames."""
    path = tmp_path_factory.mktemp("mixed") / "run.d"
    bundle = tw.write_realistic_run(str(path), 40, scale=0.02, seed=3)
    assert all(bundle.counts.get(k, 0) > 0 for k in ("ms1", "pasef", "dia", "prm"))
    return path


@pytest.fixture(scope="module")
def edge_run(tmp_path_factory):
    """Negative and unknown polarity, an empty window, a missing precursor row,
    no charge, no MS1 frame, LZF blocks."""
    path = tmp_path_factory.mktemp("edge") / "edge.d"
    write_edge_run(path, compression_type=1)
    return path


# --------------------------------------------------------------------------
# Reading a document back


def decode_array(element) -> np.ndarray:
    """A binaryDataArray's values (uncompressed and numpress-free arrays only)."""
    params = {p.get("accession") for p in element.findall(f"{NS}cvParam")}
    (dtype,) = [FLOAT_TYPES[a] for a in params if a in FLOAT_TYPES]
    raw = base64.b64decode(element.find(f"{NS}binary").text or "")
    if "MS:1000574" in params:
        raw = zlib.decompress(raw)
    return np.frombuffer(raw, dtype)


def content(path: Path) -> list:
    """The mzML element as a list of (tag, attributes, text) in document
    order, with each binary array decoded. The encoded length depends on the
    compressor and is left out; a unit of the unit ontology is referred to
    the UO vocabulary (the psims writer named PSI-MS for it)."""
    root = etree.parse(str(path)).getroot()
    mzml = root if root.tag == f"{NS}mzML" else root.find(f"{NS}mzML")
    out = []
    for el in mzml.iter():
        tag = el.tag.replace(NS, "")
        if tag == "binary":
            continue
        attrs = {} if tag == "mzML" else dict(el.attrib)
        attrs.pop("encodedLength", None)
        if attrs.get("unitAccession", "").startswith("UO:"):
            attrs["unitCvRef"] = "UO"
        if tag == "binaryDataArray":
            values = decode_array(el)
            attrs["values"] = (values.dtype.str, values.tobytes())
        out.append((tag, attrs, (el.text or "").strip()))
    return out


def idx_schema():
    xsd = files("psims.validation.xsd") / "mzML1.1.2_idx.xsd"
    return etree.XMLSchema(etree.parse(str(xsd)))


def native(run, out, **options):
    return velmora_tools.convert(run, out, force=True, **options)


# --------------------------------------------------------------------------
# The same document as the psims writer


@pytest.mark.parametrize("mobility, compression", [(True, "zlib"), (False, "none")])
@pytest.mark.parametrize("which", ["mixed_run", "edge_run"])
def test_document_equals_the_psims_writers(request, tmp_path, which, mobility, compression):
    run = request.getfixturevalue(which)
    reference, out = tmp_path / "psims.mzML", tmp_path / "native.mzML"
    psims_mzml.write_file(str(run), str(reference), mobility=mobility, compression=compression)
    result = native(run, out, mobility=mobility, compression=compression, threads=2)
    want, got = content(reference), content(out)
    assert len(got) == len(want)
    for w, g in zip(want, got):
        assert g == w
    assert result.spectra == sum(1 for tag, _, _ in got if tag == "spectrum")


# --------------------------------------------------------------------------
# Every option set: schema, index, checksum, pyteomics


OPTION_SETS = {
    "default": {},
    "no-mobility-none": {"mobility": False, "compression": "none"},
    "mz32": {"mz_precision": 32},
    "numpress": {"numpress": True},
    "numpress-none": {"numpress": True, "compression": "none"},
}


@pytest.mark.parametrize("options", OPTION_SETS.values(), ids=OPTION_SETS.keys())
def test_every_option_set_validates_and_reads_back(tmp_path, mixed_run, options):
    out = tmp_path / "run.mzML"
    result = native(mixed_run, out, threads=2, **options)
    schema = idx_schema()
    assert schema.validate(etree.parse(str(out))), schema.error_log
    offsets = check_index_and_checksum(out)

    records = list(velmora.Reader(str(mixed_run)).iter_records())
    assert result.spectra == len(records) == len(offsets) and result.skipped == {}
    numpress = options.get("numpress", False)
    mz_dtype = np.float32 if options.get("mz_precision") == 32 and not numpress else np.float64
    with pyteomics_mzml.MzML(str(out)) as reader:
        ids = [psims_mzml.document_id(r["native_id"], i + 1) for i, r in enumerate(records)]
        assert list(reader.index["spectrum"].keys()) == ids
        for rec, native_id in list(zip(records, ids))[::3]:
            spec = reader.get_by_id(native_id)
            assert spec["ms level"] == rec["ms_level"]
            mz = np.array(rec["mz"], np.float64).astype(mz_dtype)
            intensity = np.array(rec["intensity"], np.float32)
            if numpress:
                # Linear prediction keeps m/z to the fixed point that fits the largest in 31 bits.
                step = mz.max() / 2**31 if len(mz) else 0
                np.testing.assert_allclose(spec["m/z array"], mz, rtol=0, atol=step)
                np.testing.assert_allclose(spec["intensity array"], intensity, rtol=5e-4)
            else:
                np.testing.assert_array_equal(spec["m/z array"], mz)
                np.testing.assert_array_equal(spec["intensity array"], intensity)
            if options.get("mobility", True) and rec["mz"]:
                np.testing.assert_allclose(spec[MOBILITY_ARRAY],
                                           np.array(rec["inv_mobility_per_peak"], np.float32),
                                           rtol=5e-4 if numpress else 0)
            else:
                assert MOBILITY_ARRAY not in spec
            p = rec["precursor"]
            if p is not None and p["selected_mz"] is not None:
                ion = spec["precursorList"]["precursor"][0]["selectedIonList"]["selectedIon"][0]
                assert ion["selected ion m/z"] == p["selected_mz"]
        chromatograms = velmora.Reader(str(mixed_run)).read_chromatograms()
        for want in chromatograms:
            got = reader.get_by_id(want["id"])
            np.testing.assert_allclose(got["time array"], np.array(want["time_sec"], np.float32),
                                       rtol=1e-6 if numpress else 0)


def test_pyteomics_reads_the_embedded_index(tmp_path):
    # pyteomics takes the entries its XML parser yields before the document's
    # tail (which follows the index) stops it, so only an index longer than
    # one of the parser's reads is taken, and the entries of its last read
    # are not: the run is long enough for most of them to be.
    run = tw.write_realistic_run(str(tmp_path / "long.d"), 300, scale=0.005, seed=5).path
    out = tmp_path / "long.mzML"
    native(run, out)
    offsets = check_index_and_checksum(out)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pyteomics_mzml.PreIndexedMzML(str(out)) as reader:
            taken = dict(reader.index["spectrum"])
            assert len(taken) > len(offsets) // 2
            assert {k: offsets[k] for k in taken} == taken
            for native_id in list(taken)[::97]:
                assert reader.get_by_id(native_id)["id"] == native_id


def test_pyopenms_loads_spectra_precursors_and_mobility(tmp_path, mixed_run):
    pyopenms = pytest.importorskip("pyopenms")
    out = tmp_path / "run.mzML"
    native(mixed_run, out)
    exp = pyopenms.MSExperiment()
    pyopenms.MzMLFile().load(str(out), exp)
    records = list(velmora.Reader(str(mixed_run)).iter_records())
    assert exp.getNrSpectra() == len(records)
    for i, (spec, rec) in enumerate(zip(exp.getSpectra(), records)):
        assert spec.getNativeID() == psims_mzml.document_id(rec["native_id"], i + 1)
        assert spec.getMSLevel() == rec["ms_level"]
        assert spec.size() == len(rec["mz"])
        precursors = spec.getPrecursors()
        assert len(precursors) == (rec["precursor"] is not None)
        if precursors:
            p = rec["precursor"]
            want = p["selected_mz"] if p["selected_mz"] is not None else p["target_mz"]
            assert precursors[0].getMZ() == pytest.approx(want)
        arrays = [a.getName() for a in spec.getFloatDataArrays()]
        if rec["mz"]:
            assert arrays == [MOBILITY_ARRAY]
            assert spec.containsIMData()
    assert exp.getNrChromatograms() == len(velmora.Reader(str(mixed_run)).read_chromatograms())


def pasef_selections(path):
    """(spectrum id, precursor id) of every PASEF selection, in document order."""
    reader = velmora.Reader(str(path))
    number = {r["native_id"]: i + 1 for i, r in enumerate(reader.iter_records())}
    out = []
    for f in reader.frames():
        if f.msms_type == 8:
            for row in reader.pasef_msms_info_for_frame(f.id):
                native_id = f"frame={f.id} scan={row.scan_num_begin}-{row.scan_num_end}"
                out.append((psims_mzml.document_id(native_id, number[native_id]),
                            row.precursor_id))
    return out


def test_every_pasef_selection_carries_its_precursors_mobility(tmp_path, mixed_run):
    # Search engines read the precursor's mobility from the selected ion; it
    # must be the precursor's own (as --ms2 precursor writes it), not the scan's.
    pyopenms = pytest.importorskip("pyopenms")
    out = tmp_path / "run.mzML"
    native(mixed_run, out)
    by_precursor = {s.precursor_id: s for s in velmora_tools.Run(mixed_run).precursor_spectra()}
    cal = velmora.Reader(str(mixed_run)).calibration()
    selections = pasef_selections(mixed_run)
    assert len(selections) > 20 and any(by_precursor[p].ccs is None for _, p in selections)
    assert any(by_precursor[p].ccs is not None for _, p in selections)

    exp = pyopenms.MSExperiment()
    pyopenms.MzMLFile().load(str(out), exp)
    drift = {s.getNativeID(): s.getPrecursors()[0].getDriftTime() for s in exp.getSpectra()
             if s.getPrecursors()}
    with pyteomics_mzml.MzML(str(out)) as reader:
        for native_id, precursor_id in selections:
            want = by_precursor[precursor_id]
            precursor = velmora.Reader(str(mixed_run)).precursor(precursor_id)
            assert want.inv_mobility == pytest.approx(
                cal.im_intercept + cal.im_slope * precursor.scan_number, rel=1e-12)
            assert drift[native_id] == want.inv_mobility
            ion = reader.get_by_id(native_id)["precursorList"]["precursor"][0][
                "selectedIonList"]["selectedIon"][0]
            assert ion["inverse reduced ion mobility"] == want.inv_mobility
            assert ion.get("collisional cross sectional area") == want.ccs
    # DIA windows have no selected ion and so no mobility of one.
    assert all(drift[s.getNativeID()] == -1 for s in exp.getSpectra()
               if s.getPrecursors() and s.getNativeID() not in dict(selections))


def test_output_does_not_depend_on_the_thread_count(tmp_path, mixed_run):
    one, two = tmp_path / "one.mzML", tmp_path / "two.mzML"
    native(mixed_run, one, threads=1)
    native(mixed_run, two, threads=2)
    assert one.read_bytes() == two.read_bytes()


# --------------------------------------------------------------------------
# Corrupt frames


@pytest.fixture
def damaged_run(tmp_path):
    """Eight MS1 frames and a PASEF frame with three selections (11 spectra);
    frames 3 and 9 do not decode."""
    scans = [[(1000 + i, 10 + i), (2000 + i, 5)] for i in range(12)]
    bad = {"count_words": [40] + [4] * 10}  # more words than the block holds
    frames = [tw.Frame(i, scans, encode=bad if i == 3 else None) for i in range(1, 9)]
    frames.append(tw.Frame(9, scans, msms_type=8, encode=bad))
    pasef = [{"Frame": 9, "ScanNumBegin": b, "ScanNumEnd": b + 4, "IsolationMz": 500.0 + b,
              "IsolationWidth": 2.0, "CollisionEnergy": 30.0, "Precursor": 1} for b in (0, 4, 8)]
    precursors = [{"Id": 1, "LargestPeakMz": 500.5, "AverageMz": 500.7, "MonoisotopicMz": 500.2,
                   "Charge": 2, "ScanNumber": 5.0, "Intensity": 1000.0, "Parent": 1}]
    path = tmp_path / "damaged.d"
    tw.write_bundle(str(path), frames, precursors=precursors, pasef=pasef)
    messages = decode_errors(path)
    assert sorted(messages) == [3, 9]
    return path, messages


@pytest.mark.parametrize("threads", [1, 2])
def test_corrupt_frame_fails_the_conversion_and_leaves_nothing(tmp_path, damaged_run, threads):
    path, messages = damaged_run
    out = tmp_path / "out" / "run.mzML"
    out.parent.mkdir()
    with pytest.raises(RuntimeError) as e:
        native(path, out, threads=threads)
    assert str(e.value) == messages[3] and e.value.frame_id == 3
    assert list(out.parent.iterdir()) == []


def test_a_failure_without_the_frame_in_its_message_is_given_the_frame(tmp_path):
    scans = [[(1000 + i, 10 + i)] for i in range(4)]
    garbage = struct.pack("<II", 8 + 12, 4) + b"not zstd at all!"[:12]
    path = tmp_path / "zstd.d"
    tw.write_bundle(str(path), [tw.Frame(1, scans), tw.Frame(2, scans, block=garbage)])
    with pytest.raises(RuntimeError) as e:
        velmora.Reader(str(path)).decode_peaks(velmora.Reader(str(path)).frame(2))
    assert str(e.value).startswith("zstd: ")
    with pytest.raises(RuntimeError) as conversion:
        native(path, tmp_path / "x.mzML")
    assert str(conversion.value) == f"frame 2: {e.value}" and conversion.value.frame_id == 2


def test_skip_corrupt_leaves_their_spectra_out_and_keeps_the_document_whole(
        tmp_path, damaged_run, capsys):
    path, messages = damaged_run
    out = tmp_path / "run.mzML"
    rc = cli.main(["convert", str(path), "-o", str(out), "--skip-corrupt", "--threads", "2"])
    stdout, err = capsys.readouterr()
    assert rc == 3
    assert stdout == f"{out}: 7 spectra, 2 chromatograms\n"
    assert err.splitlines() == [f"velmora: skipped frame 3: {messages[3]}",
                                f"velmora: skipped frame 9: {messages[9]}",
                                "velmora: 2 corrupt frames left out"]
    schema = idx_schema()
    doc = etree.parse(str(out))
    assert schema.validate(doc), schema.error_log
    spectrum_list = doc.find(f".//{NS}spectrumList")
    assert int(spectrum_list.get("count")) == 7
    spectra = spectrum_list.findall(f"{NS}spectrum")
    assert [s.get("index") for s in spectra] == [str(i) for i in range(7)]
    # Spectra keep their numbers: those of the frames left out are not reused.
    assert [s.get("id") for s in spectra] == [f"frame={i} scan={i}" for i in (1, 2, 4, 5, 6, 7, 8)]
    assert list(check_index_and_checksum(out)) == [s.get("id") for s in spectra]


# --------------------------------------------------------------------------
# The Python function


@pytest.mark.parametrize("kw, error, message", [
    ({"compression": "gzip"}, ValueError, "compression: must be one of"),
    ({"mz_precision": 16}, ValueError, "mz_precision: must be 64 or 32"),
    ({"threads": 0}, ValueError, "threads: must be an integer between 1 and 4096"),
    ({"threads": True}, ValueError, "threads: must be an integer"),
    ({"progress": 5}, TypeError, "progress: must be callable"),
])
def test_bad_options_are_refused_before_anything_is_written(tmp_path, mixed_run, kw, error,
                                                            message):
    with pytest.raises(error, match=re.escape(message)):
        velmora_tools.convert(mixed_run, tmp_path / "x.mzML", **kw)
    assert list(tmp_path.iterdir()) == []


def test_paths_are_checked(tmp_path, mixed_run):
    existing = tmp_path / "old.mzML"
    existing.write_text("old")
    with pytest.raises(FileExistsError):
        velmora_tools.convert(mixed_run, existing)
    assert existing.read_text() == "old"
    with pytest.raises(FileNotFoundError):
        velmora_tools.convert(tmp_path / "nope.d", tmp_path / "x.mzML")
    with pytest.raises(IsADirectoryError):
        velmora_tools.convert(mixed_run, tmp_path)
    result = velmora_tools.convert(mixed_run, existing, force=True)
    assert result.output == str(existing) and existing.stat().st_size == result.bytes
    assert sorted(p.name for p in tmp_path.iterdir()) == ["old.mzML"]


def test_progress_is_reported_and_can_stop_the_conversion(tmp_path, mixed_run):
    seen = []
    out = tmp_path / "run.mzML"
    result = velmora_tools.convert(mixed_run, out, progress=lambda d, t: seen.append((d, t)))
    assert seen[-1] == (result.spectra, result.spectra)
    assert [d for d, _ in seen] == sorted(d for d, _ in seen)

    class Stop(Exception):
        pass

    def stop(done, total):
        raise Stop

    with pytest.raises(Stop):
        velmora_tools.convert(mixed_run, tmp_path / "stopped.mzML", progress=stop)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["run.mzML"]
