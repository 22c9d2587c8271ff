"""Runs the module's ``Reader`` refuses but the companion reads: frames
recorded without data (NumScans 0, no block) make the module's frame list
fail, so ``info`` and ``check`` take the frames from the engine instead, and
what every kind of acquisition holds (imaging raster, frames without data)
for ``info``."""

from __future__ import annotations

import warnings
from typing import Any, NamedTuple

import numpy as np

from .common import Progress, bundle_error, open_run


class FrameRow(NamedTuple):
    """The fields of a frame ``info`` counts."""

    id: int
    time: float
    msms_type: int
    num_peaks: int


def _quiet_run(bundle: str) -> Any:
    """The run, opened without repeating the calibration warning the
    command's own reader has given."""
    from .run import Run

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        return Run(bundle)


def engine_frames(bundle: str, refused: RuntimeError) -> list[FrameRow]:
    """The frames as the engine reads them, when the module refused them
    (``refused``); a bundle the engine cannot read either fails with the
    module's message."""
    try:
        table = _quiet_run(bundle).frame_table()
    except (ImportError, RuntimeError):
        raise bundle_error(bundle, refused) from None
    return [FrameRow(int(i), float(t), int(k), int(n)) for i, t, k, n in
            zip(table["frame_id"], table["rt"], table["msms_type"], table["num_peaks"])]


def run_info(reader: Any, bundle: str) -> dict[str, Any]:
    """``reader.run_info()``, or the engine's when the module refuses the run."""
    try:
        info: dict[str, Any] = reader.run_info()
        return info
    except RuntimeError as refused:
        try:
            info = _quiet_run(bundle).run_info()
            return info
        except (ImportError, RuntimeError):
            raise refused from None


def acquisition_summary(bundle: str) -> dict[str, Any] | None:
    """Frames without data and the imaging raster, or None when the engine
    cannot open the run (``info`` reports the module's view regardless)."""
    try:
        run = _quiet_run(bundle)
        empty = run.frames_without_data()
        imaging = None
        if run.is_imaging:
            table = run.frame_table()
            x, y = table["x"], table["y"]
            spots = x >= 0
            imaging = {"spots": int(spots.sum())}
            if spots.any():
                imaging.update(x=[int(x[spots].min()), int(x[spots].max())],
                               y=[int(y[spots].min()), int(y[spots].max())])
    except (ImportError, RuntimeError):
        return None
    return {"frames_without_data": [int(i) for i in empty], "imaging": imaging}


def check_through_engine(bundle: str, refused: RuntimeError) -> int:
    """``velmora check`` of a run whose frame list the module refuses: every
    frame decoded by the engine, frames without data noted, not failed."""
    run = open_run(bundle)
    try:
        ids = run.frame_table()["frame_id"]
        empty = set(int(i) for i in run.frames_without_data())
    except RuntimeError:
        raise bundle_error(bundle, refused) from None
    bad = 0
    with Progress(len(ids), "checking") as progress:
        for frame_id in ids:
            if int(frame_id) not in empty:
                table = run.peaks(frames=int(frame_id), columns=("intensity",), on_error="skip")
                for fid, message in table.skipped.items():
                    bad += 1
                    progress.close()
                    print(f"frame {fid}: {message}", flush=True)
            progress.advance()
    for frame_id in sorted(empty):
        print(f"note: frame {frame_id} was recorded without data (NumScans 0): no peaks")
    print(f"{bundle}: {len(ids)} frames checked, {bad} corrupt")
    return 1 if bad else 0


def pixel_grid(x: np.ndarray, y: np.ndarray) -> tuple[np.ndarray, np.ndarray, tuple[int, int]]:
    """Row and column of each spot on the raster that spans them, the first
    spot position at (0, 0), and the raster's (height, width)."""
    col = x - x.min()
    row = y - y.min()
    return row.astype(np.int64), col.astype(np.int64), (int(row.max()) + 1, int(col.max()) + 1)
