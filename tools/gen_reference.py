"""Writes docs/reference.md, the API reference of the velmora module.

What the module says about itself comes from the built module: its classes and
members, their order, docstrings and text signatures. Types come from the type
stub src/python/velmora.pyi, which tests/python/test_stubs.py keeps equal to
the module. The rest (return values, when a result is None, what a call
raises) is in NOTES below, because the module does not say it.

    VELMORA_BUILD_DIR=build python tools/gen_reference.py           # rewrite
    VELMORA_BUILD_DIR=build python tools/gen_reference.py --check   # exit 1 if stale
"""

from __future__ import annotations

import argparse
import ast
import importlib
import inspect
import os
import re
import sys
import types
from dataclasses import dataclass, field
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
STUB = ROOT / "src" / "python" / "velmora.pyi"
OUTPUT = ROOT / "docs" / "reference.md"

# --------------------------------------------------------------------------
# The type stub


@dataclass
class StubMember:
    kind: str  # "property" or "method"
    params: list[tuple[str, str]] = field(default_factory=list)  # after self/cls
    returns: str = ""


@dataclass
class StubClass:
    final: bool
    members: dict[str, StubMember]


def read_stub(path: Path = STUB) -> tuple[dict[str, str], dict[str, StubClass]]:
    """(module-level variables and their types, classes) declared by the stub."""
    tree = ast.parse(path.read_text(encoding="utf-8"), str(path))
    variables: dict[str, str] = {}
    classes: dict[str, StubClass] = {}
    for node in tree.body:
        if isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            variables[node.target.id] = ast.unparse(node.annotation)
        elif isinstance(node, ast.ClassDef):
            decorators = {ast.unparse(d) for d in node.decorator_list}
            members: dict[str, StubMember] = {}
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    decos = {ast.unparse(d) for d in item.decorator_list}
                    args = item.args.posonlyargs + item.args.args
                    if item.args.vararg or item.args.kwarg or item.args.kwonlyargs:
                        raise ValueError(f"{node.name}.{item.name}: only plain parameters are expected")
                    members[item.name] = StubMember(
                        "property" if "property" in decos else "method",
                        [(a.arg, ast.unparse(a.annotation) if a.annotation else "")
                         for a in args[1:]],
                        ast.unparse(item.returns) if item.returns else "")
                elif not (isinstance(item, ast.Expr) and isinstance(item.value, ast.Constant)):
                    raise ValueError(f"{node.name}: unexpected stub statement {ast.unparse(item)!r}")
            classes[node.name] = StubClass("final" in decorators, members)
    return variables, classes


# --------------------------------------------------------------------------
# The live module

MODULE_STANDARD = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}
CLASS_STANDARD = {"__doc__", "__module__"}


def live_members(cls: type) -> dict[str, object]:
    """The members a class defines itself, in definition order."""
    return {k: v for k, v in vars(cls).items() if k not in CLASS_STANDARD}


def live_kind(value: object) -> str:
    return "property" if isinstance(value, types.GetSetDescriptorType) else "method"


def live_params(cls: type, name: str, value: object) -> list[str]:
    """Parameter names after self, from the text signature."""
    target = cls if name == "__new__" else value
    params = list(inspect.signature(target).parameters)  # type: ignore[arg-type]
    return params if name == "__new__" else params[1:]


# --------------------------------------------------------------------------
# What the module does not say: results, None cases, exceptions

READ = "`RuntimeError` with the reader's message when the database cannot be read"
CALIBRATION = (
    "May issue the calibration fallback's `RuntimeWarning` (see the top of this page). Raises "
    "`RuntimeError` with the reader's message when no calibration can be built at all (for "
    "example \"GlobalMetadata.OneOverK0AcqRangeUpper is missing\").")
