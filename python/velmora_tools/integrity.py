"""What is wrong with a bundle beyond its blocks: acquisition tables that
miss rows for some frames, frame ids that appear twice, frame blocks cut off
by the end of ``analysis.tdf_bin``, data after the last block, and a SQLite
log beside ``analysis.tdf``.

Only reads: the database is opened read-only and each frame block's 8-byte
header (its size and scan count) is read at the frame's offset.
"""

from __future__ import annotations

import os
import sqlite3
import struct
from dataclasses import dataclass
from pathlib import Path

__all__ = ["Finding", "findings", "ranges"]

# MsMsType of the MS/MS frames and the tables that describe them.
_PASEF, _DIA, _PRM = 8, 9, 10


@dataclass(frozen=True)
class Finding:
    """One problem. ``error`` ones make ``velmora check`` fail; warnings do not."""

    error: bool
    text: str
    frames: tuple[int, ...] = ()


def ranges(ids: "list[int] | tuple[int, ...]", most: int = 8) -> str:
    """Frame ids as runs: "3-5, 9, 12-40" (at most ``most`` runs, then "...")."""
    runs: list[tuple[int, int]] = []
    for i in sorted(set(ids)):
        if runs and i == runs[-1][1] + 1:
            runs[-1] = (runs[-1][0], i)
        else:
            runs.append((i, i))
    text = ", ".join(f"{a}" if a == b else f"{a}-{b}" for a, b in runs[:most])
    return text + (", ..." if len(runs) > most else "")


def _frames_text(ids: "list[int] | tuple[int, ...]") -> str:
    n = len(set(ids))
    return f"{n} frame{'s' if n != 1 else ''} ({ranges(ids)})"


def _connect(bundle: str) -> sqlite3.Connection:
    uri = Path(bundle, "analysis.tdf").absolute().as_uri() + "?mode=ro"
    return sqlite3.connect(uri, uri=True)


def _tables(con: sqlite3.Connection) -> set[str]:
    return {row[0] for row in con.execute(
        "SELECT name FROM sqlite_master WHERE type IN ('table', 'view')")}


def _ids(con: sqlite3.Connection, sql: str) -> set[int]:
    return {row[0] for row in con.execute(sql) if row[0] is not None}


def _acquisition(con: sqlite3.Connection, names: set[str],
                 kinds: dict[int, list[int]]) -> list[Finding]:
    out: list[Finding] = []
    pasef = kinds.get(_PASEF, [])
    if pasef:
        if "PasefFrameMsMsInfo" not in names:
            out.append(Finding(True, f"{_frames_text(pasef)} of kind PASEF, but the bundle has "
                                     "no PasefFrameMsMsInfo table", tuple(pasef)))
        else:
            listed = _ids(con, "SELECT DISTINCT Frame FROM PasefFrameMsMsInfo")
            missing = [f for f in pasef if f not in listed]
            if missing:
                out.append(Finding(True, f"{_frames_text(missing)} of kind PASEF have no "
                                         "PasefFrameMsMsInfo rows", tuple(missing)))
            wanted = _ids(con, "SELECT DISTINCT Precursor FROM PasefFrameMsMsInfo")
            have = _ids(con, "SELECT Id FROM Precursors") if "Precursors" in names else set()
            lost = sorted(wanted - have)
            if lost:
                frames = sorted(_ids(con, "SELECT DISTINCT Frame FROM PasefFrameMsMsInfo WHERE "
                                          f"Precursor IN ({','.join(map(str, lost))})"))
                what = "no Precursors table" if "Precursors" not in names else \
                    f"{len(lost)} precursors without a Precursors row ({ranges(lost)})"
                out.append(Finding(True, f"PASEF selections of {_frames_text(frames)} name "
                                         f"{what}", tuple(frames)))
    dia = kinds.get(_DIA, [])
    if dia:
        if "DiaFrameMsMsInfo" not in names or "DiaFrameMsMsWindows" not in names:
            out.append(Finding(True, f"{_frames_text(dia)} of kind DIA, but the bundle has no "
                                     "DiaFrameMsMsInfo/DiaFrameMsMsWindows tables", tuple(dia)))
        else:
            with_windows = _ids(con, "SELECT DISTINCT i.Frame FROM DiaFrameMsMsInfo i JOIN "
                                     "DiaFrameMsMsWindows w ON w.WindowGroup = i.WindowGroup")
            missing = [f for f in dia if f not in with_windows]
            if missing:
                out.append(Finding(True, f"{_frames_text(missing)} of kind DIA have no "
                                         "isolation windows", tuple(missing)))
    prm = kinds.get(_PRM, [])
    if prm:
        listed = _ids(con, "SELECT DISTINCT Frame FROM PrmFrameMsMsInfo") \
            if "PrmFrameMsMsInfo" in names else set()
        missing = [f for f in prm if f not in listed]
        if missing:
            out.append(Finding(True, f"{_frames_text(missing)} of kind PRM have no "
                                     "PrmFrameMsMsInfo rows", tuple(missing)))
    return out


