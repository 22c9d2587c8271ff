"""``velmora convert`` and ``velmora_tools.convert``: a run as indexed mzML 1.1.0
or as MGF.

The document is written by the compiled writer: frames are decoded, their
spectra built and their arrays encoded and compressed on worker threads, and
one writer puts the spectra in order into a temporary file beside the output,
renamed onto it only once the document (with its index and SHA-1 checksum)
is complete.
"""

from __future__ import annotations

import os
import sys
from dataclasses import dataclass, field
from typing import Any, Callable, Optional

from . import outputs
from .common import CliError, check_output, warn_findings

# Exit status of ``velmora convert --skip-corrupt`` when frames were left out.
EXIT_SKIPPED = 3

COMPRESSIONS = ("zlib", "none")
MZ_PRECISIONS = (64, 32)
FORMATS = ("mzml", "mgf", "imzml")
MS1_MODES = ("frame", "summed")
MS2_MODES = ("selection", "precursor")
DEFAULT_CENTROID_WINDOW = 2  # TOF indices each side, as Run.precursor_spectra


@dataclass(frozen=True)
class ConversionResult:
    """What a conversion wrote."""

    output: str
    spectra: int
    chromatograms: int
    bytes: int
    skipped: dict[int, str] = field(default_factory=dict)  # frame id -> why it was left out
    skipped_precursors: dict[int, str] = field(default_factory=dict)  # precursor id -> why
    ibd: Optional[str] = None  # imzML: the binary file beside the document
    uuid: Optional[str] = None  # imzML: the UUID the document and the binary file share
    sha1: Optional[str] = None  # imzML: SHA-1 of the binary file, as the document gives it


