"""Parquet export and batches: datasets read back by DuckDB and pyarrow with
row-group pruning, batches on a local pool and on a Dask cluster equal to
serial runs, failures reported, reruns skipped, a lost worker retried."""

from __future__ import annotations

import json
import os
import sys
import threading
from pathlib import Path

import numpy as np
import pytest

import tdf_writer as tw
import velmora

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "python"))

import velmora_tools  # noqa: E402
from velmora_tools import Run, batch, cli  # noqa: E402
from test_cli import cli_subprocess  # noqa: E402

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")
ds = pytest.importorskip("pyarrow.dataset")


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    """Four small mixed runs and one whose frame 3 does not decode."""
    root = tmp_path_factory.mktemp("runs")
    paths = []
    for seed in range(4):
        path = root / f"run{seed}.d"
        tw.write_realistic_run(str(path), 30, scale=0.02, seed=seed)
        paths.append(path)
    scans = [[(100_000 + i, 10 + i)] for i in range(20)]
    broken = root / "broken.d"
    tw.write_bundle(str(broken), [tw.Frame(i, scans, encode={"count_words": [30] + [2] * 18}
                                           if i == 3 else None) for i in range(1, 6)])
    return paths, broken


def sorted_table(table) -> dict:
    """A table's columns in a row order that does not depend on how it was written."""
    order = np.lexsort([np.asarray(table[c]) for c in reversed(table.column_names)])
    return {c: np.asarray(table[c])[order] for c in table.column_names}


def assert_same_rows(a, b):
    a, b = sorted_table(a), sorted_table(b)
    assert a.keys() == b.keys()
    for name in a:
        np.testing.assert_array_equal(a[name], b[name])


# --------------------------------------------------------------------------
# Export


def test_dataset_holds_the_peaks_and_the_run_information(tmp_path, runs):
    path = runs[0][0]
    run = Run(path)
    out = tmp_path / "run.parquet"
    result = run.to_parquet(out, frames_per_file=7, row_group_size=500)
    assert (out / ".velmora-dataset.json").is_file()  # the marker of a dataset of ours
    files = sorted(f for f in out.iterdir() if not f.name.startswith("."))
    assert [f.name for f in files] == [f"part-{i:05d}.parquet" for i in range(result.files)]
    assert result.files == 5 and result.frames == 30 and result.rows == len(run.peaks())

    duckdb = pytest.importorskip("duckdb")
    got = pa.table(duckdb.connect().execute(f"SELECT * FROM '{out}/*.parquet'").fetchnumpy())
    assert_same_rows(got, run.peaks().to_arrow())

    meta = pq.ParquetFile(files[0]).schema_arrow.metadata
    assert json.loads(meta[b"velmora.run_info"]) == velmora.Reader(str(path)).run_info()
    assert json.loads(meta[b"velmora.calibration"]) == {
        "model": run.mz_calibration_model,
        "fallback_reason": run.mz_calibration_fallback_reason}
    for f in files:  # m/z ascending within a row group
        parquet = pq.ParquetFile(f)
        for g in range(parquet.num_row_groups):
            mz = parquet.read_row_group(g, columns=["mz"])["mz"].to_numpy()
            assert np.all(np.diff(mz) >= 0)


@pytest.mark.parametrize("column, low, high", [("mz", 600.0, 610.0), ("rt", 0.5, 0.9)])
def test_a_filter_reads_only_the_row_groups_it_needs(tmp_path, runs, column, low, high):
    run = Run(runs[0][0])
    out = tmp_path / "run.parquet"
    run.to_parquet(out, frames_per_file=5, row_group_size=400)
    dataset = ds.dataset(str(out), format="parquet")
    expression = (ds.field(column) >= low) & (ds.field(column) <= high)
    groups = [g for f in dataset.get_fragments() for g in f.split_by_row_group()]
    needed = [g for f in dataset.get_fragments() for g in f.split_by_row_group(expression)]
    assert 0 < len(needed) < len(groups) / 2  # the statistics rule most of them out
    got = dataset.to_table(filter=expression)
    want = run.peaks(**{column: (low, high)})
    assert_same_rows(got, want.to_arrow())


