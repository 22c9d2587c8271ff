"""``velmora plot``: the TIC/BPC of a run (MS1 and MS/MS frames apart), an
extracted-ion chromatogram or mobilogram, or one frame as an m/z x 1/K0 map."""

from __future__ import annotations

import numpy as np

from .common import (CliError, atomic_output, bundle_error, check_output, open_reader,
                     open_run)

DPI = 100
DEFAULT_PPM = 10.0  # --ppm of --xic and --mobilogram


def _figure(width: int, height: int):
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    # A figure of its own on the Agg canvas: no pyplot state, no display.
    fig = Figure(figsize=(width / DPI, height / DPI), dpi=DPI)
    FigureCanvasAgg(fig)
    return fig


def _time_axis(rt: np.ndarray) -> tuple[float, str]:
    """Minutes for runs of more than ten minutes, seconds for shorter ones."""
    span = float(np.nanmax(rt)) if np.isfinite(rt).any() else 0.0
    return (60.0, "min") if span > 600 else (1.0, "s")


def plot_tic(run, bundle: str, fig) -> None:
    """TIC and BPC of the MS1 frames above, of the MS/MS frames below."""
    try:
        kinds = run.frame_table()["msms_type"]
        tic, bpc = run.tic(), run.bpc()
    except RuntimeError as e:
        raise bundle_error(bundle, e) from None
    if not len(tic.rt):
        raise CliError(f"{bundle}: the run has no frames")
    scale, unit = _time_axis(tic.rt)
    top = fig.add_subplot(2, 1, 1)
    bottom = fig.add_subplot(2, 1, 2, sharex=top)
    for ax, keep, label in ((top, kinds == 0, "MS1 frames"), (bottom, kinds != 0, "MS/MS frames")):
        if keep.any():
            for chrom, name, width in ((tic, "TIC", 0.9), (bpc, "BPC", 0.6)):
                ax.plot(chrom.rt[keep] / scale, chrom.intensity[keep].astype(np.float64),
                        linewidth=width, label=name)
            ax.legend(loc="upper right")
        else:
            ax.text(0.5, 0.5, f"no {label}", ha="center", va="center", transform=ax.transAxes)
        ax.set_ylabel("intensity (counts)")
        ax.set_title(f"{bundle}  {label}", fontsize="medium")
    bottom.set_xlabel(f"retention time ({unit})")


def _plot_profile(fig, x, y, xlabel: str, title: str) -> None:
    """One line of summed intensities, or a note that no frame was selected."""
    ax = fig.add_subplot(1, 1, 1)
    if len(x):
        ax.plot(x, y.astype(np.float64), linewidth=0.9)
    else:
        ax.text(0.5, 0.5, "no MS1 frames", ha="center", va="center", transform=ax.transAxes)
    ax.set_xlabel(xlabel)
    ax.set_ylabel("summed intensity (counts)")
    ax.set_title(title)


def plot_xic(run, bundle: str, mz: float, ppm: float, fig) -> None:
    try:
        chrom = run.xic(mz, ppm=ppm)
    except RuntimeError as e:
        raise bundle_error(bundle, e) from None
    scale, unit = _time_axis(chrom.rt) if len(chrom.rt) else (1.0, "s")
    _plot_profile(fig, chrom.rt / scale, chrom.intensity, f"retention time ({unit})",
                  f"{bundle}  XIC m/z {mz:.4f} ± {ppm:g} ppm, MS1 frames")


def plot_mobilogram(run, bundle: str, mz: float, ppm: float, fig) -> None:
    try:
        mob = run.mobilogram(mz, ppm=ppm)
    except RuntimeError as e:
        raise bundle_error(bundle, e) from None
    _plot_profile(fig, mob.inv_mobility, mob.intensity, "1/K0 (V·s/cm²)",
                  f"{bundle}  mobilogram m/z {mz:.4f} ± {ppm:g} ppm, MS1 frames")


def plot_frame(reader, bundle: str, frame_id: int, fig) -> None:
    from matplotlib.colors import LogNorm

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
    except RuntimeError as e:
        raise bundle_error(bundle, e) from None
    ax = fig.add_subplot(1, 1, 1)
    title = f"{bundle}  frame {frame.id}  t={frame.time:.2f} s  {len(spec)} peaks"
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
    check_output(out, args.force)
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        raise CliError("plot needs the matplotlib package: pip install 'velmora[tools]'") from None
    fig = _figure(args.width, args.height)
    ppm = DEFAULT_PPM if args.ppm is None else args.ppm
    if args.tic:
        plot_tic(source, bundle, fig)
    elif args.xic is not None:
        plot_xic(source, bundle, args.xic, ppm, fig)
    elif args.mobilogram is not None:
        plot_mobilogram(source, bundle, args.mobilogram, ppm, fig)
    elif getattr(args, "ion_image", None) is not None:
        plot_ion_image(source, bundle, args.ion_image, ppm, fig)
    else:
        plot_frame(source, bundle, args.frame, fig)
    fig.tight_layout()
    with atomic_output(out) as fh:
        fig.savefig(fh, format="png", dpi=DPI)
    print(f"{out}: {args.width}x{args.height} PNG")
    return 0
