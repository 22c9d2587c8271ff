"""Precursor spectra: sums against an independent NumPy computation, 1/K0 and
CCS, the MGF and --ms2 precursor mzML read back, --ms1 summed, bad input."""

from __future__ import annotations

import sys
from importlib.resources import files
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

import velmora_tools  # noqa: E402
from velmora_tools import Run, cli  # noqa: E402

NUM_SCANS = 60


def frame_peaks(rng, n):
    """n peaks over NUM_SCANS scans, TOF values drawn so some repeat across scans."""
    scans = [[] for _ in range(NUM_SCANS)]
    for _ in range(n):
        scan = int(rng.integers(0, NUM_SCANS))
        scans[scan].append((int(rng.integers(100_000, 100_400)), int(rng.integers(1, 500))))
    return [sorted(set(s), key=lambda p: p[0]) for s in scans]


PRECURSORS = [
    # Id, mono, largest, charge, scan number, parent
    (1, 500.25, 500.5, 2, 20.5, 1),
    (2, None, 600.75, None, 41.25, 1),
    (3, 700.125, 700.5, 3, 10.0, 4),
    (4, 800.0, 800.5, 1, 30.0, 4),  # no selections
]
SELECTIONS = [
    # frame, begin, end, precursor
    (2, 10, 30, 1), (2, 35, 50, 2), (3, 12, 28, 1), (5, 15, 25, 1), (5, 0, 20, 3),
    (5, 40, 60, 99),  # no Precursors row
]


@pytest.fixture(scope="module")
def dda_run(tmp_path_factory):
    """MS1 frames 1 and 4; PASEF frames 2, 3 and 5. Precursor 1 is selected in
    frames 2, 3 and 5, and frame 3 has a calibration row of its own."""
    rng = np.random.default_rng(11)
    kinds = {1: 0, 2: 8, 3: 8, 4: 0, 5: 8}
    frames = [tw.Frame(i, frame_peaks(rng, 3000 if kinds[i] == 0 else 800), msms_type=kinds[i],
                       columns={"MzCalibration": 2} if i == 3 else None)
              for i in sorted(kinds)]
    path = tmp_path_factory.mktemp("dda") / "dda.d"
    tw.write_bundle(
        str(path), frames,
        mz_calibration=[tw.mz_calibration_row(1), tw.mz_calibration_row(2, mz_lower=49.0)],
        precursors=[{"Id": i, "LargestPeakMz": largest, "AverageMz": largest + 0.1,
                     "MonoisotopicMz": mono, "Charge": charge, "ScanNumber": scan,
                     "Intensity": 1000.0 * i, "Parent": parent}
                    for i, mono, largest, charge, scan, parent in PRECURSORS],
        pasef=[{"Frame": f, "ScanNumBegin": b, "ScanNumEnd": e, "IsolationMz": 500.0 + b,
                "IsolationWidth": 2.0, "CollisionEnergy": 20.0 + f, "Precursor": p}
               for f, b, e, p in SELECTIONS])
    return path


def expected_sum(path, precursor_id):
    """The precursor's selections summed per TOF within a calibration row,
    converted to m/z and merged across rows, from Reader.decode_peaks."""
    reader, run = velmora.Reader(str(path)), Run(path)
    by_row: dict[int, dict[int, int]] = {}
    rows: dict[int, int] = {}
    for f, begin, end, p in SELECTIONS:
        if p != precursor_id:
            continue
        frame = reader.frame(f)
        row = by_row.setdefault(frame.mz_calibration_id, {})
        rows[frame.mz_calibration_id] = f
        for peak in reader.decode_peaks(frame):
            if begin <= peak.scan < end:
                row[peak.tof] = row.get(peak.tof, 0) + peak.intensity
    mz, intensity = [], []
    for cal_id, sums in by_row.items():
        tofs = np.array(sorted(sums), dtype=np.uint32)
        mz.append(run.tof_to_mz(tofs, rows[cal_id]))
        intensity.append(np.array([sums[t] for t in tofs.tolist()], dtype=np.float64))
    mz, intensity = np.concatenate(mz), np.concatenate(intensity)
    order = np.argsort(mz, kind="stable")
    return mz[order], intensity[order]


def test_uncentroided_spectra_equal_an_independent_sum(dda_run):
    spectra = {s.precursor_id: s for s in Run(dda_run).precursor_spectra(centroid_window=0)}
    assert sorted(spectra) == [1, 2, 3]  # 4 has no selections; 99 no Precursors row
    for pid, spectrum in spectra.items():
        mz, intensity = expected_sum(dda_run, pid)
        np.testing.assert_array_equal(spectrum.mz, mz)
        np.testing.assert_array_equal(spectrum.intensity, intensity)
    p1 = spectra[1]
    assert p1.frame_ids == [2, 3, 5]
    assert p1.native_ids == ["frame=2 scan=10-30", "frame=3 scan=12-28", "frame=5 scan=15-25"]
    assert len(set(np.round(p1.mz, 9))) == len(p1.mz)  # two rows do not collide here


