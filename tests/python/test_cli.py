"""The ``velmora`` command line: info, check, convert (mzML read back by an
independent reader and validated against the schema), plot, and bad input."""

from __future__ import annotations

import json
import os
import pty
import re
import struct
import subprocess
import sys
from importlib.resources import files
from pathlib import Path

import numpy as np
import pytest
from lxml import etree
from pyteomics import mzml as pyteomics_mzml

import tdf_writer as tw
from bundles import write_edge_run
import velmora

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "python"))

from velmora_tools import cli  # noqa: E402
from psims_mzml import document_id  # noqa: E402

MZML_NS = "{http://psi.hupo.org/ms/mzml}"
MOBILITY_ARRAY = "mean inverse reduced ion mobility array"


def run_cli(capsys, *argv):
    rc = cli.main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return rc, out, err


def child_env():
    build = Path(os.environ.get("VELMORA_BUILD_DIR", "build"))
    build = build if build.is_absolute() else ROOT / build
    paths = [str(ROOT / "python"), str(build / "python")]
    return dict(os.environ, PYTHONPATH=os.pathsep.join(paths + [os.environ.get("PYTHONPATH", "")]))


def cli_subprocess(*argv, **kw):
    return subprocess.run([sys.executable, "-m", "velmora_tools.cli", *map(str, argv)],
                          env=child_env(), capture_output=True, text=True, **kw)


@pytest.fixture(scope="module")
def mixed_run(tmp_path_factory):
    """A small run with MS1, PASEF (some precursors without charge), DIA and PRM frames."""
    path = tmp_path_factory.mktemp("mixed") / "run.d"
    bundle = tw.write_realistic_run(str(path), 40, scale=0.02, seed=3)
    assert all(bundle.counts.get(k, 0) > 0 for k in ("ms1", "pasef", "dia", "prm"))
    return path, bundle


def convert(capsys, run: Path, out: Path, *options):
    rc, stdout, err = run_cli(capsys, "convert", run, "-o", out, *options)
    assert (rc, err) == (0, ""), err
    return stdout


# --------------------------------------------------------------------------
# convert


def xsd_schema():
    xsd = files("psims.validation.xsd") / "mzML1.1.2_idx.xsd"
    return etree.XMLSchema(etree.parse(str(xsd)))


def assert_mzml_matches_records(out: Path, run: Path, *, mobility=True,
                                compression="zlib compression") -> list[dict]:
    """Validate ``out`` against the schema, read it back with pyteomics and
    compare every spectrum with the record stream of ``run``."""
    doc = etree.parse(str(out))
    schema = xsd_schema()
    assert schema.validate(doc), schema.error_log
    assert doc.getroot().tag == f"{MZML_NS}indexedmzML"
    assert doc.getroot().find(f"{MZML_NS}mzML").get("version") == "1.1.0"
    compressions = {p.get("name") for p in doc.iter(f"{MZML_NS}cvParam")
                    if p.get("accession") in ("MS:1000574", "MS:1000576")}
    assert compressions <= {compression}

    records = list(velmora.Reader(str(run)).iter_records())
    with pyteomics_mzml.MzML(str(out)) as reader:
        spectra = list(reader)
    assert len(spectra) == len(records)
    # The document's id of each record, by the module's id.
    ids = {rec["native_id"]: document_id(rec["native_id"], i + 1)
           for i, rec in enumerate(records)}
    for spec, rec in zip(spectra, records):
        assert spec["id"] == ids[rec["native_id"]]
        assert spec["index"] == rec["index"]
        assert spec["ms level"] == rec["ms_level"]
        polarity = {"positive scan", "negative scan"} & spec.keys()
        assert polarity == ({f"{rec['polarity']} scan"} if rec["polarity"] else set())
        scan = spec["scanList"]["scan"][0]
        assert scan["scan start time"] == rec["retention_time_sec"]
        assert scan["scan start time"].unit_info == "second"
        assert spec["total ion current"] == rec["total_ion_current"]
        np.testing.assert_array_equal(spec["m/z array"], np.array(rec["mz"], dtype=np.float64))
        np.testing.assert_array_equal(spec["intensity array"],
                                      np.array(rec["intensity"], dtype=np.float32))
        if mobility and rec["mz"]:
            np.testing.assert_array_equal(spec[MOBILITY_ARRAY],
                                          np.array(rec["inv_mobility_per_peak"], np.float32))
        else:
            assert MOBILITY_ARRAY not in spec

        p = rec["precursor"]
        assert ("precursorList" in spec) == (p is not None)
        if p is None:
            continue
        prec = spec["precursorList"]["precursor"][0]
        assert prec["isolationWindow"]["isolation window target m/z"] == p["target_mz"]
        assert prec["isolationWindow"]["isolation window lower offset"] == p["isolation_width"] / 2
        assert "beam-type collision-induced dissociation" in prec["activation"]
        assert prec["activation"]["collision energy"] == p["collision_energy"]
        parent = p["precursor_native_id"]
        assert prec.get("spectrumRef") == ids.get(parent)
        if p["selected_mz"] is None:
            assert "selectedIonList" not in prec
        else:
            ion = prec["selectedIonList"]["selectedIon"][0]
            assert ion["selected ion m/z"] == p["selected_mz"]
            assert ion.get("charge state") == p["charge"]
    return records