def convert(path: "str | os.PathLike[str]", output: "str | os.PathLike[str]", *,
            format: Optional[str] = None, mobility: Optional[bool] = None, compression: str = "zlib",
            numpress: bool = False, mz_precision: int = 64, ms1: str = "frame",
            ms2: str = "selection", centroid_window: Optional[int] = None,
            centroid_resolution: Optional[float] = None,
            precursor_refinement: Optional[str] = None, min_intensity: Optional[float] = None, top_n: Optional[int] = None,
            threads: Optional[int] = None, skip_corrupt: bool = False, force: bool = False,
            progress: Optional[Callable[[int, int], object]] = None) -> ConversionResult:
    """Write the run at ``path`` to ``output`` as indexed mzML 1.1.0, MGF or imzML.

    ``format`` is ``"mzml"``, ``"mgf"`` or ``"imzml"``; by default the
    output's suffix (any case) says: ``.mgf`` or ``.mgf.gz`` is MGF,
    ``.imzML`` imzML, anything else mzML. A ``.gz`` output is
    gzip-compressed (the document is written beside it, then compressed a
    block at a time into a temporary file renamed onto the output). A
    ``format`` that contradicts the suffix is refused, and so is an option
    that does not apply to the output chosen (``ValueError``).

    imzML (MALDI imaging runs only): imzML 1.1 in processed mode, one
    spectrum per MS1 frame with a spot, at its index position shifted so the
    raster starts at (1, 1); the arrays go to the binary file beside it
    (``output`` with the extension ``.ibd``, which ``force`` also lets it
    replace), whose UUID and SHA-1 the document carries. ``mobility`` (off
    by default for imzML) adds the per-peak 1/K0 array; ``mz_precision``
    and ``skip_corrupt`` apply; the other options do not.

    mzML: one spectrum per MS1 frame (``ms1="frame"``; ``"summed"`` sums the
    frame over its scans and centroids it), per PASEF selection
    (``ms2="selection"``; ``"precursor"`` writes one spectrum per precursor,
    its selections summed and centroided, with its 1/K0 and collision cross
    section) and per DIA window (in both modes), then the TIC, BPC and PRM
    chromatograms. ``mobility`` (on by default) adds the per-peak 1/K0 array; ``compression``
    is ``"zlib"`` or ``"none"``; ``numpress`` stores m/z and time with
    MS-Numpress linear prediction and intensities and 1/K0 with short logged
    floats (``mz_precision``, 64 or 32 bits, applies without it).

    MGF: one entry per precursor (TITLE, PEPMASS, CHARGE, RTINSECONDS,
    ION_MOBILITY and the centroided peaks); DIA and MS1 frames are not
    written. ``centroid_window`` (TOF indices each side, 0: no centroiding;
    default ``DEFAULT_CENTROID_WINDOW``), ``centroid_resolution`` (the
    analyser's resolution, m/z over the peak's full width at half maximum:
    the window then follows the peak width at each m/z and splits only at a
    real minimum; it replaces ``centroid_window``), ``min_intensity`` and
    ``top_n`` shape the summed spectra: of MGF, ``ms2="precursor"`` and
    ``ms1="summed"``. ``precursor_refinement`` (MGF and ``ms2="precursor"``):
    ``"off"`` (default) keeps the bundle's precursor m/z and charge;
    ``"fill"`` takes the charge and monoisotopic m/z from the isotope
    envelope in the parent MS1 frame when the bundle has no charge;
    ``"correct"`` also replaces a monoisotopic m/z one isotope off the
    envelope's. The MGF TITLE then keeps the bundle's values
    (``bundle_mz=``, ``bundle_charge=``).

    ``threads`` defaults to every core. A corrupt frame raises
    ``RuntimeError`` (its ``frame_id`` names it) and so does a precursor whose
    frames are missing or corrupt, unless ``skip_corrupt``, which leaves their
    spectra out and lists them in ``skipped`` and ``skipped_precursors``. An
    existing output raises ``FileExistsError`` unless ``force``; an output that
    is the bundle, lies inside it or contains it raises
    ``velmora_tools.outputs.UnsafeOutputError`` (a ``ValueError``) even with
    ``force``, and so does a directory. When the run's m/z comes from the
    range fallback model, a ``RuntimeWarning`` says so.
    ``progress(done, total)`` is called now and then with the spectra written;
    an exception it raises stops the conversion. Nothing is left at
    ``output`` by a failure.
    """
    from . import _native

    from .output_names import check_conversion_options, conversion_format

    path, output = os.fspath(path), os.fspath(output)
    if format is not None and format not in FORMATS:
        raise ValueError(f"format: must be one of {FORMATS}, not {format!r}")
    format, gz = conversion_format(output, format)
    for name, value, allowed in (("compression", compression, COMPRESSIONS),
                                 ("ms1", ms1, MS1_MODES), ("ms2", ms2, MS2_MODES)):
        if value not in allowed:
            raise ValueError(f"{name}: must be one of {allowed}, not {value!r}")
    if mz_precision not in MZ_PRECISIONS:
        raise ValueError(f"mz_precision: must be 64 or 32, not {mz_precision!r}")
    mzml_only = {"ms1": ms1 != "frame" or None, "ms2": ms2 != "selection" or None,
                 "compression": compression != "zlib" or None, "numpress": numpress or None,
                 "mz_precision": mz_precision != 64 or None,
                 "mobility": (mobility is False) or None}
    check_conversion_options(format, dict(mzml_only, centroid_window=centroid_window,
                                          centroid_resolution=centroid_resolution,
                                          precursor_refinement=precursor_refinement,
                                          min_intensity=min_intensity, top_n=top_n), ms1, ms2)
    if precursor_refinement not in (None, "off", "fill", "correct"):
        raise ValueError(f"precursor_refinement: must be one of ('off', 'fill', 'correct'), "
                         f"not {precursor_refinement!r}")
    if centroid_window is not None and centroid_resolution is not None:
        raise ValueError("centroid_window and centroid_resolution exclude each other: the "
                         "window is fixed, or it follows the peak")
    if centroid_resolution is not None and (
            isinstance(centroid_resolution, bool)
            or not isinstance(centroid_resolution, (int, float))
            or not 0 < centroid_resolution < float("inf")):
        raise ValueError(f"centroid_resolution: must be a finite number > 0, not "
                         f"{centroid_resolution!r}")
    threads = 0 if threads is None else _count("threads", threads, 1, 4096)
    window = _count("centroid_window", DEFAULT_CENTROID_WINDOW if centroid_window is None
                    else centroid_window, 0, 2**32 - 1)
    keep = 0 if top_n is None else _count("top_n", top_n, 1, 2**32 - 1)
    floor = 0.0
    if min_intensity is not None:
        if isinstance(min_intensity, bool) or not isinstance(min_intensity, (int, float)) \
                or not 0 <= min_intensity < float("inf"):
            raise ValueError(f"min_intensity: must be a finite number >= 0, not {min_intensity!r}")
        floor = float(min_intensity)
    if not os.path.exists(path):
        raise FileNotFoundError(f"{path}: no such bundle directory")
    if not os.path.isdir(path):
        raise NotADirectoryError(f"{path}: not a bundle directory")
    outputs.prepare(output, [path], force=force, directory=False, parent_must_exist=False)
    if format == "imzml":
        outputs.prepare(ibd_path(output), [path], force=force, directory=False,
                        parent_must_exist=False)
    _warn_calibration(path)
    if format == "imzml":
        return _convert_imzml(path, output, mobility=bool(mobility), mz_precision=mz_precision,
                              threads=threads, skip_corrupt=skip_corrupt, force=force,
                              progress=progress)
    if mobility is None:
        mobility = True
    options = {"format": format, "mobility": bool(mobility), "compression": compression,
               "numpress": bool(numpress), "mz_bits": int(mz_precision), "ms1": ms1, "ms2": ms2,
               "centroid_window": window, "min_intensity": floor, "top_n": keep,
               "centroid_resolution": None if centroid_resolution is None
               else float(centroid_resolution),
               "precursor_refinement": precursor_refinement or "off",
               "threads": threads, "skip_corrupt": bool(skip_corrupt), "overwrite": bool(force)}
    if gz:
        from .gzip_output import compressed_output, plain_beside

        with plain_beside(output) as plain:
            summary = _native.convert(path, plain, dict(options, overwrite=True), progress)
            summary["bytes"] = compressed_output(plain, output, bool(force))
    else:
        summary = _native.convert(path, output, options, progress)
    return ConversionResult(output, summary["spectra"], summary["chromatograms"],
                            summary["bytes"], summary["skipped"], summary["skipped_precursors"])


