"""``velmora convert`` and ``velmora_tools.convert``: a run as indexed mzML 1.1.0.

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
from typing import Callable, Optional

from .common import CliError, Progress, check_output

# Exit status of ``velmora convert --skip-corrupt`` when frames were left out.
EXIT_SKIPPED = 3

COMPRESSIONS = ("zlib", "none")
MZ_PRECISIONS = (64, 32)


@dataclass(frozen=True)
class ConversionResult:
    """What a conversion wrote."""

    output: str
    spectra: int
    chromatograms: int
    bytes: int
    skipped: dict[int, str] = field(default_factory=dict)  # frame id -> why it was left out


def convert(path: "str | os.PathLike[str]", output: "str | os.PathLike[str]", *,
            mobility: bool = True, compression: str = "zlib", numpress: bool = False,
            mz_precision: int = 64, threads: Optional[int] = None, skip_corrupt: bool = False,
            force: bool = False,
            progress: Optional[Callable[[int, int], object]] = None) -> ConversionResult:
    """Write the run at ``path`` to ``output`` as an indexed mzML 1.1.0 file.

    One spectrum per MS1 frame, PASEF precursor selection and DIA window, then
    the TIC, BPC and PRM chromatograms. ``mobility`` adds the per-peak 1/K0
    array; ``compression`` is ``"zlib"`` or ``"none"``; ``numpress`` stores
    m/z and time with MS-Numpress linear prediction and intensities and 1/K0
    with short logged floats (``mz_precision``, 64 or 32 bits, applies
    without it). ``threads`` defaults to every core. A corrupt frame raises
    ``RuntimeError`` (its ``frame_id`` names it) unless ``skip_corrupt``, which
    leaves its spectra out and lists it in ``skipped``. An existing output
    raises ``FileExistsError`` unless ``force``. ``progress(done, total)`` is
    called now and then with the spectra written; an exception it raises
    stops the conversion. Nothing is left at ``output`` by a failure.
    """
    from . import _native

    path, output = os.fspath(path), os.fspath(output)
    if compression not in COMPRESSIONS:
        raise ValueError(f"compression: must be one of {COMPRESSIONS}, not {compression!r}")
    if mz_precision not in MZ_PRECISIONS:
        raise ValueError(f"mz_precision: must be 64 or 32, not {mz_precision!r}")
    if threads is None:
        threads = 0
    elif isinstance(threads, bool) or not isinstance(threads, int) or not 1 <= threads <= 4096:
        raise ValueError(f"threads: must be an integer between 1 and 4096, not {threads!r}")
    if not os.path.exists(path):
        raise FileNotFoundError(f"{path}: no such bundle directory")
    if not os.path.isdir(path):
        raise NotADirectoryError(f"{path}: not a bundle directory")
    if os.path.isdir(output):
        raise IsADirectoryError(f"{output}: is a directory")
    if os.path.lexists(output) and not force:
        raise FileExistsError(f"{output}: file exists")
    summary = _native.write_mzml(path, output, bool(mobility), compression, bool(numpress),
                                 int(mz_precision), threads, bool(skip_corrupt), bool(force),
                                 progress)
    return ConversionResult(output, summary["spectra"], summary["chromatograms"],
                            summary["bytes"], summary["skipped"])


def run(args) -> int:
    """The ``convert`` subcommand."""
    bundle, out = args.bundle, args.output
    if not os.path.exists(bundle):
        raise CliError(f"{bundle}: no such bundle directory")
    if not os.path.isdir(bundle):
        raise CliError(f"{bundle}: not a bundle directory")
    check_output(out, args.force)
    try:
        from . import _native  # noqa: F401
    except ImportError as e:
        raise CliError(f"cannot import the compiled part of velmora_tools: {e}") from None

    with Progress(0, "converting") as bar:
        def advance(done: int, total: int) -> None:
            bar.total = total
            bar.advance(done - bar.done)

        try:
            result = convert(bundle, out, mobility=not args.no_mobility,
                             compression=args.compression, numpress=args.numpress,
                             mz_precision=args.mz_precision, threads=args.threads,
                             skip_corrupt=args.skip_corrupt, force=args.force,
                             progress=advance if bar.enabled else None)
        except FileExistsError:
            raise CliError(f"{out}: file exists (use --force to overwrite)") from None
        except RuntimeError as e:
            raise CliError(f"{bundle}: {e}") from None
        except ValueError as e:
            raise CliError(f"{bundle}: {e}") from None
        except OSError as e:
            raise CliError(f"{out}: {e.strerror or e}") from None
    print(f"{out}: {result.spectra} spectra, {result.chromatograms} chromatograms")
    if result.skipped:
        for frame_id, message in sorted(result.skipped.items()):
            print(f"velmora: skipped frame {frame_id}: {message}", file=sys.stderr)
        print(f"velmora: {len(result.skipped)} corrupt frames left out", file=sys.stderr)
        return EXIT_SKIPPED
    return 0