RECORD_KEYS = (
    '"acquisition_event_id", "analyzer", "base_peak_intensity", "base_peak_mz", "extra", '
    '"faims_cv", "filter", "high_mz", "index", "intensity", "inv_mobility", '
    '"inv_mobility_per_peak", "ion_injection_time_ms", "low_mz", "ms_level", "mz", "native_id", '
    '"polarity", "precursor", "reported_base_peak_intensity", "reported_base_peak_mz", '
    '"reported_total_ion_current", "retention_time_sec", "scan_mode", "scan_number", '
    '"total_ion_current"')

NOTES: dict[str, list[str]] = {
    "Reader.__new__": [
        "Opens the bundle directory (`analysis.tdf` and `analysis.tdf_bin`); it stays open until "
        "the object is deallocated. There is no `close()`.",
        "Raises `TypeError` \"'{type}' object is not an instance of 'str'\" (note \"while "
        "processing 'path'\") for any other type, `bytes` and `pathlib.Path` included; "
        "`RuntimeError` with the reason the bundle cannot be opened, for example "
        "\"bundle missing required file: {path}/analysis.tdf\".",
    ],
    "Reader.__repr__": ['`Reader(bundle_dir="{path}")`, the path in escaped double quotes.'],
    "Reader.bundle_dir": ["The `path` given to the constructor, exactly as passed."],
    "Reader.compression_type": [
        "The bundle's `TimsCompressionType`: 1 for per-scan LZF blocks, 2 for zstd blocks.",
        ],
    "Reader.metadata": [
        "A new `Metadata`, read from the database on every call.", f"Raises {READ}."],
    "Reader.frame": [
        "A new `Frame` for the `Frames` row with that id.",
        'Raises `RuntimeError` "sqlite: Query returned no rows" when there is no such row '
        "(never `None`); `OverflowError` \"out of range integral type conversion attempted\" "
        f"for an id outside 0 to 4294967295; {READ}."],
    "Reader.frames": [
        "A new list of every `Frames` row in ascending id order; `[]` for an empty table.",
        f"Raises {READ}, also when a single row cannot be converted (no partial list)."],
    "Reader.decode_peaks": [
        "A new list with one `Peak` per peak, scan by scan; `[]` for a frame without peaks. The "
        "frame's own `tims_id`, `num_scans` and `num_peaks` are used, so a `Frame` of another "
        "`Reader` is decoded at its own offset.",
        'Raises `RuntimeError` "corrupt frame {id}: {what}" when the block does not match the '
        "frame, and with the reader's message for an unsupported compression type, a read or a "
        "zstd failure."],
    "Reader.decode_spectrum": [
        "The frame is converted with its own `MzCalibration` row (or the range fallback model); "
        "the intensities are the raw counts.",
        CALIBRATION, "Also raises the errors of `decode_peaks`."],
    "Reader.calibration": [CALIBRATION],
    "Reader.mz_calibration_model": [CALIBRATION],
    "Reader.mz_calibration_fallback_reason": [CALIBRATION],
    "Reader.precursor": [
        "`None` when the bundle has no `Precursors` table or no row with that id.",
        f"Raises {READ}."],
    "Reader.prm_target": [
        "`None` when the bundle has no `PrmTargets` table or no row with that id.",
        f"Raises {READ}."],
    "Reader.dia_windows_for_frame": [
        "`None` when the bundle has no `DiaFrameMsMsInfo` table or the frame has no row in it.",
        f"Raises {READ} (for example \"sqlite: no such table: DiaFrameMsMsWindows\")."],
    "Reader.pasef_msms_info_for_frame": [
        "A new list in ascending `scan_num_begin`; `[]` when the bundle has no "
        "`PasefFrameMsMsInfo` table or the frame has no rows.", f"Raises {READ}."],
    "Reader.prm_msms_info_for_frame": [
        "A new list in ascending `scan_num_begin`; `[]` when the bundle has no "
        "`PrmFrameMsMsInfo` table or the frame has no rows.", f"Raises {READ}."],
    "Reader.run_info": [
        'A new `dict` with the keys "acquisition_software_name", "acquisition_software_version", '
        '"analyzers", "extra", "instrument", "instrument_serial_number", "mobility_array_kind", '
        '"native_id_format", "software_name", "software_version", "source_file_format", '
        '"source_file_name", "start_timestamp". "source_file_name" is the last component of '
        '`bundle_dir` ("" when there is none); "mobility_array_kind" is "inverse_reduced_k0", '
        '"drift_time_ms" or `None`; absent values are `None`; "extra" is always a `dict`.',
        f"Raises {READ}."],
    "Reader.read_chromatograms": [
        'A new list: total ion current ("TIC"), base peak ("BPC"), then one per PRM target in '
        'ascending target id; `[]` for a run without chromatograms. Each `dict` has the keys '
        '"chromatogram_type", "id", "index", "intensity", "precursor_mz", "product_mz", '
        '"time_sec"; non-finite points are `None`.',
        'Raises `RuntimeError` "vendor parser error: {message}" when a frame cannot be decoded '
        f"(no partial list); {READ}."],
    "Reader.iter_records": [
        "Opens a second, independent reader on `bundle_dir` and starts a worker thread that "
        "decodes at most two records ahead. The stream does not depend on this `Reader`.",
        'Raises `RuntimeError` when the bundle cannot be opened again, for example "bundle '
        'missing required file: {path}/analysis.tdf".'],
    "RecordIter.__iter__": [
        'The iterator itself. Raises `RuntimeError` "Already mutably borrowed" while another '
        "thread is inside `__next__`."],
    "RecordIter.__next__": [
        "The next spectrum record (one per MS1 frame, PASEF precursor selection and DIA window, "
        f"in frame order) as a new `dict` with the keys {RECORD_KEYS}. \"mz\", \"intensity\" and "
        '"inv_mobility_per_peak" are lists of `float` (the last may be `None`); "extra" is always '
        "a `dict`. The interpreter lock is released while it waits for the worker thread.",
        "Raises `StopIteration` at the end of the run, and on every call after the end or after "
        'an error; `RuntimeError` "vendor parser error: {message}" when a spectrum cannot be '
        'decoded (the stream ends), "Already borrowed" when another thread is inside '
        '`__next__`, "record decode thread ended without a result" or "record stream lock '
        'poisoned".'],
    "Calibration.__repr__": [
        "`Calibration(mz={model}, 1/K0={im_intercept}+{im_slope}*scan)`, the model being "
        "`tables(delay=..., timebase=..., C0=..., C1=..., C2=..., C4=...)` or "
        "`range_fallback(({mz_intercept}+{mz_slope}*tof)^2)`; for example "
        "`1/K0=1.6000+-1.0893e-3*scan`."],
    "Calibration.tof_to_mz": ["Never raises for a number: outside the model's domain, NaN."],
    "Calibration.mz_to_tof": [
        "Rounded to the nearest index and saturated to 0..4294967295; NaN and m/z outside the "
        "model's domain give 0."],
    "Calibration.scan_to_inv_mobility": ["Linear, also beyond the run's scans."],
    "Calibration.inv_mobility_to_scan": [
        "Rounded to the nearest index and saturated to 0..4294967295; NaN and values above the "
        "range's upper end give 0."],
    "Frame.__repr__": ["`Frame(id=1, time=0.512, num_scans=927, num_peaks=20311, msms_type=0)`, "
                       "the time with three decimals."],
    "Frame.tims_id": ["Byte offset of the frame's block in `analysis.tdf_bin`."],
    "Frame.msms_type": ["0 for an MS1 frame, 8 PASEF, 9 DIA, 10 PRM."],
    "Frame.polarity": ['"unknown" unless `polarity_symbol` is exactly "+" or "-".'],
    "Frame.accumulation_time": ["`None` when the column is NULL."],
    "Frame.summed_intensities": ["`None` when the column is NULL."],
    "Frame.max_intensity": ["`None` when the column is NULL."],
    "Peak.__repr__": ["`Peak(scan=3, tof=1024, intensity=17)`."],
    "DecodedSpectrum.__len__": ["The number of peaks."],
    "DecodedSpectrum.__repr__": ["`DecodedSpectrum(13273 peaks)`."],
    "Metadata.__repr__": [
        "`Metadata(schema=3.7, instrument='timsTOF Pro', software='AcqSoft 4.1', codec=2, "
        'datetime="2023-05-04T10:11:12+02:00")`, `datetime=""` when there is none.'],
    "Metadata.acquisition_date_time": ["`None` when `GlobalMetadata` has no `AcquisitionDateTime`."],
    "DiaFrameWindows.windows": ["A new list of new objects on every read, ascending `scan_num_begin`."],
    "PrmTarget.external_id": ['"" when the column is NULL.'],
    "PrmTarget.description": ['"" when the column is NULL.'],
    "Precursor.monoisotopic_mz": ["`None` when the column is NULL."],
    "Precursor.charge": ["`None` when the column is NULL."],
}

