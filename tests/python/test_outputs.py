"""Outputs are what their names say: each suffix gives its format, a
``--format`` or option that contradicts the output is refused before anything
is written, and every option a help text names exists."""

from __future__ import annotations

import argparse
import gzip
import re
import sys
from pathlib import Path

import pytest

import tdf_writer as tw

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "python"))

import velmora_tools  # noqa: E402
from velmora_tools import cli  # noqa: E402

MAGIC = {"png": b"\x89PNG\r\n\x1a\n", "pdf": b"%PDF-", "gz": b"\x1f\x8b"}


@pytest.fixture(scope="module")
def small_run(tmp_path_factory):
    path = tmp_path_factory.mktemp("outputs") / "run.d"
    bundle = tw.write_realistic_run(str(path), 16, scale=0.01, seed=11, keep_peaks=False)
    assert bundle.counts.get("pasef", 0) > 0
    return path


def run_cli(capsys, *argv):
    rc = cli.main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return rc, out, err


# --------------------------------------------------------------------------
# Help texts name only options that exist


def parsers():
    """(name, parser) of the command and of each subcommand."""
    root = cli.build_parser()
    yield "velmora", root
    for action in root._actions:
        if isinstance(action, argparse._SubParsersAction):
            yield from ((f"velmora {n}", p) for n, p in action.choices.items())


@pytest.mark.parametrize("name, parser", list(parsers()), ids=[n for n, _ in parsers()])
def test_help_names_only_options_its_parser_has(name, parser):
    text = parser.format_help()
    named = set(re.findall(r"(?<![\w-])--[a-z][a-z0-9-]*", text))
    options = {s for a in parser._actions for s in a.option_strings}
    assert named and named <= options, sorted(named - options)


# --------------------------------------------------------------------------
# The suffix picks the format


@pytest.mark.parametrize("suffix, check", [
    ("png", lambda data: data.startswith(MAGIC["png"])),
    ("svg", lambda data: b"<svg" in data[:500] and data.rstrip().endswith(b"</svg>")),
    ("pdf", lambda data: data.startswith(MAGIC["pdf"])),
])
def test_plot_suffix_picks_the_image_format(capsys, tmp_path, small_run, suffix, check):
    out = tmp_path / f"tic.{suffix}"
    rc, stdout, err = run_cli(capsys, "plot", small_run, "--tic", "-o", out)
    assert (rc, err) == (0, "") and stdout == f"{out}: 1200x800 {suffix.upper()}\n"
    assert check(out.read_bytes())


@pytest.mark.parametrize("plain, compressed, head", [
    ("run.mzML", "run.mzML.gz", b'<?xml version="1.0" encoding="utf-8"?>\n<indexedmzML '),
    ("run.mgf", "run.MGF.GZ", b"BEGIN IONS\nTITLE=precursor="),
])
def test_gz_suffix_compresses_the_same_document(capsys, tmp_path, small_run, plain, compressed,
                                                head):
    rc, _, err = run_cli(capsys, "convert", small_run, "-o", tmp_path / plain)
    assert (rc, err) == (0, "")
    result = velmora_tools.convert(small_run, tmp_path / compressed)
    document = (tmp_path / plain).read_bytes()
    packed = (tmp_path / compressed).read_bytes()
    assert document.startswith(head) and packed.startswith(MAGIC["gz"])
    assert gzip.decompress(packed) == document
    assert result.bytes == len(packed) < len(document)
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted([plain, compressed])


def test_gz_output_is_whole_or_absent(tmp_path, small_run):
    out = tmp_path / "run.mzML.gz"
    out.write_bytes(b"old")
    with pytest.raises(FileExistsError):
        velmora_tools.convert(small_run, out)

    def stop(done, total):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        velmora_tools.convert(small_run, out, force=True, progress=stop)
    assert out.read_bytes() == b"old" and [p.name for p in tmp_path.iterdir()] == [out.name]
    velmora_tools.convert(small_run, out, force=True)
    assert gzip.decompress(out.read_bytes()).startswith(b"<?xml")


# --------------------------------------------------------------------------
# Options that contradict the output or do not apply to it


REFUSED = [
    (["-o", "fmt.mzML", "--format", "mgf"],
     "--format mgf contradicts the output's suffix .mzML: name the output fmt.mgf or leave "
     "--format out"),
    (["-o", "fmt.mgf.gz", "--format", "mzml"], "--format mzml contradicts the output's suffix "
                                               ".mgf.gz: name the output fmt.mzML.gz"),
    (["-o", "x.mzML", "--top-n", "5"],
     "--top-n applies to summed spectra: use --ms2 precursor, --ms1 summed or MGF output"),
    (["-o", "x.mzML", "--centroid-window", "3"], "--centroid-window applies to summed spectra"),
    (["-o", "x.mgf", "--numpress"], "--numpress applies to mzML output"),
    (["-o", "x.mgf", "--no-mobility"], "--no-mobility applies to mzML output"),
    (["-o", "x.mgf", "--ms2", "precursor"], "--ms2 applies to mzML output"),
    (["-o", "x.xml.gz"], "a compressed output must end in .mzML.gz or .mgf.gz"),
]


@pytest.mark.parametrize("argv, message", REFUSED, ids=[" ".join(a) for a, _ in REFUSED])
def test_contradictory_or_inapplicable_options_are_refused(capsys, tmp_path, small_run, argv,
                                                           message, monkeypatch):
    monkeypatch.chdir(tmp_path)
    rc, out, err = run_cli(capsys, "convert", small_run, *argv)
    assert rc == 2 and out == "" and message in err and err.startswith("usage: velmora convert")
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("argv", [
    ["-o", "x.mzML", "--ms2", "precursor", "--top-n", "5"],
    ["-o", "x.mzML", "--ms1", "summed", "--min-intensity", "10"],
    ["-o", "x.mgf", "--top-n", "5", "--centroid-window", "0"],
    ["-o", "x.out", "--format", "mgf", "--top-n", "5"],
])
def test_options_that_apply_are_taken(capsys, tmp_path, small_run, argv, monkeypatch):
    monkeypatch.chdir(tmp_path)
    rc, _, err = run_cli(capsys, "convert", small_run, *argv)
    assert (rc, err) == (0, "")


@pytest.mark.parametrize("kw, message", [
    ({"format": "mgf"}, "format mgf contradicts the output's suffix .mzML"),
    ({"top_n": 5}, "top_n applies to summed spectra: use ms2 precursor, ms1 summed or MGF"),
    ({"format": "mzml", "min_intensity": 1.0}, "min_intensity applies to summed spectra"),
])
def test_python_convert_refuses_them_too(tmp_path, small_run, kw, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        velmora_tools.convert(small_run, tmp_path / "x.mzML", **kw)
    assert list(tmp_path.iterdir()) == []


def test_plot_refuses_a_suffix_matplotlib_does_not_write(capsys, tmp_path, small_run):
    rc, out, err = run_cli(capsys, "plot", small_run, "--tic", "-o", tmp_path / "tic.mzML")
    assert rc == 2 and out == ""
    assert "suffix .mzml is not an image format matplotlib writes; use one of " in err
    assert ".pdf" in err and ".png" in err and ".svg" in err
    assert list(tmp_path.iterdir()) == []
