"""``velmora plot --tic / --xic / --mobilogram``: what is drawn comes from
velmora_tools.Run, MS1 and MS/MS frames apart; usage errors."""

from __future__ import annotations

import struct
import sys
from pathlib import Path

import numpy as np
import pytest

import tdf_writer as tw

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "python"))

from velmora_tools import Run, cli, plot  # noqa: E402


@pytest.fixture(scope="module")
def bundle(tmp_path_factory):
    path = tmp_path_factory.mktemp("plot") / "run.d"
    written = tw.write_realistic_run(str(path), 30, scale=0.02, seed=7, keep_peaks=False)
    assert written.counts["ms1"] >= 3
    return str(path)


def lines(ax):
    return [(line.get_label(), line.get_xdata(), line.get_ydata()) for line in ax.get_lines()]


def test_tic_draws_ms1_and_msms_frames_apart(bundle):
    run = Run(bundle)
    fig = plot._figure(800, 600)
    plot.plot_tic(run, bundle, fig)
    top, bottom = fig.axes
    for ax, kinds in ((top, "ms1"), (bottom, ["pasef", "dia", "prm"])):
        (tic_label, tic_x, tic_y), (bpc_label, bpc_x, bpc_y) = lines(ax)
        tic, bpc = run.tic(kinds), run.bpc(kinds)
        assert (tic_label, bpc_label) == ("TIC", "BPC")
        assert tic_x.tolist() == tic.rt.tolist() == bpc_x.tolist()
        assert tic_y.tolist() == tic.intensity.tolist() and bpc_y.tolist() == bpc.intensity.tolist()


@pytest.mark.parametrize("what", ["xic", "mobilogram"])
def test_xic_and_mobilogram_draw_the_run_values(bundle, what):
    run = Run(bundle)
    mz = float(run.peaks(msms_type="ms1", columns=["mz"])["mz"][100])
    fig = plot._figure(800, 600)
    getattr(plot, f"plot_{what}")(run, bundle, mz, 25.0, fig)
    ((_, x, y),) = lines(fig.axes[0])
    if what == "xic":
        expected = run.xic(mz, ppm=25.0)
        assert x.tolist() == expected.rt.tolist()
    else:
        expected = run.mobilogram(mz, ppm=25.0)
        assert x.tolist() == expected.inv_mobility.tolist()
    assert y.tolist() == expected.intensity.tolist() and expected.intensity.sum() > 0
    assert f"m/z {mz:.4f} ± 25 ppm" in fig.axes[0].get_title()


@pytest.mark.parametrize("options", [["--xic", "500"], ["--mobilogram", "612.5", "--ppm", "0"],
                                     ["--tic"]])
def test_plot_writes_the_png(capsys, tmp_path, bundle, options):
    out = tmp_path / "plot.png"
    rc = cli.main(["plot", bundle, *options, "-o", str(out), "--width", "500", "--height", "300"])
    assert (rc, capsys.readouterr()) == (0, (f"{out}: 500x300 PNG\n", ""))
    data = out.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and struct.unpack(">II", data[16:24]) == (500, 300)


@pytest.mark.parametrize("options, message", [
    ([], "one of the arguments --tic --frame is required, or --xic MZ, --mobilogram MZ or --ion-image MZ"),
    (["--tic", "--ppm", "5"], "--ppm applies only to --xic, --mobilogram and --ion-image"),
    (["--frame", "1", "--ppm", "5"], "--ppm applies only to --xic, --mobilogram and --ion-image"),
    (["--xic", "0"], "argument --xic: must be a positive finite number: 0"),
    (["--mobilogram", "nan"], "argument --mobilogram: must be a positive finite number: nan"),
    (["--xic", "500", "--ppm", "-1"], "argument --ppm: must be a finite number >= 0: -1"),
    (["--xic", "abc"], "argument --xic: not a number: 'abc'"),
    (["--xic", "500", "--mobilogram", "500"],
     "argument --mobilogram: not allowed with argument --xic"),
])
def test_plot_usage_errors(capsys, tmp_path, bundle, options, message):
    rc = cli.main(["plot", bundle, *options, "-o", str(tmp_path / "x.png")])
    out, err = capsys.readouterr()
    assert rc == 2 and out == ""
    assert err.startswith("usage: velmora plot") and err.endswith(f"velmora plot: error: {message}\n")
    assert list(tmp_path.iterdir()) == []


def test_plot_of_a_missing_or_corrupt_bundle_is_one_line(capsys, tmp_path):
    missing = tmp_path / "nope.d"
    assert cli.main(["plot", str(missing), "--xic", "500", "-o", str(tmp_path / "x.png")]) == 1
    assert capsys.readouterr().err == f"velmora: error: {missing}: no such bundle directory\n"
    frames = [tw.Frame(1, [[(1, 1), (2, 2)], [(3, 3)]], encode={"count_words": [8]})]
    damaged = tw.write_bundle(str(tmp_path / "damaged.d"), frames).path
    assert cli.main(["plot", damaged, "--tic", "-o", str(tmp_path / "x.png")]) == 1
    assert capsys.readouterr().err == (
        f"velmora: error: {damaged}: corrupt frame 1: scan 0 header claims 4 peaks, "
        "which runs past the 3-peak stream\n")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["damaged.d"]