PREAMBLE = """\
Common to every class:

- Every class is final and every attribute is read-only (assigning one raises
  `AttributeError`). Only `Reader` can be constructed; calling another class raises
  `TypeError` "cannot create 'velmora.{class}' instances". Objects returned by a method are
  copies: they do not refer to their `Reader` and stay valid after it is gone.
- `SupportsIndex` arguments take an `int` or any object with `__index__` (a NumPy integer)
  in 0 to 4294967295; outside that range they raise `OverflowError` "out of range integral
  type conversion attempted", a non-integer `TypeError`. `Frame` arguments must be `Frame`
  objects, else `TypeError` "'{type}' object is not an instance of 'Frame'". Each of these
  errors carries the note "while processing '{argument}'". Arguments may be passed by
  position or by name.
- Every failure of the bundle itself is a `RuntimeError` whose text is the exact message;
  after one, the `Reader` stays usable.
- The only warning: when a bundle's `MzCalibration` rows cannot be used, the whole bundle
  falls back to the less accurate range model, and the first call of a `Reader` that needs
  the calibration (`calibration`, `mz_calibration_model`, `mz_calibration_fallback_reason`
  or `decode_spectrum`) issues a `RuntimeWarning` "{bundle_dir}: m/z uses the
  acquisition-range fallback model, which is less accurate (2 to about 200 ppm median error
  on tested bundles): {reason}". If warnings are turned into errors, that call raises it
  and nothing is kept, so the next call computes and warns again.
- Every `Reader` method and attribute except `bundle_dir` and `repr()` raises
  `RuntimeError` "reader lock poisoned" once an internal fault has left the `Reader`'s lock
  in an undefined state; a new `Reader` is the remedy.
- The interpreter lock is held for the whole of every call, except in
  `RecordIter.__next__` while it waits for the next record.
"""


