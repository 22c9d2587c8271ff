"""Writer of timsTOF test bundles (``analysis.tdf`` + ``analysis.tdf_bin``).

Shared by the tests, the benchmarks and the demo.  Import it with ``tests/`` on
``sys.path`` (``import tdf_writer``) or run it as a script (see the bottom).

Peaks
-----
A frame's peaks are given per scan, in block order.  Accepted forms of a
``scans`` argument:

* a list with one entry per scan, each a sequence of ``(tof, intensity)``
  pairs or an ``(n, 2)`` NumPy array (an empty entry is a scan without peaks);
* a :class:`ScanPeaks` (flat arrays; ``ScanPeaks.from_arrays(num_scans, scan,
  tof, intensity)`` builds one from peak arrays sorted by scan, and
  ``ScanPeaks.empty(num_scans)`` makes scans without peaks cheaply).

TOF values and intensities are unsigned 32-bit; type-1 intensities are at most
2**31 - 1.  TOF values need not ascend: every step is encoded modulo 2**32, so
any sequence decodes back exactly.

Block encoders (usable on their own, e.g. to craft damaged blocks)
------------------------------------------------------------------
``encode_type1(scans, **knobs) -> EncodedBlock``  per-scan LZF streams.
    gap_style    "single" (default: one negative word per gap, none for a step
                 of 1), "split" (every gap >= 2 as two negative words),
                 "explicit" (like single, but a step of 1 is written as -1),
                 "mixed" (a deterministic blend of the three), or a callable
                 ``step -> sequence of magnitudes`` (each 1..2**31, summing to
                 ``step`` modulo 2**32; empty only for a step of 1).
    empty_scans  "skip" (default: a scan without peaks gets a zero-length
                 stream, i.e. two equal offsets) or "gap" (a non-empty stream
                 holding the single word -1, which decodes to no peak).
    lzf          "lzf" (default: liblzf via python-lzf; a stream that liblzf
                 cannot shrink is written as literal runs) or "literal".
    scan_words   {scan index: words}: the words of those scans, replacing the
                 encoded ones (taken modulo 2**32; still LZF-compressed).
    scan_streams {scan index: bytes}: raw streams of those scans.
    offsets      the offset-table entries, verbatim (any number of them,
                 measured from the block start, taken modulo 2**32).
    trailing     bytes appended to the payload after the last stream.
``encode_type2(scans, **knobs) -> EncodedBlock``  one zstd frame of byte planes.
    word0        value of the unused word 0 (default 0).
    odd_counts   True, or a collection of scan indices: their count word is
                 2 * count + 1 instead of 2 * count.
    count_words  the S - 1 count words, verbatim.
    words        the whole inner word list, verbatim (byte planes still made).
    inner        the inner buffer bytes, verbatim (no byte planes made).
    payload      the zstd payload bytes, verbatim.
    level        zstd level (default 1).
Both take ``scan_count`` and ``block_size`` (the 8-byte header fields,
verbatim).  ``encode_block(compression_type, scans, **knobs)`` dispatches.
``scan_words(tofs, intensities, gap_style="single")`` gives one scan's type-1
words, ``lzf_stream(data, mode="lzf")`` and ``lzf_literal(data)`` one stream.

``EncodedBlock`` fields: ``data`` (the block bytes), ``scan_count``,
``num_peaks``, ``streams`` (type 1: list of per-scan streams), ``inner``
(type 2: the inner buffer before zstd).

Bundles
-------
``Frame(id, scans=(), *, time=None, msms_type=0, polarity="+", columns=None,
block=None, encode=None)``
    One frame.  ``columns`` overrides any ``Frames`` column by name (values
    stored exactly as given, any storage class).  ``block`` writes those raw
    bytes instead of an encoded block.  ``encode`` holds encoder knobs for
    this frame's block (merged over ``write_bundle(encode=...)``).

``write_bundle(path, frames=(), *, compression_type=2, global_metadata=None,
mz_calibration=None, precursors=None, pasef=None, dia_info=None,
dia_windows=None, prm_info=None, prm_targets=None, maldi_info=None,
omit_tables=(), omit_columns=None, encode=None, bin_prefix=b"", keep_peaks=True,
extra_sql=()) -> Bundle``
    Writes (replaces) ``path/analysis.tdf`` and ``path/analysis.tdf_bin``.
    ``frames`` may be any iterable, a generator included; blocks are written
    in its order, right after ``bin_prefix``.
    Every column is declared without a type, so a value is stored with the
    storage class Python's sqlite3 gives it (None NULL, int INTEGER, float
    REAL, str TEXT, bytes BLOB), exactly as given.  Rows go in as given.
    Tables: ``GlobalMetadata``, ``Frames`` and ``MzCalibration`` are always
    created; each acquisition table only when its argument is not None (an
    empty list makes an empty table).  ``omit_tables`` drops tables,
    ``omit_columns`` ({table: [column, ...]}) drops single columns (values for
    them are ignored).  Rows of the tables other than ``Frames`` are dicts
    (missing columns are NULL, unknown ones an error) or tuples in column
    order (see ``TABLES``).
    ``global_metadata``: a dict merged over ``default_global_metadata()``
    (a value of ``OMIT`` removes that key), or a list of (key, value) pairs
    written verbatim with no defaults (duplicates allowed).
    ``mz_calibration``: rows; None writes ``[mz_calibration_row()]``.
    Frames defaults: Time = 0.1 * id, Polarity "+", ScanMode 8 (9 for
    MsMsType 9, 10 for MsMsType 10), TimsId = the block's byte offset,
    NumScans / NumPeaks / MaxIntensity / SummedIntensities from the peaks
    (0 for a frame without peaks), MzCalibration 1, T1 25.4, T2 24.9,
    TimsCalibration 1, PropertyGroup 1, AccumulationTime 100.0,
    RampTime 100.0.
    ``extra_sql`` statements run last, in the same database.

``Bundle``: ``path``, ``tdf``, ``tdf_bin``, ``compression_type``,
``frames`` (list of ``WrittenFrame`` in write order), ``frame(id)``,
``num_peaks``, ``bin_size``, ``counts`` ({"ms1"/"pasef"/"dia"/"prm"/other:
frames}).
``WrittenFrame``: ``id``, ``offset`` (where the block starts), ``size``
(block bytes), ``row`` (the Frames row as written, {column: value}),
``num_scans`` and ``num_peaks`` (of the peaks given), ``msms_type``, and,
unless ``keep_peaks=False``, ``scan``, ``tof``, ``intensity`` (uint32
arrays, block order) and ``peaks`` (list of (scan, tof, intensity) tuples).

``default_global_metadata(compression_type=2)`` -> dict of text values:
TimsCompressionType, MaxNumPeaksPerScan (replaced by the largest per-scan
peak count written), SchemaVersionMajor "3", SchemaVersionMinor "7",
InstrumentVendor "Bruker", InstrumentName "timsTOF Pro",
InstrumentSerialNumber, AcquisitionSoftware "Bruker otofControl" (note: a
range-model m/z fallback widens the range by 5 for this software),
AcquisitionSoftwareVersion, AcquisitionDateTime, MzAcqRangeLower "100",
MzAcqRangeUpper "1700", OneOverK0AcqRangeLower "0.6",
OneOverK0AcqRangeUpper "1.6", DigitizerNumSamples "400000".

``mz_calibration_row(id=1, *, num_samples=400000, mz_lower=50.0,
mz_upper=1800.0, **overrides)`` -> dict: a ModelType 1 row with C3 = 0
whose flight-time law maps TOF 0 to ``mz_lower`` and ``num_samples`` to
``mz_upper``, monotonically.  ``tof_to_mz(row, tof)`` evaluates that law.

Realistic runs
--------------
``realistic_run(frames=1000, *, mix="mixed", seed=0, scale=1.0,
num_scans=918, num_samples=400000, ms1_every=10) -> dict`` of
``write_bundle`` keyword arguments; ``frames`` in it is a generator that
makes each frame's peaks when it is consumed.  About ``num_scans`` scans per
frame, most of them empty, TOF values clustered in isotope patterns,
long-tailed intensities.  One MS1 frame (100k-300k peaks times ``scale``)
every ``ms1_every`` frames; the others are PASEF (5k-20k peaks, with
Precursors and PasefFrameMsMsInfo rows), DIA (10k-40k, DiaFrameMsMsInfo and
DiaFrameMsMsWindows) or PRM (3k-12k, PrmFrameMsMsInfo and PrmTargets)
frames.  ``mix`` is "mixed" (weights pasef 0.6, dia 0.25, prm 0.15), one of
"pasef", "dia", "prm", or a dict of weights.  Same arguments, same run.
``write_realistic_run(path, frames=1000, *, compression_type=2, keep_peaks=
True, encode=None, **realistic_args) -> Bundle``.  Type-1 blocks of a
realistic run use gap_style "mixed".

Acquisition variants
--------------------
``write_variant(path, kind, *, compression_type=2) -> Bundle`` writes a small
preset (a few frames of 56 scans, a few peaks each) of every kind of run an
instrument writes; ``variant_run(kind)`` gives its ``write_bundle`` arguments.
``VARIANTS``:

* ``ms1_only``: MS1 frames and no acquisition table at all;
* ``pasef_no_tables``: MS1 and PASEF frames, the Precursors and
  PasefFrameMsMsInfo tables missing;
* ``prm_empty_dia``: MS1 and PRM frames with their tables, and empty DIA (and
  PASEF) tables;
* ``early_dia``: diaPASEF as the first runs stored it: MsMsType 8 frames with
  PasefFrameMsMsInfo windows whose Precursor is NULL, an empty Precursors table;
* ``midia``: DIA frames whose group's windows overlap in scan;
* ``slice``: DIA groups of 16 narrow windows, the isolation m/z rising with the
  scan;
* ``empty_frames``: MS1 frames, two of them recorded without data (NumScans 0,
  TimsId NULL, no block);
* ``maldi``: MALDI imaging: MS1 frames (ScanMode 20) with MaldiFrameInfo rows
  on a 9 x 7 raster from index position (120, 40) with gaps, the letter "T"
  drawn by one TOF index (``MALDI_LETTER_TOF``; ``maldi_raster()`` gives
  {(x, y): in the letter}); ``bundle.info`` holds ``pixels`` ({frame id:
  (x, y)}), ``letter`` (the positions of the letter) and ``letter_tof``;
* ``maldi_pasef``: a 3 x 2 raster of spots, each an MS1 frame and a PASEF frame
  of two fixed windows without precursors.

Command line: ``python tests/tdf_writer.py OUT.d [--frames N]
[--compression 1|2] [--seed S] [--small] [--mix KIND]`` writes a realistic
run and prints one summary line; ``--kind VARIANT`` writes that preset instead.
"""

