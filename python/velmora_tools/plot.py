"""``velmora plot``: the TIC/BPC of a run (MS1 frames, and the MS/MS frames by
acquisition kind), an extracted-ion chromatogram or mobilogram, or one frame as
an m/z x 1/K0 map with its isolation windows. The image format follows the
output's suffix."""

from __future__ import annotations

import warnings
from typing import Any, Optional

import numpy as np

from .common import (CliError, atomic_output, bundle_error, check_output, open_reader,
                     open_run)

DPI = 100
DEFAULT_PPM = 10.0  # --ppm of --xic and --mobilogram
LONG_RUN = 600.0  # seconds: longer runs are drawn in minutes unless --rt-unit says

# The acquisition kinds by MsMsType, as the legends name them.
KIND_NAMES = {0: "MS1", 2: "MS/MS", 8: "PASEF", 9: "DIA", 10: "PRM"}
# The share of a mobilogram's largest scan below which the zoom does not look.
ZOOM_FLOOR = 0.01


def _figure(width: int, height: int):
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    # A figure of its own on the Agg canvas: no pyplot state, no display.
    fig = Figure(figsize=(width / DPI, height / DPI), dpi=DPI)
    FigureCanvasAgg(fig)
    return fig


def _time_axis(rt: np.ndarray, unit: Optional[str] = None) -> tuple[float, str]:
    """Seconds per unit and its name: ``unit`` when given, else minutes for
    runs longer than ten minutes and seconds for shorter ones."""
    if unit is None:
        span = float(np.nanmax(rt)) if len(rt) and np.isfinite(rt).any() else 0.0
        unit = "min" if span > LONG_RUN else "s"
    return (60.0 if unit == "min" else 1.0), unit


def _note(ax, text: str) -> None:
    """A remark in the corner of a panel (a selection outside the run)."""
    ax.text(0.01, 0.98, text, ha="left", va="top", transform=ax.transAxes, fontsize="small",
            color="firebrick", wrap=True)


def _kind_name(kind: int) -> str:
    return KIND_NAMES.get(int(kind), f"MsMsType {int(kind)}")


def plot_tic(run, bundle: str, fig, rt_unit: Optional[str] = None) -> None:
    """TIC and BPC of the MS1 frames above; below, the TIC of the MS/MS
    frames, one line per acquisition kind."""
    try:
        kinds = run.frame_table()["msms_type"]
        tic, bpc = run.tic(), run.bpc()
    except RuntimeError as e:
        raise bundle_error(bundle, e) from None
    if not len(tic.rt):
        raise CliError(f"{bundle}: the run has no frames")
    scale, unit = _time_axis(tic.rt, rt_unit)
    top = fig.add_subplot(2, 1, 1)
    bottom = fig.add_subplot(2, 1, 2, sharex=top)
    ms1 = kinds == 0
    if ms1.any():
        for chrom, name, width in ((tic, "TIC", 0.9), (bpc, "BPC", 0.6)):
            top.plot(tic.rt[ms1] / scale, chrom.intensity[ms1].astype(np.float64),
                     linewidth=width, label=name)
        top.legend(loc="upper right")
    else:
        top.text(0.5, 0.5, "no MS1 frames", ha="center", va="center", transform=top.transAxes)
    top.set_title(f"{bundle}  MS1 frames", fontsize="medium")
    msms = [k for k in np.unique(kinds).tolist() if k != 0]
    for kind in msms:
        keep = kinds == kind
        bottom.plot(tic.rt[keep] / scale, tic.intensity[keep].astype(np.float64),
                    linewidth=0.8, marker="." if keep.sum() < 50 else None, markersize=3,
                    label=f"{_kind_name(kind)} ({int(keep.sum())} frames)")
    if msms:
        bottom.legend(loc="upper right", title="TIC by acquisition")
    else:
        bottom.text(0.5, 0.5, "no MS/MS frames", ha="center", va="center",
                    transform=bottom.transAxes)
    bottom.set_title(f"{bundle}  MS/MS frames", fontsize="medium")
    for ax in (top, bottom):
        ax.set_ylabel("intensity (counts)")
    bottom.set_xlabel(f"retention time ({unit})")


