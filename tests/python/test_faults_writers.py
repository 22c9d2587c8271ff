"""Damaged bundles through ``velmora convert`` in every output mode: frames
that do not decode are skipped and named (or fail the conversion, naming
them), ids are never shared, no number that is not finite is written, a
calibration fallback is recorded; the bundle is left as it was and what is
written is whole and valid."""

from __future__ import annotations

import hashlib
import math
import re
import struct
import sys
from dataclasses import dataclass, field
from importlib.resources import files
from pathlib import Path
from typing import Callable

import pytest
from lxml import etree
from pyteomics import mgf as pyteomics_mgf

import tdf_writer as tw
from bundles import NS, check_index_and_checksum

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "python"))

from velmora_tools import cli  # noqa: E402

# --------------------------------------------------------------------------
# The run and its damage

# Frame id -> MsMsType: MS1 1, 5, 8; PASEF 2 (precursor 1) and 6 (precursor
# 2), two selections each, both precursors with parent frame 5 (after one of
# its children, before the other); DIA 3, two windows; PRM 4 and 7, one target.
KINDS = {1: 0, 2: 8, 3: 9, 4: 10, 5: 0, 6: 8, 7: 10, 8: 0}
PRM_FRAMES = {4, 7}
SCANS = [[(1000 + 37 * i + 5 * k, 10 + i + k) for k in range(3)] for i in range(12)]
TOO_MANY_WORDS = {"count_words": [40] + [4] * 10}
NOT_ZSTD = struct.pack("<II", 8 + 12, 12) + b"not zstd at!"
INF = float("inf")


def write_run(path: Path, *, encode=None, blocks=None, times=None, **kw) -> tw.Bundle:
    encode, blocks, times = encode or {}, blocks or {}, times or {}
    frames = [tw.Frame(i, SCANS, msms_type=t, time=times.get(i), encode=encode.get(i),
                       block=blocks.get(i)) for i, t in KINDS.items()]
    precursors = [{"Id": p, "LargestPeakMz": 500.5 + p, "AverageMz": 500.7 + p,
                   "MonoisotopicMz": 500.2 + p, "Charge": 2, "ScanNumber": 5.0,
                   "Intensity": 1000.0, "Parent": 5} for p in (1, 2)]
    pasef = [{"Frame": f, "ScanNumBegin": b, "ScanNumEnd": b + 4, "IsolationMz": 500.0 + p,
              "IsolationWidth": 2.0, "CollisionEnergy": 30.0, "Precursor": p}
             for f, p in ((2, 1), (6, 2)) for b in (0, 4)]
    windows = [{"WindowGroup": 1, "ScanNumBegin": b, "ScanNumEnd": b + 6,
                "IsolationMz": 600.0 + b, "IsolationWidth": 25.0, "CollisionEnergy": 35.0}
               for b in (0, 6)]
    prm = [{"Frame": f, "ScanNumBegin": 0, "ScanNumEnd": 12, "IsolationMz": 700.0,
            "IsolationWidth": 2.0, "CollisionEnergy": 30.0, "Target": 1} for f in PRM_FRAMES]
    targets = [{"Id": 1, "ExternalId": "t1", "Time": 0.5, "OneOverK0": 1.0,
                "MonoisotopicMz": 700.1, "Charge": 2, "Description": "target"}]
    return tw.write_bundle(str(path), frames, precursors=precursors, pasef=pasef,
                           dia_info=[{"Frame": 3, "WindowGroup": 1}], dia_windows=windows,
                           prm_info=prm, prm_targets=targets, **kw)


