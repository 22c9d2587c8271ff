"""Every kind of acquisition the test-bundle writer makes, through every
command and ``Run`` method: what each gives is worked out here from the
bundle's own tables and the peaks written, not from the tool.  Then the rules
for the variants (windows without a precursor, overlapping windows, frames
without data) and MALDI imaging to imzML, read back by pyimzml."""

from __future__ import annotations

import hashlib
import json
import sqlite3
import sys
from pathlib import Path

import numpy as np
import pytest
from lxml import etree
from pyteomics import mgf as pyteomics_mgf
from pyteomics import mzml as pyteomics_mzml

import tdf_writer as tw
import velmora

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "python"))

from velmora_tools import Run, cli, convert  # noqa: E402

MZML_NS = "{http://psi.hupo.org/ms/mzml}"


def source(spectrum_id: str) -> str:
    """What a spectrum id of the converter names before its number."""
    return spectrum_id.rsplit(" scan=", 1)[0]


@pytest.fixture(scope="module")
def variants(tmp_path_factory):
    """{kind: (path, Bundle)} of every preset, written once."""
    root = tmp_path_factory.mktemp("variants")
    return {k: (root / f"{k}.d", tw.write_variant(root / f"{k}.d", k)) for k in tw.VARIANTS}


def tables(path):
    """{table: rows as dicts} of the acquisition tables the bundle has."""
    con = sqlite3.connect(Path(path, "analysis.tdf"))
    con.row_factory = sqlite3.Row
    try:
        names = {r[0] for r in con.execute("SELECT name FROM sqlite_master WHERE type='table'")}
        return {t: [dict(r) for r in con.execute(f'SELECT * FROM "{t}"')] for t in names}
    finally:
        con.close()


def expected_spectra(path):
    """mzML spectra by the rules: one per MS1 frame, per PASEF row and per DIA
    window of the frame's group, and one whole-frame spectrum for a PASEF or
    DIA frame without rows; PRM frames give chromatograms only."""
    t = tables(path)
    pasef = [r["Frame"] for r in t.get("PasefFrameMsMsInfo", [])]
    group = {r["Frame"]: r["WindowGroup"] for r in t.get("DiaFrameMsMsInfo", [])}
    windows = [r["WindowGroup"] for r in t.get("DiaFrameMsMsWindows", [])]
    n = 0
    for f in t["Frames"]:
        kind = f["MsMsType"]
        if kind == 0:
            n += 1
        elif kind == 8:
            n += pasef.count(f["Id"]) or 1
        elif kind == 9:
            n += windows.count(group.get(f["Id"])) or 1
    return n


def expected_precursors(path):
    """Precursors that have selections (MGF entries)."""
    t = tables(path)
    known = {r["Id"] for r in t.get("Precursors", [])}
    return len({r["Precursor"] for r in t.get("PasefFrameMsMsInfo", [])} & known)


def run_cli(capsys, *argv):
    rc = cli.main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return rc, out, err


COMMANDS = ["info", "check", "mzml", "mgf", "export", "plot"]


