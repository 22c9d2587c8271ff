"""The ``velmora`` command: ``info``, ``check``, ``convert`` and ``plot``.

Run as ``velmora ...`` once installed, or ``python -m velmora_tools.cli ...``.
Errors are reported as one line on stderr with a non-zero exit status.
"""

from __future__ import annotations

import argparse
import os
import sys
import warnings

from .common import CliError, one_line_warnings

EXIT_ERROR = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130


def _positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"must not be negative: {text}")
    return value


def _finite_float(*, zero_ok: bool):
    """An argparse type: a finite number above zero (or at least zero)."""
    def parse(text: str) -> float:
        try:
            value = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
        if zero_ok and not 0 <= value < float("inf"):
            raise argparse.ArgumentTypeError(f"must be a finite number >= 0: {text}")
        if not zero_ok and not 0 < value < float("inf"):
            raise argparse.ArgumentTypeError(f"must be a positive finite number: {text}")
        return value
    return parse


def _nonzero_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
    if value == 0 or abs(value) > 100:
        raise argparse.ArgumentTypeError(f"must be a charge from -100 to 100 other than 0: {text}")
    return value


def _resolution(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not 0 < value < float("inf"):
        raise argparse.ArgumentTypeError(f"must be a finite number > 0: {text}")
    return value


def _at_least_one(text: str) -> int:
    value = _positive_int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1: {text}")
    return value


def _progress_argument(p: argparse.ArgumentParser) -> None:
    p.add_argument("--progress", action="store_true",
                   help="draw progress bars on stderr even when it is not a terminal "
                        "(on a terminal they are drawn anyway)")


def _batch_arguments(p: argparse.ArgumentParser) -> None:
    p.add_argument("--jobs", type=_at_least_one, metavar="N",
                   help="processes of a batch on this machine (default: one per core)")
    p.add_argument("--scheduler", metavar="ADDRESS",
                   help="run a batch on this Dask scheduler (tcp://host:8786) instead")


def _names(text: str) -> list[str]:
    return [t for t in text.split(",") if t]


def _ids(text: str) -> list[int]:
    try:
        return [int(t) for t in text.split(",") if t]
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a list of integers: {text!r}") from None


def _kinds_arg(text: str) -> list:
    return [int(t) if t.isdigit() else t for t in text.split(",") if t]


def _range_arg(convert):
    def parse(text: str):
        if ":" not in text:
            raise argparse.ArgumentTypeError(f"expected LO:HI (a side may be empty): {text!r}")
        lo, hi = text.split(":", 1)
        try:
            return (convert(lo) if lo else None, convert(hi) if hi else None)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a range of numbers: {text!r}") from None
    return parse


_float_range_arg = _range_arg(float)
_int_range_arg = _range_arg(int)


def _thread_count(text: str) -> int:
    value = _positive_int(text)
    if not 1 <= value <= 4096:
        raise argparse.ArgumentTypeError(f"must be between 1 and 4096: {text}")
    return value


_positive_float = _finite_float(zero_ok=False)
_ppm = _finite_float(zero_ok=True)


def build_parser() -> argparse.ArgumentParser:
    import velmora

    p = argparse.ArgumentParser(
        prog="velmora",
        description="Inspect, check, convert and plot timsTOF raw-data bundles (RUN.d).")
    p.add_argument("--version", action="version", version=f"velmora {velmora.__version__}")
    p.add_argument("--traceback", action="store_true",
                   help="show the Python traceback of an unexpected failure")
    sub = p.add_subparsers(dest="command", metavar="COMMAND", required=True)

    info = sub.add_parser(
        "info", help="show what a bundle holds",
        description="Show a bundle's metadata, instrument, frame counts by kind, retention-time "
                    "range, m/z calibration, acquisition tables and file sizes.")
    info.add_argument("bundle", metavar="RUN.d", help="bundle directory")
    info.add_argument("--json", action="store_true", help="print one JSON object instead of a table")

    check = sub.add_parser(
        "check", help="decode every frame and report the corrupt ones",
        description="Decode every frame of the run and report each one that fails, with its "
                    "message. Exit status 0 only when every frame decodes.")
    check.add_argument("bundle", metavar="RUN.d", help="bundle directory")
    _progress_argument(check)

    conv = sub.add_parser(
        "convert", help="write the run as indexed mzML 1.1.0 or MGF",
        description="Write the run as an indexed mzML 1.1.0 file: one spectrum per MS1 frame, "
                    "PASEF precursor selection (or precursor, --ms2 precursor) and DIA window, "
                    "then the TIC, BPC and PRM chromatograms; or as MGF (OUT.mgf or --format "
                    "mgf): one centroided spectrum per PASEF precursor; or a MALDI imaging run as "
                    "imzML 1.1 (OUT.imzML and OUT.ibd, processed mode). OUT.mzML.gz and "
                    "OUT.mgf.gz are gzip-compressed. Runs on every core. "
                    "Exit status 3 when --skip-corrupt left frames or precursors out.")
    conv.add_argument("bundle", metavar="RUN.d", nargs="+",
                      help="bundle directory; several, or an output ending in '/', make a "
                           "batch: one output per run in the output directory")
    conv.add_argument("-o", "--output", required=True, metavar="OUT.mzML",
                      help="file to write (OUT.mzML, OUT.mgf, either with .gz, or OUT.imzML), or "
                           "the directory of a batch")
    conv.add_argument("--format", choices=("mzml", "mgf", "imzml"),
                      help="output format when the suffix does not say (default: mgf for a "
                           ".mgf output, imzml for a .imzML output, else mzml); one that "
                           "contradicts it is refused")
    # Options left unset default to None, so that one given where it does not
    # apply can be refused.
    conv.add_argument("--ms1", choices=("frame", "summed"),
                      help="mzML MS1 spectra: the frame's peaks, or summed over its scans and "
                           "centroided (default: frame)")
    conv.add_argument("--ms2", choices=("selection", "precursor"),
                      help="mzML PASEF spectra: one per selection per frame, or one per "
                           "precursor, summed and centroided (default: selection)")
    conv.add_argument("--centroid-window", type=_positive_int, metavar="W",
                      help="summed spectra (MGF, --ms2 precursor, --ms1 summed): half-width in "
                           "TOF indices of the centroiding; 0 turns it off (default: 2)")
    conv.add_argument("--centroid-resolution", type=_resolution, metavar="R",
                      help="summed spectra: centroid with a window that follows the peak "
                           "width of an analyser of resolution R (m/z over the full width at "
                           "half maximum, e.g. 40000) instead of a fixed --centroid-window")
    conv.add_argument("--precursor-refinement", choices=("off", "fill", "correct"),
                      help="MGF and --ms2 precursor: take the charge and monoisotopic m/z from "
                           "the isotope envelope in the parent MS1 frame when the bundle has no "
                           "charge (fill), or also when its m/z is one isotope off (correct); "
                           "the TITLE keeps the bundle's values (default: off)")
    conv.add_argument("--min-intensity", type=_ppm, metavar="I",
                      help="summed spectra: drop centroids below this intensity")
    conv.add_argument("--top-n", type=_at_least_one, metavar="N",
                      help="summed spectra: keep the N most intense centroids of each")
    conv.add_argument("--no-mobility", action="store_true",
                      help="mzML: leave out the per-peak inverse ion mobility (1/K0) array")
    conv.add_argument("--mobility", action="store_true",
                      help="imzML: add the per-peak 1/K0 array (left out by default)")
    conv.add_argument("--compression", choices=("zlib", "none"),
                      help="mzML: compression of the binary arrays (default: zlib)")
    conv.add_argument("--numpress", action="store_true",
                      help="mzML: store arrays with MS-Numpress (linear for m/z and time, short "
                           "logged float for intensity and 1/K0)")
    conv.add_argument("--mz-precision", type=int, choices=(64, 32),
                      help="mzML: bits of the stored m/z values without --numpress (default: 64)")
    conv.add_argument("--threads", type=_thread_count, metavar="N",
                      help="worker threads (default: one per core)")
    conv.add_argument("--skip-corrupt", action="store_true",
                      help="leave out the spectra of frames that cannot be decoded, list them at "
                           "the end and exit with status 3, instead of failing")
    conv.add_argument("--force", action="store_true",
                      help="overwrite an existing output file; in a batch, redo runs whose "
                           "outputs are current")
    _batch_arguments(conv)
    _progress_argument(conv)
    conv.set_defaults(usage_error=conv.error)

    exp = sub.add_parser(
        "export", help="write the run's peaks as a Parquet dataset",
        description="Write the peaks of the run (the columns and filters of "
                    "velmora_tools.Run.peaks) as a Parquet dataset: a directory of files of a "
                    "chunk of frames each, row groups of a few frames in m/z order, the run's "
                    "information in the key-value metadata. Several runs, or an output ending "
                    "in '/', make a batch: OUT/NAME.parquet per run.")
    exp.add_argument("bundle", metavar="RUN.d", nargs="+", help="bundle directory")
    exp.add_argument("-o", "--output", required=True, metavar="OUT.parquet",
                     help="dataset directory to write, or the directory of a batch")
    exp.add_argument("--columns", type=_names, metavar="A,B,...",
                     help="columns to write (default: frame_id,scan,tof,intensity,mz,"
                          "inv_mobility,rt)")
    exp.add_argument("--frames", type=_ids, metavar="ID,ID,...", help="only these frames")
    exp.add_argument("--rt", type=_float_range_arg, metavar="LO:HI",
                     help="retention time range in seconds (either side may be empty)")
    exp.add_argument("--msms-type", type=_kinds_arg, metavar="KIND,...",
                     help="ms1, pasef, dia, prm or MsMsType numbers")
    exp.add_argument("--scans", type=_int_range_arg, metavar="LO:HI", help="scan range")
    exp.add_argument("--inv-mobility", type=_float_range_arg, metavar="LO:HI", help="1/K0 range")
    exp.add_argument("--tof", type=_int_range_arg, metavar="LO:HI", help="TOF index range")
    exp.add_argument("--mz", type=_float_range_arg, metavar="LO:HI", help="m/z range")
    exp.add_argument("--min-intensity", type=_positive_int, metavar="N",
                     help="only peaks of at least this intensity")
    exp.add_argument("--precursors", type=_ids, metavar="ID,...",
                     help="only the peaks of these PASEF precursors / DIA window groups")
    exp.add_argument("--isolation-mz", type=_float_range_arg, metavar="LO:HI",
                     help="only the peaks of windows whose isolation m/z is in this range")
    exp.add_argument("--frames-per-file", type=_at_least_one, default=256, metavar="N",
                     help="frames per file; in a batch, also the frames of each task "
                          "(default: 256)")
    exp.add_argument("--threads", type=_thread_count, metavar="N",
                     help="decoding threads of a single export (default: one per core)")
    exp.add_argument("--skip-corrupt", action="store_true",
                     help="leave out the peaks of frames that cannot be decoded, list them at "
                          "the end and exit with status 3, instead of failing")
    exp.add_argument("--force", action="store_true",
                     help="replace an existing dataset that velmora wrote (or a file); in a "
                          "batch, redo runs whose outputs are current")
    _batch_arguments(exp)
    _progress_argument(exp)

    plot = sub.add_parser(
        "plot", help="plot the TIC/BPC, an XIC, a mobilogram, one frame or an ion image to an "
                     "image file",
        description="Plot the total-ion-current and base-peak chromatograms of the MS1 frames "
                    "and the TIC of the MS/MS frames by acquisition kind against retention "
                    "time (--tic), the extracted-ion chromatogram (--xic MZ) or the mobilogram "
                    "(--mobilogram MZ) of an m/z window in the MS1 frames, one frame as an "
                    "m/z x 1/K0 intensity map with its isolation windows (--frame ID), or the "
                    "ion image of an imaging run (--ion-image MZ). The output's suffix picks "
                    "the image format.")
    plot.add_argument("bundle", metavar="RUN.d", help="bundle directory")
    what = plot.add_mutually_exclusive_group()
    what.add_argument("--tic", action="store_true",
                      help="plot the TIC and BPC of the MS1 frames and the TIC of the MS/MS "
                           "frames by acquisition kind")
    what.add_argument("--frame", type=_positive_int, metavar="ID", help="plot frame ID")
    what.add_argument("--xic", type=_positive_float, metavar="MZ",
                      help="plot the summed intensity of MZ +- PPM per MS1 frame")
    what.add_argument("--mobilogram", type=_positive_float, metavar="MZ",
                      help="plot the summed intensity of MZ +- PPM per 1/K0 over the MS1 frames")
    what.add_argument("--ion-image", type=_positive_float, metavar="MZ",
                      help="imaging runs: plot the summed intensity of MZ +- PPM at each spot on "
                           "the raster (no spot: blank)")
    plot.add_argument("--ppm", type=_ppm, metavar="P",
                      help="half-width of the m/z window of --xic and --mobilogram in ppm "
                           "(default 10)")
    plot.add_argument("--rt-unit", choices=("min", "s"),
                      help="retention time axis of --tic and --xic in minutes or seconds "
                           "(default: minutes for runs longer than 10 minutes)")
    plot.add_argument("--im-range", type=_float_range_arg, metavar="LO:HI",
                      help="1/K0 range of the --mobilogram axis (default: where the signal is)")
    plot.add_argument("--charge", type=_nonzero_int, metavar="Z",
                      help="add a collision cross section axis for ions of this charge to "
                           "--mobilogram")
    plot.add_argument("-o", "--output", required=True, metavar="OUT.png",
                      help="image to write; its suffix picks the format (.png, .svg, .pdf and "
                           "every other format matplotlib writes)")
    plot.add_argument("--width", type=_positive_int, default=1200, help="width in pixels (default 1200)")
    plot.add_argument("--height", type=_positive_int, default=800, help="height in pixels (default 800)")
    plot.add_argument("--force", action="store_true", help="overwrite an existing output file")
    plot.set_defaults(usage_error=plot.error)
    return p


def check_convert_arguments(args) -> None:
    """The options of a conversion, resolved and checked against the output
    (exits with a usage error when one contradicts it or does not apply)."""
    if args.command != "convert":
        return
    from .conversion import cli_options

    try:
        args.options = cli_options(args)
    except ValueError as e:
        args.usage_error(str(e))


def check_plot_arguments(args) -> None:
    """What the plot parser cannot say itself (exits with a usage error)."""
    if args.command != "plot":
        return
    try:
        from .output_names import plot_format

        plot_format(args.output)
    except ImportError:
        pass  # the run says which extra brings matplotlib
    except ValueError as e:
        args.usage_error(str(e))
    if not args.tic and args.frame is None and args.xic is None and args.mobilogram is None \
            and args.ion_image is None:
        args.usage_error("one of the arguments --tic --frame is required, "
                         "or --xic MZ, --mobilogram MZ or --ion-image MZ")
    if args.ppm is not None and args.xic is None and args.mobilogram is None \
            and args.ion_image is None:
        args.usage_error("--ppm applies only to --xic, --mobilogram and --ion-image")
    if args.rt_unit is not None and not args.tic and args.xic is None:
        args.usage_error("--rt-unit applies only to --tic and --xic")
    for given, name in ((args.im_range, "--im-range"), (args.charge, "--charge")):
        if given is not None and args.mobilogram is None:
            args.usage_error(f"{name} applies only to --mobilogram")
    if args.im_range is not None and None not in args.im_range \
            and not args.im_range[0] < args.im_range[1]:
        args.usage_error(f"--im-range: low {args.im_range[0]} is not below high "
                         f"{args.im_range[1]}")


def main(argv=None) -> int:
    try:
        import velmora  # noqa: F401
    except ImportError as e:
        print(f"velmora: error: cannot import the velmora module: {e}", file=sys.stderr)
        return EXIT_ERROR
    try:
        args = build_parser().parse_args(argv)
        check_plot_arguments(args)
        check_convert_arguments(args)
    except SystemExit as e:  # --help, --version and usage errors (already printed)
        return e.code if isinstance(e.code, int) else EXIT_USAGE
    with warnings.catch_warnings():
        one_line_warnings()
        return _run(args)


def _bundle_of(args) -> str:
    bundle = getattr(args, "bundle", "")
    return bundle[0] if isinstance(bundle, list) else bundle


def _is_batch(args) -> bool:
    return len(args.bundle) > 1 or args.output.endswith(("/", os.sep)) or (
        args.scheduler is not None or args.jobs is not None)


def _run(args) -> int:
    if args.command == "info":
        from .info import run
    elif args.command == "check":
        from .check import run
    elif args.command == "convert" and _is_batch(args):
        from .batch_cli import run_convert as run
    elif args.command == "convert":
        from .conversion import run
    elif args.command == "export":
        from .batch_cli import run_export as run
    else:
        from .plot import run
    try:
        return run(args)
    except CliError as e:
        print(f"velmora: error: {e}", file=sys.stderr)
        return EXIT_ERROR
    except KeyboardInterrupt:
        print("velmora: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED
    except BrokenPipeError:
        return EXIT_ERROR
    except (RuntimeError, OSError) as e:
        where = getattr(e, "filename", None) or _bundle_of(args)
        text = getattr(e, "strerror", None) or str(e)
        print(f"velmora: error: {where}: {text}", file=sys.stderr)
        return EXIT_ERROR
    except Exception as e:
        if args.traceback:
            raise
        where = _bundle_of(args)
        print(f"velmora: error: {where}: {type(e).__name__}: {e} (--traceback shows where)",
              file=sys.stderr)
        return EXIT_ERROR


if __name__ == "__main__":
    sys.exit(main())
