"""Mistakes that the type checker must reject: a number where a range is
expected, text for the thread count and for an XIC's tolerance."""

from velmora_tools import Run

run = Run("sample/run.d", threads="2")
table = run.peaks(rt=5.0)
chromatogram = run.xic(500.0, ppm="10")