from __future__ import annotations

import argparse
import math
import os
import sqlite3
import struct
import sys
import time as _time
from dataclasses import dataclass, field
from typing import Any, Callable, Iterable, Mapping, Sequence

import lzf
import numpy as np
import zstandard

__all__ = [
    "OMIT", "TABLES", "ScanPeaks", "Frame", "EncodedBlock", "WrittenFrame",
    "Bundle", "scan_words", "lzf_literal", "lzf_stream", "encode_type1",
    "encode_type2", "encode_block", "default_global_metadata",
    "mz_calibration_row", "tof_to_mz", "write_bundle", "realistic_run",
    "write_realistic_run", "VARIANTS", "variant_run", "write_variant", "maldi_raster",
    "main",
]


class _Omit:
    def __repr__(self) -> str:
        return "OMIT"


OMIT = _Omit()
"""Marker for ``global_metadata``: leave this default key out."""

TABLES: dict[str, tuple[str, ...]] = {
    "GlobalMetadata": ("Key", "Value"),
    "Frames": (
        "Id", "Time", "Polarity", "ScanMode", "MsMsType", "TimsId",
        "MaxIntensity", "SummedIntensities", "NumScans", "NumPeaks",
        "MzCalibration", "T1", "T2", "TimsCalibration", "PropertyGroup",
        "AccumulationTime", "RampTime",
    ),
    "MzCalibration": (
        "Id", "ModelType", "DigitizerTimebase", "DigitizerDelay", "T1", "T2",
        "dC1", "dC2", "C0", "C1", "C2", "C3", "C4",
    ),
    "Precursors": (
        "Id", "LargestPeakMz", "AverageMz", "MonoisotopicMz", "Charge",
        "ScanNumber", "Intensity", "Parent",
    ),
    "PasefFrameMsMsInfo": (
        "Frame", "ScanNumBegin", "ScanNumEnd", "IsolationMz",
        "IsolationWidth", "CollisionEnergy", "Precursor",
    ),
    "DiaFrameMsMsInfo": ("Frame", "WindowGroup"),
    "DiaFrameMsMsWindows": (
        "WindowGroup", "ScanNumBegin", "ScanNumEnd", "IsolationMz",
        "IsolationWidth", "CollisionEnergy",
    ),
    "PrmFrameMsMsInfo": (
        "Frame", "ScanNumBegin", "ScanNumEnd", "IsolationMz",
        "IsolationWidth", "CollisionEnergy", "Target",
    ),
    "PrmTargets": (
        "Id", "ExternalId", "Time", "OneOverK0", "MonoisotopicMz", "Charge",
        "Description",
    ),
    "MaldiFrameInfo": (
        "Frame", "Chip", "SpotName", "RegionNumber", "XIndexPos", "YIndexPos",
        "MotorPositionX", "MotorPositionY", "MotorPositionZ", "LaserInfo",
        "LaserPower", "LaserRepRate", "LaserApplyTimes", "LaserShots",
    ),
}

DEFAULT_NUM_SAMPLES = 400000
U32 = 0xFFFFFFFF
I31 = 0x7FFFFFFF
_TWO31 = 1 << 31
_TWO32 = 1 << 32

# --------------------------------------------------------------------------
# Peaks


