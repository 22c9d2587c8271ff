"""A user's mistake that the type checker must reject: a frame id as text
where a Frame object is expected."""

import velmora

reader = velmora.Reader("sample/run.d")
peaks = reader.decode_peaks("1")
