"""The user documentation runs: every ```python example of README.md, and the committed API reference matches its generator.

Examples are doctests (``>>>`` lines with their printed output). All examples
of one file run in order in one namespace, from a directory that holds the
sample bundle the demo writes (``sample/run.d``), so they can refer to it by
that relative path as a reader of the README would.
"""

import doctest
import re
import sys
from pathlib import Path

import pytest

import tdf_writer

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))
import gen_reference  # noqa: E402

DOCUMENTS = ["README.md"]
FENCE = re.compile(r"^```([^\n`]*)\n(.*?)^```[ \t]*$", re.M | re.S)


def python_blocks(text):
    """(line of the block's first code line, code) for each ```python block."""
    for m in FENCE.finditer(text):
        if m.group(1).strip() == "python":
            yield text.count("\n", 0, m.start(2)) + 1, m.group(2)


@pytest.fixture(scope="module")
def sample_dir(tmp_path_factory):
    """A directory holding sample/run.d as the demo writes it."""
    root = tmp_path_factory.mktemp("docs")
    out = root / "sample" / "run.d"
    assert tdf_writer.main([str(out), "--frames", "60", "--small"]) == 0
    return root


def run_examples(path, text):
    """Runs the blocks of one document; returns (examples run, failure report)."""
    parser = doctest.DocTestParser()
    report = []
    runner = doctest.DocTestRunner(verbose=False, optionflags=doctest.ELLIPSIS)
    globs = {"__name__": "__main__"}
    ran = 0
    for line, code in python_blocks(text):
        test = parser.get_doctest(code, globs, f"{path}:{line}", str(path), line - 1)
        if not test.examples:
            report.append(f"{path}:{line}: a python block without '>>>' examples; "
                          "write it as a doctest so its output is checked\n")
            continue
        result = runner.run(test, out=report.append, clear_globs=False)
        ran += result.attempted
        globs = test.globs  # the next block sees this block's names
    return ran, "".join(report)


@pytest.mark.parametrize("document", DOCUMENTS)
def test_examples_run(document, sample_dir, monkeypatch):
    path = ROOT / document
    if not path.exists():
        pytest.skip(f"{document} is not in the tree")
    text = path.read_text(encoding="utf-8")
    if not any(python_blocks(text)):
        pytest.skip(f"{document} has no python examples")
    monkeypatch.chdir(sample_dir)
    ran, report = run_examples(document, text)
    if report:
        pytest.fail(report, pytrace=False)
    assert ran > 0


def test_runner_reports_a_wrong_output(tmp_path, monkeypatch):
    # The runner itself must fail on a changed output and on an unchecked block,
    # or a broken example would pass unnoticed.
    text = ("```python\n>>> 1 + 1\n3\n```\n\n```python\nx = 1\n```\n\n"
            "```sh\n>>> not python\n```\n")
    monkeypatch.chdir(tmp_path)
    ran, report = run_examples("doc.md", text)
    assert ran == 1
    assert 'File "doc.md", line 2' in report
    assert "Expected:\n    3\nGot:\n    2" in report
    assert "doc.md:7: a python block without '>>>' examples" in report


def test_reference_is_up_to_date():
    committed = (ROOT / "docs" / "reference.md").read_text(encoding="utf-8")
    assert committed == gen_reference.render(), (
        "docs/reference.md is stale: run python tools/gen_reference.py")