class ScanPeaks:
    """Peaks of one frame as flat arrays, grouped by scan in block order.

    ``counts[k]`` is the number of peaks of scan k; ``tof`` and ``intensity``
    (int64 arrays) hold all peaks, scan after scan.
    """

    __slots__ = ("counts", "tof", "intensity")

    def __init__(self, counts, tof, intensity):
        self.counts = np.asarray(counts, dtype=np.int64)
        self.tof = np.asarray(tof, dtype=np.int64)
        self.intensity = np.asarray(intensity, dtype=np.int64)
        if self.counts.ndim != 1 or self.tof.shape != self.intensity.shape:
            raise ValueError("bad peak array shapes")
        if int(self.counts.sum()) != self.tof.size or (self.counts < 0).any():
            raise ValueError("scan counts do not match the peak arrays")
        for name, a in (("tof", self.tof), ("intensity", self.intensity)):
            if a.size and (int(a.min()) < 0 or int(a.max()) > U32):
                raise ValueError(f"{name} values must be unsigned 32-bit")

    @classmethod
    def from_scans(cls, scans) -> "ScanPeaks":
        if isinstance(scans, ScanPeaks):
            return scans
        counts, tofs, ints = [], [], []
        for scan in scans:
            if len(scan) == 0:
                counts.append(0)
                continue
            a = np.asarray(scan, dtype=np.int64)
            if a.ndim != 2 or a.shape[1] != 2:
                raise ValueError("a scan is a sequence of (tof, intensity) pairs")
            counts.append(a.shape[0])
            tofs.append(a[:, 0])
            ints.append(a[:, 1])
        if tofs:
            return cls(counts, np.concatenate(tofs), np.concatenate(ints))
        return cls(counts, np.zeros(0, np.int64), np.zeros(0, np.int64))

    @classmethod
    def empty(cls, num_scans: int) -> "ScanPeaks":
        """num_scans scans without peaks (cheaper than a list of empty lists)."""
        z = np.zeros(0, np.int64)
        return cls(np.zeros(num_scans, np.int64), z, z)

    @classmethod
    def from_arrays(cls, num_scans, scan, tof, intensity) -> "ScanPeaks":
        scan = np.asarray(scan, dtype=np.int64)
        if scan.size and ((np.diff(scan) < 0).any() or scan[0] < 0
                          or scan[-1] >= num_scans):
            raise ValueError("scan indices must ascend within [0, num_scans)")
        return cls(np.bincount(scan, minlength=num_scans), tof, intensity)

    @property
    def num_scans(self) -> int:
        return int(self.counts.size)

    @property
    def num_peaks(self) -> int:
        return int(self.tof.size)

    def scan_index(self) -> np.ndarray:
        return np.repeat(np.arange(self.counts.size, dtype=np.int64), self.counts)

    def peaks(self) -> list[tuple[int, int, int]]:
        return list(zip(self.scan_index().tolist(), self.tof.tolist(),
                        self.intensity.tolist()))


# --------------------------------------------------------------------------
# Type 1: per-scan LZF streams of signed 32-bit words


def _steps(counts: np.ndarray, tof: np.ndarray) -> np.ndarray:
    """TOF step of every peak modulo 2**32 (0 becomes 2**32), from -1 per scan."""
    prev = np.empty_like(tof)
    if tof.size:
        prev[1:] = tof[:-1]
        starts = np.cumsum(counts) - counts
        prev[starts[counts > 0]] = -1
    step = (tof - prev) & U32
    step[step == 0] = _TWO32
    return step


def _gap_magnitudes(step: np.ndarray, tof: np.ndarray, style) -> tuple[np.ndarray, np.ndarray]:
    """Magnitudes of the (at most two) negative words before each intensity; 0 = none."""
    if style == "single":
        split, explicit = None, None
    elif style == "split":
        split, explicit = step >= 2, None
    elif style == "explicit":
        split, explicit = None, True
    elif style == "mixed":
        sel = ((tof * 2654435761) >> 9) & 7
        split, explicit = (sel == 0) & (step >= 2), sel == 1
    else:
        raise ValueError(f"unknown gap_style {style!r}")
    big = step > _TWO31
    first = np.where(big, _TWO31, step)
    second = np.where(big, step - _TWO31, 0)
    if split is not None:
        half = step >> 1
        first = np.where(split, step - half, first)
        second = np.where(split, half, second)
    if explicit is not True:
        one = step == 1
        if explicit is not None:
            one &= ~explicit
        first[one] = 0
    return first, second


def _type1_words(peaks: ScanPeaks, gap_style) -> tuple[np.ndarray, np.ndarray]:
    """All words of a frame (int32) and the number of words of each scan."""
    if peaks.num_peaks and int(peaks.intensity.max()) > I31:
        raise ValueError("type-1 intensities must be at most 2**31 - 1")
    step = _steps(peaks.counts, peaks.tof)
    if callable(gap_style):
        per_peak, flat = [], []
        for s, inten in zip(step.tolist(), peaks.intensity.tolist()):
            mags = [int(m) for m in gap_style(s)]
            if (sum(mags) - s) % _TWO32 or any(not 1 <= m <= _TWO31 for m in mags) \
                    or (not mags and s != 1):
                raise ValueError(f"gap_style gave {mags} for a step of {s}")
            flat.extend(-m for m in mags)
            flat.append(inten)
            per_peak.append(len(mags) + 1)
        words = np.array(flat, dtype=np.int64).astype(np.int32)
        per_peak = np.array(per_peak, dtype=np.int64)
    else:
        first, second = _gap_magnitudes(step, peaks.tof, gap_style)
        has1, has2 = first > 0, second > 0
        per_peak = 1 + has1 + has2
        ends = np.cumsum(per_peak)
        starts = ends - per_peak
        words = np.empty(int(ends[-1]) if ends.size else 0, dtype=np.int64)
        words[starts[has1]] = -first[has1]
        words[starts[has2] + 1] = -second[has2]
        words[ends - 1] = peaks.intensity
        words = words.astype(np.int32)
    cum = np.concatenate([[0], np.cumsum(per_peak)])
    scan_end = np.cumsum(peaks.counts)
    per_scan = cum[scan_end] - cum[scan_end - peaks.counts]
    return words, per_scan


def scan_words(tofs, intensities, *, gap_style="single") -> list[int]:
    """The signed 32-bit words that encode one scan's peaks in type 1."""
    peaks = ScanPeaks([len(tofs)], tofs, intensities)
    return _type1_words(peaks, gap_style)[0].tolist()


def lzf_literal(data: bytes) -> bytes:
    """An LZF stream of literal runs only (at most 32 bytes per run)."""
    out = bytearray()
    for i in range(0, len(data), 32):
        chunk = data[i:i + 32]
        out.append(len(chunk) - 1)
        out += chunk
    return bytes(out)


def lzf_stream(data: bytes, *, mode: str = "lzf") -> bytes:
    """Compress one scan's bytes: liblzf, or literal runs when it cannot shrink."""
    if mode == "literal" or not data:
        return lzf_literal(data)
    if mode != "lzf":
        raise ValueError(f"unknown lzf mode {mode!r}")
    out = lzf.compress(data)
    return out if out is not None else lzf_literal(data)


@dataclass
class EncodedBlock:
    data: bytes
    scan_count: int
    num_peaks: int
    streams: list | None = None
    inner: bytes | None = None


def _words_bytes(words) -> bytes:
    return np.asarray(words, dtype=np.int64).astype("<i4").tobytes()


def _header(block_size, scan_count) -> bytes:
    return struct.pack("<II", block_size & U32, scan_count & U32)