def truncated_in_frame_7(path: Path) -> None:
    """analysis.tdf_bin cut in the middle of frame 7's block: frame 8 lies past the end."""
    bundle = write_run(path)
    cut = bundle.frame(7)
    with open(bundle.tdf_bin, "r+b") as f:
        f.truncate(cut.offset + cut.size // 2)


def offset_past_the_end(path: Path) -> None:
    bundle = write_run(path)
    write_run(path, extra_sql=[f"UPDATE Frames SET TimsId = {bundle.bin_size + 4096} WHERE Id = 2"])


@dataclass
class Damage:
    make: Callable[[Path], object]
    # Frames skipped (named) in the mzML modes, and when writing precursors
    # only (MGF), where MS1, DIA and PRM frames are not read.
    frames: set[int] = field(default_factory=set)
    mgf_frames: set[int] = field(default_factory=set)
    precursors: set[int] = field(default_factory=set)  # in the modes that write precursors


DAMAGES = {
    "corrupt MS1 frame, parent of both precursors": Damage(
        lambda p: write_run(p, encode={5: TOO_MANY_WORDS}), frames={5}),
    "corrupt PASEF frame": Damage(
        lambda p: write_run(p, encode={6: TOO_MANY_WORDS}), frames={6}, mgf_frames={6},
        precursors={2}),
    "corrupt DIA frame": Damage(lambda p: write_run(p, encode={3: TOO_MANY_WORDS}), frames={3}),
    "PRM frame that is no zstd frame": Damage(lambda p: write_run(p, blocks={7: NOT_ZSTD}),
                                              frames={7}),
    "truncated analysis.tdf_bin": Damage(truncated_in_frame_7, frames={7, 8}),
    "block offset past the end": Damage(offset_past_the_end, frames={2}, mgf_frames={2},
                                        precursors={1}),
}

MODES = {
    "mzml": ["-o", "run.mzML"],
    "mzml summed MS1": ["-o", "run.mzML", "--ms1", "summed"],
    "mzml by precursor": ["-o", "run.mzML", "--ms2", "precursor"],
    "mgf": ["-o", "run.mgf"],
}
BY_PRECURSOR = {"mzml by precursor", "mgf"}


# --------------------------------------------------------------------------
# Running the command and reading what it wrote


def bundle_digest(path: Path) -> dict[str, str]:
    return {p.name: hashlib.sha256(p.read_bytes()).hexdigest() for p in sorted(path.iterdir())}


@dataclass
class Outcome:
    rc: int
    stdout: str
    stderr: str  # without the warnings about the bundle printed before converting
    output: Path
    leftovers: list[str]  # everything in the output directory but the output
    warnings: list[str]


def convert(capsys, run: Path, out_dir: Path, mode: str, *extra: str) -> Outcome:
    out_dir.mkdir()
    args = [str(out_dir / a) if a.startswith("run.") else a for a in MODES[mode]]
    digest = bundle_digest(run)
    rc = cli.main(["convert", str(run), *args, *extra])
    stdout, stderr = capsys.readouterr()
    assert bundle_digest(run) == digest
    output = out_dir / MODES[mode][1]
    lines = stderr.splitlines(keepends=True)
    warnings = [w for w in lines if w.startswith("velmora: warning: ")]
    return Outcome(rc, stdout, "".join(w for w in lines if w not in warnings), output,
                   sorted(p.name for p in out_dir.iterdir() if p != output), warnings)


def skipped_lines(stderr: str, what: str) -> dict[int, str]:
    return {int(m[1]): m[2] for m in re.finditer(rf"^velmora: skipped {what} (\d+): (.*)$",
                                                 stderr, re.M)}


def mzml_schema():
    return etree.XMLSchema(etree.parse(str(files("psims.validation.xsd") / "mzML1.1.2_idx.xsd")))


@dataclass
class Document:
    ids: list[str]
    refs: dict[str, str]  # spectrum id -> the spectrum its precursor refers to
    chromatograms: dict[str, int]  # id -> points
    root: etree._Element


def parent_refs(doc) -> dict[str, str]:
    return {s.get("id"): p.get("spectrumRef") for s in doc.iter(f"{NS}spectrum")
            for p in s.iter(f"{NS}precursor") if p.get("spectrumRef")}


def read_mzml(path: Path, stdout: str) -> Document:
    """The document, after checking what every reader relies on: the
    schema, the index and checksum, the counts, unique ids, references to
    spectra that are there and numbers that are finite."""
    doc = etree.parse(str(path))
    schema = mzml_schema()
    assert schema.validate(doc), schema.error_log
    spectrum_list = doc.find(f".//{NS}spectrumList")
    spectra = spectrum_list.findall(f"{NS}spectrum")
    ids = [s.get("id") for s in spectra]
    assert int(spectrum_list.get("count")) == len(spectra)
    assert [s.get("index") for s in spectra] == [str(i) for i in range(len(spectra))]
    assert len(set(ids)) == len(ids)
    assert list(check_index_and_checksum(path)) == ids
    assert stdout.startswith(f"{path}: {len(spectra)} spectra, ")
    refs = parent_refs(doc)
    assert set(refs.values()) <= set(ids)
    for element in doc.iter(f"{NS}cvParam", f"{NS}userParam"):
        assert_finite_if_number(element.get("value"))
    chromatograms = {c.get("id"): int(c.get("defaultArrayLength"))
                     for c in doc.iter(f"{NS}chromatogram")}
    return Document(ids, refs, chromatograms, doc.getroot())


def assert_finite_if_number(text: str) -> None:
    try:
        value = float(text)
    except ValueError:
        return
    assert math.isfinite(value), text


def read_mgf(path: Path, stdout: str) -> tuple[list[str], list[str]]:
    """(titles, header lines) after checking that pyteomics reads every
    entry and every number of a field is finite."""
    with pyteomics_mgf.MGF(str(path)) as reader:
        titles = [entry["params"]["title"] for entry in reader]
    assert stdout == f"{path}: {len(titles)} spectra\n"
    text = path.read_text()
    for line in text.splitlines():
        if "=" in line and not line.startswith(("TITLE=", "#")):
            for token in line.split("=", 1)[1].split():
                assert_finite_if_number(token)
    return titles, text[:text.find("BEGIN IONS")].splitlines()


@pytest.fixture(scope="module")
def clean(tmp_path_factory):
    """What the undamaged run gives in each mode: spectrum ids (or MGF titles),
    parent references and chromatogram lengths."""
    base = tmp_path_factory.mktemp("clean")
    run = base / "run.d"
    write_run(run)
    out = {}
    for i, mode in enumerate(MODES):
        target = base / str(i) / MODES[mode][1]
        target.parent.mkdir()
        rc = cli.main(["convert", str(run), "-o", str(target), *MODES[mode][2:]])
        assert rc == 0
        if mode == "mgf":
            with pyteomics_mgf.MGF(str(target)) as reader:
                out[mode] = ([e["params"]["title"] for e in reader], {}, {})
        else:
            doc = etree.parse(str(target))
            out[mode] = ([s.get("id") for s in doc.iter(f"{NS}spectrum")],
                         {c.get("id"): int(c.get("defaultArrayLength"))
                          for c in doc.iter(f"{NS}chromatogram")}, parent_refs(doc))
    assert out["mzml"][1] == {"TIC": 8, "BPC": 8, "SRM_1": 2}
    assert {frame_of(ref) for ref in out["mzml"][2].values()} == {5}
    return out


def frame_of(native_id: str) -> int | None:
    m = re.match(r"frame=(\d+) ", native_id)
    return int(m[1]) if m else None


def precursor_of(native_id: str) -> int | None:
    m = re.match(r"precursor=(\d+)", native_id)
    return int(m[1]) if m else None


# --------------------------------------------------------------------------
# Frames that do not decode


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("damage", DAMAGES)
def test_skip_corrupt_skips_and_names_the_frames_and_writes_a_whole_file(
        capsys, tmp_path, clean, damage, mode):
    d = DAMAGES[damage]
    run = tmp_path / "run.d"
    d.make(run)
    got = convert(capsys, run, tmp_path / "out", mode, "--skip-corrupt")

    frames = d.mgf_frames if mode == "mgf" else d.frames
    precursors = d.precursors if mode in BY_PRECURSOR else set()
    assert got.rc == (3 if frames or precursors else 0), got.stderr
    assert got.leftovers == []
    named = skipped_lines(got.stderr, "frame")
    assert set(named) == frames
    for frame_id, message in named.items():
        assert re.match(rf"(corrupt )?frame {frame_id}: ", message), message
    assert set(skipped_lines(got.stderr, "precursor")) == precursors

    ids, lengths, refs = clean[mode]
    kept = [i for i in ids if frame_of(i) not in frames and precursor_of(i) not in precursors]
    if mode == "mgf":
        titles, _ = read_mgf(got.output, got.stdout)
        assert titles == [t for t in ids if precursor_of(t) not in precursors]
        return
    doc = read_mzml(got.output, got.stdout)
    assert doc.ids == kept
    # A reference goes with its parent, before or after the child.
    assert doc.refs == {i: r for i, r in refs.items() if i in kept and r in kept}
    # A skipped PRM frame leaves its point out of the target trace only.
    assert doc.chromatograms == {**lengths, "SRM_1": lengths["SRM_1"] - len(frames & PRM_FRAMES)}


@pytest.mark.parametrize("damage, mode", [
    (damage, mode) for damage, d in DAMAGES.items() for mode in MODES
    if (d.mgf_frames if mode == "mgf" else d.frames)])
def test_without_skip_corrupt_the_failure_names_the_frame_and_leaves_nothing(
        capsys, tmp_path, damage, mode):
    d = DAMAGES[damage]
    frames = d.mgf_frames if mode == "mgf" else d.frames
    run = tmp_path / "run.d"
    d.make(run)
    got = convert(capsys, run, tmp_path / "out", mode)
    assert got.rc == 1
    assert re.fullmatch(rf"velmora: error: {re.escape(str(run))}: (corrupt )?frame "
                        rf"({'|'.join(map(str, frames))}): .*\n", got.stderr), got.stderr
    assert not got.output.exists() and got.leftovers == []


# --------------------------------------------------------------------------
# Ids, numbers and the calibration


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("skip", [[], ["--skip-corrupt"]])
def test_a_duplicated_frames_row_is_refused_naming_the_id(capsys, tmp_path, mode, skip):
    run = tmp_path / "run.d"
    write_run(run, extra_sql=["INSERT INTO Frames SELECT * FROM Frames WHERE Id = 5"])
    got = convert(capsys, run, tmp_path / "out", mode, *skip)
    assert got.rc == 1
    assert got.stderr == (f"velmora: error: {run}: frame id 5 appears in more than one Frames "
                          "row; its spectra would share one id\n")
    assert got.warnings == [f"velmora: warning: {run}: frame ids that appear more than once in "
                            "Frames: 5\n"]
    assert not got.output.exists() and got.leftovers == []


def test_repeated_selection_rows_are_refused_naming_the_id(capsys, tmp_path):
    run = tmp_path / "run.d"
    write_run(run, extra_sql=[
        "INSERT INTO PasefFrameMsMsInfo SELECT * FROM PasefFrameMsMsInfo WHERE Frame = 6"])
    got = convert(capsys, run, tmp_path / "out", "mzml")
    assert got.rc == 1
    assert 'two spectra would share the source "frame=6 scans=0-4"' in got.stderr
    assert not got.output.exists() and got.leftovers == []


NON_FINITE = [
    "UPDATE Precursors SET MonoisotopicMz = 1e999, Intensity = -1e999 WHERE Id = 2",
    "UPDATE PasefFrameMsMsInfo SET CollisionEnergy = -1e999, IsolationMz = 1e999 WHERE Frame = 6",
    "UPDATE DiaFrameMsMsWindows SET IsolationWidth = 1e999, CollisionEnergy = 1e999",
    "UPDATE Frames SET AccumulationTime = 1e999 WHERE Id = 1",
    "UPDATE PrmTargets SET MonoisotopicMz = -1e999",
]


@pytest.mark.parametrize("mode", MODES)
def test_numbers_that_are_not_finite_are_left_out(capsys, tmp_path, clean, mode):
    run = tmp_path / "run.d"
    write_run(run, times={5: INF, 6: -INF}, extra_sql=NON_FINITE)
    got = convert(capsys, run, tmp_path / "out", mode)
    assert got.rc == 0, got.stderr
    assert got.leftovers == []
    if mode == "mgf":
        titles, _ = read_mgf(got.output, got.stdout)
        assert titles == clean[mode][0]
        text = got.output.read_text()
        assert "RTINSECONDS" not in text.split("TITLE=precursor=2 ")[1]  # parent frame 5
        return
    doc = read_mzml(got.output, got.stdout)
    assert doc.ids == clean[mode][0]
    times = {s.get("id").rsplit(" scan=", 1)[0]: [p.get("value") for p in s.iter(f"{NS}cvParam")
                           if p.get("name") == "scan start time"]
             for s in doc.root.iter(f"{NS}spectrum")}
    assert times["frame=5"] == [] and times["frame=1"] == ["0.1"]


@pytest.mark.parametrize("mode", MODES)
def test_a_calibration_fallback_is_recorded_in_the_file(capsys, tmp_path, clean, mode):
    run = tmp_path / "run.d"
    write_run(run, mz_calibration=[])
    got = convert(capsys, run, tmp_path / "out", mode)
    assert got.rc == 0 and got.leftovers == []
    reason = "MzCalibration row 1: is referenced by Frames but missing from the table"
    if mode == "mgf":
        titles, header = read_mgf(got.output, got.stdout)
        assert titles == clean[mode][0]
        assert header == ["# m/z calibration model: range_fallback",
                          f"# m/z calibration fallback reason: {reason}", ""]
        return
    doc = read_mzml(got.output, got.stdout)
    method = doc.root.find(f".//{NS}dataProcessing/{NS}processingMethod")
    assert {p.get("name"): p.get("value") for p in method.iter(f"{NS}userParam")} == {
        "m/z calibration model": "range_fallback", "m/z calibration fallback reason": reason}