def test_precursor_fields(dda_run):
    run, reader = Run(dda_run), velmora.Reader(str(dda_run))
    spectra = {s.precursor_id: s for s in run.precursor_spectra()}
    for pid, mono, largest, charge, scan, parent in PRECURSORS[:3]:
        s = spectra[pid]
        assert s.selected_mz == (mono if mono is not None else largest)
        assert s.charge == charge and s.precursor_intensity == 1000.0 * pid
        assert s.rt == reader.frame(parent).time and s.parent_frame_id == parent
        k0 = run.scan_to_inv_mobility(0, parent)
        slope = run.scan_to_inv_mobility(1, parent) - k0
        assert s.inv_mobility == pytest.approx(k0 + slope * scan, rel=1e-12)
        if charge is None:
            assert s.ccs is None
        else:
            assert s.ccs == pytest.approx(velmora_tools.ccs(s.inv_mobility, s.selected_mz, charge),
                                          rel=1e-12)


def test_centroiding_and_strongest_peaks(dda_run):
    run = Run(dda_run, threads=2)
    raw = {s.precursor_id: s for s in run.precursor_spectra(centroid_window=0)}
    for s in run.precursor_spectra(centroid_window=3):
        assert len(s.mz) < len(raw[s.precursor_id].mz)
        assert s.intensity.sum() == raw[s.precursor_id].intensity.sum()  # nothing lost
        assert np.all(np.diff(s.mz) > 0)
    (top,) = run.precursor_spectra([3], top_n=5, min_intensity=10)
    (full,) = run.precursor_spectra([3])
    kept = full.intensity[full.intensity >= 10]
    np.testing.assert_array_equal(np.sort(top.intensity)[::-1], np.sort(kept)[::-1][:5])
    assert np.all(np.diff(top.mz) > 0)


@pytest.mark.parametrize("kw, error, message", [
    ({"centroid_window": -1}, ValueError, "centroid_window"),
    ({"top_n": 0}, ValueError, "top_n"),
    ({"min_intensity": -1.0}, ValueError, "min_intensity"),
    ({"min_intensity": "a"}, TypeError, "min_intensity"),
])
def test_bad_arguments(dda_run, kw, error, message):
    with pytest.raises(error, match=message):
        Run(dda_run).precursor_spectra(**kw)


# --------------------------------------------------------------------------
# CCS


@pytest.mark.parametrize("mz, inv_mobility, ccs", [
    (622.0290, 0.9915, 202.96), (922.0098, 1.1986, 243.64), (1221.9906, 1.3934, 282.20)])
def test_ccs_agrees_with_published_values(mz, inv_mobility, ccs):
    assert velmora_tools.ccs(inv_mobility, mz, 1) == pytest.approx(ccs, rel=0.005)
    assert velmora_tools.inv_mobility_from_ccs(ccs, mz, 1) == pytest.approx(inv_mobility, rel=0.005)


def test_ccs_is_vectorised_and_gives_nothing_for_bad_input():
    k0 = np.array([1.0, 1.0, np.nan, -1.0, 1.0, 1.0])
    mz = np.array([500.0, 500.0, 500.0, 500.0, 0.0, 500.0])
    z = np.array([2, -2, 2, 2, 2, 0])
    out = velmora_tools.ccs(k0, mz, z)
    assert out[0] == out[1] > 0 and np.isnan(out[2:]).all()
    back = velmora_tools.inv_mobility_from_ccs(out[:2], mz[:2], z[:2])
    np.testing.assert_allclose(back, k0[:2], rtol=1e-14)
    assert isinstance(velmora_tools.ccs(1.0, 500.0, 2), float)


# --------------------------------------------------------------------------
# MGF and mzML


def test_mgf_reads_back_with_every_field(tmp_path, dda_run):
    out = tmp_path / "dda.mgf"
    result = velmora_tools.convert(dda_run, out, threads=2)
    spectra = {s.precursor_id: s for s in Run(dda_run).precursor_spectra()}
    assert result.spectra == len(spectra) and result.chromatograms == 0
    with pyteomics_mgf.MGF(str(out)) as reader:
        entries = list(reader)
    # Each precursor follows the last frame of its selections.
    order = [int(e["params"]["title"].split()[0].split("=")[1]) for e in entries]
    assert order == [2, 1, 3]
    for entry, pid in zip(entries, order):
        s = spectra[pid]
        params = entry["params"]
        assert params["title"] == (f"precursor={s.precursor_id} native_ids="
                                   + ";".join(s.native_ids))
        assert params["pepmass"] == (s.selected_mz, s.precursor_intensity)
        if s.charge is None:
            assert "charge" not in params
        else:
            assert list(params["charge"]) == [s.charge]
        assert params["rtinseconds"] == s.rt
        assert float(params["ion_mobility"]) == s.inv_mobility
        np.testing.assert_array_equal(entry["m/z array"], s.mz)
        np.testing.assert_array_equal(entry["intensity array"], s.intensity)