@pytest.mark.parametrize("options, mobility, compression", [
    ((), True, "zlib compression"),
    (("--no-mobility", "--compression", "none"), False, "no compression"),
])
def test_convert_reads_back_and_matches_the_records(capsys, tmp_path, mixed_run, options,
                                                    mobility, compression):
    run, _ = mixed_run
    out = tmp_path / "run.mzML"
    convert(capsys, run, out, *options)
    records = assert_mzml_matches_records(out, run, mobility=mobility, compression=compression)
    kinds = {(r["ms_level"], r["precursor"] is not None and r["precursor"]["selected_mz"] is None)
             for r in records}
    assert kinds == {(1, False), (2, False), (2, True)}  # MS1, PASEF and DIA spectra all checked


def test_convert_edge_spectra(capsys, tmp_path):
    """Negative and unknown polarity, an empty PASEF window, a missing precursor
    row, a precursor without charge, and a run with no MS1 frame."""
    run = tmp_path / "edge.d"
    write_edge_run(run)
    out = tmp_path / "edge.mzML"
    rc, stdout, err = run_cli(capsys, "convert", run, "-o", out)
    assert (rc, stdout) == (0, f"{out}: 3 spectra, 2 chromatograms\n")
    assert err == (f"velmora: warning: {run}: PASEF selections of 1 frame (1) name 1 "
                   "precursors without a Precursors row (77)\n")
    records = assert_mzml_matches_records(out, run)
    assert [r["polarity"] for r in records] == ["negative", "negative", None]
    assert [len(r["mz"]) for r in records] == [2, 0, 1]
    assert records[1]["precursor"]["selected_mz"] is None  # row 77 is missing
    assert records[0]["precursor"]["charge"] is None
    assert records[0]["precursor"]["precursor_native_id"] == "frame=1 scan=1"  # not in the file


