"""The type stub src/python/velmora.pyi against the built module.

The stub must name exactly what the module has, with the module's parameter
names, and types that the values the module returns actually have; mypy must
accept a user script that touches every member and reject a wrong argument.
"""

import ast
import os
import sqlite3
import subprocess
import sys
import types
import warnings
from pathlib import Path
from typing import Any, Literal, SupportsFloat, SupportsIndex, Union, get_args, get_origin

import numpy
import pytest
from numpy.typing import NDArray

import tdf_writer
import velmora

ROOT = Path(__file__).resolve().parents[2]
STUB_DIR = ROOT / "src" / "python"
TYPING = ROOT / "tests" / "typing"
sys.path.insert(0, str(ROOT / "tools"))
from gen_reference import (  # noqa: E402
    MODULE_STANDARD, live_kind, live_members, live_params, read_stub)

STUB_VARIABLES, STUB = read_stub(STUB_DIR / "velmora.pyi")
CLASSES = {k: v for k, v in vars(velmora).items() if isinstance(v, type)}


def test_stub_names_exactly_the_module():
    live_top = {k for k in vars(velmora) if k not in MODULE_STANDARD}
    assert set(STUB) | set(STUB_VARIABLES) == live_top
    assert set(STUB_VARIABLES) == {"__version__"}
    for cname, cls in CLASSES.items():
        live = live_members(cls)
        stub = STUB[cname].members
        assert list(stub) and set(stub) == set(live), cname
        assert STUB[cname].final, f"{cname} is not marked @final"
        for name, value in live.items():
            assert stub[name].kind == live_kind(value), f"{cname}.{name}"
            if stub[name].kind == "method":
                assert [p for p, _ in stub[name].params] == live_params(cls, name, value), (
                    f"{cname}.{name}")
    # Only Reader has a constructor, in the module as in the stub.
    assert [c for c, s in STUB.items() if "__new__" in s.members or "__init__" in s.members] \
        == ["Reader"]


def test_stub_comparison_sees_a_difference(tmp_path):
    # A member added to or dropped from the stub must show up in the sets compared above.
    text = (STUB_DIR / "velmora.pyi").read_text(encoding="utf-8")
    changed = tmp_path / "velmora.pyi"
    changed.write_text(text.replace("    def frames(self) -> list[Frame]: ...\n", "")
                       .replace("class Peak:\n", "class Peak:\n    def close(self) -> None: ...\n"))
    _, stub = read_stub(changed)
    assert set(live_members(velmora.Reader)) - set(stub["Reader"].members) == {"frames"}
    assert set(stub["Peak"].members) - set(live_members(velmora.Peak)) == {"close"}


def module_env():
    env = dict(os.environ)
    env["MYPYPATH"] = str(STUB_DIR)
    env["PYTHONPATH"] = os.pathsep.join(
        [str(Path(velmora.__file__).parent), env.get("PYTHONPATH", "")]).rstrip(os.pathsep)
    return env


def test_stubtest_accepts_the_stub(tmp_path):
    # mypy's own stub checker: signatures, parameter kinds and defaults against runtime.
    run = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "velmora", "--concise",
         "--mypy-config-file", str(tmp_path / "none.ini")],
        env=module_env(), cwd=tmp_path, capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr


@pytest.fixture(scope="module")
def mypy_output(tmp_path_factory):
    cache = tmp_path_factory.mktemp("mypy_cache")
    run = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(cache),
         "--config-file", "", "--no-error-summary", "--hide-error-context",
         "uses_every_method.py", "bad_frame_arg.py"],
        env=module_env(), cwd=TYPING, capture_output=True, text=True)
    assert run.stderr == ""
    return run.stdout.splitlines()


def test_mypy_accepts_a_script_using_every_member(mypy_output):
    assert [ln for ln in mypy_output if ln.startswith("uses_every_method.py")] == []


def test_mypy_rejects_a_str_for_a_frame(mypy_output):
    assert [ln for ln in mypy_output if ln.startswith("bad_frame_arg.py")] == [
        'bad_frame_arg.py:7: error: Argument 1 to "decode_peaks" of "Reader" has incompatible '
        'type "str"; expected "Frame"  [arg-type]']