def encode_type1(scans, *, gap_style="single", empty_scans="skip", lzf="lzf",
                 scan_words=None, scan_streams=None, offsets=None,
                 trailing=b"", scan_count=None, block_size=None) -> EncodedBlock:
    """One type-1 block (see the module docstring for the knobs)."""
    peaks = ScanPeaks.from_scans(scans)
    words, per_scan = _type1_words(peaks, gap_style)
    raw = words.astype("<i4").tobytes()
    scan_words = scan_words or {}
    scan_streams = scan_streams or {}
    if empty_scans not in ("skip", "gap"):
        raise ValueError(f"unknown empty_scans {empty_scans!r}")
    streams = []
    pos = 0
    for k, n in enumerate(per_scan.tolist()):
        n *= 4
        if k in scan_streams:
            stream = bytes(scan_streams[k])
        elif k in scan_words:
            stream = lzf_stream(_words_bytes(scan_words[k]), mode=lzf)
        elif n == 0:
            stream = lzf_stream(_words_bytes([-1]), mode=lzf) if empty_scans == "gap" else b""
        else:
            stream = lzf_stream(raw[pos:pos + n], mode=lzf)
        pos += n
        streams.append(stream)
    s = peaks.num_scans
    h = 12 + 4 * s
    if offsets is None:
        offsets = np.concatenate([[0], np.cumsum([len(x) for x in streams], dtype=np.int64)]) + h
    payload = b"".join(streams) + bytes(trailing)
    body = (np.asarray(offsets, dtype=np.int64) & U32).astype("<u4").tobytes() + payload
    size = 8 + len(body) if block_size is None else block_size
    count = s if scan_count is None else scan_count
    return EncodedBlock(_header(size, count) + body, count, peaks.num_peaks,
                        streams=streams)


# --------------------------------------------------------------------------
# Type 2: one zstd frame of byte-plane-interleaved unsigned words

_zstd_compressors: dict[int, zstandard.ZstdCompressor] = {}


def _zstd(data: bytes, level: int) -> bytes:
    c = _zstd_compressors.get(level)
    if c is None:
        c = _zstd_compressors[level] = zstandard.ZstdCompressor(level=level)
    return c.compress(data)


def _byte_planes(words) -> bytes:
    w = np.asarray(words, dtype=np.int64)
    if w.size and (int(w.min()) < 0 or int(w.max()) > U32):
        raise ValueError("type-2 words must be unsigned 32-bit")
    return w.astype("<u4").view(np.uint8).reshape(-1, 4).T.tobytes()


def encode_type2(scans, *, word0=0, odd_counts=False, count_words=None,
                 words=None, inner=None, payload=None, level=1,
                 scan_count=None, block_size=None) -> EncodedBlock:
    """One type-2 block (see the module docstring for the knobs)."""
    peaks = ScanPeaks.from_scans(scans)
    s, p = peaks.num_scans, peaks.num_peaks
    if inner is None:
        if words is None:
            w = np.empty(s + 2 * p, dtype=np.int64)
            if s:
                w[0] = word0
            if count_words is not None:
                if len(count_words) != max(s - 1, 0):
                    raise ValueError("count_words needs one word per scan but the last")
                w[1:s] = np.asarray(count_words, dtype=np.int64)
            else:
                w[1:s] = 2 * peaks.counts[:s - 1]
                if odd_counts is True:
                    w[1:s] += 1
                elif odd_counts:
                    for j in odd_counts:
                        w[1 + j] += 1
            prev = np.empty_like(peaks.tof)
            if p:
                prev[1:] = peaks.tof[:-1]
                starts = np.cumsum(peaks.counts) - peaks.counts
                prev[starts[peaks.counts > 0]] = -1
            w[s::2] = (peaks.tof - prev) & U32
            w[s + 1::2] = peaks.intensity
            words = w
        inner = _byte_planes(words)
    if payload is None:
        payload = _zstd(bytes(inner), level)
    size = 8 + len(payload) if block_size is None else block_size
    count = s if scan_count is None else scan_count
    return EncodedBlock(_header(size, count) + bytes(payload), count, p,
                        inner=bytes(inner))


def encode_block(compression_type: int, scans, **knobs) -> EncodedBlock:
    if compression_type == 1:
        return encode_type1(scans, **knobs)
    if compression_type == 2:
        return encode_type2(scans, **knobs)
    raise ValueError(f"no encoder for compression type {compression_type}")


# --------------------------------------------------------------------------
# Metadata defaults and the m/z calibration row


def default_global_metadata(compression_type: int = 2) -> dict[str, Any]:
    return {
        "TimsCompressionType": str(compression_type),
        "MaxNumPeaksPerScan": "0",
        "SchemaVersionMajor": "3",
        "SchemaVersionMinor": "7",
        "InstrumentVendor": "Bruker",
        "InstrumentName": "timsTOF Pro",
        "InstrumentSerialNumber": "1843852.10226",
        "AcquisitionSoftware": "Bruker otofControl",
        "AcquisitionSoftwareVersion": "6.2.26.0",
        "AcquisitionDateTime": "2023-03-14T09:26:53.412+01:00",
        "MzAcqRangeLower": "100",
        "MzAcqRangeUpper": "1700",
        "OneOverK0AcqRangeLower": "0.6",
        "OneOverK0AcqRangeUpper": "1.6",
        "DigitizerNumSamples": str(DEFAULT_NUM_SAMPLES),
    }


def mz_calibration_row(id: int = 1, *, num_samples: int = DEFAULT_NUM_SAMPLES,
                       mz_lower: float = 50.0, mz_upper: float = 1800.0,
                       timebase: float = 0.2, c0: float = 313.4,
                       c2: float = 2.5e-3, c4: float = 0.0,
                       **overrides) -> dict[str, Any]:
    """A ModelType 1 MzCalibration row, solved so that TOF 0 and num_samples
    land on mz_lower and mz_upper.

    The law: m = delay + timebase * tof - c0 + c2 * c4 is the flight time and
    u = sqrt(m/z + c4) solves c2 * u**2 + f * u = m with f = 1e6 / sqrt(C1).
    Fixing u at both ends gives f from the time span, then C1 and the delay.
    """
    u_lo, u_hi = math.sqrt(mz_lower + c4), math.sqrt(mz_upper + c4)
    span = timebase * num_samples
    f = (span - c2 * (u_hi * u_hi - u_lo * u_lo)) / (u_hi - u_lo)
    if f <= 0:
        raise ValueError("no positive C1 fits this range")
    m_lo = c2 * u_lo * u_lo + f * u_lo
    row = {
        "Id": id, "ModelType": 1, "DigitizerTimebase": timebase,
        "DigitizerDelay": m_lo + c0 - c2 * c4, "T1": 25.37, "T2": 24.91,
        "dC1": 0.0, "dC2": 0.0, "C0": c0, "C1": (1e6 / f) ** 2, "C2": c2,
        "C3": 0.0, "C4": c4,
    }
    unknown = set(overrides) - set(row)
    if unknown:
        raise ValueError(f"unknown MzCalibration columns {sorted(unknown)}")
    row.update(overrides)
    return row


def tof_to_mz(row: Mapping[str, float], tof):
    """m/z of TOF index (scalar or array) under an MzCalibration row's law."""
    tof = np.asarray(tof, dtype=np.float64)
    f = 1e6 / math.sqrt(row["C1"])
    m = (row["DigitizerDelay"] + row["DigitizerTimebase"] * tof - row["C0"]) \
        + row["C2"] * row["C4"]
    u = 2 * m / (f + np.sqrt(f * f + 4 * row["C2"] * m))
    return u * u - row["C4"]


# --------------------------------------------------------------------------
# Bundles


@dataclass
class Frame:
    id: int
    scans: Any = ()
    time: float | None = None
    msms_type: int = 0
    polarity: str = "+"
    columns: dict | None = None
    block: bytes | None = None
    encode: dict | None = None

    def __post_init__(self):
        self.scans = ScanPeaks.from_scans(self.scans)

    @classmethod
    def from_arrays(cls, id, num_scans, scan, tof, intensity, **kw) -> "Frame":
        return cls(id, ScanPeaks.from_arrays(num_scans, scan, tof, intensity), **kw)