def _warn_calibration(path: str) -> None:
    """The module's RuntimeWarning when the run's m/z comes from the range
    fallback model, so that every conversion says so."""
    import velmora

    try:
        velmora.Reader(path).calibration()
    except RuntimeError:
        pass  # the conversion reports what is wrong with the bundle
def ibd_path(output: str) -> str:
    """The binary file of an imzML document: its path with the extension ``.ibd``."""
    return os.path.splitext(output)[0] + ".ibd"


def _convert_imzml(path: str, output: str, *, mobility: bool, mz_precision: int, threads: int,
                   skip_corrupt: bool, force: bool,
                   progress: Optional[Callable[[int, int], object]]) -> ConversionResult:
    from . import _native

    ibd = ibd_path(output)
    if os.path.isdir(ibd):
        raise IsADirectoryError(f"{ibd}: is a directory")
    if os.path.lexists(ibd) and not force:
        raise FileExistsError(f"{ibd}: file exists")
    options = {"mobility": mobility, "mz_bits": int(mz_precision), "threads": threads,
               "skip_corrupt": bool(skip_corrupt), "overwrite": bool(force)}
    summary = _native.convert_imzml(path, output, options, progress)
    return ConversionResult(output, summary["spectra"], 0, summary["bytes"], summary["skipped"],
                            {}, summary["ibd"], summary["uuid"], summary["sha1"])


def _count(name: str, value: object, lo: int, hi: int) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or not lo <= value <= hi:
        raise ValueError(f"{name}: must be an integer between {lo} and {hi}, not {value!r}")
    return value


