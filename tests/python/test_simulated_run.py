"""Summed spectra of a simulated run against the ions put into it: the
centroider that follows the peak width keeps each fragment whole and
accurate at every m/z, where a fixed window of 2 TOF indices splits the
wider peaks of high m/z."""

from __future__ import annotations

import sys
from pathlib import Path

import numpy as np
import pytest
from pyteomics import mgf as pyteomics_mgf

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "python"))
sys.path.insert(0, str(ROOT / "tests"))

import simulate_run  # noqa: E402
import velmora_tools  # noqa: E402


@pytest.fixture(scope="module")
def simulated(tmp_path_factory):
    path = tmp_path_factory.mktemp("sim") / "run.d"
    return simulate_run.simulate(path, 30, seed=4, noise_per_frame=500, null_charge=0.2,
                                 c13_off=0.2)


def accuracy(sim, tmp_path, **options):
    out = tmp_path / "run.mgf"
    velmora_tools.convert(sim.path, out, force=True, **options)
    spectra = {int(e["params"]["title"].split()[0].split("=")[1]):
               (e["m/z array"], e["intensity array"]) for e in pyteomics_mgf.read(str(out))}
    return simulate_run.fragment_accuracy(sim, spectra)


def test_the_simulation_holds_what_it_says(simulated):
    selected = simulated.selected()
    assert len(selected) == 30 and all(1 <= p.selections <= 3 for p in selected)
    assert all(p.fragments for p in selected)
    # Perfect centroids sit on the theoretical b/y m/z of their peptide.
    from pyteomics import mass
    p = selected[0]
    y1 = mass.fast_mass(p.peptide[-1:], ion_type="y", charge=1)
    assert min(abs(m - y1) for m in p.fragments) < 1e-5 or y1 < 100


@pytest.mark.parametrize("options, recovered, median_ppm", [
    ({"centroid_resolution": 40000}, 0.97, 1.5),
    ({}, None, None),  # the fixed window of 2: high bands lose intensity
])
def test_centroids_keep_every_fragment_whole(simulated, tmp_path, options, recovered, median_ppm):
    got = accuracy(simulated, tmp_path, **options)
    assert len(got["ppm"]) > 200
    high = np.concatenate([v for band, v in got["recovery"].items() if band >= 1000])
    if recovered is None:
        assert np.median(high) < 0.9
        return
    for band, values in got["recovery"].items():
        assert np.median(values) >= recovered, band
    assert np.median(got["ppm"]) <= median_ppm
    assert np.percentile(got["ppm"], 95) <= 8.0


@pytest.mark.parametrize("options, message", [
    ({"centroid_resolution": 0}, "centroid_resolution: must be a finite number > 0"),
    ({"centroid_resolution": float("inf")}, "centroid_resolution: must be a finite number > 0"),
    ({"centroid_resolution": True}, "centroid_resolution: must be a finite number > 0"),
    ({"centroid_resolution": 4e4, "centroid_window": 3}, "exclude each other"),
    ({"centroid_resolution": 4e4, "ms1": "frame"}, "applies to summed spectra"),
])
def test_bad_resolutions_are_refused(simulated, tmp_path, options, message):
    # An mzML output when the case names an mzML option, else MGF.
    out = tmp_path / ("run.mzML" if "ms1" in options else "run.mgf")
    with pytest.raises(ValueError, match=message):
        velmora_tools.convert(simulated.path, out, **options)
    assert not out.exists()


@pytest.mark.parametrize("mode, fixed", [
    ("off", set()),
    ("fill", {"null"}),
    ("correct", {"null", "13C"}),
])
def test_refinement_recovers_charge_and_monoisotopic_mz(simulated, tmp_path, mode, fixed):
    out = tmp_path / "run.mgf"
    velmora_tools.convert(simulated.path, out, centroid_resolution=40000,
                          precursor_refinement=mode)
    entries = {int(e["params"]["title"].split()[0].split("=")[1]): e["params"]
               for e in pyteomics_mgf.read(str(out))}
    kinds = {"null": 0, "13C": 0, "right": 0}
    for p in simulated.selected():
        kind = ("null" if p.bundle_charge is None else
                "13C" if abs(p.bundle_mono_mz - p.mono_mz) > 1e-4 else "right")
        kinds[kind] += 1
        e = entries[p.id]
        charge = int(e["charge"][0]) if e.get("charge") else None
        right = charge == p.charge and abs(e["pepmass"][0] - p.mono_mz) <= p.mono_mz * 5e-6
        # Right values stay right; the others are right when the mode fixes them.
        assert right == (kind == "right" or kind in fixed), (p.id, kind)
        # The TITLE keeps what the bundle said when it was changed.
        changed = kind in fixed
        assert ("bundle_charge=" in e["title"]) == changed
        if changed and kind == "null":
            assert e["title"].endswith("bundle_mz=none bundle_charge=none")
    assert kinds["null"] >= 3 and kinds["13C"] >= 3
