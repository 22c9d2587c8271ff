"""Faults a user can run into, each with its safe outcome: outputs that would
overwrite or enclose the raw run, killed and interrupted writers, batches
that lost frames or runs, damaged bundles that must be reported, file modes,
and Ctrl-C inside long calls.

The raw run must come out byte-identical in every case."""

from __future__ import annotations

import hashlib
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pyarrow.dataset as ds
import pyarrow.parquet as pq
import pytest

import tdf_writer as tw

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "python"))

import velmora_tools  # noqa: E402
from velmora_tools import Run, cli, outputs  # noqa: E402

SCANS = 1_000_000  # empty scans make a frame slow to decode and cheap to store


def tree_digest(path: Path) -> dict[str, str]:
    """SHA-256 of every file below ``path``, by relative name."""
    out = {}
    for p in sorted(path.rglob("*")):
        if p.is_file():
            out[str(p.relative_to(path))] = hashlib.sha256(p.read_bytes()).hexdigest()
    return out


def child_env() -> dict[str, str]:
    build = Path(os.environ.get("VELMORA_BUILD_DIR", "build"))
    build = build if build.is_absolute() else ROOT / build
    paths = [str(ROOT / "python"), str(build / "python"), os.environ.get("PYTHONPATH", "")]
    return dict(os.environ, PYTHONPATH=os.pathsep.join(paths))


def velmora(*argv, **kw) -> subprocess.Popen:
    return subprocess.Popen([sys.executable, "-m", "velmora_tools.cli", *map(str, argv)],
                            env=child_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, **kw)


def run_cli(capsys, *argv):
    rc = cli.main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return rc, out, err


def write_slow_run(path: Path, frames: int, peaks_per_frame: int = 0) -> Path:
    """``frames`` MS1 frames of SCANS scans sharing one block: each takes about
    a millisecond to decode whatever its peaks."""
    scan = np.linspace(0, SCANS - 1, peaks_per_frame).astype(np.uint32)
    tof = np.full(peaks_per_frame, 200_000, dtype=np.uint32)
    intensity = np.arange(1, peaks_per_frame + 1, dtype=np.uint32)
    first = tw.Frame.from_arrays(1, SCANS, scan, tof, intensity)
    tw.write_bundle(str(path), [first])
    con = sqlite3.connect(path / "analysis.tdf")
    try:
        names = [r[1] for r in con.execute("PRAGMA table_info(Frames)")]
        row = dict(zip(names, con.execute("SELECT * FROM Frames").fetchone()))
        rows = [[{**row, "Id": i, "Time": 0.1 * i}[n] for n in names]
                for i in range(2, frames + 1)]
        with con:
            con.executemany(f"INSERT INTO Frames VALUES ({','.join('?' * len(names))})", rows)
    finally:
        con.close()
    return path


@pytest.fixture(scope="module")
def small_run(tmp_path_factory):
    path = tmp_path_factory.mktemp("small") / "run.d"
    tw.write_realistic_run(str(path), 30, scale=0.02, seed=5)
    return path


@pytest.fixture(scope="module")
def short_slow_run(tmp_path_factory):
    """A few seconds of work: long enough to catch a writer in the act."""
    return write_slow_run(tmp_path_factory.mktemp("short") / "short.d", 2_000)


@pytest.fixture(scope="module")
def slow_run(tmp_path_factory):
    return write_slow_run(tmp_path_factory.mktemp("slow") / "slow.d", 20_000, peaks_per_frame=3)


def copy_run(src: Path, dst: Path) -> Path:
    shutil.copytree(src, dst)
    return dst


def corrupt_frame(run: Path, frame_id: int) -> None:
    """Make a frame's payload something zstd refuses."""
    con = sqlite3.connect(run / "analysis.tdf")
    offset = con.execute("SELECT TimsId FROM Frames WHERE Id = ?", (frame_id,)).fetchone()[0]
    con.close()
    with open(run / "analysis.tdf_bin", "r+b") as fh:
        fh.seek(offset + 8)
        fh.write(b"\xff" * 8)


# --------------------------------------------------------------------------
# Outputs never touch what they did not create