@dataclass
class WrittenFrame:
    id: Any
    offset: int
    size: int
    row: dict
    num_scans: int
    num_peaks: int
    msms_type: Any
    scan: np.ndarray | None = None
    tof: np.ndarray | None = None
    intensity: np.ndarray | None = None

    @property
    def peaks(self) -> list[tuple[int, int, int]]:
        if self.scan is None:
            raise ValueError("peaks were not kept (keep_peaks=False)")
        return list(zip(self.scan.tolist(), self.tof.tolist(), self.intensity.tolist()))


@dataclass
class Bundle:
    path: str
    compression_type: int
    frames: list = field(default_factory=list)
    num_peaks: int = 0
    bin_size: int = 0
    counts: dict = field(default_factory=dict)
    info: dict = field(default_factory=dict)  # what a preset wrote, for checks

    @property
    def tdf(self) -> str:
        return os.path.join(self.path, "analysis.tdf")

    @property
    def tdf_bin(self) -> str:
        return os.path.join(self.path, "analysis.tdf_bin")

    def frame(self, id) -> WrittenFrame:
        for f in self.frames:
            if f.id == id:
                return f
        raise KeyError(id)


_KIND = {0: "ms1", 8: "pasef", 9: "dia", 10: "prm"}


def _py(v):
    if isinstance(v, np.generic):
        return v.item()
    return v


def _quote(name: str) -> str:
    return '"' + name.replace('"', '""') + '"'


def _row_values(table: str, row, cols: Sequence[str]) -> list:
    layout = TABLES[table]
    if isinstance(row, Mapping):
        unknown = set(row) - set(layout)
        if unknown:
            raise ValueError(f"unknown {table} columns {sorted(unknown)}")
        return [_py(row.get(c)) for c in cols]
    row = tuple(row)
    if len(row) != len(layout):
        raise ValueError(f"{table} rows have {len(layout)} values, got {len(row)}")
    by_name = dict(zip(layout, row))
    return [_py(by_name[c]) for c in cols]


def write_bundle(path, frames: Iterable[Frame] = (), *, compression_type: int = 2,
                 global_metadata=None, mz_calibration=None, precursors=None,
                 pasef=None, dia_info=None, dia_windows=None, prm_info=None,
                 prm_targets=None, maldi_info=None, omit_tables=(), omit_columns=None,
                 encode=None, bin_prefix: bytes = b"", keep_peaks: bool = True,
                 extra_sql: Sequence[str] = ()) -> Bundle:
    """Write a bundle directory; see the module docstring."""
    path = os.fspath(path)
    os.makedirs(path, exist_ok=True)
    tdf = os.path.join(path, "analysis.tdf")
    for suffix in ("", "-journal", "-wal", "-shm"):
        try:
            os.remove(tdf + suffix)
        except FileNotFoundError:
            pass
    omit_tables = set(omit_tables)
    omit_columns = {t: set(c) for t, c in (omit_columns or {}).items()}
    for t in set(omit_tables) | set(omit_columns):
        if t not in TABLES:
            raise ValueError(f"unknown table {t!r}")
    for t, cs in omit_columns.items():
        if cs - set(TABLES[t]):
            raise ValueError(f"unknown {t} columns {sorted(cs - set(TABLES[t]))}")

    def cols(table):
        return [c for c in TABLES[table] if c not in omit_columns.get(table, ())]

    frame_cols = cols("Frames")
    bundle = Bundle(path, compression_type)
    frame_rows = []
    max_per_scan = 0
    base_knobs = dict(encode or {})
    with open(os.path.join(path, "analysis.tdf_bin"), "wb") as out:
        out.write(bin_prefix)
        offset = len(bin_prefix)
        for fr in frames:
            peaks = fr.scans
            if fr.block is not None:
                data = bytes(fr.block)
                scan_count = peaks.num_scans
            else:
                knobs = {**base_knobs, **(fr.encode or {})}
                blk = encode_block(compression_type, peaks, **knobs)
                data, scan_count = blk.data, peaks.num_scans
            out.write(data)
            inten = peaks.intensity
            scan_mode = {9: 9, 10: 10}.get(fr.msms_type, 8)
            row = {
                "Id": fr.id, "Time": fr.time if fr.time is not None else (
                    0.1 * fr.id if isinstance(fr.id, (int, float)) else 0.0),
                "Polarity": fr.polarity, "ScanMode": scan_mode,
                "MsMsType": fr.msms_type, "TimsId": offset,
                "MaxIntensity": int(inten.max()) if inten.size else 0,
                "SummedIntensities": int(inten.sum()),
                "NumScans": scan_count, "NumPeaks": peaks.num_peaks,
                "MzCalibration": 1, "T1": 25.4, "T2": 24.9, "TimsCalibration": 1,
                "PropertyGroup": 1, "AccumulationTime": 100.0, "RampTime": 100.0,
            }
            if fr.columns:
                unknown = set(fr.columns) - set(row)
                if unknown:
                    raise ValueError(f"unknown Frames columns {sorted(unknown)}")
                row.update(fr.columns)
            row = {c: _py(row[c]) for c in frame_cols}
            frame_rows.append([row[c] for c in frame_cols])
            if peaks.counts.size:
                max_per_scan = max(max_per_scan, int(peaks.counts.max()))
            wf = WrittenFrame(fr.id, offset, len(data), row, peaks.num_scans,
                              peaks.num_peaks, fr.msms_type)
            if keep_peaks:
                wf.scan = peaks.scan_index().astype(np.uint32)
                wf.tof = peaks.tof.astype(np.uint32)
                wf.intensity = peaks.intensity.astype(np.uint32)
            bundle.frames.append(wf)
            kind = _KIND.get(fr.msms_type, str(fr.msms_type))
            bundle.counts[kind] = bundle.counts.get(kind, 0) + 1
            bundle.num_peaks += peaks.num_peaks
            offset += len(data)
        bundle.bin_size = offset

    if isinstance(global_metadata, Mapping) or global_metadata is None:
        gm = default_global_metadata(compression_type)
        gm["MaxNumPeaksPerScan"] = str(max_per_scan)
        gm.update(global_metadata or {})
        gm_rows = [(k, v) for k, v in gm.items() if v is not OMIT]
    else:
        gm_rows = [tuple(kv) for kv in global_metadata]

    tables: dict[str, list] = {
        "GlobalMetadata": gm_rows,
        "Frames": None,
        "MzCalibration": [mz_calibration_row()] if mz_calibration is None else mz_calibration,
        "Precursors": precursors, "PasefFrameMsMsInfo": pasef,
        "DiaFrameMsMsInfo": dia_info, "DiaFrameMsMsWindows": dia_windows,
        "PrmFrameMsMsInfo": prm_info, "PrmTargets": prm_targets,
        "MaldiFrameInfo": maldi_info,
    }
    con = sqlite3.connect(tdf)
    try:
        con.execute("PRAGMA journal_mode=OFF")
        con.execute("PRAGMA synchronous=OFF")
        with con:
            for table, rows in tables.items():
                if table in omit_tables or (rows is None and table != "Frames"):
                    continue
                c = cols(table)
                con.execute(f"CREATE TABLE {_quote(table)} ({', '.join(map(_quote, c))})")
                if table == "Frames":
                    values = frame_rows
                else:
                    values = [_row_values(table, r, c) for r in rows]
                if c and values:
                    con.executemany(
                        f"INSERT INTO {_quote(table)} VALUES ({', '.join('?' * len(c))})",
                        values)
            for stmt in extra_sql:
                con.execute(stmt)
    finally:
        con.close()
    return bundle


