"""Spectrum ids of every mzML mode as readers take them: a scan number per
spectrum, unique across the file, by the rules readers use (the number after
the first "scan=", or after the last "=" at the end), and parent references
that name the parent MS1 frame's spectrum."""

from __future__ import annotations

import re
import sys
from pathlib import Path

import pytest
from lxml import etree

import tdf_writer as tw
import velmora

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "python"))
sys.path.insert(0, str(ROOT / "tests"))

import simulate_run  # noqa: E402
import velmora_tools  # noqa: E402

NS = "{http://psi.hupo.org/ms/mzml}"
MODES = [
    pytest.param({}, id="selections"),
    pytest.param({"ms1": "summed"}, id="ms1-summed"),
    pytest.param({"ms2": "precursor"}, id="precursor"),
    pytest.param({"ms2": "precursor", "ms1": "summed"}, id="precursor-ms1-summed"),
]


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    """A run of every acquisition kind, and a small simulated ddaPASEF run
    (precursors selected in several frames)."""
    base = tmp_path_factory.mktemp("ids")
    mixed = base / "mixed.d"
    tw.write_realistic_run(str(mixed), 40, scale=0.02, seed=5)
    simulated = base / "sim.d"
    simulate_run.simulate(simulated, 12, seed=2, noise_per_frame=200)
    return {"mixed": mixed, "simulated": simulated}


def first_scan_token(native_id: str) -> int:
    """The scan number as a reader that takes the digits after the first
    "scan=" gets it."""
    at = native_id.index("scan=") + len("scan=")
    return int(re.match(r"\d+", native_id[at:])[0])


def trailing_number(native_id: str) -> int:
    """The scan number as a reader that takes "=digits" at the end gets it."""
    return int(re.search(r"=(\d+)$", native_id)[1])


@pytest.mark.parametrize("run", ["mixed", "simulated"])
@pytest.mark.parametrize("options", MODES)
def test_every_spectrum_has_its_own_scan_number(tmp_path, runs, run, options):
    pyopenms = pytest.importorskip("pyopenms")
    out = tmp_path / "run.mzML"
    velmora_tools.convert(runs[run], out, **options)
    doc = etree.parse(str(out))
    spectra = list(doc.iter(f"{NS}spectrum"))
    ids = [s.get("id") for s in spectra]
    assert len(ids) > 10
    # The number is the spectrum's position from 1, whichever rule reads it.
    positions = list(range(1, len(ids) + 1))
    assert [first_scan_token(i) for i in ids] == positions
    assert [trailing_number(i) for i in ids] == positions
    fmt = "MS:1002818"
    assert [pyopenms.SpectrumLookup.extractScanNumber(i, fmt) for i in ids] == positions

    # What comes before the number names the source, as the module's records do.
    reader = velmora.Reader(str(runs[run]))
    by_precursor = options.get("ms2") == "precursor"
    ms1 = {f.id for f in reader.frames() if f.msms_type == 0}
    sources = [i.rsplit(" scan=", 1)[0] for i in ids]
    assert len(set(sources)) == len(sources)
    assert {f"frame={f}" for f in ms1} <= set(sources)
    for source in sources:
        assert re.fullmatch(r"frame=\d+( scans=\d+-\d+)?|precursor=\d+", source), source
    assert any(s.startswith("precursor=") for s in sources) == by_precursor
    if not by_precursor:
        windows = {f"frame={r['native_id'].split()[0][6:]} scans={r['native_id'].split('=')[-1]}"
                   for r in reader.iter_records() if "-" in r["native_id"]}
        assert windows == {s for s in sources if "scans=" in s}

    # Every parent reference names an MS1 spectrum of the document, that of
    # the precursor's parent frame.
    by_id = {s.get("id"): s for s in spectra}
    refs = 0
    for s in spectra:
        for p in s.iter(f"{NS}precursor"):
            ref = p.get("spectrumRef")
            if ref is None:
                continue
            refs += 1
            parent = by_id[ref]
            level = [c.get("value") for c in parent.iter(f"{NS}cvParam")
                     if c.get("name") == "ms level"]
            assert level == ["1"]
            if s.get("id").startswith("precursor="):
                pid = int(s.get("id").split()[0].split("=")[1])
                assert ref.split()[0] == f"frame={reader.precursor(pid).parent_frame_id}"
    assert refs > 0


def test_mgf_titles_keep_their_form(tmp_path, runs):
    out = tmp_path / "run.mgf"
    velmora_tools.convert(runs["simulated"], out)
    titles = [line for line in out.read_text().splitlines() if line.startswith("TITLE=")]
    assert titles and all(re.match(r"TITLE=precursor=\d+ native_ids=frame=\d+ scan=\d+-\d+", t)
                          for t in titles)