OVERLAPS = [
    # (argv with {run} and {tmp}, what the message names)
    (["export", "{run}", "-o", "{run}", "--force"], "is the input bundle"),
    (["export", "{run}", "-o", "{tmp}", "--force"], "contains the input bundle"),
    (["export", "{run}", "-o", "{run}/sub.parquet", "--force"], "lies inside the input bundle"),
    (["convert", "{run}", "-o", "{run}/analysis.tdf_bin", "--force"], "lies inside"),
    (["convert", "{run}", "-o", "{run}", "--force"], "is the input bundle"),
    (["convert", "{run}", "-o", "{run}/", "--force"], "lies inside"),  # a batch into the bundle
    (["export", "{run}", "-o", "{run}/", "--force"], "lies inside"),
    (["plot", "{run}", "--tic", "-o", "{run}/tic.png", "--force"], "lies inside"),
]


@pytest.mark.parametrize("argv, says", OVERLAPS, ids=[" ".join(a[:1] + a[3:4]) for a, _ in OVERLAPS])
def test_an_output_over_inside_or_around_the_bundle_is_refused(capsys, monkeypatch, tmp_path,
                                                               small_run, argv, says):
    copy_run(small_run, tmp_path / "run.d")
    (tmp_path / "notes.txt").write_text("a colleague's notes")
    before = tree_digest(tmp_path)
    # Relative to the directory that holds the bundle, as "-o ." would be.
    monkeypatch.chdir(tmp_path)
    rc, out, err = run_cli(capsys, *[a.format(run="run.d", tmp=".") for a in argv])
    assert rc == 1, err
    assert says in err and "run.d" in err
    assert tree_digest(tmp_path) == before


@pytest.mark.parametrize("call", [
    lambda run, tmp: velmora_tools.convert(run, run / "analysis.tdf_bin", force=True),
    lambda run, tmp: Run(run).to_parquet(run, overwrite=True),
    lambda run, tmp: Run(run).to_parquet(tmp, overwrite=True),
], ids=["convert into the bundle", "export onto the bundle", "export around the bundle"])
def test_the_python_functions_refuse_it_too(tmp_path, small_run, call):
    run = copy_run(small_run, tmp_path / "run.d")
    before = tree_digest(tmp_path)
    with pytest.raises(outputs.UnsafeOutputError, match="input bundle"):
        call(run, tmp_path)
    assert tree_digest(tmp_path) == before


def test_force_replaces_only_what_velmora_wrote(capsys, tmp_path, small_run):
    theirs = tmp_path / "theirs.parquet"
    theirs.mkdir()
    (theirs / "data.csv").write_text("1,2,3")
    rc, _, err = run_cli(capsys, "export", small_run, "-o", theirs, "--force")
    assert rc == 1 and "velmora did not write" in err
    assert (theirs / "data.csv").read_text() == "1,2,3"

    ours = tmp_path / "ours.parquet"
    assert run_cli(capsys, "export", small_run, "-o", ours, "--frames", "1,2")[0] == 0
    rc, out, _ = run_cli(capsys, "export", small_run, "-o", ours, "--force")
    assert rc == 0 and "of 30 frames" in out
    assert len(Run(small_run).peaks()) == sum(pq.read_table(p).num_rows
                                              for p in ours.glob("*.parquet"))


def test_a_failed_replacement_keeps_the_old_output(capsys, tmp_path, small_run):
    run = copy_run(small_run, tmp_path / "run.d")
    out = tmp_path / "run.parquet"
    assert run_cli(capsys, "export", run, "-o", out)[0] == 0
    old = tree_digest(out)
    corrupt_frame(run, 5)
    rc, _, err = run_cli(capsys, "export", run, "-o", out, "--force")
    assert rc == 1 and "frame 5" in err
    assert tree_digest(out) == old
    assert sorted(p.name for p in tmp_path.iterdir()) == ["run.d", "run.parquet"]


# --------------------------------------------------------------------------
# Interruption leaves nothing wrong


