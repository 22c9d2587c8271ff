"""The annotations of velmora_tools: mypy --strict accepts the package and a
user script that touches every public name, rejects wrong arguments, and the
stub of the compiled part matches what the compiled part has."""

from __future__ import annotations

import ast
import inspect
import os
import subprocess
import sys
from pathlib import Path

import pytest

import velmora_tools
from velmora_tools import _native

ROOT = Path(__file__).resolve().parents[2]
TYPING = ROOT / "tests" / "typing"


def mypy_env():
    env = dict(os.environ)
    env["MYPYPATH"] = os.pathsep.join([str(ROOT / "python"), str(ROOT / "src" / "python")])
    env["PYTHONPATH"] = os.pathsep.join(
        [str(ROOT / "python"), str(Path(_native.__file__).parent.parent),
         env.get("PYTHONPATH", "")]).rstrip(os.pathsep)
    return env


@pytest.fixture(scope="module")
def mypy_output(tmp_path_factory):
    # The package's own modules are checked as strictly as the scripts; the
    # command-line modules it imports lazily are followed silently.
    cache = tmp_path_factory.mktemp("mypy_cache")
    run = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--follow-imports=silent",
         "--cache-dir", str(cache), "--config-file", "", "--no-error-summary",
         "--hide-error-context", *(str(ROOT / "python" / "velmora_tools" / f)
                                   for f in ("__init__.py", "run.py", "table.py", "conversion.py",
                                             "ion_mobility.py", "export.py", "batch.py",
                                             "loaded.py", "preallocated.py")),
         "uses_velmora_tools.py", "bad_velmora_tools_args.py"],
        env=mypy_env(), cwd=TYPING, capture_output=True, text=True)
    assert run.stderr == ""
    return run.stdout.splitlines()


def test_mypy_accepts_the_package_and_a_script_using_every_name(mypy_output):
    assert [ln for ln in mypy_output if not ln.startswith("bad_velmora_tools_args.py")] == []


def test_mypy_rejects_wrong_arguments(mypy_output):
    assert [ln for ln in mypy_output if ": error: " in ln] == [
        'bad_velmora_tools_args.py:6: error: Argument "threads" to "Run" has incompatible type '
        '"str"; expected "int | None"  [arg-type]',
        'bad_velmora_tools_args.py:7: error: Argument "rt" to "peaks" of "Run" has incompatible '
        'type "float"; expected "tuple[float | floating[Any] | integer[Any] | None, float | '
        'floating[Any] | integer[Any] | None] | None"  [arg-type]',
        'bad_velmora_tools_args.py:8: error: Argument "ppm" to "xic" of "Run" has incompatible '
        'type "str"; expected "float | floating[Any] | integer[Any] | None"  [arg-type]']


def public_names():
    names = {f"velmora_tools.{n}" for n in velmora_tools.__all__}
    for cls in (velmora_tools.Run, velmora_tools.PeakTable, velmora_tools.Table,
                velmora_tools.Chromatogram, velmora_tools.Mobilogram, velmora_tools.LoadedRun,
                velmora_tools.XicTable, velmora_tools.Mobilograms):
        own = set(dir(tuple)) if issubclass(cls, tuple) else set()
        names |= {f"{cls.__name__}.{n}" for n in dir(cls)
                  if not n.startswith("_") and n not in own}
    return names


def test_the_typing_script_uses_every_public_name():
    tree = ast.parse((TYPING / "uses_velmora_tools.py").read_text(encoding="utf-8"))
    used = {n.attr for n in ast.walk(tree) if isinstance(n, ast.Attribute)}
    used |= {a.name for n in ast.walk(tree) if isinstance(n, ast.ImportFrom) for a in n.names}
    assert sorted(n for n in public_names() if n.rsplit(".", 1)[1] not in used) == []


def test_the_stub_of_the_compiled_part_matches_it(tmp_path):
    run = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "velmora_tools._native", "--concise",
         "--mypy-config-file", str(tmp_path / "none.ini")],
        env=mypy_env(), cwd=tmp_path, capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr
