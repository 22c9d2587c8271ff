"""``velmora plot``: what is drawn comes from velmora_tools.Run (MS1 frames
apart from the MS/MS frames, those by acquisition kind), the time unit, the
mobilogram's zoom and CCS axis, the frame map's isolation windows, a selection
outside the run noted on the plot; usage errors."""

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


def test_tic_draws_ms1_apart_and_msms_by_acquisition_kind(bundle):
    run = Run(bundle)
    fig = plot._figure(800, 600)
    plot.plot_tic(run, bundle, fig)
    top, bottom = fig.axes
    (tic_label, tic_x, tic_y), (bpc_label, bpc_x, bpc_y) = lines(top)
    tic, bpc = run.tic("ms1"), run.bpc("ms1")
    assert (tic_label, bpc_label) == ("TIC", "BPC")
    assert tic_x.tolist() == tic.rt.tolist() == bpc_x.tolist()
    assert tic_y.tolist() == tic.intensity.tolist() and bpc_y.tolist() == bpc.intensity.tolist()
    drawn = lines(bottom)
    assert [label.split(" (")[0] for label, _, _ in drawn] == ["PASEF", "DIA", "PRM"]
    for (label, x, y), kind in zip(drawn, ["pasef", "dia", "prm"]):
        want = run.tic(kind)
        assert label == f"{label.split(' (')[0]} ({len(want.rt)} frames)"
        assert x.tolist() == want.rt.tolist() and y.tolist() == want.intensity.tolist()
    assert bottom.get_legend() is not None and bottom.get_xlabel() == "retention time (s)"


@pytest.mark.parametrize("unit, rt, want", [
    (None, [0.0, 599.0], (1.0, "s")), (None, [0.0, 601.0], (60.0, "min")),
    ("s", [0.0, 7200.0], (1.0, "s")), ("min", [0.0, 30.0], (60.0, "min")),
])
def test_time_unit_is_minutes_for_long_runs_unless_asked(unit, rt, want):
    assert plot._time_axis(np.array(rt), unit) == want


def test_rt_unit_scales_the_axis_and_says_so(bundle):
    run = Run(bundle)
    fig = plot._figure(800, 600)
    plot.plot_xic(run, bundle, 500.0, 50.0, fig, rt_unit="min")
    ((_, x, _),) = lines(fig.axes[0])
    assert x.tolist() == (run.xic(500.0, ppm=50.0).rt / 60).tolist()
    assert fig.axes[0].get_xlabel() == "retention time (min)"


def test_mobilogram_is_zoomed_to_its_signal_with_a_ccs_axis(bundle):
    from velmora_tools import ccs

    run = Run(bundle)
    mz = float(run.peaks(msms_type="ms1", columns=["mz"])["mz"][100])
    mob = run.mobilogram(mz, ppm=25.0)
    fig = plot._figure(800, 600)
    plot.plot_mobilogram(run, bundle, mz, 25.0, fig, charge=2)
    ax = fig.axes[0]
    lo, hi = sorted(ax.get_xlim())
    signal = mob.inv_mobility[mob.intensity >= 0.01 * mob.intensity.max()]
    assert lo <= signal.min() and signal.max() <= hi
    assert hi - lo < 0.8 * (mob.inv_mobility.max() - mob.inv_mobility.min())
    (top,) = [c for c in ax.child_axes]
    assert top.get_xlabel() == "CCS (Å², N₂) for charge +2"
    forward, _ = top._functions
    assert forward(1.0) == pytest.approx(ccs(1.0, mz, 2))

    fig = plot._figure(800, 600)
    plot.plot_mobilogram(run, bundle, mz, 25.0, fig, im_range=(0.7, None))
    assert fig.axes[0].get_xlim() == (0.7, float(mob.inv_mobility.max()))
    assert fig.axes[0].child_axes == []


def test_frame_map_names_its_kind_and_outlines_its_windows(bundle):
    import velmora
    from matplotlib.patches import Rectangle

    reader = velmora.Reader(bundle)
    cal = reader.calibration()
    for kind, name in ((8, "PASEF"), (9, "DIA"), (0, "MS1")):
        frame = next(f for f in reader.frames() if f.msms_type == kind)
        fig = plot._figure(800, 600)
        plot.plot_frame(reader, bundle, frame.id, fig)
        ax = fig.axes[0]
        assert f"frame {frame.id}: {name}, t=" in ax.get_title()
        boxes = sorted((round(r.get_x(), 6), round(r.get_width(), 6), round(r.get_y(), 6))
                       for r in ax.patches if isinstance(r, Rectangle))
        if kind == 8:
            rows = [(w.scan_num_begin, w.scan_num_end, w.isolation_mz, w.isolation_width)
                    for w in reader.pasef_msms_info_for_frame(frame.id)]
        elif kind == 9:
            rows = [(w.scan_num_begin, w.scan_num_end, w.isolation_mz, w.isolation_width)
                    for w in reader.dia_windows_for_frame(frame.id).windows]
        else:
            rows = []
        want = sorted((round(mz - width / 2, 6), round(width, 6),
                       round(cal.scan_to_inv_mobility(end - 1), 6)) for _, end, mz, width in rows)
        assert boxes == want and (len(rows) > 0) == (kind != 0)
        assert (f"{len(rows)} isolation windows" in ax.get_title()) == bool(rows)


@pytest.mark.parametrize("what", ["xic", "mobilogram"])
def test_a_selection_outside_the_run_warns_and_says_so_on_the_plot(bundle, what):
    run = Run(bundle)
    fig = plot._figure(800, 600)
    with pytest.warns(UserWarning, match="mz: 2499.95 to 2500.05 lies outside the acquired range"):
        getattr(plot, f"plot_{what}")(run, bundle, 2500.0, 20.0, fig)
    notes = [t.get_text() for t in fig.axes[0].texts]
    assert notes == ["nothing to draw: mz: 2499.95 to 2500.05 lies outside the acquired range "
                     "(100 to 1700)"]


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
    (["--mobilogram", "500", "--rt-unit", "min"], "--rt-unit applies only to --tic and --xic"),
    (["--xic", "500", "--charge", "2"], "--charge applies only to --mobilogram"),
    (["--tic", "--im-range", "0.8:1.2"], "--im-range applies only to --mobilogram"),
    (["--mobilogram", "500", "--im-range", "1.2:0.8"], "--im-range: low 1.2 is not below high 0.8"),
    (["--mobilogram", "500", "--charge", "0"],
     "argument --charge: must be a charge from -100 to 100 other than 0: 0"),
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
    for what in (["--tic"], ["--xic", "500"], ["--mobilogram", "500"]):
        assert cli.main(["plot", damaged, *what, "-o", str(tmp_path / "x.png")]) == 1
        assert capsys.readouterr().err == (
            f"velmora: error: {damaged}: corrupt frame 1: scan 0 header claims 4 peaks, "
            "which runs past the 3-peak stream\n")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["damaged.d"]