def test_convert_writes_chromatograms_and_run_description(capsys, tmp_path, mixed_run):
    run, _ = mixed_run
    out = tmp_path / "run.mzML"
    convert(capsys, run, out)
    reader = velmora.Reader(str(run))
    info, chroms = reader.run_info(), reader.read_chromatograms()

    with pyteomics_mzml.MzML(str(out)) as r:
        written = list(r.iterfind("chromatogram"))
    assert [c["id"] for c in written] == [c["id"] for c in chroms]
    assert [c["id"] for c in chroms][:2] == ["TIC", "BPC"] and len(chroms) > 2
    for got, want in zip(written, chroms):
        np.testing.assert_array_equal(got["time array"], np.array(want["time_sec"], np.float32))
        np.testing.assert_array_equal(got["intensity array"], np.array(want["intensity"], np.float32))
        assert want["chromatogram_type"]["name"] in got

    doc = etree.parse(str(out))
    ns = {"m": MZML_NS[1:-1]}
    conf = doc.find(".//m:instrumentConfiguration", ns)
    terms = {p.get("accession"): p.get("value") for p in conf.findall("m:cvParam", ns)}
    assert terms[info["instrument"]["accession"]] == ""
    assert terms["MS:1000529"] == info["instrument_serial_number"]
    source = doc.find(".//m:sourceFile", ns)
    assert source.get("name") == "run.d"
    assert {p.get("accession") for p in source.findall("m:cvParam", ns)} == {"MS:1002817", "MS:1002818"}
    run_el = doc.find(".//m:run", ns)
    assert run_el.get("startTimeStamp") == info["start_timestamp"]
    prm = [c for c in doc.iterfind(".//m:chromatogram", ns) if c.get("id").startswith("SRM_")]
    targets = [float(c.find(".//m:isolationWindow/m:cvParam", ns).get("value")) for c in prm]
    assert targets == [c["precursor_mz"] for c in chroms if c["id"].startswith("SRM_")]


def test_convert_failure_leaves_no_output_and_keeps_the_old_file(capsys, tmp_path):
    scans = [[(1000 + i, 10 + i)] for i in range(4)]
    good = tw.encode_type2(scans).data
    run = tmp_path / "bad.d"
    tw.write_bundle(str(run), [tw.Frame(1, scans), tw.Frame(2, scans), tw.Frame(3, scans, block=good[:-4])])
    out = tmp_path / "bad.mzML"
    out.write_text("previous contents")

    reader = velmora.Reader(str(run))
    with pytest.raises(RuntimeError) as decode_error:
        reader.decode_peaks(reader.frame(3))

    rc, stdout, err = run_cli(capsys, "convert", run, "-o", out, "--force")
    assert rc == 1
    assert err.splitlines() == [
        f"velmora: warning: {run}: tdf_bin truncated: 1 frame (3) unreadable: their blocks end "
        f"past the end of analysis.tdf_bin ({(run / 'analysis.tdf_bin').stat().st_size} bytes)",
        f"velmora: error: {run}: {decode_error.value}"]
    assert "frame 3" in err
    assert out.read_text() == "previous contents"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["bad.d", "bad.mzML"]


def test_convert_force_replaces_an_existing_file(capsys, tmp_path, mixed_run):
    run, _ = mixed_run
    out = tmp_path / "run.mzML"
    out.write_text("old")
    rc, _, err = run_cli(capsys, "convert", run, "-o", out)
    assert rc == 1 and err == f"velmora: error: {out}: file exists (use --force to overwrite)\n"
    assert out.read_text() == "old"
    convert(capsys, run, out, "--force")
    assert out.read_bytes().startswith(b"<?xml")
    umask = os.umask(0)
    os.umask(umask)
    assert out.stat().st_mode & 0o777 == 0o666 & ~umask  # as a plain open() would make it


# --------------------------------------------------------------------------
# check


def test_check_reports_exactly_the_corrupted_frames(capsys, tmp_path):
    scans = [[(1000 + i, 10 + i)] for i in range(5)] + [[]] * 3
    good = tw.encode_type2(scans).data
    damaged = {
        2: good[:-5],                                      # truncated zstd frame
        5: good[:8] + b"\xff" * (len(good) - 8),           # payload overwritten
        7: good[:4] + struct.pack("<I", 99) + good[8:],    # scan count disagrees
    }
    frames = [tw.Frame(i, scans, block=damaged.get(i)) for i in range(1, 9)]
    run = tmp_path / "damaged.d"
    tw.write_bundle(str(run), frames)
    reader = velmora.Reader(str(run))
    expected = []
    for f in reader.frames():
        if f.id in damaged:
            with pytest.raises(RuntimeError) as e:
                reader.decode_peaks(f)
            expected.append(f"frame {f.id}: {e.value}")

    rc, out, err = run_cli(capsys, "check", run)
    assert rc == 1 and err == ""
    lines = out.splitlines()
    assert [line for line in lines if line.startswith("frame ")] == expected
    assert lines[-1] == f"{run}: 8 frames checked, 3 corrupt"


