"""Companion tools of the ``velmora`` module.

``Run`` reads whole runs and slices of them (by frame, retention time,
acquisition kind, ion mobility, m/z, intensity, precursor) as NumPy columns,
decoded on every core; ``PeakTable`` holds what it returns.  ``convert``
writes a run as indexed mzML 1.1.0 on every core.  The ``velmora`` command
(``info``, ``check``, ``convert``, ``plot``) lives here too; see
``velmora --help``.
"""

# The compiled part (_native) may live in another directory on sys.path (a
# build tree); an installed wheel has both in one.
__path__ = __import__("pkgutil").extend_path(__path__, __name__)

from typing import TYPE_CHECKING

__all__ = ["Run", "PeakTable", "Table", "Chromatogram", "Mobilogram", "PrecursorSpectrum",
           "COLUMNS", "DEFAULT_COLUMNS", "DEFAULT_CENTROID_WINDOW", "MSMS_KINDS", "MS_LEVELS",
           "convert",
           "ConversionResult", "ccs", "inv_mobility_from_ccs", "main", "LoadedRun", "XicTable",
           "Mobilograms"]

if TYPE_CHECKING:
    from .conversion import ConversionResult, convert
    from .ion_mobility import ccs, inv_mobility_from_ccs
    from .loaded import LoadedRun, Mobilograms, XicTable
    from .run import (COLUMNS, DEFAULT_CENTROID_WINDOW, DEFAULT_COLUMNS, MS_LEVELS, MSMS_KINDS,
                      Chromatogram, Mobilogram, PrecursorSpectrum, Run)
    from .table import PeakTable, Table
else:
    # Loaded on first use, so the command's other subcommands work without
    # the compiled engine.
    def __getattr__(name):
        if name in ("ccs", "inv_mobility_from_ccs"):
            from . import ion_mobility

            return getattr(ion_mobility, name)
        if name in ("convert", "ConversionResult"):
            from . import conversion

            return getattr(conversion, name)
        if name in ("LoadedRun", "XicTable", "Mobilograms"):
            from . import loaded

            return getattr(loaded, name)
        if name in ("PeakTable", "Table"):
            from . import table

            return getattr(table, name)
        if name in __all__ and name != "main":
            from . import run

            return getattr(run, name)
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")

    def __dir__():
        return sorted(set(globals()) | set(__all__))


def main(argv: "list[str] | None" = None) -> int:
    from .cli import main as _main

    return _main(argv)