@pytest.mark.parametrize("command", COMMANDS)
@pytest.mark.parametrize("kind", tw.VARIANTS)
def test_every_command_on_every_variant(variants, kind, command, tmp_path, capsys):
    path, bundle = variants[kind]
    frames = len(bundle.frames)
    if command == "info":
        rc, out, err = run_cli(capsys, "info", path, "--json")
        info = json.loads(out)
        assert info["frames"]["total"] == frames
        assert info["peaks"] == bundle.num_peaks
        assert info["calibration"]["mz_model"] == "tables"
    elif command == "check":
        rc, out, err = run_cli(capsys, "check", path)
        if kind == "pasef_no_tables":  # every frame decodes, but the run lacks its tables
            assert "of kind PASEF, but the bundle has no PasefFrameMsMsInfo table" in out
            assert out.endswith(f"{frames} frames checked, 0 corrupt, 1 other problems\n")
            assert rc == 1
            rc = 0
        else:
            assert out.endswith(f"{frames} frames checked, 0 corrupt\n")
    elif command == "mzml":
        rc, out, err = run_cli(capsys, "convert", path, "-o", tmp_path / "run.mzML")
        spectra = list(pyteomics_mzml.read(str(tmp_path / "run.mzML")))
        assert len(spectra) == expected_spectra(path)
        # Every peak of an MS1 frame is in its spectrum.
        ms1 = {source(s["id"]): len(s["m/z array"]) for s in spectra if s["ms level"] == 1}
        assert ms1 == {f"frame={f.id}": f.num_peaks for f in bundle.frames if f.msms_type == 0}
    elif command == "mgf":
        rc, out, err = run_cli(capsys, "convert", path, "-o", tmp_path / "run.mgf")
        assert len(list(pyteomics_mgf.read(str(tmp_path / "run.mgf"), use_index=False))) == \
            expected_precursors(path)
    elif command == "export":
        rc, out, err = run_cli(capsys, "export", path, "-o", tmp_path / "run.parquet")
        import pyarrow.dataset as ds

        table = ds.dataset(tmp_path / "run.parquet").to_table()
        assert table.num_rows == bundle.num_peaks
    else:
        rc, out, err = run_cli(capsys, "plot", path, "--tic", "-o", tmp_path / "tic.png")
        assert (tmp_path / "tic.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert rc == 0, err
    assert "error" not in err


@pytest.mark.parametrize("kind", tw.VARIANTS)
def test_run_methods_on_every_variant(variants, kind):
    path, bundle = variants[kind]
    run = Run(path, threads=2)
    frames = sorted(bundle.frames, key=lambda f: f.id)
    written = {f.id: f for f in frames}

    table = run.frame_table()
    assert list(table["frame_id"]) == [f.id for f in frames]
    peaks = run.peaks(columns=["frame_id", "scan", "tof", "intensity", "mz", "inv_mobility"])
    assert len(peaks) == bundle.num_peaks
    tic = run.tic()
    assert list(tic.intensity) == [int(f.intensity.sum()) for f in frames]
    bpc = run.bpc()
    assert list(bpc.intensity) == [int(f.intensity.max()) if f.num_peaks else 0 for f in frames]

    # Each filter against the same filter applied to the peaks written.
    scan = np.concatenate([f.scan for f in frames])
    tof = np.concatenate([f.tof for f in frames])
    intensity = np.concatenate([f.intensity for f in frames])
    fid = np.concatenate([np.full(f.num_peaks, f.id) for f in frames])
    mid = frames[len(frames) // 2].id
    mz_lo, mz_hi = np.quantile(peaks["mz"], [0.25, 0.75])
    im_lo, im_hi = np.quantile(peaks["inv_mobility"], [0.3, 0.6])
    cases = [
        ({"frames": [mid]}, fid == mid),
        ({"rt": (written[mid].row["Time"], None)}, fid >= mid),
        ({"msms_type": "ms1"}, np.isin(fid, [f.id for f in frames if f.msms_type == 0])),
        ({"scans": (10, 30)}, (scan >= 10) & (scan <= 30)),
        ({"tof": (100_000, 250_000)}, (tof >= 100_000) & (tof <= 250_000)),
        ({"min_intensity": 1000}, intensity >= 1000),
        ({"mz": (mz_lo, mz_hi)}, (peaks["mz"] >= mz_lo) & (peaks["mz"] <= mz_hi)),
        ({"inv_mobility": (im_lo, im_hi)},
         (peaks["inv_mobility"] >= im_lo) & (peaks["inv_mobility"] <= im_hi)),
    ]
    for filters, keep in cases:
        got = run.peaks(columns=["intensity"], **filters)
        assert len(got) == int(keep.sum()), filters
        assert int(got["intensity"].sum()) == int(intensity[keep].sum()), filters

    windows = run.windows()
    t = tables(path)
    group_of = {r["Frame"]: r["WindowGroup"] for r in t.get("DiaFrameMsMsInfo", [])}
    per_group = [r["WindowGroup"] for r in t.get("DiaFrameMsMsWindows", [])]
    assert len(windows) == (len(t.get("PasefFrameMsMsInfo", [])) + len(t.get("PrmFrameMsMsInfo", []))
                            + sum(per_group.count(g) for g in group_of.values()))
    # Window filters keep exactly the peaks in the windows' scans.
    if len(windows):
        w = {k: windows[k][0] for k in windows.columns}
        got = run.peaks(columns=["frame_id", "scan"], isolation_mz=(w["isolation_mz"],) * 2)
        same = windows["isolation_mz"] == w["isolation_mz"]
        if w["msms_type"] in (8, 9):
            assert set(zip(got["frame_id"].tolist(), got["scan"].tolist())) == {
                (int(f), int(s)) for f, s in zip(fid, scan)
                if any(f == windows["frame_id"][i] and windows["scan_begin"][i] <= s
                       < windows["scan_end"][i] for i in np.flatnonzero(same))}

    spectra = list(run.precursor_spectra())
    assert len(spectra) == expected_precursors(path)
    xic = run.xic(float(np.median(peaks["mz"])), ppm=20)
    assert len(xic.rt) == sum(f.msms_type == 0 for f in frames)
    if (table["msms_type"] == 0).any():
        mob = run.mobilogram(float(np.median(peaks["mz"])), ppm=20)
        assert int(mob.intensity.sum()) == int(xic.intensity.sum())
    assert run.is_imaging == (kind in ("maldi", "maldi_pasef"))


# ------------------------------------------------------------------ the rules


def test_selection_without_precursor(variants, tmp_path):
    path, bundle = variants["early_dia"]
    rows = tables(path)["PasefFrameMsMsInfo"]
    run = Run(path)
    got = run.peaks(columns=["frame_id", "scan", "precursor_id", "isolation_mz",
                             "isolation_width"], msms_type="pasef")
    assert (got["precursor_id"] == -1).all()
    for f, s, mz, width in zip(got["frame_id"], got["scan"], got["isolation_mz"],
                               got["isolation_width"]):
        holding = [r for r in rows if r["Frame"] == f and r["ScanNumBegin"] <= s < r["ScanNumEnd"]]
        if holding:
            assert (mz, width) == (holding[0]["IsolationMz"], holding[0]["IsolationWidth"])
        else:
            assert np.isnan(mz) and np.isnan(width)
    assert (run.windows()["precursor_id"] == -1).all()

    result = convert(path, tmp_path / "run.mzML")
    doc = etree.parse(str(tmp_path / "run.mzML"))
    ms2 = doc.findall(f".//{MZML_NS}spectrum[{MZML_NS}precursorList]")
    assert len(ms2) == len(rows) == result.spectra - bundle.counts["ms1"]
    for spectrum, row in zip(ms2, rows):
        window = spectrum.find(f".//{MZML_NS}isolationWindow")
        target = window.find(f"{MZML_NS}cvParam[@accession='MS:1000827']")
        assert float(target.get("value")) == row["IsolationMz"]
        assert spectrum.find(f".//{MZML_NS}selectedIonList") is None
    # MGF needs a precursor: nothing to write, still a success.
    assert convert(path, tmp_path / "run.mgf").spectra == 0
    assert list(Run(path).precursor_spectra()) == []


def test_msms_frames_without_rows_become_frame_spectra(variants, tmp_path):
    path, bundle = variants["pasef_no_tables"]
    convert(path, tmp_path / "run.mzML")
    spectra = {source(s["id"]): s for s in pyteomics_mzml.read(str(tmp_path / "run.mzML"))}
    for f in bundle.frames:
        s = spectra[f"frame={f.id}"]
        assert s["ms level"] == (1 if f.msms_type == 0 else 2)
        assert len(s["m/z array"]) == f.num_peaks
        assert "precursorList" not in s
    # The precursor mode has no precursor to sum: the frame spectra stay.
    assert convert(path, tmp_path / "p.mzML", ms2="precursor").spectra == len(bundle.frames)


def test_overlapping_windows(variants):
    path, bundle = variants["midia"]
    run = Run(path)
    windows = run.windows()
    frame = 2
    mine = np.flatnonzero(windows["frame_id"] == frame)
    second = mine[1]
    lo, hi = windows["scan_begin"][second], windows["scan_end"][second]
    written = bundle.frame(frame)
    in_second = (written.scan >= lo) & (written.scan < hi)
    # Scans shared with the first window count for the second window too...
    got = run.peaks(frames=frame, isolation_mz=(windows["isolation_mz"][second],) * 2,
                    columns=["scan", "precursor_id", "isolation_mz"])
    assert sorted(got["scan"].tolist()) == sorted(written.scan[in_second].tolist())
    group = tables(path)["DiaFrameMsMsInfo"][0]["WindowGroup"]
    assert len(run.peaks(frames=frame, precursors=group, columns=["scan"])) == int(
        ((written.scan >= windows["scan_begin"][mine[0]])
         & (written.scan < windows["scan_end"][mine[-1]])).sum())
    # ...while the window columns name the first window holding the scan.
    first = windows["isolation_mz"][mine[0]]
    shared = got["scan"] < windows["scan_end"][mine[0]]
    assert shared.any() and (~shared).any()
    assert (got["isolation_mz"][shared] == first).all()
    assert (got["isolation_mz"][~shared] == windows["isolation_mz"][second]).all()


def test_slice_windows_follow_the_scan(variants):
    path, bundle = variants["slice"]
    run = Run(path)
    windows = run.windows()
    for frame in (2, 3):
        mine = np.flatnonzero(windows["frame_id"] == frame)
        assert len(mine) >= 16
        assert (np.diff(windows["isolation_mz"][mine]) > 0).all()
        assert (np.diff(windows["scan_begin"][mine]) > 0).all()
        assert (windows["inv_mobility_high"][mine] > windows["inv_mobility_low"][mine]).all()
        k = mine[5]
        got = run.peaks(frames=frame, isolation_mz=(windows["isolation_mz"][k],) * 2,
                        columns=["scan"])
        s = bundle.frame(frame).scan
        assert len(got) == int(((s >= windows["scan_begin"][k]) & (s < windows["scan_end"][k])).sum())


def test_frames_without_data(variants, tmp_path, capsys):
    path, bundle = variants["empty_frames"]
    empty = [f.id for f in bundle.frames if f.row["TimsId"] is None]
    # The module keeps refusing the frame list; the companion reads the run.
    with pytest.raises(RuntimeError, match="TimsId"):
        velmora.Reader(str(path)).frames()
    run = Run(path)
    assert run.frames_without_data().tolist() == empty
    table = run.frame_table()
    assert table["num_scans"][np.isin(table["frame_id"], empty)].tolist() == [0] * len(empty)
    assert not np.isin(run.peaks(columns=["frame_id"])["frame_id"], empty).any()
    tic = run.tic()
    assert tic.intensity[np.isin(tic.frame_id, empty)].tolist() == [0] * len(empty)
    spectra = {source(s["id"]): s for s in pyteomics_mzml.read(
        str(convert(path, tmp_path / "run.mzML").output))}
    assert [len(spectra[f"frame={i}"]["m/z array"]) for i in empty] == [0] * len(empty)
    rc, out, _ = run_cli(capsys, "check", path)
    assert rc == 0
    assert [f"note: frame {i} was recorded without data (NumScans 0): no peaks" for i in empty] \
        == [line for line in out.splitlines() if line.startswith("note:")]
    rc, out, err = run_cli(capsys, "plot", path, "--frame", empty[0], "-o", tmp_path / "f.png")
    assert rc == 0 and (tmp_path / "f.png").exists(), err
    rc, out, err = run_cli(capsys, "plot", path, "--frame", 99, "-o", tmp_path / "g.png")
    assert rc == 1 and "no frame 99" in err


# ------------------------------------------------------------------ imaging


def ims_terms():
    from pyimzml.ontology.ims import terms as ims
    from pyimzml.ontology.ms import terms as ms
    from pyimzml.ontology.uo import terms as uo

    return {**ims, **ms, **uo}


def external_array(spectrum, group, ibd, dtype):
    """The values of one external array of an imzML spectrum element."""
    for array in spectrum.iter(f"{MZML_NS}binaryDataArray"):
        if array.find(f"{MZML_NS}referenceableParamGroupRef").get("ref") != group:
            continue
        param = {p.get("accession"): p.get("value") for p in array.iter(f"{MZML_NS}cvParam")}
        offset, length = int(param["IMS:1000102"]), int(param["IMS:1000103"])
        assert int(param["IMS:1000104"]) == length * np.dtype(dtype).itemsize
        return np.frombuffer(ibd[offset:offset + int(param["IMS:1000104"])], dtype=dtype)
    raise AssertionError(f"no {group} array")


@pytest.mark.parametrize("mz_bits", [64, 32])
def test_imzml_reads_back_in_pyimzml(variants, tmp_path, mz_bits):
    from pyimzml.ImzMLParser import ImzMLParser

    path, bundle = variants["maldi"]
    out = tmp_path / "run.imzML"
    result = convert(path, out, mobility=True, mz_precision=mz_bits)
    pixels = bundle.info["pixels"]
    assert result.spectra == len(pixels) and result.ibd == str(tmp_path / "run.ibd")
    x0 = min(x for x, _ in pixels.values())
    y0 = min(y for _, y in pixels.values())

    run = Run(path)
    ibd = (tmp_path / "run.ibd").read_bytes()
    doc = etree.parse(str(out))
    spectra = doc.findall(f".//{MZML_NS}spectrum")
    parser = ImzMLParser(str(out))
    assert parser.mzPrecision == ("d" if mz_bits == 64 else "f")
    assert len(parser.coordinates) == len(pixels)
    for k, (frame_id, (x, y)) in enumerate(sorted(pixels.items())):
        assert parser.coordinates[k] == (x - x0 + 1, y - y0 + 1, 1)
        mz, intensity = parser.getspectrum(k)
        peaks = run.peaks(frames=frame_id, columns=["mz", "intensity", "inv_mobility"])
        order = np.argsort(peaks["mz"], kind="stable")
        want_mz = peaks["mz"][order].astype(np.float64 if mz_bits == 64 else np.float32)
        assert mz.tolist() == want_mz.tolist()
        assert intensity.tolist() == peaks["intensity"][order].astype(np.float32).tolist()
        mobility = external_array(spectra[k], "mobilityArray", ibd, "<f4")
        assert mobility.tolist() == peaks["inv_mobility"][order].astype(np.float32).tolist()

    # The binary file carries the document's UUID first and has its SHA-1.
    content = {p.get("accession"): p.get("value")
               for p in doc.find(f".//{MZML_NS}fileContent").iter(f"{MZML_NS}cvParam")}
    assert content["IMS:1000091"] == hashlib.sha1(ibd).hexdigest() == result.sha1
    assert ibd[:16].hex().upper() == content["IMS:1000080"].strip("{}").replace("-", "")
    assert "IMS:1000031" in content  # processed
    # Every term used is the vocabulary's term of that accession.
    terms = ims_terms()
    used = {(p.get("accession"), p.get("name")) for p in doc.iter(f"{MZML_NS}cvParam")}
    assert {a for a, _ in used if a.startswith("IMS:")} >= {
        "IMS:1000050", "IMS:1000051", "IMS:1000101", "IMS:1000102", "IMS:1000103", "IMS:1000104"}
    assert [(a, n) for a, n in used if a.split(":")[0] in ("IMS", "MS", "UO")
            and terms.get(a, (None,))[0] != n] == []


def test_ion_image_shows_the_letter(variants, tmp_path, capsys):
    path, bundle = variants["maldi"]
    run = Run(path)
    mz = run.tof_to_mz(bundle.info["letter_tof"], 1)
    ion = run.ion_image(mz, ppm=5)
    raster = tw.maldi_raster()
    image = {(int(x), int(y)): ion.image[r, c] for r, y in enumerate(ion.y)
             for c, x in enumerate(ion.x)}
    assert {p for p, v in image.items() if np.isnan(v)} == set(image) - set(raster)
    assert {p for p, v in image.items() if v > 0} == bundle.info["letter"]
    rc, out, err = run_cli(capsys, "plot", path, "--ion-image", mz, "--ppm", 5,
                           "-o", tmp_path / "ion.png")
    assert rc == 0, err
    assert (tmp_path / "ion.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


@pytest.mark.parametrize("argv, message", [
    (["convert", "{ms1}", "-o", "{tmp}/x.imzML"], "not an imaging run"),
    (["plot", "{ms1}", "--ion-image", "500", "-o", "{tmp}/x.png"], "not an imaging run"),
    (["convert", "{maldi}", "-o", "{tmp}/taken.imzML"], "taken.ibd: file exists"),
])
def test_imaging_refusals(variants, tmp_path, capsys, argv, message):
    (tmp_path / "taken.ibd").write_bytes(b"not ours")
    names = {"ms1": variants["ms1_only"][0], "maldi": variants["maldi"][0], "tmp": tmp_path}
    rc, out, err = run_cli(capsys, *[a.format(**names) for a in argv])
    assert rc == 1 and message in err
    assert (tmp_path / "taken.ibd").read_bytes() == b"not ours"
    assert not (tmp_path / "x.imzML").exists() and not (tmp_path / "x.ibd").exists()


def test_imzml_skips_a_corrupt_pixel(tmp_path, capsys):
    args = tw.variant_run("maldi")
    args.pop("info")
    frames = list(args["frames"])
    frames[3].block = b"\x00" * 12  # a block that cannot be decoded
    tw.write_bundle(tmp_path / "run.d", frames, maldi_info=args["maldi_info"])
    rc, out, err = run_cli(capsys, "convert", tmp_path / "run.d", "-o", tmp_path / "a.imzML")
    assert rc == 1 and not (tmp_path / "a.imzML").exists() and not (tmp_path / "a.ibd").exists()
    rc, out, err = run_cli(capsys, "convert", tmp_path / "run.d", "-o", tmp_path / "b.imzML",
                           "--skip-corrupt")
    assert rc == 3 and f"skipped frame {frames[3].id}" in err
    doc = etree.parse(str(tmp_path / "b.imzML"))
    spectra = doc.find(f".//{MZML_NS}spectrumList")
    assert int(spectra.get("count")) == len(spectra) == len(frames) - 1