def test_check_passes_a_sound_run(capsys, mixed_run):
    run, bundle = mixed_run
    rc, out, err = run_cli(capsys, "check", run)
    assert (rc, err) == (0, "")
    assert out.splitlines() == [f"{run}: {len(bundle.frames)} frames checked, 0 corrupt"]


def test_check_on_fallback_calibration_notes_it_once(capsys, tmp_path):
    run = tmp_path / "fallback.d"
    tw.write_bundle(str(run), [tw.Frame(1, [[(1000, 5)]])], mz_calibration=[])
    rc, out, err = run_cli(capsys, "check", run)
    assert rc == 0 and err == ""
    notes = [line for line in out.splitlines() if line.startswith("note: ")]
    assert len(notes) == 1 and "acquisition-range fallback model" in notes[0]


def test_progress_bar_only_on_a_terminal(mixed_run):
    run, _ = mixed_run
    piped = cli_subprocess("check", run)
    assert piped.returncode == 0 and piped.stderr == ""

    master, slave = pty.openpty()
    try:
        proc = subprocess.run([sys.executable, "-m", "velmora_tools.cli", "check", str(run)],
                              env=child_env(), stdout=subprocess.PIPE, stderr=slave, timeout=120)
        os.close(slave)
        seen = b""
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break
            if not chunk:
                break
            seen += chunk
    finally:
        os.close(master)
    assert proc.returncode == 0
    assert re.search(rb"\rchecking: +\d+%\|[^\r]*\| \d+/40 \[", seen)
    asked = cli_subprocess("check", run, "--progress")
    assert asked.returncode == 0 and re.search(r"checking: +\d+%.*/40 \[", asked.stderr)


# --------------------------------------------------------------------------
# info


def test_info_json_describes_the_run(capsys, mixed_run):
    run, bundle = mixed_run
    rc, out, err = run_cli(capsys, "info", "--json", run)
    assert (rc, err) == (0, "")
    info = json.loads(out)
    assert out.count("\n") == 1
    frames = info["frames"]
    assert frames == {"total": len(bundle.frames), "ms1": bundle.counts["ms1"],
                      "pasef": bundle.counts["pasef"], "dia": bundle.counts["dia"],
                      "prm": bundle.counts["prm"], "other": 0}
    times = [f.row["Time"] for f in bundle.frames]
    assert info["retention_time_sec"] == {"first": min(times), "last": max(times)}
    assert info["peaks"] == bundle.num_peaks
    assert info["instrument"] == {"accession": "MS:1003005", "name": "timsTOF Pro"}
    assert info["calibration"]["mz_model"] == "tables"
    assert info["calibration"]["fallback_reason"] is None
    assert all(info["acquisition_tables"].values())
    assert info["files"] == {"analysis.tdf": os.path.getsize(bundle.tdf),
                             "analysis.tdf_bin": os.path.getsize(bundle.tdf_bin)}


def test_info_table_on_a_sparse_bundle(capsys, tmp_path):
    run = tmp_path / "sparse.d"
    tw.write_bundle(str(run), [tw.Frame(1, [[(1000, 5)]]), tw.Frame(2, [[(900, 7)]], msms_type=2)],
                    mz_calibration=[], precursors=[], pasef=[])
    rc, out, err = run_cli(capsys, "info", run)
    assert rc == 0
    assert re.fullmatch(r"velmora: warning: .*acquisition-range fallback model.*\n", err)
    rows = {m[1]: m[2] for m in re.finditer(r"^ *(\S.*?)  +(.*)$", out, re.M)}
    assert rows["m/z calibration"] == "range_fallback"
    assert rows["fallback reason"].startswith("MzCalibration row 1")
    assert rows["acquisition tables"] == "Precursors, PasefFrameMsMsInfo"
    assert (rows["frames"], rows["MS1"], rows["PASEF"], rows["other"]) == ("2", "1", "0", "1")
    assert rows["retention time"] == "0.100 s to 0.200 s"