def test_every_member_is_used_by_the_typing_script():
    # The script is only worth its check if it reaches every member of the stub.
    tree = ast.parse((TYPING / "uses_every_method.py").read_text(encoding="utf-8"))
    used = {n.attr for n in ast.walk(tree) if isinstance(n, ast.Attribute)}
    used |= {f"__{n.func.id}__" for n in ast.walk(tree)
             if isinstance(n, ast.Call) and isinstance(n.func, ast.Name)}
    used |= {"__new__"} if "Reader" in used else set()
    missing = [f"{c}.{m}" for c, s in STUB.items() for m in s.members if m not in used]
    assert missing == []


# --------------------------------------------------------------------------
# The stub's types against the values the module returns

NAMESPACE = {**CLASSES, "numpy": numpy, "NDArray": NDArray, "Any": Any, "Literal": Literal,
             "SupportsIndex": SupportsIndex, "SupportsFloat": SupportsFloat}


def conforms(value, tp) -> bool:
    """Whether value is exactly of the annotated type (bool is not an int here)."""
    if tp is Any:
        return True
    origin, args = get_origin(tp), get_args(tp)
    if origin in (Union, types.UnionType):
        return any(conforms(value, a) for a in args)
    if origin is Literal:
        return any(type(value) is type(a) and value == a for a in args)
    if origin is list:
        return type(value) is list and all(conforms(v, args[0]) for v in value)
    if origin is dict:
        return type(value) is dict and all(
            conforms(k, args[0]) and conforms(v, args[1]) for k, v in value.items())
    if origin is numpy.ndarray:
        (scalar,) = get_args(args[1])
        return type(value) is numpy.ndarray and value.dtype == numpy.dtype(scalar)
    if tp is None or tp is type(None):
        return value is None
    return type(value) is tp


def test_conforms_tells_types_apart():
    cases = [
        (1, "int", True), (True, "int", False), (1.0, "int", False), (None, "int | None", True),
        ("tables", "Literal['tables', 'range_fallback']", True),
        ("other", "Literal['tables', 'range_fallback']", False),
        ([1, 2], "list[int]", True), ([1, None], "list[int]", False),
        ({"a": [1]}, "dict[str, Any]", True), ({1: 1}, "dict[str, Any]", False),
        (numpy.zeros(2), "NDArray[numpy.float64]", True),
        (numpy.zeros(2, numpy.uint32), "NDArray[numpy.float64]", False),
    ]
    assert [conforms(v, eval(t, NAMESPACE)) for v, t, _ in cases] == [ok for _, _, ok in cases]


def first(frames, msms_type):
    return next(f for f in frames if f.msms_type == msms_type)