def _selection(bundle: str, call) -> tuple[Any, list[str]]:
    """What ``call()`` returns and the texts of the warnings it gave (shown
    again to the caller, and noted on the plot)."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            value = call()
        except RuntimeError as e:
            raise bundle_error(bundle, e) from None
    texts = []
    for w in caught:
        warnings.warn_explicit(w.message, w.category, w.filename, w.lineno)
        if issubclass(w.category, UserWarning) and "the selection is empty" in str(w.message):
            texts.append(str(w.message).split("the selection is empty: ", 1)[1])
    return value, texts


def _plot_profile(fig, x, y, xlabel: str, title: str, notes: list[str]):
    """One line of summed intensities, or a note that no frame was selected."""
    ax = fig.add_subplot(1, 1, 1)
    if len(x):
        ax.plot(x, y.astype(np.float64), linewidth=0.9)
    else:
        ax.text(0.5, 0.5, "no MS1 frames", ha="center", va="center", transform=ax.transAxes)
    for text in notes:
        _note(ax, f"nothing to draw: {text}")
    ax.set_xlabel(xlabel)
    ax.set_ylabel("summed intensity (counts)")
    ax.set_title(title)
    return ax


def plot_xic(run, bundle: str, mz: float, ppm: float, fig,
             rt_unit: Optional[str] = None) -> None:
    chrom, notes = _selection(bundle, lambda: run.xic(mz, ppm=ppm))
    scale, unit = _time_axis(chrom.rt, rt_unit)
    _plot_profile(fig, chrom.rt / scale, chrom.intensity, f"retention time ({unit})",
                  f"{bundle}  XIC m/z {mz:.4f} ± {ppm:g} ppm, MS1 frames", notes)


def _zoom(k0: np.ndarray, intensity: np.ndarray) -> Optional[tuple[float, float]]:
    """The 1/K0 range where a mobilogram's signal is: the scans above
    ``ZOOM_FLOOR`` of the largest, widened by half their span each side."""
    if not len(intensity) or intensity.max() == 0:
        return None
    strong = np.flatnonzero(intensity >= ZOOM_FLOOR * float(intensity.max()))
    lo, hi = float(k0[strong].min()), float(k0[strong].max())
    pad = max((hi - lo) / 2, 3 * abs(float(k0[0] - k0[-1])) / max(len(k0) - 1, 1))
    return max(lo - pad, float(k0.min())), min(hi + pad, float(k0.max()))


def plot_mobilogram(run, bundle: str, mz: float, ppm: float, fig,
                    im_range: Optional[tuple[Optional[float], Optional[float]]] = None,
                    charge: Optional[int] = None) -> None:
    """The mobilogram, zoomed to where its signal is (``im_range`` overrides),
    with a CCS axis above for ``charge``."""
    from .ion_mobility import ccs, inv_mobility_from_ccs

    mob, notes = _selection(bundle, lambda: run.mobilogram(mz, ppm=ppm))
    ax = _plot_profile(fig, mob.inv_mobility, mob.intensity, "1/K0 (V·s/cm²)",
                       f"{bundle}  mobilogram m/z {mz:.4f} ± {ppm:g} ppm, MS1 frames", notes)
    shown = _zoom(mob.inv_mobility, mob.intensity)
    if im_range is not None:
        lo, hi = im_range
        full = (float(mob.inv_mobility.min()), float(mob.inv_mobility.max())) \
            if len(mob.inv_mobility) else (0.0, 2.0)
        shown = (full[0] if lo is None else lo, full[1] if hi is None else hi)
    if shown is not None:
        ax.set_xlim(*shown)
    if charge is not None and len(mob.inv_mobility):
        top = ax.secondary_xaxis("top", functions=(lambda k: ccs(k, mz, charge),
                                                   lambda c: inv_mobility_from_ccs(c, mz, charge)))
        top.set_xlabel(f"CCS (Å², N₂) for charge {charge:+d}")


def _windows(reader, frame) -> list[tuple[int, int, float, float, str]]:
    """The isolation windows of a PASEF or DIA frame: (scan begin, scan end,
    isolation m/z, width, label)."""
    if frame.msms_type == 8:
        return [(w.scan_num_begin, w.scan_num_end, w.isolation_mz, w.isolation_width,
                 f"precursor {w.precursor_id}") for w in reader.pasef_msms_info_for_frame(frame.id)]
    if frame.msms_type == 9:
        group = reader.dia_windows_for_frame(frame.id)
        if group is not None:
            return [(w.scan_num_begin, w.scan_num_end, w.isolation_mz, w.isolation_width,
                     f"group {group.window_group}") for w in group.windows]
    return []


def plot_frame(reader, bundle: str, frame_id: int, fig) -> None:
    from matplotlib.colors import LogNorm
    from matplotlib.patches import Rectangle

    try:
        frame = reader.frame(frame_id)
    except RuntimeError as e:
        if _without_data(bundle, frame_id):
            ax = fig.add_subplot(1, 1, 1)
            ax.text(0.5, 0.5, "no peaks: recorded without data", ha="center", va="center",
                    transform=ax.transAxes)
            ax.set_title(f"{bundle}  frame {frame_id}")
            return
        raise CliError(f"{bundle}: no frame {frame_id} ({e})") from None
    try:
        spec = reader.decode_spectrum(frame)
        windows = _windows(reader, frame)
        calibration = reader.calibration()
    except RuntimeError as e:
        raise bundle_error(bundle, e) from None
    ax = fig.add_subplot(1, 1, 1)
    title = (f"{bundle}  frame {frame.id}: {_kind_name(frame.msms_type)}, "
             f"t={frame.time:.2f} s, {len(spec)} peaks")
    if windows:
        title += f", {len(windows)} isolation windows"
    if len(spec):
        weights = spec.intensity.astype(np.float64)
        h, xe, ye = np.histogram2d(spec.mz, spec.inv_mobility, bins=(600, 300), weights=weights)
        h[h <= 0] = np.nan
        vmax = np.nanmax(h) if np.isfinite(h).any() else 1.0
        vmin = max(np.nanmin(h), 1.0) if np.isfinite(h).any() else 1.0
        mesh = ax.pcolormesh(xe, ye, h.T, norm=LogNorm(vmin=vmin, vmax=max(vmax, vmin * 1.0001)),
                             cmap="viridis", shading="flat", rasterized=True)
        fig.colorbar(mesh, ax=ax, label="summed intensity (counts)")
    else:
        ax.text(0.5, 0.5, "no peaks", ha="center", va="center", transform=ax.transAxes)
    for begin, end, centre, width, _ in windows:
        # Scans run from high 1/K0 (scan 0) down; the window covers [begin, end).
        k_high = calibration.scan_to_inv_mobility(begin)
        k_low = calibration.scan_to_inv_mobility(max(end - 1, begin))
        ax.add_patch(Rectangle((centre - width / 2, min(k_low, k_high)), width,
                               abs(k_high - k_low), fill=False, edgecolor="red", linewidth=0.9))
    if windows:
        ax.plot([], [], color="red", linewidth=0.9, label="isolation window")
        ax.legend(handles=[ax.get_lines()[-1]], loc="upper right")
    ax.set_xlabel("m/z")
    ax.set_ylabel("1/K0 (V·s/cm²)")
    ax.set_title(title)


def _without_data(bundle: str, frame_id: int) -> bool:
    """Whether the frame the module refuses was recorded without data."""
    from .acquisitions import _quiet_run

    try:
        return frame_id in _quiet_run(bundle).frames_without_data().tolist()
    except (ImportError, RuntimeError):
        return False


def plot_ion_image(run, bundle: str, mz: float, ppm: float, fig) -> None:
    """The ion image of an imaging run on its raster, pixels without a spot blank."""
    try:
        ion = run.ion_image(mz, ppm=ppm)
    except ValueError as e:
        raise CliError(f"{bundle}: {str(e).split(': ', 1)[-1]}") from None
    except RuntimeError as e:
        raise bundle_error(bundle, e) from None
    ax = fig.add_subplot(1, 1, 1)
    image = np.ma.masked_invalid(ion.image)
    cmap = matplotlib_colormap("viridis")
    cmap.set_bad(alpha=0.0)  # no spot: blank
    extent = (ion.x[0] - 0.5, ion.x[-1] + 0.5, ion.y[-1] + 0.5, ion.y[0] - 0.5)
    shown = ax.imshow(image, cmap=cmap, extent=extent, interpolation="nearest", origin="upper")
    fig.colorbar(shown, ax=ax, label="summed intensity (counts)")
    ax.set_xlabel("x (index position)")
    ax.set_ylabel("y (index position)")
    ax.set_aspect("equal")
    ax.set_title(f"{bundle}  ion image m/z {mz:.4f} ± {ppm:g} ppm")


def matplotlib_colormap(name: str):
    """A copy of a registered colormap, safe to change."""
    import matplotlib

    return matplotlib.colormaps[name].copy()


def run(args) -> int:
    bundle, out = args.bundle, args.output
    if args.width < 100 or args.height < 100 or args.width > 20000 or args.height > 20000:
        raise CliError("--width and --height must be between 100 and 20000 pixels")
    source = open_reader(bundle) if args.frame is not None else open_run(bundle)
    check_output(out, args.force, [args.bundle])
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        raise CliError("plot needs the matplotlib package: pip install 'velmora[tools]'") from None
    from .output_names import plot_format

    try:
        fmt = plot_format(out)
    except ValueError as e:
        raise CliError(str(e)) from None
    fig = _figure(args.width, args.height)
    ppm = DEFAULT_PPM if args.ppm is None else args.ppm
    if args.tic:
        plot_tic(source, bundle, fig, args.rt_unit)
    elif args.xic is not None:
        plot_xic(source, bundle, args.xic, ppm, fig, args.rt_unit)
    elif args.mobilogram is not None:
        plot_mobilogram(source, bundle, args.mobilogram, ppm, fig, args.im_range, args.charge)
    elif getattr(args, "ion_image", None) is not None:
        plot_ion_image(source, bundle, args.ion_image, ppm, fig)
    else:
        plot_frame(source, bundle, args.frame, fig)
    fig.tight_layout()
    with atomic_output(out) as fh:
        fig.savefig(fh, format=fmt, dpi=DPI)
    print(f"{out}: {args.width}x{args.height} {fmt.upper()}")
    return 0