def wait_for(predicate, what: str, timeout: float = 120.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError(f"timed out waiting for {what}")


def temporaries(directory: Path) -> list[Path]:
    return sorted(p for p in directory.iterdir() if p.name.endswith(outputs.TEMP_SUFFIX))


@pytest.mark.parametrize("command, name", [("convert", "out.mzML"), ("export", "out.parquet")])
def test_a_killed_writer_leaves_leftovers_the_next_run_removes(tmp_path, short_slow_run, command,
                                                              name):
    slow_run = short_slow_run
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    (out_dir / ".out.mzML.keep").write_text("not ours")  # a look-alike name stays
    source = tree_digest(slow_run)
    proc = velmora(command, slow_run, "-o", out_dir / name, "--threads", "1")
    left = wait_for(lambda: temporaries(out_dir), "the temporary output")
    proc.kill()
    proc.wait()
    assert temporaries(out_dir) == left  # what a dead writer leaves

    done = velmora(command, slow_run, "-o", out_dir / name)
    _, err = done.communicate(timeout=600)
    assert done.returncode == 0, err
    assert temporaries(out_dir) == []
    assert (out_dir / ".out.mzML.keep").read_text() == "not ours"
    assert tree_digest(slow_run) == source


def descendants(pid: int) -> set[int]:
    """Processes below ``pid`` (by parent id), zombies left out."""
    children: dict[int, list[int]] = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as fh:
                fields = fh.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[0] != "Z":
            children.setdefault(int(fields[1]), []).append(int(entry))
    found, todo = set(), [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.add(child)
            todo.append(child)
    return found


def alive(pids: set[int]) -> set[int]:
    out = set()
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as fh:
                if fh.read().rsplit(")", 1)[1].split()[0] != "Z":
                    out.add(pid)
        except OSError:
            pass
    return out


def test_a_killed_batch_leaves_no_process_behind(tmp_path):
    runs = [write_slow_run(tmp_path / f"run{i}.d", 3000) for i in range(4)]
    proc = velmora("convert", *runs, "-o", f"{tmp_path / 'out'}/", "--jobs", "2")
    workers = wait_for(lambda: descendants(proc.pid) if len(descendants(proc.pid)) >= 2 else None,
                       "the batch's workers")
    wait_for(lambda: temporaries(tmp_path / "out") if (tmp_path / "out").is_dir() else None,
             "a conversion under way")
    workers |= descendants(proc.pid)
    proc.kill()
    proc.wait()
    wait_for(lambda: not alive(workers), "the workers to exit", timeout=60)


def test_a_killed_batch_export_is_redone_whole_with_new_options(tmp_path):
    run = write_slow_run(tmp_path / "run.d", 2000, peaks_per_frame=7)
    out = tmp_path / "out"
    proc = velmora("export", run, "-o", f"{out}/", "--jobs", "2", "--frames-per-file", "100")

    def some_parts():
        if not out.is_dir():
            return None
        return [p for d in temporaries(out) if d.is_dir() for p in d.glob("part-*.parquet")]

    wait_for(some_parts, "parts of the first attempt")
    workers = descendants(proc.pid)
    proc.kill()
    proc.wait()
    wait_for(lambda: not alive(workers), "the workers to exit", timeout=60)

    again = velmora("export", run, "-o", f"{out}/", "--jobs", "2", "--frames-per-file", "300")
    stdout, err = again.communicate(timeout=600)
    assert again.returncode == 0, err
    table = ds.dataset(out / "run.parquet", format="parquet").to_table()
    assert table.num_rows == 2000 * 7
    assert sorted(set(table["frame_id"].to_pylist())) == list(range(1, 2001))
    assert temporaries(out) == []


# --------------------------------------------------------------------------
# One meaning of --skip-corrupt and --force


@pytest.mark.parametrize("command, suffix", [("convert", ".mzML"), ("convert", ".mgf"),
                                             ("export", ".parquet")])
def test_a_batch_exits_with_its_worst_status_and_force_redoes_current_runs(
        capsys, tmp_path, small_run, command, suffix):
    good = copy_run(small_run, tmp_path / "good.d")
    lossy = copy_run(small_run, tmp_path / "lossy.d")
    con = sqlite3.connect(lossy / "analysis.tdf")
    pasef = con.execute("SELECT MIN(Frame) FROM PasefFrameMsMsInfo").fetchone()[0]
    con.close()
    corrupt_frame(lossy, pasef)  # a frame every output mode reads
    out = tmp_path / "out"
    fmt = ["--format", "mgf"] if suffix == ".mgf" else []
    rc, stdout, err = run_cli(capsys, command, good, lossy, "-o", out, "--skip-corrupt",
                              "--jobs", "1", *fmt)
    assert rc == 3, err
    assert "left corrupt frames out" in err

    rc, stdout, _ = run_cli(capsys, command, good, "-o", out, "--skip-corrupt", "--jobs", "1",
                            *fmt)
    assert rc == 0 and " current " in stdout
    rc, stdout, _ = run_cli(capsys, command, good, "-o", out, "--skip-corrupt", "--jobs", "1",
                            "--force", *fmt)
    assert rc == 0 and " done " in stdout

    rc, _, err = run_cli(capsys, command, good, lossy, "-o", tmp_path / "strict", "--jobs", "1",
                         *fmt)
    assert rc == 1 and "1 of 2 runs failed" in err


def test_a_batch_does_not_replace_a_file_it_did_not_write(capsys, tmp_path, small_run):
    out = tmp_path / "out"
    out.mkdir()
    (out / "run.mzML").write_text("someone's file")
    rc, stdout, err = run_cli(capsys, "convert", small_run, "-o", out, "--jobs", "1")
    assert rc == 1 and "manifest does not list it" in stdout
    assert (out / "run.mzML").read_text() == "someone's file"


# --------------------------------------------------------------------------
# Honest reports


def drop_table(run: Path, table: str) -> None:
    con = sqlite3.connect(run / "analysis.tdf")
    with con:
        con.execute(f"DROP TABLE {table}")
    con.close()


def duplicate_frame(run: Path, frame_id: int) -> None:
    con = sqlite3.connect(run / "analysis.tdf")
    with con:
        con.execute("INSERT INTO Frames SELECT * FROM Frames WHERE Id = ?", (frame_id,))
    con.close()


def truncate_bin(run: Path) -> None:
    size = (run / "analysis.tdf_bin").stat().st_size
    os.truncate(run / "analysis.tdf_bin", size - 100)


def append_bin(run: Path) -> None:
    with open(run / "analysis.tdf_bin", "ab") as fh:
        fh.write(b"\0" * 64)


def touch_wal(run: Path) -> None:
    (run / "analysis.tdf-wal").write_bytes(b"")


DAMAGES = [
    # (damage, check's exit status, a line check must print)
    (lambda r: drop_table(r, "PasefFrameMsMsInfo"), 1,
     "of kind PASEF, but the bundle has no PasefFrameMsMsInfo table"),
    (lambda r: drop_table(r, "Precursors"), 1, "name no Precursors table"),
    (lambda r: drop_table(r, "PrmFrameMsMsInfo"), 1, "of kind PRM have no PrmFrameMsMsInfo rows"),
    (lambda r: drop_table(r, "DiaFrameMsMsWindows"), 1, "of kind DIA, but the bundle has no"),
    (lambda r: duplicate_frame(r, 4), 1,
     "problem: frame ids that appear more than once in Frames: 4"),
    (truncate_bin, 1, "problem: tdf_bin truncated: 1 frame (30) unreadable"),
    (append_bin, 0, "warning: analysis.tdf_bin holds 64 bytes after the last indexed frame "
                    "block"),
    (touch_wal, 0, "warning: analysis.tdf-wal lies beside analysis.tdf"),
]


@pytest.mark.parametrize("damage, status, line", DAMAGES,
                         ids=["no pasef info", "no precursors", "no prm info", "no dia windows",
                              "duplicate frame", "truncated", "trailing data", "wal file"])
def test_check_info_and_the_writers_report_a_damaged_bundle(capsys, tmp_path, small_run, damage,
                                                            status, line):
    run = copy_run(small_run, tmp_path / "run.d")
    damage(run)
    before = tree_digest(run)
    rc, out, err = run_cli(capsys, "check", run)
    assert rc == status, out
    assert any(line in o for o in out.splitlines()), out
    text = line.split(": ", 1)[-1]

    rc, out, _ = run_cli(capsys, "info", run)
    assert rc == 0 and text in out

    rc, _, err = run_cli(capsys, "export", run, "-o", tmp_path / "x.parquet", "--skip-corrupt")
    assert f"velmora: warning: {run}: " in err and text in err
    assert tree_digest(run) == before


def test_every_command_that_writes_mz_says_when_the_calibration_falls_back(capsys, tmp_path):
    run = tmp_path / "fallback.d"
    tw.write_bundle(str(run), [tw.Frame(1, [[(1000, 5)]])], mz_calibration=[])
    for argv in (["convert", run, "-o", tmp_path / "a.mzML"],
                 ["export", run, "-o", tmp_path / "a.parquet"],
                 ["convert", run, "-o", f"{tmp_path / 'batch'}/", "--jobs", "1"]):
        rc, _, err = run_cli(capsys, *argv)
        assert rc == 0, err
        assert "velmora: warning:" in err and "fallback" in err, argv


# --------------------------------------------------------------------------
# Files for everyone


def test_outputs_follow_the_umask(capsys, tmp_path, small_run):
    old = os.umask(0o022)
    try:
        for argv in (["convert", small_run, "-o", tmp_path / "a.mzML"],
                     ["convert", small_run, "-o", tmp_path / "a.mgf"],
                     ["export", small_run, "-o", tmp_path / "a.parquet"],
                     ["export", small_run, "-o", f"{tmp_path / 'b'}/", "--jobs", "1"],
                     ["plot", small_run, "--tic", "-o", tmp_path / "a.png"]):
            assert run_cli(capsys, *argv)[0] == 0, argv
    finally:
        os.umask(old)
    for p in tmp_path.rglob("*"):
        if p.is_relative_to(tmp_path / "run.d"):
            continue
        mode = p.stat().st_mode & 0o777
        assert mode == (0o755 if p.is_dir() else 0o644), (p, oct(mode))


# --------------------------------------------------------------------------
# Ctrl-C inside long calls


def interrupt_after(seconds: float) -> threading.Timer:
    timer = threading.Timer(seconds, lambda: os.kill(os.getpid(), signal.SIGINT))
    timer.start()
    return timer


@pytest.mark.parametrize("call", [
    lambda run: run.peaks(columns=["frame_id", "intensity"]),
    lambda run: run.peaks(columns=["frame_id", "intensity"], min_intensity=1),
    lambda run: list(run.iter_peaks(frames_per_chunk=100_000)),
    lambda run: run.tic(),
], ids=["peaks", "filtered peaks", "iter_peaks", "tic"])
@pytest.mark.parametrize("threads", [1, 2])
def test_ctrl_c_stops_a_long_call_and_the_run_stays_usable(slow_run, call, threads):
    run = Run(slow_run, threads=threads)
    timer = interrupt_after(0.3)
    start = time.monotonic()
    try:
        with pytest.raises(KeyboardInterrupt):
            call(run)
    finally:
        timer.join()
    # The whole call decodes 20,000 frames of a million scans each: far
    # longer than this on any machine.
    assert time.monotonic() - start < 0.3 + 2.0
    assert run.peaks(frames=[1, 2], columns=["frame_id"])["frame_id"].tolist() == [1] * 3 + [2] * 3


def test_ctrl_c_stops_a_conversion_and_leaves_nothing(tmp_path, slow_run):
    proc = velmora("convert", slow_run, "-o", tmp_path / "out.mzML", "--threads", "2")
    wait_for(lambda: temporaries(tmp_path), "the conversion to start")
    proc.send_signal(signal.SIGINT)
    start = time.monotonic()
    _, err = proc.communicate(timeout=600)
    assert time.monotonic() - start < 2.0
    assert proc.returncode == 130 and "interrupted" in err
    assert list(tmp_path.iterdir()) == []