def test_export_command_and_its_errors(tmp_path, runs, capsys):
    path = runs[0][0]
    out = tmp_path / "one.parquet"
    argv = ["export", str(path), "-o", str(out), "--mz", "400:800", "--columns", "mz,intensity"]
    assert cli.main(argv) == 0
    rows = len(Run(path).peaks(mz=(400, 800)))
    assert capsys.readouterr().out == f"{out}: {rows} rows of 30 frames in 1 files\n"
    assert pq.read_table(out).column_names == ["mz", "intensity"]
    assert cli.main(argv) == 1  # exists
    assert "exists (use --force to replace it)" in capsys.readouterr().err
    assert cli.main(["export", str(path), "-o", str(tmp_path / "x"), "--mz", "400"]) == 2
    assert "expected LO:HI" in capsys.readouterr().err
    assert cli.main(["export", str(path), "-o", str(tmp_path / "x"), "--columns", "nope"]) == 1
    assert "columns" in capsys.readouterr().err
    assert sorted(p.name for p in tmp_path.iterdir()) == ["one.parquet"]


def test_export_progress_counts_the_frames_written(tmp_path, runs):
    path = runs[0][0]
    seen = []
    result = Run(path).to_parquet(tmp_path / "p.parquet", frames_per_file=20,
                                  progress=lambda done, total: seen.append((done, total)))
    assert result.frames == 30 and seen[-1] == (30, 30) and len(seen) >= 3
    assert [d for d, _ in seen] == sorted(d for d, _ in seen) and {t for _, t in seen} == {30}
    bar = cli_subprocess("export", path, "-o", tmp_path / "bar.parquet", "--progress")
    quiet = cli_subprocess("export", path, "-o", tmp_path / "quiet.parquet")
    assert bar.returncode == quiet.returncode == 0 and quiet.stderr == ""
    assert "exporting:" in bar.stderr and "/30 [" in bar.stderr


def test_precursor_spectra_report_progress(runs):
    run = Run(runs[0][0])
    seen = []
    spectra = list(run.precursor_spectra(progress=lambda d, t: seen.append((d, t))))
    total = len(run._engine.precursor_ids())
    assert len(spectra) > 0 and seen[-1] == (total, total)
    with pytest.raises(TypeError, match="progress: expected a callable, got int"):
        run.precursor_spectra(progress=5)


# --------------------------------------------------------------------------
# Batches


def serial_outputs(paths, tmp_path) -> dict[str, bytes]:
    out = {}
    for path in paths:
        target = tmp_path / f"serial-{path.name}.mzML"
        velmora_tools.convert(path, target, threads=1)
        out[path.name[:-2]] = target.read_bytes()
    return out


@pytest.mark.parametrize("kind", ["convert", "export"])
def test_batch_steps_each_run_and_the_command_draws_a_bar_per_run(tmp_path, runs, kind):
    paths = runs[0][:2]
    steps: dict[str, list] = {}
    ended = []
    call = getattr(batch, kind)
    extra = {"frames_per_task": 10} if kind == "export" else {}
    results = call(paths, tmp_path / "out", jobs=2, progress=ended.append,
                   step=lambda out, done, total: steps.setdefault(out, []).append((done, total)),
                   **extra)
    assert [r.status for r in results] == ["done", "done"] and len(ended) == 2
    assert sorted(steps) == sorted(r.output for r in results)
    for seen in steps.values():
        done, total = seen[-1]
        assert done == total > 0 and [d for d, _ in seen] == sorted(d for d, _ in seen)
    if kind == "export":
        assert all(seen[-1] == (3, 3) for seen in steps.values())

    shown = cli_subprocess(kind, *paths, "-o", f"{tmp_path / 'cli'}/", "--jobs", "2",
                           "--progress")
    assert shown.returncode == 0
    assert f"{'converting' if kind == 'convert' else 'exporting'}: runs" in shown.stderr
    assert "run0.d: done" in shown.stderr and "run1.d: done" in shown.stderr
    assert ("run0.mzML" if kind == "convert" else "run0.parquet") in shown.stderr  # its own bar