# --------------------------------------------------------------------------
# Rendering


def docstring(text: str | None) -> list[str]:
    """A docstring as Markdown: plain text as it is, numpydoc sections as a text block."""
    if not text:
        return []
    lines = text.strip("\n").splitlines()
    structured = any(ln.strip() and set(ln.strip()) == {"-"} for ln in lines)
    return (["```text", *lines, "```", ""] if structured else [*lines, ""])


def cell(text: str) -> str:
    return text.replace("|", "\\|")


def returned_by(stub: dict[str, StubClass], cname: str) -> list[str]:
    """The stub's members whose result holds an object of this class."""
    pattern = re.compile(rf"\b{cname}\b")
    found = []
    for owner, sclass in stub.items():
        for name, member in sclass.members.items():
            if owner != cname and pattern.search(member.returns):
                call = "" if member.kind == "property" else "()"
                found.append(f"`{owner}.{name}{call}`")
    return found


def checked_member(sclass: StubClass, cname: str, name: str, value: object) -> StubMember:
    smember = sclass.members.get(name)
    if smember is None:
        raise LookupError(f"velmora.{cname}.{name} is not in the type stub")
    if smember.kind != live_kind(value):
        raise LookupError(f"velmora.{cname}.{name}: the stub has a {smember.kind}")
    return smember


def class_order(module: types.ModuleType) -> list[str]:
    names = [k for k, v in vars(module).items() if isinstance(v, type)]
    return ["Reader"] + [n for n in names if n != "Reader"]