# --------------------------------------------------------------------------
# plot


def png_size(path: Path) -> tuple[int, int]:
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR"
    return struct.unpack(">II", data[16:24])


@pytest.mark.parametrize("what, size", [
    (("--tic",), (640, 480)),
    (("--frame", "1"), (1001, 333)),
    (("--frame", "2"), (1200, 800)),
])
def test_plot_writes_a_png_of_the_requested_size(capsys, tmp_path, mixed_run, what, size):
    from PIL import Image

    run, _ = mixed_run
    out = tmp_path / "plot.png"
    rc, stdout, err = run_cli(capsys, "plot", run, *what, "-o", out,
                              "--width", size[0], "--height", size[1])
    assert (rc, err) == (0, ""), err
    assert png_size(out) == size
    with Image.open(out) as im:
        im.load()
        assert im.size == size
        # Something was drawn: not a blank canvas.
        assert len(np.unique(np.asarray(im.convert("L")))) > 10


# --------------------------------------------------------------------------
# bad input


@pytest.fixture
def damaged_bundle(tmp_path):
    run = tmp_path / "damaged.d"
    run.mkdir()
    (run / "analysis.tdf").write_bytes(b"this is not an SQLite database" * 100)
    (run / "analysis.tdf_bin").write_bytes(b"")
    return run


@pytest.mark.parametrize("argv, names", [
    (["info", "{missing}"], "{missing}"),
    (["check", "{missing}"], "{missing}"),
    (["info", "{damaged}"], "{damaged}"),
    (["check", "{damaged}"], "{damaged}"),
    (["convert", "{damaged}", "-o", "{tmp}/x.mzML"], "{damaged}"),
    (["plot", "{missing}", "--tic", "-o", "{tmp}/x.png"], "{missing}"),
    (["convert", "{good}", "-o", "{tmp}/no/such/dir/x.mzML"], "{tmp}/no/such/dir/x.mzML"),
    (["convert", "{good}", "-o", "{tmp}"], "{tmp}"),
    (["convert", "{good}", "-o", "{existing}"], "{existing}"),
    (["plot", "{good}", "--tic", "-o", "{existing}"], "{existing}"),
    (["plot", "{good}", "--frame", "999", "-o", "{tmp}/x.png"], "{good}"),
])
def test_bad_input_gives_one_line_naming_the_file(capsys, tmp_path, mixed_run, damaged_bundle,
                                                  argv, names):
    existing = tmp_path / "exists.png"
    existing.write_text("keep")
    subst = {"missing": tmp_path / "nope.d", "damaged": damaged_bundle, "tmp": tmp_path,
             "good": mixed_run[0], "existing": existing}
    argv = [a.format(**subst) for a in argv]
    rc, out, err = run_cli(capsys, *argv)
    assert rc == 1 and out == ""
    assert err.startswith("velmora: error: ") and err.count("\n") == 1
    assert names.format(**subst) in err
    assert existing.read_text() == "keep"
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(["exists.png", "damaged.d"])


def test_subprocess_errors_without_traceback_and_help_everywhere(tmp_path):
    missing = tmp_path / "nope.d"
    r = cli_subprocess("convert", missing, "-o", tmp_path / "x.mzML")
    assert r.returncode == 1 and r.stdout == ""
    assert r.stderr == f"velmora: error: {missing}: no such bundle directory\n"
    for command in ("info", "check", "convert", "plot"):
        h = cli_subprocess(command, "--help")
        assert h.returncode == 0 and h.stdout.startswith(f"usage: velmora {command}")
    usage = cli_subprocess("plot", "run.d", "-o", "x.png")
    assert usage.returncode == 2 and "one of the arguments --tic --frame is required" in usage.stderr