# --------------------------------------------------------------------------
# Realistic runs

_MIXES = {
    "mixed": {"pasef": 0.6, "dia": 0.25, "prm": 0.15},
    "pasef": {"pasef": 1.0}, "dia": {"dia": 1.0}, "prm": {"prm": 1.0},
}
_MSMS = {"ms1": 0, "pasef": 8, "dia": 9, "prm": 10}
_PEAK_RANGE = {"ms1": (100_000, 300_000), "pasef": (5_000, 20_000),
               "dia": (10_000, 40_000), "prm": (3_000, 12_000)}


def _tof_of_mz(mz, num_samples):
    # Inverse of the default calibration row, close enough for planning.
    lo, hi = math.sqrt(50.0), math.sqrt(1800.0)
    return int((math.sqrt(mz) - lo) / (hi - lo) * num_samples)


def _make_peaks(rng, n_target, ranges, num_scans, num_samples, occupancy,
                centers_mz=None) -> ScanPeaks:
    """Clustered peaks in the scan ranges; most scans of the frame stay empty."""
    n_target = max(int(n_target), 0)
    active = np.zeros(num_scans, dtype=bool)
    weight = np.zeros(num_scans)
    scans = np.arange(num_scans)
    for lo, hi in ranges:
        lo, hi = max(0, lo), min(num_scans, hi)
        if hi <= lo:
            continue
        mid, width = (lo + hi) / 2, max((hi - lo) / 4, 1.0)
        sel = slice(lo, hi)
        active[sel] = True
        weight[sel] += np.exp(-0.5 * ((scans[sel] - mid) / width) ** 2)
    occupied = np.flatnonzero(active & (rng.random(num_scans) < occupancy))
    if n_target == 0 or occupied.size == 0:
        return ScanPeaks(np.zeros(num_scans, np.int64), [], [])
    # Isotope clusters (one ion species each): a TOF centre, an isotope
    # spacing, a long-tailed abundance and a mobility centre among the
    # occupied scans, around which its peaks spread over a few scans.
    k = max(8, n_target // 40)
    if centers_mz is not None:
        base = np.array([_tof_of_mz(m, num_samples) for m in centers_mz])
        centers = rng.choice(base, size=k // 2) + rng.integers(-3000, 3000, size=k // 2)
        centers = np.concatenate([centers, rng.integers(0, num_samples, size=k - k // 2)])
    else:
        centers = rng.integers(int(0.02 * num_samples), int(0.98 * num_samples), size=k)
    spacing = rng.integers(40, 220, size=k)
    abundance = rng.pareto(1.1, size=k) + 1.0
    w = weight[occupied] * rng.lognormal(0.0, 0.6, occupied.size)
    home = rng.choice(occupied.size, size=k, p=w / w.sum())
    share = rng.lognormal(0.0, 0.5, k)
    sizes = rng.multinomial(int(n_target * 1.15) + 8, share / share.sum())
    cluster = np.repeat(np.arange(k), sizes)
    n = cluster.size
    u = rng.random((2, n), dtype=np.float32)
    z = rng.standard_normal((3, n), dtype=np.float32)
    iso = (u[0] > _ISO_CDF[0]).astype(np.int64)
    for c in _ISO_CDF[1:-1]:
        iso += u[0] > c
    pos = home[cluster] + (z[2] * 4.0).astype(np.int64)
    np.clip(pos, 0, occupied.size - 1, out=pos)
    scan = occupied[pos]
    tof = centers[cluster] + iso * spacing[cluster] + (z[0] * 3.0).astype(np.int64)
    np.clip(tof, 0, num_samples - 1, out=tof)
    inten = (abundance[cluster] * _ISO_SCALE[iso]).astype(np.float32) \
        * np.exp(np.float32(2.5) + np.float32(0.8) * z[1] - np.float32(0.1) * z[2] * z[2])
    inten = np.clip(inten, 1, 2.0e9).astype(np.int64)
    key = (scan.astype(np.int64) << 32) | tof
    order = np.argsort(key)
    key = key[order]
    keep = np.ones(key.size, dtype=bool)
    keep[1:] = key[1:] != key[:-1]
    # Thin the distinct peaks down to about the wanted count.
    keep &= u[1] < n_target / max(int(keep.sum()), 1)
    key = key[keep]
    inten = inten[order][keep]
    return ScanPeaks(np.bincount(key >> 32, minlength=num_scans), key & U32, inten)


_ISO_CDF = np.cumsum(0.55 * 0.45 ** np.arange(6)).astype(np.float32)
_ISO_CDF[-1] = 1.0
_ISO_SCALE = 0.6 ** np.arange(6)


def realistic_run(frames: int = 1000, *, mix="mixed", seed: int = 0,
                  scale: float = 1.0, num_scans: int = 918,
                  num_samples: int = DEFAULT_NUM_SAMPLES,
                  ms1_every: int = 10) -> dict[str, Any]:
    """Plan a realistic run; returns write_bundle keyword arguments."""
    weights = _MIXES[mix] if isinstance(mix, str) else dict(mix)
    kinds_ms2 = list(weights)
    p = np.array([weights[k] for k in kinds_ms2], dtype=float)
    p /= p.sum()
    rng = np.random.default_rng([seed, 0xD])

    # Fixed acquisition tables: DIA window groups and PRM targets.
    dia_windows, n_groups = [], 4
    for g in range(1, n_groups + 1):
        for wdx in range(3):
            lo = 60 + wdx * 260 + (g - 1) * 25
            mz = 400.0 + 25.0 * ((g - 1) + n_groups * wdx) + 12.5
            dia_windows.append({
                "WindowGroup": g, "ScanNumBegin": lo, "ScanNumEnd": lo + 220,
                "IsolationMz": mz, "IsolationWidth": 25.0,
                "CollisionEnergy": round(20.0 + 0.05 * (num_scans - lo), 2),
            })
    prm_targets = []
    for t in range(1, 9):
        mz = float(np.round(rng.uniform(400, 1200), 4))
        prm_targets.append({
            "Id": t, "ExternalId": f"target_{t:03d}",
            "Time": float(np.round(rng.uniform(0, 0.1 * frames), 2)),
            "OneOverK0": float(np.round(rng.uniform(0.75, 1.4), 4)),
            "MonoisotopicMz": mz, "Charge": int(rng.integers(2, 4)),
            "Description": f"PEPTIDE{t}K",
        })

    plan = []  # (frame id, kind, extra)
    precursors, pasef, dia_info, prm_info = [], [], [], []
    last_ms1, next_precursor, dia_cycle = 0, 1, 0
    for fid in range(1, frames + 1):
        if (fid - 1) % ms1_every == 0:
            kind = "ms1"
            last_ms1 = fid
        else:
            kind = kinds_ms2[int(rng.choice(len(kinds_ms2), p=p))]
        extra = {}
        if kind == "pasef":
            ranges, mzs = [], []
            for _ in range(int(rng.integers(3, 9))):
                lo = int(rng.integers(20, num_scans - 80))
                hi = lo + int(rng.integers(18, 45))
                mz = float(np.round(rng.uniform(350, 1450), 5))
                charge = int(rng.integers(1, 5))
                mono = None if rng.random() < 0.08 else float(np.round(mz - rng.integers(0, 2) / charge, 5))
                precursors.append({
                    "Id": next_precursor, "LargestPeakMz": mz,
                    "AverageMz": float(np.round(mz + 0.3 / charge, 5)),
                    "MonoisotopicMz": mono,
                    "Charge": None if mono is None else charge,
                    "ScanNumber": float(np.round((lo + hi) / 2 + rng.uniform(-2, 2), 3)),
                    "Intensity": float(np.round(rng.pareto(1.2) * 2e4 + 2e3, 1)),
                    "Parent": last_ms1,
                })
                pasef.append({
                    "Frame": fid, "ScanNumBegin": lo, "ScanNumEnd": hi,
                    "IsolationMz": mz, "IsolationWidth": 2.0 if mz < 700 else 3.0,
                    "CollisionEnergy": round(20.0 + 0.05 * (num_scans - lo), 2),
                    "Precursor": next_precursor,
                })
                ranges.append((lo, hi))
                mzs.append(mz)
                next_precursor += 1
            extra = {"ranges": ranges, "mzs": mzs}
        elif kind == "dia":
            group = dia_cycle % n_groups + 1
            dia_cycle += 1
            dia_info.append({"Frame": fid, "WindowGroup": group})
            ws = [w for w in dia_windows if w["WindowGroup"] == group]
            extra = {"ranges": [(w["ScanNumBegin"], w["ScanNumEnd"]) for w in ws],
                     "mzs": [w["IsolationMz"] for w in ws]}
        elif kind == "prm":
            ranges, mzs = [], []
            for t in rng.choice(len(prm_targets), size=int(rng.integers(1, 3)), replace=False):
                tgt = prm_targets[int(t)]
                centre = int((1.6 - tgt["OneOverK0"]) / 1.0 * num_scans)
                lo, hi = max(0, centre - 30), min(num_scans, centre + 30)
                prm_info.append({
                    "Frame": fid, "ScanNumBegin": lo, "ScanNumEnd": hi,
                    "IsolationMz": tgt["MonoisotopicMz"], "IsolationWidth": 1.5,
                    "CollisionEnergy": 30.0, "Target": tgt["Id"],
                })
                ranges.append((lo, hi))
                mzs.append(tgt["MonoisotopicMz"])
            extra = {"ranges": ranges, "mzs": mzs}
        plan.append((fid, kind, extra))

    def generate():
        for fid, kind, extra in plan:
            frng = np.random.default_rng([seed, fid])
            lo, hi = _PEAK_RANGE[kind]
            n = frng.uniform(lo * 1.05, hi * 0.95) * scale
            if kind == "ms1":
                band = (int(0.12 * num_scans), int(0.88 * num_scans))
                peaks = _make_peaks(frng, n, [band], num_scans, num_samples, 0.45)
            else:
                peaks = _make_peaks(frng, n, extra["ranges"], num_scans, num_samples,
                                    0.5 if kind == "dia" else 0.85, extra["mzs"])
            t = round(0.1 * (fid - 1) + 0.3 + float(frng.uniform(0, 0.004)), 6)
            yield Frame(fid, peaks, time=t, msms_type=_MSMS[kind], columns={
                "T1": round(25.3 + 0.0001 * fid, 4), "T2": round(24.9 + 0.00005 * fid, 5),
                "AccumulationTime": 99.953, "RampTime": 99.953})

    used = set(k for _, k, _ in plan)
    return {
        "frames": generate(),
        "global_metadata": {"DigitizerNumSamples": str(num_samples)},
        "mz_calibration": [mz_calibration_row(num_samples=num_samples)],
        "precursors": precursors if "pasef" in used else None,
        "pasef": pasef if "pasef" in used else None,
        "dia_info": dia_info if "dia" in used else None,
        "dia_windows": dia_windows if "dia" in used else None,
        "prm_info": prm_info if "prm" in used else None,
        "prm_targets": prm_targets if "prm" in used else None,
    }


def write_realistic_run(path, frames: int = 1000, *, compression_type: int = 2,
                        keep_peaks: bool = True, encode=None,
                        **realistic_args) -> Bundle:
    args = realistic_run(frames, **realistic_args)
    if encode is None and compression_type == 1:
        encode = {"gap_style": "mixed"}
    return write_bundle(path, compression_type=compression_type,
                        keep_peaks=keep_peaks, encode=encode, **args)


# --------------------------------------------------------------------------
# Acquisition variants: small bundles of every kind of run an instrument writes

VARIANTS = ("ms1_only", "pasef_no_tables", "prm_empty_dia", "early_dia", "midia",
            "slice", "empty_frames", "maldi", "maldi_pasef")
_VARIANT_SCANS = 56
# MALDI raster of the "maldi" preset: pixels left out, and the letter "T"
# drawn by one m/z (its TOF index below) on the pixels that remain.
MALDI_SIZE = (9, 7)
MALDI_ORIGIN = (120, 40)
MALDI_LETTER_TOF = 150_000


def _variant_peaks(fid, num_scans=_VARIANT_SCANS, scans=None, extra=()):
    """A few peaks in some scans (a different pattern per frame id), plus
    ``extra`` (scan, tof, intensity) peaks."""
    rng = np.random.default_rng([0x5A, fid])
    chosen = range(num_scans) if scans is None else scans
    peaks = {s: [] for s in range(num_scans)}
    for s in chosen:
        if rng.random() < 0.6:
            tofs = np.sort(rng.choice(np.arange(20_000, 380_000, 97), size=int(rng.integers(1, 4)),
                                      replace=False))
            peaks[s] += [(int(t), int(rng.integers(10, 5000))) for t in tofs]
    for s, t, i in extra:
        peaks[s].append((t, i))
    return [sorted(set(peaks[s]), key=lambda p: p[0]) for s in range(num_scans)]


def _frame(fid, msms_type=0, **kw):
    return Frame(fid, _variant_peaks(fid, **kw), msms_type=msms_type)


def _windows(group, spans, mzs, width, ce=30.0):
    return [{"WindowGroup": group, "ScanNumBegin": b, "ScanNumEnd": e, "IsolationMz": mz,
             "IsolationWidth": width, "CollisionEnergy": ce + 0.5 * k}
            for k, ((b, e), mz) in enumerate(zip(spans, mzs))]


def _dia_variant(groups, kinds):
    frames, info = [], []
    for fid, kind in enumerate(kinds, start=1):
        frames.append(_frame(fid, 0 if kind == 0 else 9))
        if kind:
            info.append({"Frame": fid, "WindowGroup": kind})
    windows = [w for g, ws in groups.items() for w in ws]
    return {"frames": frames, "dia_info": info, "dia_windows": windows}


def _maldi_info(fid, x, y, spot=None):
    return {"Frame": fid, "Chip": 0, "SpotName": spot or f"R00X{x:03d}Y{y:03d}",
            "RegionNumber": 0 if x < 5 else 1, "XIndexPos": x, "YIndexPos": y,
            "MotorPositionX": 50.0 * x, "MotorPositionY": 50.0 * y, "MotorPositionZ": 0.0,
            "LaserInfo": "MALDI", "LaserPower": 70.0, "LaserRepRate": 10000.0,
            "LaserApplyTimes": 1, "LaserShots": 200}


def maldi_raster():
    """{(x, y): in the letter} of the pixels of the "maldi" preset, in
    acquisition order (row by row), index positions as the bundle stores them."""
    w, h = MALDI_SIZE
    x0, y0 = MALDI_ORIGIN
    pixels = {}
    for y in range(h):
        for x in range(w):
            if (x * 7 + y * 3) % 11 == 5:
                continue  # a gap in the raster
            pixels[(x0 + x, y0 + y)] = y == 1 or (x == w // 2 and y >= 1)
    return pixels


def variant_run(kind: str) -> dict[str, Any]:
    """write_bundle keyword arguments (and an ``info`` dict) of a preset."""
    if kind == "ms1_only":
        return {"frames": [_frame(f) for f in range(1, 5)]}
    if kind == "pasef_no_tables":
        # MS/MS frames whose Precursors and PasefFrameMsMsInfo tables are missing.
        return {"frames": [_frame(f, 0 if f in (1, 4) else 8) for f in range(1, 6)]}
    if kind == "prm_empty_dia":
        frames = [_frame(f, 0 if f in (1, 4) else 10) for f in range(1, 6)]
        targets = [{"Id": t, "ExternalId": f"target_{t}", "Time": 0.2 * t, "OneOverK0": 1.0,
                    "MonoisotopicMz": 500.0 + 100 * t, "Charge": 2, "Description": f"PEP{t}K"}
                   for t in (1, 2)]
        prm = [{"Frame": f, "ScanNumBegin": 10 * t, "ScanNumEnd": 10 * t + 12,
                "IsolationMz": 500.0 + 100 * t, "IsolationWidth": 1.5, "CollisionEnergy": 30.0,
                "Target": t} for f in (2, 3, 5) for t in (1, 2)]
        return {"frames": frames, "prm_info": prm, "prm_targets": targets, "dia_info": [],
                "dia_windows": [], "precursors": [], "pasef": []}
    if kind == "early_dia":
        # The first diaPASEF runs: windows as PASEF rows without a precursor.
        frames, pasef = [], []
        for f in range(1, 6):
            frames.append(_frame(f, 0 if f in (1, 4) else 8))
            if f not in (1, 4):
                for k in range(3):
                    b = 4 + 16 * k + (f % 2) * 4
                    pasef.append({"Frame": f, "ScanNumBegin": b, "ScanNumEnd": b + 14,
                                  "IsolationMz": 450.0 + 50 * k + 25 * (f % 2),
                                  "IsolationWidth": 25.0, "CollisionEnergy": 25.0 + k,
                                  "Precursor": None})
        return {"frames": frames, "precursors": [], "pasef": pasef}
    if kind == "midia":
        # Windows of a group overlapping in scan.
        groups = {g: _windows(g, [(6, 26), (18, 38), (30, 50)],
                              [500.0 + 10 * g, 530.0 + 10 * g, 560.0 + 10 * g], 36.0)
                  for g in (1, 2)}
        return _dia_variant(groups, [0, 1, 2, 0, 1])
    if kind == "slice":
        # Many narrow windows per group, the isolation m/z moving with the scan.
        groups = {g: _windows(g, [(4 + 3 * k, 7 + 3 * k) for k in range(16)],
                              [400.0 + 25.0 * k + 12.5 * (g - 1) for k in range(16)], 25.0)
                  for g in (1, 2)}
        return _dia_variant(groups, [0, 1, 2, 0, 1, 2])
    if kind == "empty_frames":
        frames = []
        for f in range(1, 6):
            if f in (2, 4):
                frames.append(Frame(f, ScanPeaks.empty(0), block=b"",
                                    columns={"NumScans": 0, "TimsId": None}))
            else:
                frames.append(_frame(f))
        return {"frames": frames}
    if kind == "maldi":
        pixels = maldi_raster()
        frames, info, where = [], [], {}
        for fid, ((x, y), letter) in enumerate(pixels.items(), start=1):
            extra = [(12, MALDI_LETTER_TOF, 20_000 + fid)] if letter else []
            fr = Frame(fid, _variant_peaks(fid, scans=range(20, 40), extra=extra),
                       columns={"ScanMode": 20})
            frames.append(fr)
            info.append(_maldi_info(fid, x, y))
            where[fid] = (x, y)
        return {"frames": frames, "maldi_info": info,
                "info": {"pixels": where, "letter": {p for p, v in pixels.items() if v},
                         "letter_tof": MALDI_LETTER_TOF}}
    if kind == "maldi_pasef":
        # Each spot: an MS1 frame, then a PASEF frame of two fixed windows
        # without precursors.
        frames, info, pasef = [], [], []
        fid = 0
        for y in range(2):
            for x in range(3):
                for msms in (0, 8):
                    fid += 1
                    fr = _frame(fid, msms)
                    fr.columns = {"ScanMode": 20}
                    frames.append(fr)
                    info.append(_maldi_info(fid, x, y))
                    if msms:
                        pasef += [{"Frame": fid, "ScanNumBegin": b, "ScanNumEnd": b + 15,
                                   "IsolationMz": mz, "IsolationWidth": 2.0,
                                   "CollisionEnergy": 40.0, "Precursor": None}
                                  for b, mz in ((5, 600.0), (25, 800.0))]
        return {"frames": frames, "maldi_info": info, "precursors": [], "pasef": pasef}
    raise ValueError(f"unknown variant {kind!r}; one of {', '.join(VARIANTS)}")


def write_variant(path, kind: str, *, compression_type: int = 2) -> Bundle:
    """Writes the preset ``kind`` (one of VARIANTS); ``bundle.info`` holds
    what the preset placed where (the MALDI pixels, say)."""
    args = variant_run(kind)
    info = args.pop("info", {})
    bundle = write_bundle(path, compression_type=compression_type, **args)
    bundle.info = info
    return bundle


# --------------------------------------------------------------------------
# Command line


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description="Write a realistic timsTOF sample bundle.")
    ap.add_argument("out", help="bundle directory to write (e.g. sample.d)")
    ap.add_argument("--frames", type=int, default=1000)
    ap.add_argument("--compression", type=int, choices=(1, 2), default=2)
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--small", action="store_true",
                    help="scale peak counts down twentyfold")
    ap.add_argument("--mix", default="mixed", choices=sorted(_MIXES))
    ap.add_argument("--kind", choices=VARIANTS,
                    help="write this small preset instead of a realistic run")
    a = ap.parse_args(argv)
    t0 = _time.perf_counter()
    if a.kind:
        b = write_variant(a.out, a.kind, compression_type=a.compression)
        kinds = ", ".join(f"{n} {k}" for k, n in sorted(b.counts.items()))
        print(f"wrote {a.out}: {a.kind}, {len(b.frames)} frames ({kinds}), {b.num_peaks} peaks")
        return 0
    b = write_realistic_run(a.out, a.frames, compression_type=a.compression,
                            seed=a.seed, scale=0.05 if a.small else 1.0,
                            mix=a.mix, keep_peaks=False)
    dt = _time.perf_counter() - t0
    kinds = ", ".join(f"{n} {k}" for k, n in sorted(b.counts.items()))
    print(f"wrote {a.out}: {len(b.frames)} frames ({kinds}), {b.num_peaks} peaks, "
          f"compression type {a.compression}, analysis.tdf_bin {b.bin_size} bytes, "
          f"{dt:.2f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
