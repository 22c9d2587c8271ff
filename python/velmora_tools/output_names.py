"""Outputs are what their names say: the format of a file follows its suffix,
and an option that contradicts it or does not apply to it is refused (a
``.gz`` output is compressed by ``gzip_output``).

Each check raises ``ValueError`` with a sentence that names the option as the
caller spells it (``--top-n`` on the command line, ``top_n`` in Python).
"""

from __future__ import annotations

import os
from collections.abc import Mapping
from typing import Any, Optional

__all__ = ["conversion_format", "check_conversion_options", "plot_format"]

# Suffixes (lower case) of each conversion format, the compressed ones first.
_SUFFIXES = ((".mzml.gz", "mzml", True), (".mgf.gz", "mgf", True),
             (".mzml", "mzml", False), (".mgf", "mgf", False), (".imzml", "imzml", False))
_FORMAT_SUFFIX = {"mzml": ".mzML", "mgf": ".mgf", "imzml": ".imzML"}


def _spelling(name: str, cli: bool) -> str:
    return "--" + name.replace("_", "-") if cli else name


def conversion_format(output: str, format: Optional[str], *, cli: bool = False
                      ) -> tuple[str, bool]:
    """The format (``"mzml"``, ``"mgf"`` or ``"imzml"``) an output is written
    in and whether it is gzip-compressed, from its suffix (any case):
    ``.mzML``, ``.mzML.gz``, ``.mgf``, ``.mgf.gz``, ``.imzML``; another name
    is mzML unless ``format`` says otherwise. A ``format`` that contradicts
    the suffix is refused."""
    name = os.path.basename(output).lower()
    for suffix, implied, gz in _SUFFIXES:
        if name.endswith(suffix):
            if format is not None and format != implied:
                better = output[:-len(suffix)] + _FORMAT_SUFFIX.get(format, "") + (
                    ".gz" if gz else "")
                raise ValueError(
                    f"{_spelling('format', cli)} {format} contradicts the output's suffix "
                    f"{output[-len(suffix):]}: name the output {better} or leave "
                    f"{_spelling('format', cli)} out")
            return implied, gz
    if name.endswith(".gz"):
        raise ValueError(f"{output}: a compressed output must end in .mzML.gz or .mgf.gz")
    return (format or "mzml"), False


def check_conversion_options(format: str, given: Mapping[str, Any], ms1: str, ms2: str, *,
                             cli: bool = False) -> None:
    """Refuse an option that does not apply to the output chosen.

    ``given`` holds the options the caller set (left out or None: not set):
    ``centroid_window``, ``min_intensity`` and ``top_n`` shape summed spectra
    (MGF, ``ms2="precursor"``, ``ms1="summed"``); ``mobility=False``,
    ``compression``, ``numpress``, ``mz_precision``, ``ms1`` and ``ms2`` are
    options of mzML."""
    def say(name: str) -> str:
        return _spelling(name, cli)

    if format == "imzml":
        for name in ("ms1", "ms2", "compression", "numpress", "top_n", "min_intensity",
                     "centroid_window", "centroid_resolution", "precursor_refinement"):
            if given.get(name) is not None:
                raise ValueError(f"{say(name)} does not apply to imzML output: it holds one "
                                 "spectrum per pixel as the frame recorded it")
        return
    if format == "mgf":
        for name in ("ms1", "ms2", "compression", "numpress", "mz_precision", "mobility"):
            if given.get(name) is not None:
                shown = "--no-mobility" if cli and name == "mobility" else say(name)
                raise ValueError(f"{shown} applies to mzML output: an MGF file holds the "
                                 "summed spectra of the PASEF precursors only")
        return
    if ms2 == "precursor" or ms1 == "summed":
        return
    for name in ("top_n", "min_intensity", "centroid_window", "centroid_resolution",
                 "precursor_refinement"):
        if given.get(name) is not None:
            raise ValueError(
                f"{say(name)} applies to summed spectra: use {say('ms2')} precursor, "
                f"{say('ms1')} summed or MGF output")


def plot_format(output: str) -> str:
    """The image format of a plot, from its suffix: every format matplotlib
    writes (png, svg, pdf, ...); another suffix is refused with the list."""
    from matplotlib.backend_bases import FigureCanvasBase

    formats = FigureCanvasBase.get_supported_filetypes()
    suffix = os.path.splitext(output)[1].lower().lstrip(".")
    if suffix not in formats:
        known = ", ".join(f".{f}" for f in sorted(formats))
        got = f"suffix .{suffix}" if suffix else "no suffix"
        raise ValueError(f"{output}: {got} is not an image format matplotlib writes; "
                         f"use one of {known}")
    return suffix