def render(module: types.ModuleType | None = None, stub_path: Path = STUB) -> str:
    if module is None:
        module = importlib.import_module("velmora")
    variables, stub = read_stub(stub_path)
    seen_notes: set[str] = set()

    def notes(key: str) -> list[str]:
        seen_notes.add(key)
        return [f"- {n}" for n in NOTES.get(key, [])] + ([""] if key in NOTES else [])

    out = ["# velmora API reference", "",
           "<!-- Generated by tools/gen_reference.py from the built module and its type stub; "
           "do not edit by hand. -->", ""]
    version = getattr(module, "__version__")
    out += [f"Module `velmora`, `__version__: {variables['__version__']}` = "
            f"`{version!r}`. Classes: "
            + ", ".join(f"[`{n}`](#{n.lower()})" for n in class_order(module)) + ".", ""]
    out += [PREAMBLE]

    for cname in class_order(module):
        cls = getattr(module, cname)
        if cname not in stub:
            raise LookupError(f"velmora.{cname} is not in the type stub")
        sclass = stub[cname]
        out += [f"## {cname}", ""]
        out += docstring(cls.__doc__)
        members = live_members(cls)
        groups: dict[str, list[str]] = {"constructor": [], "attributes": [], "methods": [],
                                        "special methods": []}
        for name, value in members.items():
            if name == "__new__":
                groups["constructor"].append(name)
            elif live_kind(value) == "property":
                groups["attributes"].append(name)
            elif name.startswith("__"):
                groups["special methods"].append(name)
            else:
                groups["methods"].append(name)
        if not groups["constructor"]:
            sources = returned_by(stub, cname)
            out += [("No constructor; returned by " + ", ".join(sources) + "."
                     if sources else "No constructor."), ""]
        for group, names in groups.items():
            if not names:
                continue
            if group == "attributes":
                out += [f"### {cname} attributes", "", "| Attribute | Type | Description |",
                        "|---|---|---|"]
                for name in names:
                    smember = checked_member(sclass, cname, name, members[name])
                    doc = " ".join((members[name].__doc__ or "").split())
                    text = " ".join([doc] + NOTES.get(f"{cname}.{name}", [])).strip()
                    seen_notes.add(f"{cname}.{name}")
                    out.append(f"| `{name}` | `{cell(smember.returns)}` | {cell(text)} |")
                out.append("")
                continue
            if group != "constructor":
                out += [f"### {cname} {group}", ""]
            for name in names:
                value = members[name]
                smember = checked_member(sclass, cname, name, value)
                live = live_params(cls, name, value)
                if live != [p for p, _ in smember.params]:
                    raise LookupError(f"velmora.{cname}.{name}: parameters {live} differ "
                                      "from the stub")
                params = ", ".join(f"{p}: {t}" for p, t in smember.params)
                if name == "__new__":
                    out += [f"### `{cname}({params})`", ""]
                else:
                    out += [f"#### `{name}({params}) -> {smember.returns}`", ""]
                    if not name.startswith("__"):
                        out += docstring(value.__doc__)
                out += notes(f"{cname}.{name}")
    stale = set(NOTES) - seen_notes
    if stale:
        raise LookupError(f"notes for members the module does not have: {sorted(stale)}")
    while out and out[-1] == "":
        out.pop()
    return "\n".join(out) + "\n"


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--check", action="store_true",
                    help="exit with 1 when the committed reference differs")
    ap.add_argument("--output", type=Path, default=OUTPUT)
    args = ap.parse_args(argv)
    build = Path(os.environ.get("VELMORA_BUILD_DIR", ROOT / "build"))
    sys.path.insert(0, str(build.resolve() / "python"))
    text = render()
    if args.check:
        current = args.output.read_text(encoding="utf-8") if args.output.exists() else ""
        if current != text:
            print(f"{args.output} is out of date; run tools/gen_reference.py", file=sys.stderr)
            return 1
        return 0
    args.output.parent.mkdir(parents=True, exist_ok=True)
    args.output.write_text(text, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
