"""``velmora info``: what a bundle holds, as a table or one JSON object."""

from __future__ import annotations

import json
import math
import os
import sqlite3
from pathlib import Path

from .common import CliError, bundle_error, open_reader
from .integrity import findings

# MsMsType values of the Frames table and the kind each one names.
FRAME_KINDS = {0: "ms1", 8: "pasef", 9: "dia", 10: "prm"}
KIND_ORDER = ("ms1", "pasef", "dia", "prm", "other")
KIND_LABELS = {"ms1": "MS1", "pasef": "PASEF", "dia": "DIA", "prm": "PRM", "other": "other"}

ACQUISITION_TABLES = (
    "Precursors", "PasefFrameMsMsInfo", "DiaFrameMsMsInfo", "DiaFrameMsMsWindows",
    "PrmFrameMsMsInfo", "PrmTargets",
)


def frame_kind(msms_type: int) -> str:
    return FRAME_KINDS.get(msms_type, "other")


def existing_tables(bundle: str) -> dict[str, bool]:
    """Which acquisition tables ``analysis.tdf`` has (read-only look at sqlite_master)."""
    uri = Path(bundle, "analysis.tdf").absolute().as_uri() + "?mode=ro"
    con = sqlite3.connect(uri, uri=True)
    try:
        names = {row[0] for row in con.execute(
            "SELECT name FROM sqlite_master WHERE type IN ('table', 'view')")}
    finally:
        con.close()
    return {t: t in names for t in ACQUISITION_TABLES}


def collect(bundle: str) -> dict:
    from .acquisitions import acquisition_summary, engine_frames, run_info

    reader = open_reader(bundle)
    try:
        md = reader.metadata()
    except RuntimeError as e:
        raise bundle_error(bundle, e) from None
    try:
        frames = reader.frames()
    except RuntimeError as e:
        frames = engine_frames(bundle, e)

    counts = dict.fromkeys(KIND_ORDER, 0)
    peaks = 0
    times = []
    for f in frames:
        counts[frame_kind(f.msms_type)] += 1
        peaks += f.num_peaks
        if math.isfinite(f.time):
            times.append(f.time)

    info: dict = {
        "bundle": bundle,
        "metadata": {
            "schema_version": f"{md.schema_version_major}.{md.schema_version_minor}",
            "instrument_name": md.instrument_name,
            "acquisition_software": md.acquisition_software,
            "acquisition_software_version": md.acquisition_software_version,
            "acquisition_date_time": md.acquisition_date_time,
            "compression_type": md.compression_type,
        },
        "instrument": None,
        "instrument_serial_number": None,
        "frames": {"total": len(frames), **counts},
        "peaks": peaks,
        "retention_time_sec": ({"first": min(times), "last": max(times)} if times else None),
        "calibration": None,
        "acquisition_tables": None,
        "acquisition": acquisition_summary(bundle),
        "files": {},
        "state": [],
    }

    # A bundle whose calibration cannot be built still has everything above;
    # report the failure in place of the calibration rather than giving up.
    try:
        cal = reader.calibration()
        info["calibration"] = {
            "mz_model": reader.mz_calibration_model(),
            "fallback_reason": reader.mz_calibration_fallback_reason(),
            "model": repr(cal),
        }
        run = run_info(reader, bundle)
        info["instrument"] = run["instrument"]
        info["instrument_serial_number"] = run["instrument_serial_number"]
    except RuntimeError as e:
        info["calibration"] = {"error": str(e)}

    try:
        info["acquisition_tables"] = existing_tables(bundle)
    except sqlite3.Error as e:
        raise bundle_error(bundle, e) from None
    for name in ("analysis.tdf", "analysis.tdf_bin"):
        try:
            info["files"][name] = os.path.getsize(os.path.join(bundle, name))
        except OSError as e:
            raise CliError(f"{os.path.join(bundle, name)}: {e.strerror}") from None
    try:
        info["state"] = [{"problem": f.error, "text": f.text} for f in findings(bundle)]
    except sqlite3.Error as e:
        raise bundle_error(bundle, e) from None
    return info


def _size(n: int) -> str:
    value = float(n)
    for unit in ("B", "KiB", "MiB", "GiB"):
        if value < 1024 or unit == "GiB":
            return f"{n} B" if unit == "B" else f"{value:.1f} {unit} ({n} B)"
        value /= 1024
    return f"{n} B"


def format_table(info: dict) -> str:
    md = info["metadata"]
    rows: list[tuple[str, str]] = [
        ("bundle", info["bundle"]),
        ("instrument", md["instrument_name"] or "(none)"),
    ]
    term = info["instrument"]
    if term is not None:
        rows.append(("instrument term", f"{term['accession']} {term['name']}"))
    rows += [
        ("serial number", info["instrument_serial_number"] or "(none)"),
        ("acquisition software",
         " ".join(x for x in (md["acquisition_software"], md["acquisition_software_version"]) if x)
         or "(none)"),
        ("acquired", md["acquisition_date_time"] or "(unknown)"),
        ("schema version", md["schema_version"]),
        ("compression type", str(md["compression_type"])),
    ]
    fr = info["frames"]
    rows.append(("frames", str(fr["total"])))
    for kind in KIND_ORDER:
        rows.append((f"  {KIND_LABELS[kind]}", str(fr[kind])))
    rows.append(("peaks", str(info["peaks"])))
    rt = info["retention_time_sec"]
    rows.append(("retention time",
                 f"{rt['first']:.3f} s to {rt['last']:.3f} s" if rt else "(no frames)"))
    cal = info["calibration"]
    if "error" in cal:
        rows.append(("m/z calibration", f"unavailable: {cal['error']}"))
    else:
        rows.append(("m/z calibration", cal["mz_model"]))
        if cal["fallback_reason"] is not None:
            rows.append(("  fallback reason", cal["fallback_reason"]))
        rows.append(("  model", cal["model"]))
    tables = info["acquisition_tables"]
    present = [t for t, ok in tables.items() if ok]
    rows.append(("acquisition tables", ", ".join(present) if present else "(none)"))
    acquisition = info.get("acquisition") or {}
    if acquisition.get("frames_without_data"):
        rows.append(("frames without data",
                     ", ".join(map(str, acquisition["frames_without_data"]))))
    if acquisition.get("imaging"):
        im = acquisition["imaging"]
        where = f", x {im['x'][0]}..{im['x'][1]}, y {im['y'][0]}..{im['y'][1]}" if "x" in im else ""
        rows.append(("imaging", f"{im['spots']} spots{where}"))
    for name, size in info["files"].items():
        rows.append((name, _size(size)))
    state = info["state"]
    rows.append(("state", "sound" if not state else
                 ("problem: " if state[0]["problem"] else "warning: ") + state[0]["text"]))
    for item in state[1:]:
        rows.append(("", ("problem: " if item["problem"] else "warning: ") + item["text"]))
    width = max(len(k) for k, _ in rows)
    return "\n".join(f"{k.ljust(width)}  {v}" for k, v in rows)


def run(args) -> int:
    info = collect(args.bundle)
    if args.json:
        print(json.dumps(info, allow_nan=False))
    else:
        print(format_table(info))
    return 0