# One or more calls of each method of the stub, on a context `c` of objects
# obtained from one bundle. Absent rows are asked for too, for the None cases.
CALLS = {
    "Reader.__new__": lambda c: [velmora.Reader(c.path)],
    "Reader.__repr__": lambda c: [repr(c.reader)],
    "Reader.metadata": lambda c: [c.reader.metadata()],
    "Reader.frame": lambda c: [c.reader.frame(c.frames[0].id)],
    "Reader.frames": lambda c: [c.frames],
    "Reader.decode_peaks": lambda c: [c.reader.decode_peaks(first(c.frames, 0))],
    "Reader.calibration": lambda c: [c.reader.calibration()],
    "Reader.mz_calibration_model": lambda c: [c.reader.mz_calibration_model()],
    "Reader.mz_calibration_fallback_reason": lambda c: [c.reader.mz_calibration_fallback_reason()],
    "Reader.decode_spectrum": lambda c: [c.reader.decode_spectrum(first(c.frames, 0))],
    "Reader.precursor": lambda c: [c.reader.precursor(i) for i in range(1, 40)]
    + [c.reader.precursor(2**32 - 1)],
    "Reader.prm_target": lambda c: [c.reader.prm_target(1), c.reader.prm_target(2**32 - 1)],
    "Reader.dia_windows_for_frame": lambda c: [
        c.reader.dia_windows_for_frame(first(c.frames, 9).id),
        c.reader.dia_windows_for_frame(first(c.frames, 0).id)],
    "Reader.pasef_msms_info_for_frame": lambda c: [
        c.reader.pasef_msms_info_for_frame(first(c.frames, 8).id)],
    "Reader.prm_msms_info_for_frame": lambda c: [
        c.reader.prm_msms_info_for_frame(first(c.frames, 10).id)],
    "Reader.run_info": lambda c: [c.reader.run_info()],
    "Reader.read_chromatograms": lambda c: [c.reader.read_chromatograms()],
    "Reader.iter_records": lambda c: [c.reader.iter_records()],
    "RecordIter.__iter__": lambda c: [iter(c.stream)],
    "RecordIter.__next__": lambda c: list(c.stream),
    "Calibration.__repr__": lambda c: [repr(c.cal)],
    "Calibration.tof_to_mz": lambda c: [c.cal.tof_to_mz(1000)],
    "Calibration.mz_to_tof": lambda c: [c.cal.mz_to_tof(500.0), c.cal.mz_to_tof(500)],
    "Calibration.scan_to_inv_mobility": lambda c: [c.cal.scan_to_inv_mobility(100)],
    "Calibration.inv_mobility_to_scan": lambda c: [c.cal.inv_mobility_to_scan(1.0)],
    "Frame.__repr__": lambda c: [repr(c.frames[0])],
    "Peak.__repr__": lambda c: [repr(c.reader.decode_peaks(first(c.frames, 0))[0])],
    "DecodedSpectrum.__repr__": lambda c: [repr(c.spectrum)],
    "DecodedSpectrum.__len__": lambda c: [len(c.spectrum)],
    "Metadata.__repr__": lambda c: [repr(c.reader.metadata())],
}


def stub_methods():
    return [f"{c}.{m}" for c, s in STUB.items() for m, mem in s.members.items()
            if mem.kind == "method"]


def returns(key):
    cname, name = key.split(".")
    annotation = STUB[cname].members[name].returns
    return eval(annotation, NAMESPACE)  # noqa: S307 - the stub's own annotations


@pytest.fixture(scope="module", params=["tables", "range_fallback"])
def bundle(request, tmp_path_factory):
    written = tdf_writer.write_realistic_run(
        tmp_path_factory.mktemp(request.param) / "run.d", 20, scale=0.01, keep_peaks=False)
    assert all(written.counts[k] for k in ("ms1", "pasef", "dia", "prm"))
    if request.param == "range_fallback":
        db = sqlite3.connect(os.path.join(written.path, "analysis.tdf"))
        with db:
            db.execute("UPDATE MzCalibration SET ModelType = 2")
        db.close()
    return request.param, str(written.path)


def test_every_stub_method_has_a_call():
    assert sorted(set(stub_methods()) ^ set(CALLS)) == []


def test_values_have_the_stub_types(bundle):
    kind, path = bundle
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        c = types.SimpleNamespace(path=path, reader=velmora.Reader(path))
        c.frames = c.reader.frames()
        c.cal = c.reader.calibration()
        c.spectrum = c.reader.decode_spectrum(first(c.frames, 0))
        c.stream = c.reader.iter_records()
        results = {key: CALLS[key](c) for key in stub_methods()}
    assert c.reader.mz_calibration_model() == kind

    wrong = [(key, value) for key, values in results.items() for value in values
             if not conforms(value, returns(key))]
    # Every attribute of every object met on the way, recursively.
    checked, todo, seen = set(), [v for vs in results.values() for v in vs], set()
    while todo:
        value = todo.pop()
        if isinstance(value, (list, tuple)):
            todo.extend(value)
        elif type(value).__module__ == "velmora" and id(value) not in seen:
            seen.add(id(value))
            cname = type(value).__name__
            checked.add(cname)
            for name, member in STUB[cname].members.items():
                if member.kind == "property":
                    attr = getattr(value, name)
                    if not conforms(attr, returns(f"{cname}.{name}")):
                        wrong.append((f"{cname}.{name}", attr))
                    todo.append(attr)
    assert wrong == []
    assert checked == set(CLASSES)