def cli_options(args: Any) -> dict[str, Any]:
    """The keyword arguments of :func:`convert` the command line asks for,
    refusing an option that contradicts the output or does not apply to it."""
    from .output_names import check_conversion_options, conversion_format

    fmt, _ = conversion_format(args.output, args.format, cli=True)
    given = {name: getattr(args, name) for name in (
        "ms1", "ms2", "compression", "mz_precision", "centroid_window", "centroid_resolution",
        "precursor_refinement", "min_intensity", "top_n")}
    given.update(numpress=args.numpress or None, mobility=args.no_mobility or None)
    ms1, ms2 = args.ms1 or "frame", args.ms2 or "selection"
    check_conversion_options(fmt, given, ms1, ms2, cli=True)
    if fmt == "imzml" and args.no_mobility:
        raise ValueError("--no-mobility applies to mzML output: imzML leaves 1/K0 out unless "
                         "--mobility asks for it")
    if fmt != "imzml" and args.mobility:
        raise ValueError("--mobility applies to imzML output: mzML writes 1/K0 unless "
                         "--no-mobility")
    options: dict[str, Any] = {"format": fmt, "ms1": ms1, "ms2": ms2}
    if fmt == "imzml":
        options = {"format": fmt, "mobility": args.mobility,
                   "mz_precision": args.mz_precision or 64}
    if fmt == "mzml":
        options.update(mobility=False if args.no_mobility else None,
                       compression=args.compression or "zlib",
                       numpress=args.numpress, mz_precision=args.mz_precision or 64)
    if ms1 == "summed" or ms2 == "precursor" or fmt == "mgf":
        options.update(centroid_window=args.centroid_window,
                       centroid_resolution=args.centroid_resolution,
                       precursor_refinement=args.precursor_refinement,
                       min_intensity=args.min_intensity, top_n=args.top_n)
    return options


def run(args: Any) -> int:
    """The ``convert`` subcommand."""
    (bundle,), out = args.bundle, args.output
    if not os.path.exists(bundle):
        raise CliError(f"{bundle}: no such bundle directory")
    if not os.path.isdir(bundle):
        raise CliError(f"{bundle}: not a bundle directory")
    check_output(out, args.force, [bundle])
    imzml = args.options["format"] == "imzml"
    if imzml:
        check_output(ibd_path(out), args.force, [bundle])
    warn_findings(bundle)
    try:
        from . import _native  # noqa: F401
    except ImportError as e:
        raise CliError(f"cannot import the compiled part of velmora_tools: {e}") from None

    from .progress import Bar, enabled

    with Bar("converting", show=enabled(args.progress), unit="spectrum") as bar:
        try:
            result = convert(bundle, out, **args.options, threads=args.threads,
                             skip_corrupt=args.skip_corrupt, force=args.force,
                             progress=bar.update if bar.show else None)
        except FileExistsError:
            raise CliError(f"{out}: file exists (use --force to overwrite)") from None
        except RuntimeError as e:
            raise CliError(f"{bundle}: {e}") from None
        except ValueError as e:
            raise CliError(f"{bundle}: {e}") from None
        except OSError as e:
            raise CliError(f"{out}: {e.strerror or e}") from None
    if imzml:
        print(f"{out}: {result.spectra} spectra, arrays in {result.ibd}")
    elif args.options["format"] == "mgf":
        print(f"{out}: {result.spectra} spectra")
    else:
        print(f"{out}: {result.spectra} spectra, {result.chromatograms} chromatograms")
    for frame_id, message in sorted(result.skipped.items()):
        print(f"velmora: skipped frame {frame_id}: {message}", file=sys.stderr)
    for precursor_id, message in sorted(result.skipped_precursors.items()):
        print(f"velmora: skipped precursor {precursor_id}: {message}", file=sys.stderr)
    left_out = []
    if result.skipped:
        left_out.append(f"{len(result.skipped)} corrupt frames")
    if result.skipped_precursors:
        left_out.append(f"{len(result.skipped_precursors)} precursors")
    if left_out:
        print(f"velmora: {' and '.join(left_out)} left out", file=sys.stderr)
        return EXIT_SKIPPED
    return 0