def test_local_batch_reports_failures_and_skips_what_is_current(tmp_path, runs, capsys):
    paths, broken = runs
    out = tmp_path / "out"
    results = batch.convert(paths[:2] + [broken], out, jobs=2)
    assert [r.status for r in results] == ["done", "done", "failed"]
    assert results[2].message.startswith("corrupt frame 3: ")
    want = serial_outputs(paths[:2], tmp_path)
    for r in results[:2]:
        assert Path(r.output).read_bytes() == want[Path(r.output).stem]

    again = batch.convert(paths[:2] + [broken], out, jobs=2)
    assert [r.status for r in again] == ["current", "current", "failed"]
    os.utime(paths[0] / "analysis.tdf_bin")  # a newer source
    with open(results[1].output, "ab") as fh:  # a damaged output
        fh.write(b" ")
    third = batch.convert(paths[:2], out, jobs=2)
    assert [r.status for r in third] == ["done", "done"]
    assert Path(third[1].output).read_bytes() == want[paths[1].name[:-2]]
    assert sorted(p.name for p in out.iterdir()) == [".velmora-manifest.json", "run0.mzML",
                                                     "run1.mzML"]

    rc = cli.main(["convert", str(paths[0]), str(broken), "-o", f"{out}/", "--jobs", "2"])
    stdout, err = capsys.readouterr()
    assert rc == 1
    table = [line.split()[:2] for line in stdout.splitlines()[1:]]
    assert table == [["run0.d", "current"], ["broken.d", "failed"]]
    assert "1 of 2 runs failed" in err


@pytest.fixture(scope="module")
def dask_client():
    distributed = pytest.importorskip("distributed")
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       dashboard_address=None)
    client = distributed.Client(cluster)
    yield client
    client.close()
    cluster.close()


def test_dask_batch_equals_the_serial_runs(tmp_path, runs, dask_client):
    paths, broken = runs
    out = tmp_path / "out"
    results = batch.convert(paths + [broken], out, client=dask_client)
    assert [r.status for r in results] == ["done"] * 4 + ["failed"]
    want = serial_outputs(paths, tmp_path)
    for r in results[:4]:
        assert Path(r.output).read_bytes() == want[Path(r.output).stem]

    exported = batch.export(paths + [broken], out, client=dask_client, frames_per_task=8)
    assert [r.status for r in exported] == ["done"] * 4 + ["failed"]
    for r, path in zip(exported, paths):
        assert len(os.listdir(r.output)) == 4 + 1  # 30 frames, 8 a task, and the marker
        assert_same_rows(ds.dataset(r.output, format="parquet").to_table(),
                         Run(path).peaks().to_arrow())
    names = sorted(p.name for p in out.iterdir())
    assert names == sorted([".velmora-manifest.json"] + [f"run{i}.mzML" for i in range(4)]
                           + [f"run{i}.parquet" for i in range(4)])


def test_a_worker_lost_in_the_middle_leaves_every_output_whole(tmp_path, runs, dask_client):
    paths, _ = runs
    big = tmp_path / "big.d"
    tw.write_realistic_run(str(big), 400, scale=0.05, seed=9)
    out = tmp_path / "out"
    done: dict = {}
    worker = threading.Thread(target=lambda: done.setdefault(
        "results", batch.convert([big] + paths, out, client=dask_client)))
    worker.start()
    # Kill the worker that is converting the big run as soon as it is.
    killed = False
    while worker.is_alive() and not killed:
        for address, keys in dask_client.processing().items():
            if keys:
                nanny = next(n for n in dask_client.cluster.workers.values()
                             if n.worker_address == address)
                nanny.process.process.kill()
                killed = True
                break
    worker.join()
    assert killed
    results = done["results"]
    assert [r.status for r in results] == ["done"] * 5
    want = serial_outputs([big] + paths, tmp_path)
    for r in results:
        assert Path(r.output).read_bytes() == want[Path(r.output).stem]
    assert sorted(p.name for p in out.iterdir()) == sorted(
        [".velmora-manifest.json", "big.mzML"] + [f"run{i}.mzML" for i in range(4)])
