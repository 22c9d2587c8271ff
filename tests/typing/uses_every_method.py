"""A user's script that touches every class and member of velmora.

Only type-checked (mypy --strict must accept it); it is never run.
"""

from typing import Any, Literal

import numpy
from numpy.typing import NDArray

import velmora


def tour(path: str) -> None:
    version: str = velmora.__version__
    reader = velmora.Reader(path)
    shown: str = repr(reader)
    bundle_dir: str = reader.bundle_dir
    compression: int = reader.compression_type

    meta: velmora.Metadata = reader.metadata()
    major: int = meta.schema_version_major
    minor: int = meta.schema_version_minor
    names: tuple[str, str, str] = (
        meta.instrument_name,
        meta.acquisition_software,
        meta.acquisition_software_version,
    )
    codec: int = meta.compression_type
    started: str | None = meta.acquisition_date_time
    shown = repr(meta)

    frames: list[velmora.Frame] = reader.frames()
    frame: velmora.Frame = reader.frame(frames[0].id)
    frame = reader.frame(id=numpy.uint32(1))
    ints: list[int] = [
        frame.id, frame.num_scans, frame.num_peaks, frame.tims_id,
        frame.scan_mode, frame.msms_type, frame.mz_calibration_id,
    ]
    time: float = frame.time
    symbol: str = frame.polarity_symbol
    polarity: Literal["positive", "negative", "unknown"] = frame.polarity
    accumulation: float | None = frame.accumulation_time
    summed: int | None = frame.summed_intensities
    highest: int | None = frame.max_intensity
    shown = repr(frame)

    peaks: list[velmora.Peak] = reader.decode_peaks(frame)
    for peak in peaks:
        scan: int = peak.scan
        tof: int = peak.tof
        count: int = peak.intensity
        shown = repr(peak)

    model: Literal["tables", "range_fallback"] = reader.mz_calibration_model()
    reason: str | None = reader.mz_calibration_fallback_reason()
    cal: velmora.Calibration = reader.calibration()
    model = cal.mz_model
    intercept: float | None = cal.mz_intercept
    slope: float | None = cal.mz_slope
    im: tuple[float, float] = (cal.im_intercept, cal.im_slope)
    mz: float = cal.tof_to_mz(1000)
    tof = cal.mz_to_tof(mz)
    tof = cal.mz_to_tof(500)
    inv: float = cal.scan_to_inv_mobility(scan=100)
    scan = cal.inv_mobility_to_scan(inv_mobility=inv)
    shown = repr(cal)

    spectrum: velmora.DecodedSpectrum = reader.decode_spectrum(frame=frame)
    mzs: NDArray[numpy.float64] = spectrum.mz
    mobilities: NDArray[numpy.float64] = spectrum.inv_mobility
    intensities: NDArray[numpy.uint32] = spectrum.intensity
    size: int = len(spectrum)
    shown = repr(spectrum)

    precursor: velmora.Precursor | None = reader.precursor(precursor_id=1)
    if precursor is not None:
        p_ints: tuple[int, int] = (precursor.id, precursor.parent_frame_id)
        p_floats: tuple[float, float, float, float] = (
            precursor.largest_peak_mz, precursor.average_mz,
            precursor.scan_number, precursor.intensity,
        )
        mono: float | None = precursor.monoisotopic_mz
        charge: int | None = precursor.charge

    target: velmora.PrmTarget | None = reader.prm_target(1)
    if target is not None:
        t_ints: tuple[int, int] = (target.id, target.charge)
        t_texts: tuple[str, str] = (target.external_id, target.description)
        t_floats: tuple[float, float, float] = (
            target.time, target.one_over_k0, target.monoisotopic_mz,
        )

    pasef: list[velmora.PasefMsMsInfo] = reader.pasef_msms_info_for_frame(frame.id)
    for row in pasef:
        pasef_ids: tuple[int, int, int, int] = (
            row.frame_id, row.scan_num_begin, row.scan_num_end, row.precursor_id,
        )
        pasef_iso: tuple[float, float, float] = (
            row.isolation_mz, row.isolation_width, row.collision_energy,
        )

    prm: list[velmora.PrmMsMsInfo] = reader.prm_msms_info_for_frame(frame_id=frame.id)
    for prm_row in prm:
        prm_ids: tuple[int, int, int, int] = (
            prm_row.frame_id, prm_row.scan_num_begin, prm_row.scan_num_end, prm_row.target_id,
        )
        prm_iso: tuple[float, float, float] = (
            prm_row.isolation_mz, prm_row.isolation_width, prm_row.collision_energy,
        )

    dia: velmora.DiaFrameWindows | None = reader.dia_windows_for_frame(frame.id)
    if dia is not None:
        dia_ids: tuple[int, int] = (dia.frame_id, dia.window_group)
        windows: list[velmora.DiaWindow] = dia.windows
        for window in windows:
            w_ints: tuple[int, int, int] = (
                window.window_group, window.scan_num_begin, window.scan_num_end,
            )
            w_floats: tuple[float, float, float] = (
                window.isolation_mz, window.isolation_width, window.collision_energy,
            )

    info: dict[str, Any] = reader.run_info()
    chromatograms: list[dict[str, Any]] = reader.read_chromatograms()
    stream: velmora.RecordIter = reader.iter_records()
    same: velmora.RecordIter = iter(stream)
    first: dict[str, Any] = next(stream)
    for record in stream:
        level: Any = record["ms_level"]
