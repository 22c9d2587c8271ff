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

from .common import CliError, Progress, check_output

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
            ms2: str = "selection", centroid_window: int = DEFAULT_CENTROID_WINDOW,
            min_intensity: Optional[float] = None, top_n: Optional[int] = None,
            threads: Optional[int] = None, skip_corrupt: bool = False, force: bool = False,
            progress: Optional[Callable[[int, int], object]] = None) -> ConversionResult:
    """Write the run at ``path`` to ``output`` as indexed mzML 1.1.0, MGF or imzML.

    ``format`` is ``"mzml"``, ``"mgf"`` or ``"imzml"``; by default ``"mgf"``
    for an output ending in ``.mgf`` and ``"imzml"`` for one ending in
    ``.imzML`` (any case), ``"mzml"`` otherwise.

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
    written. ``centroid_window`` (TOF indices each side, 0: no centroiding),
    ``min_intensity`` and ``top_n`` shape the summed spectra.

    ``threads`` defaults to every core. A corrupt frame raises
    ``RuntimeError`` (its ``frame_id`` names it) and so does a precursor whose
    frames are missing or corrupt, unless ``skip_corrupt``, which leaves their
    spectra out and lists them in ``skipped`` and ``skipped_precursors``. An
    existing output raises ``FileExistsError`` unless ``force``.
    ``progress(done, total)`` is called now and then with the spectra written;
    an exception it raises stops the conversion. Nothing is left at
    ``output`` by a failure.
    """
    from . import _native

    path, output = os.fspath(path), os.fspath(output)
    if format is None:
        lower = output.lower()
        format = "mgf" if lower.endswith(".mgf") else "imzml" if lower.endswith(".imzml") \
            else "mzml"
    for name, value, allowed in (("format", format, FORMATS), ("compression", compression,
                                 COMPRESSIONS), ("ms1", ms1, MS1_MODES), ("ms2", ms2, MS2_MODES)):
        if value not in allowed:
            raise ValueError(f"{name}: must be one of {allowed}, not {value!r}")
    if mz_precision not in MZ_PRECISIONS:
        raise ValueError(f"mz_precision: must be 64 or 32, not {mz_precision!r}")
    threads = 0 if threads is None else _count("threads", threads, 1, 4096)
    window = _count("centroid_window", centroid_window, 0, 2**32 - 1)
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
    if os.path.isdir(output):
        raise IsADirectoryError(f"{output}: is a directory")
    if os.path.lexists(output) and not force:
        raise FileExistsError(f"{output}: file exists")
    if format == "imzml":
        return _convert_imzml(path, output, mobility=bool(mobility), mz_precision=mz_precision,
                              threads=threads, skip_corrupt=skip_corrupt, force=force,
                              progress=progress)
    if mobility is None:
        mobility = True
    options = {"format": format, "mobility": bool(mobility), "compression": compression,
               "numpress": bool(numpress), "mz_bits": int(mz_precision), "ms1": ms1, "ms2": ms2,
               "centroid_window": window, "min_intensity": floor, "top_n": keep,
               "threads": threads, "skip_corrupt": bool(skip_corrupt), "overwrite": bool(force)}
    summary = _native.convert(path, output, options, progress)
    return ConversionResult(output, summary["spectra"], summary["chromatograms"],
                            summary["bytes"], summary["skipped"], summary["skipped_precursors"])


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


def run(args: Any) -> int:
    """The ``convert`` subcommand."""
    (bundle,), out = args.bundle, args.output
    if not os.path.exists(bundle):
        raise CliError(f"{bundle}: no such bundle directory")
    if not os.path.isdir(bundle):
        raise CliError(f"{bundle}: not a bundle directory")
    check_output(out, args.force)
    imzml = args.format == "imzml" or (args.format is None and out.lower().endswith(".imzml"))
    if imzml:
        check_output(ibd_path(out), args.force)
    try:
        from . import _native  # noqa: F401
    except ImportError as e:
        raise CliError(f"cannot import the compiled part of velmora_tools: {e}") from None

    with Progress(0, "converting") as bar:
        def advance(done: int, total: int) -> None:
            bar.total = total
            bar.advance(done - bar.done)

        try:
            mobility = args.mobility if imzml else not args.no_mobility
            result = convert(bundle, out, format=args.format, mobility=mobility,
                             compression=args.compression, numpress=args.numpress,
                             mz_precision=args.mz_precision, ms1=args.ms1, ms2=args.ms2,
                             centroid_window=args.centroid_window,
                             min_intensity=args.min_intensity, top_n=args.top_n,
                             threads=args.threads, skip_corrupt=args.skip_corrupt,
                             force=args.force, progress=advance if bar.enabled else None)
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
    elif result.output.lower().endswith(".mgf") or args.format == "mgf":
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