def test_precursor_mzml_validates_and_carries_mobility(tmp_path, dda_run):
    out = tmp_path / "dda.mzML"
    velmora_tools.convert(dda_run, out, ms2="precursor", ms1="summed")
    schema = etree.XMLSchema(etree.parse(str(files("psims.validation.xsd") / "mzML1.1.2_idx.xsd")))
    assert schema.validate(etree.parse(str(out))), schema.error_log
    spectra = {s.precursor_id: s for s in Run(dda_run).precursor_spectra()}
    reader = velmora.Reader(str(dda_run))
    with pyteomics_mzml.MzML(str(out)) as r:
        written = list(r)
    assert [s["id"] for s in written] == ["frame=1 scan=1", "precursor=2 scan=2",
                                          "frame=4 scan=3", "precursor=1 scan=4",
                                          "precursor=3 scan=5"]
    for s in written:
        if s["ms level"] == 1:  # summed over scans: every intensity of the frame, no 1/K0 array
            frame = reader.frame(int(s["id"].split()[0].split("=")[1]))
            assert s["intensity array"].sum() == frame.summed_intensities
            assert "mean inverse reduced ion mobility array" not in s
            continue
        want = spectra[int(s["id"].split()[0].split("=")[1])]
        np.testing.assert_allclose(s["m/z array"], want.mz, rtol=0)
        np.testing.assert_allclose(s["intensity array"], want.intensity, rtol=1e-7)
        ion = s["precursorList"]["precursor"][0]["selectedIonList"]["selectedIon"][0]
        assert ion["selected ion m/z"] == want.selected_mz
        assert ion["inverse reduced ion mobility"] == want.inv_mobility
        if want.ccs is not None:
            assert ion["collisional cross sectional area"] == want.ccs

    pyopenms = pytest.importorskip("pyopenms")
    exp = pyopenms.MSExperiment()
    pyopenms.MzMLFile().load(str(out), exp)
    assert exp.getNrSpectra() == len(written)
    for spec, s in zip(exp.getSpectra(), written):
        if s["ms level"] == 2:
            (precursor,) = spec.getPrecursors()
            want = spectra[int(s["id"].split()[0].split("=")[1])]
            assert precursor.getMZ() == pytest.approx(want.selected_mz)
            assert precursor.getDriftTime() == pytest.approx(want.inv_mobility)


# --------------------------------------------------------------------------
# Bad input


@pytest.fixture
def broken_run(tmp_path):
    """Precursor 1 is selected in frame 2, which does not decode; precursor 2 in
    frame 7, which does not exist; precursor 3 is fine."""
    scans = [[(100_000 + i, 10 + i)] for i in range(20)]
    frames = [tw.Frame(1, scans), tw.Frame(2, scans, msms_type=8,
                                           encode={"count_words": [30] + [2] * 18}),
              tw.Frame(3, scans, msms_type=8)]
    path = tmp_path / "broken.d"
    tw.write_bundle(str(path), frames,
                    precursors=[{"Id": i, "LargestPeakMz": 500.0, "AverageMz": 500.1,
                                 "MonoisotopicMz": 500.0, "Charge": 2, "ScanNumber": 5.0,
                                 "Intensity": 10.0, "Parent": 1} for i in (1, 2, 3)],
                    pasef=[{"Frame": f, "ScanNumBegin": 0, "ScanNumEnd": 10, "IsolationMz": 500.0,
                            "IsolationWidth": 2.0, "CollisionEnergy": 25.0, "Precursor": p}
                           for f, p in ((2, 1), (7, 2), (3, 3))])
    return path


def test_precursors_on_missing_or_corrupt_frames_fail_or_are_skipped(tmp_path, broken_run,
                                                                      capsys):
    # The conversion meets precursor 2 first: a missing frame fails at the start.
    with pytest.raises(RuntimeError, match=r"^precursor 2: frame 7 does not exist$"):
        velmora_tools.convert(broken_run, tmp_path / "x.mgf")
    with pytest.raises(RuntimeError, match=r"^precursor 1: corrupt frame 2: "):
        list(Run(broken_run).precursor_spectra())
    assert [s.precursor_id for s in Run(broken_run).precursor_spectra([3])] == [3]

    out = tmp_path / "broken.mgf"
    rc = cli.main(["convert", str(broken_run), "-o", str(out), "--skip-corrupt"])
    stdout, err = capsys.readouterr()
    assert rc == 3 and stdout == f"{out}: 1 spectra\n"
    lines = err.splitlines()
    assert len(lines) == 4
    assert lines[0].startswith("velmora: skipped frame 2: corrupt frame 2: ")
    assert lines[1].startswith("velmora: skipped precursor 1: precursor 1: corrupt frame 2: ")
    assert lines[2] == "velmora: skipped precursor 2: precursor 2: frame 7 does not exist"
    assert lines[3] == "velmora: 1 corrupt frames and 2 precursors left out"
    with pyteomics_mgf.MGF(str(out)) as reader:
        assert [e["params"]["title"].split()[0] for e in reader] == ["precursor=3"]