def _blocks(bundle: str, offsets: list[tuple[int, int]]) -> list[Finding]:
    """Blocks that end past the file's end, and bytes after the last block."""
    path = os.path.join(bundle, "analysis.tdf_bin")
    try:
        size = os.path.getsize(path)
        fh = open(path, "rb")
    except OSError as e:
        return [Finding(True, f"analysis.tdf_bin cannot be read: {e.strerror}")]
    cut: list[int] = []
    end = 0
    with fh:
        for frame_id, offset in offsets:
            if offset < 0:
                cut.append(frame_id)
                continue
            header = b""
            if offset + 8 <= size:
                fh.seek(offset)
                header = fh.read(8)
            if len(header) < 8:
                cut.append(frame_id)
                continue
            block_size = struct.unpack_from("<I", header)[0]
            if size - offset < block_size:
                cut.append(frame_id)
            else:
                end = max(end, offset + block_size)
    out = []
    if cut:
        out.append(Finding(True, f"tdf_bin truncated: {_frames_text(cut)} unreadable: their "
                                 f"blocks end past the end of analysis.tdf_bin ({size} bytes)",
                           tuple(cut)))
    elif offsets and size > end:
        out.append(Finding(False, f"analysis.tdf_bin holds {size - end} bytes after the last "
                                  "indexed frame block (an acquisition still running, or "
                                  "frames not yet in analysis.tdf)"))
    return out


def findings(bundle: str) -> list[Finding]:
    """Every problem found, errors first. Raises ``sqlite3.Error`` when the
    database cannot be read at all."""
    out: list[Finding] = []
    con = _connect(bundle)
    try:
        names = _tables(con)
        rows = con.execute("SELECT Id, MsMsType, TimsId FROM Frames ORDER BY Id").fetchall()
        seen: set[int] = set()
        twice: list[int] = []
        kinds: dict[int, list[int]] = {}
        offsets: list[tuple[int, int]] = []
        for frame_id, msms_type, tims_id in rows:
            if frame_id in seen:
                twice.append(frame_id)
                continue
            seen.add(frame_id)
            kinds.setdefault(msms_type, []).append(frame_id)
            if tims_id is not None:
                offsets.append((frame_id, int(tims_id)))
        if twice:
            out.append(Finding(True, f"frame ids that appear more than once in Frames: "
                                     f"{ranges(twice)}", tuple(sorted(set(twice)))))
        out += _acquisition(con, names, kinds)
    finally:
        con.close()
    out += _blocks(bundle, offsets)
    for log in ("analysis.tdf-wal", "analysis.tdf-journal"):
        if os.path.exists(os.path.join(bundle, log)):
            out.append(Finding(False, f"{log} lies beside analysis.tdf: an acquisition may "
                                      "still be running, or a log was left behind; what it "
                                      "holds may not be read"))
    return sorted(out, key=lambda f: not f.error)
