"""``velmora plot``: the TIC/BPC of a run, or one frame as an m/z x 1/K0 map."""

from __future__ import annotations

import numpy as np

from .common import CliError, atomic_output, bundle_error, check_output, open_reader

DPI = 100


def _figure(width: int, height: int):
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    # A figure of its own on the Agg canvas: no pyplot state, no display.
    fig = Figure(figsize=(width / DPI, height / DPI), dpi=DPI)
    FigureCanvasAgg(fig)
    return fig


def plot_tic(reader, bundle: str, fig) -> None:
    try:
        chroms = {c["id"]: c for c in reader.read_chromatograms()}
    except RuntimeError as e:
        raise bundle_error(bundle, e) from None
    if "TIC" not in chroms and "BPC" not in chroms:
        raise CliError(f"{bundle}: the run has no total-ion-current or base-peak data "
                       "(Frames.SummedIntensities and MaxIntensity are empty)")
    ax = fig.add_subplot(1, 1, 1)
    series = []
    for cid, label in (("TIC", "TIC"), ("BPC", "BPC")):
        if cid in chroms:
            c = chroms[cid]
            t = np.array([np.nan if v is None else v for v in c["time_sec"]], dtype=float)
            y = np.array([np.nan if v is None else v for v in c["intensity"]], dtype=float)
            series.append((t, y, label))
    # Minutes for runs of more than ten minutes, seconds for shorter ones.
    span = max((np.nanmax(t) for t, _, _ in series if np.isfinite(t).any()), default=0.0)
    scale, unit = (60.0, "min") if span > 600 else (1.0, "s")
    for t, y, label in series:
        ax.plot(t / scale, y, linewidth=0.8, label=label)
    ax.set_xlabel(f"retention time ({unit})")
    ax.set_ylabel("intensity (counts)")
    ax.set_title(bundle)
    ax.legend(loc="upper right")


def plot_frame(reader, bundle: str, frame_id: int, fig) -> None:
    from matplotlib.colors import LogNorm

    try:
        frame = reader.frame(frame_id)
    except RuntimeError as e:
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


def run(args) -> int:
    bundle, out = args.bundle, args.output
    if args.width < 100 or args.height < 100 or args.width > 20000 or args.height > 20000:
        raise CliError("--width and --height must be between 100 and 20000 pixels")
    reader = open_reader(bundle)
    check_output(out, args.force)
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        raise CliError("plot needs the matplotlib package: pip install 'velmora[tools]'") from None
    fig = _figure(args.width, args.height)
    if args.tic:
        plot_tic(reader, bundle, fig)
    else:
        plot_frame(reader, bundle, args.frame, fig)
    fig.tight_layout()
    with atomic_output(out) as fh:
        fig.savefig(fh, format="png", dpi=DPI)
    print(f"{out}: {args.width}x{args.height} PNG")
    return 0
