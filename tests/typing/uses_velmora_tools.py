"""A user's script that touches every public name of velmora_tools.

Only type-checked (mypy --strict must accept it); it is never run.
"""

from pathlib import Path
from typing import Any

import numpy
from numpy.typing import NDArray

import velmora_tools
from velmora_tools import Chromatogram, Mobilogram, PeakTable, Run, Table


def tour(path: str) -> None:
    names: tuple[str, ...] = velmora_tools.COLUMNS + velmora_tools.DEFAULT_COLUMNS
    kinds: dict[str, int] = velmora_tools.MSMS_KINDS
    run = Run(path, threads=2)
    run = Run(Path(path))
    shown: str = repr(run)
    where: str = run.bundle_dir
    threads: int = run.threads
    model: str = run.mz_calibration_model
    reason: str | None = run.mz_calibration_fallback_reason
    levels: dict[int, tuple[int, ...]] = velmora_tools.MS_LEVELS
    with Run(path, rt_unit="min") as in_minutes:
        unit: str = in_minutes.rt_unit
        is_closed: bool = in_minutes.closed
    in_minutes.close()

    table: PeakTable = run.peaks()
    table = run.peaks(frames=[1, 2], rt=(0.0, None), msms_type=["ms1", 8], scans=(0, 100),
                      inv_mobility=(0.8, 1.2), tof=(None, 200_000), mz=(400, 800.5),
                      min_intensity=10, precursors=numpy.array([1, 2]),
                      isolation_mz=(500.0, 600.0), columns=("mz", "intensity"), on_error="skip")
    table = run.peaks(frames=3, msms_type="pasef", precursors=7)
    table = run.peaks(ms_level=2, rt=(1.0, 2.0), rt_unit="min")
    mz: NDArray[Any] = table["mz"]
    mz = table.mz
    narrow: PeakTable = table[["mz", "rt"]].head(10)
    rows: int = len(table)
    columns: tuple[str, ...] = table.columns
    skipped: dict[int, str] = table.skipped
    arrays: dict[str, NDArray[Any]] = table.to_dict()
    has: bool = "mz" in table
    listed: list[str] = list(table)
    frame: Any = table.to_pandas()
    arrow: Any = table.to_arrow()
    for chunk in run.iter_peaks(rt=(10.0, 20.0), frames_per_chunk=16, ms_level=1,
                                rt_unit="s"):
        chunk_rows: int = len(chunk)
    reused: dict[str, NDArray[Any]] = {"mz": numpy.empty(1 << 20),
                                       "frame_id": numpy.empty(1 << 20, numpy.uint32)}
    table = run.peaks(frames=[1], columns=["mz", "frame_id"], out=reused)
    for chunk in run.iter_peaks(columns=["mz", "frame_id"], frames_per_chunk=4, out=reused):
        chunk_rows = len(chunk)

    frames: Table = run.frame_table()
    ids: NDArray[Any] = frames["frame_id"]
    imaging: bool = run.is_imaging
    windows: Table = run.windows()
    no_data: NDArray[numpy.uint32] = run.frames_without_data()
    info: dict[str, Any] = run.run_info()
    image: NDArray[numpy.float64] = run.ion_image(500.25, ppm=10, inv_mobility=(0.8, 1.2)).image

    chromatograms: list[Chromatogram] = [
        run.tic(), run.tic("ms1"), run.bpc([8, 9]), run.xic(500.25, ppm=10),
        run.tic(ms_level=1), run.bpc(ms_level=2), run.xic(500.25, da=0.01, rt_unit="min"),
        run.xic(500, ppm=5, rt=(1.0, 2.0), inv_mobility=(0.9, 1.1), msms_type=None)]
    rt: NDArray[numpy.float64] = chromatograms[0].rt
    summed: NDArray[numpy.uint64] = chromatograms[0].intensity
    frame_ids: NDArray[numpy.uint32] = chromatograms[0].frame_id
    mob: Mobilogram = run.mobilogram(500.25, ppm=10, rt=(0.0, 60.0), msms_type="ms1")
    k0: NDArray[numpy.float64] = mob.inv_mobility
    per_scan: NDArray[numpy.uint64] = mob.intensity
    scans: NDArray[numpy.uint32] = mob.scan
    mob = run.mobilogram(500.25, da=0.02, rt_unit="min")
    as_frames: tuple[Any, Any] = (chromatograms[0].to_pandas(), mob.to_pandas())

    one_mz: float = run.tof_to_mz(100_000, 1)
    many_mz: NDArray[numpy.float64] = run.tof_to_mz(numpy.array([1, 2]), 1)
    more_mz: NDArray[numpy.float64] = run.tof_to_mz(100, [1, 2])
    one_tof: int = run.mz_to_tof(500.0, 1)
    many_tof: NDArray[numpy.uint32] = run.mz_to_tof([500.0, 600.0], numpy.array([1, 2]))
    one_k0: float = run.scan_to_inv_mobility(100)
    many_k0: NDArray[numpy.float64] = run.scan_to_inv_mobility([1, 2], 3)
    one_scan: int = run.inv_mobility_to_scan(1.0, 1)
    many_scans: NDArray[numpy.uint32] = run.inv_mobility_to_scan(numpy.linspace(0.7, 1.3, 5))
    status: int = velmora_tools.main(["info", path])

    def report(done: int, total: int) -> None:
        pass

    result: velmora_tools.ConversionResult = velmora_tools.convert(
        path, Path("out.mzML"), mobility=False, compression="none", numpress=True,
        mz_precision=32, threads=2, skip_corrupt=True, force=True, progress=report)
    counts: tuple[int, int, int] = (result.spectra, result.chromatograms, result.bytes)
    left_out: dict[int, str] = result.skipped
    precursors_left_out: dict[int, str] = result.skipped_precursors
    mgf: velmora_tools.ConversionResult = velmora_tools.convert(
        path, "out.mgf", format="mgf", ms1="summed", ms2="precursor", centroid_window=0,
        min_intensity=10.0, top_n=150)

    ps_window: int = velmora_tools.DEFAULT_CENTROID_WINDOW
    for spectrum in run.precursor_spectra([1, 2], centroid_window=ps_window, min_intensity=5.0,
                                          top_n=100, progress=report):
        ps: velmora_tools.PrecursorSpectrum = spectrum
        ps_peaks: tuple[NDArray[numpy.float64], NDArray[numpy.float64]] = (ps.mz,
                                                                        ps.intensity)
        ps_fields: tuple[int, float, int | None, float, float] = (
            ps.precursor_id, ps.selected_mz, ps.charge, ps.precursor_intensity,
            ps.rt)
        ps_mobility: tuple[float | None, float | None] = (ps.inv_mobility, ps.ccs)
        ps_origin: tuple[int, list[int], list[str]] = (ps.parent_frame_id, ps.frame_ids,
                                                    ps.native_ids)
        ps_isolation: tuple[float, float, float] = (ps.isolation_mz, ps.isolation_width,
                                                 ps.collision_energy)
    one_ccs: float = velmora_tools.ccs(1.0, 500.0, 2)
    many_ccs: NDArray[numpy.float64] = velmora_tools.ccs(numpy.array([0.9, 1.1]), 500.0, 2)
    back: float = velmora_tools.inv_mobility_from_ccs(400.0, 500.0, 2)

    exported = run.to_parquet("out.parquet", columns=["mz", "intensity"], frames_per_file=64,
                              row_group_size=100_000, overwrite=True, mz=(400.0, 800.0))
    dataset: tuple[str, int, int, int] = (exported.path, exported.files, exported.rows,
                                          exported.frames)
    from velmora_tools import batch

    outcomes: list[batch.TaskResult] = batch.convert([path], "out", jobs=2, format="mgf")
    outcomes += batch.export([path], "out", frames_per_task=512, columns=["mz"], rt=(0.0, 60.0))
    outcome: tuple[str, str, str, float, str] = (outcomes[0].source, outcomes[0].output,
                                               outcomes[0].status, outcomes[0].seconds,
                                               outcomes[0].message)
    written: str = result.output

    def loaded_tour(done: int, total: int) -> None:
        pass

    held: velmora_tools.LoadedRun = run.load(msms_type="ms1", rt=(0.0, 600.0),
                                              progress=loaded_tour, on_error="skip")
    with run.load() as memory:
        memory_rows: int = len(memory.peaks(mz=(400.0, 401.0), columns=["mz"]))
    held_run: Run = held.run
    held_ids: NDArray[numpy.uint32] = held.frame_ids
    held_sizes: tuple[int, int, bool] = (held.num_peaks, held.nbytes, held.closed)
    held_skipped: dict[int, str] = held.skipped
    held_table: PeakTable = held.peaks(rt=(1.0, 2.0), inv_mobility=(0.9, 1.0), mz=(500, 510))
    held_chroms: list[Chromatogram] = [held.tic(), held.bpc("ms1"), held.xic(500.0, ppm=10),
                                       held.xic(500.0, da=0.01, rt=(0.0, 60.0))]
    held_mob: Mobilogram = held.mobilogram(500.0, ppm=10)
    targets = numpy.array([500.1, 600.2, 700.3])
    rt_windows = numpy.array([[0.0, 60.0], [30.0, 90.0], [60.0, 120.0]])
    xt: velmora_tools.XicTable = run.xics(targets, ppm=10, rt=rt_windows, inv_mobility=(0.8, 1.2))
    xt = held.xics(targets, da=[0.01, 0.02, 0.01], msms_type="dia", precursors=[1, 1, 2],
                   dense=True)
    xt = held.xics([650.5], ppm=20, msms_type="dia", isolation_mz=650.0)
    xt_parts: tuple[NDArray[numpy.uint32], NDArray[numpy.float64], NDArray[numpy.uint64]] = (
        xt.frame_id, xt.rt, xt.offsets)
    xt_entries: tuple[NDArray[numpy.uint32], NDArray[numpy.uint64], bool] = (
        xt.frame_index, xt.intensity, xt.dense)
    xt_one: Chromatogram = xt.chromatogram(0)
    xt_matrix: NDArray[numpy.uint64] = xt.matrix()
    xt_long: Table = xt.to_table()
    xt_views: tuple[Any, Any] = (xt.to_pandas(), xt.to_arrow())
    mobs: velmora_tools.Mobilograms = run.mobilograms(targets, ppm=10, rt=(0.0, 60.0))
    mobs = held.mobilograms(targets, da=0.01, msms_type="ms1")
    mob_parts: tuple[NDArray[numpy.float64], NDArray[numpy.uint64], NDArray[numpy.uint32]] = (
        mobs.inv_mobility, mobs.intensity, mobs.scan)
    held.close()
