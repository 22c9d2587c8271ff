"""The earlier Python writer of ``velmora convert``: a bundle as mzML 1.1.0
built with psims from ``Reader.iter_records()``. The native writer is checked
against its output and measured against its speed.

Spectra are streamed: each record from ``Reader.iter_records()`` is turned
into arrays, compressed (on worker threads, a few spectra ahead) and written
in order, then dropped, so memory does not grow with the length of the run.  The document goes to a temporary file
beside the output and is renamed onto it only once complete.
"""

from __future__ import annotations

import base64
import collections
import math
import os
import re
import zlib
from concurrent.futures import ThreadPoolExecutor

import numpy as np

from velmora_tools.common import CliError, Progress, atomic_output, bundle_error, check_output, open_reader

MZ_ARRAY = "m/z array"
INTENSITY_ARRAY = "intensity array"
TIME_ARRAY = "time array"
MOBILITY_ARRAY = "mean inverse reduced ion mobility array"
MOBILITY_UNIT = "volt-second per square centimeter"

# Dissociation methods of the records and their PSI-MS terms.
ACTIVATION_TERMS = {
    "hcd": "beam-type collision-induced dissociation",
    "cid": "collision-induced dissociation",
    "etd": "electron transfer dissociation",
    "ecd": "electron capture dissociation",
    "irmpd": "infrared multiphoton dissociation",
    "pd": "photodissociation",
    "pqd": "pulsed q dissociation",
    "uvpd": "ultraviolet photodissociation",
    "sid": "surface-induced dissociation",
    "ethcd": "electron-transfer/higher-energy collision dissociation",
}

SOURCE_FILE_ID = "RAW1"
INSTRUMENT_ID = "IC1"
SOFTWARE_ID = "velmora"
PROCESSING_ID = "velmora_conversion"


def count_spectra(reader, frames) -> int:
    """The number of spectra the record stream will give, from the acquisition
    tables alone (the spectrum list states its count before the spectra)."""
    n = 0
    for f in frames:
        if f.msms_type == 0:
            n += 1
        elif f.msms_type == 8:
            n += len(reader.pasef_msms_info_for_frame(f.id))
        elif f.msms_type == 9:
            windows = reader.dia_windows_for_frame(f.id)
            if windows is not None:
                n += len(windows.windows)
    return n


def _floats(values, dtype) -> np.ndarray:
    """A list from the module (None standing for a non-finite value) as an array."""
    try:
        return np.array(values, dtype=dtype)
    except TypeError:
        return np.array([math.nan if v is None else v for v in values], dtype=dtype)


def _xml_id(text: str) -> str:
    """``text`` made into an xs:ID (a letter or underscore first, no blanks)."""
    ident = re.sub(r"[^A-Za-z0-9_.-]", "_", text)
    if not ident or not (ident[0].isalpha() or ident[0] == "_"):
        ident = "_" + ident
    return ident


def _term(cv: dict) -> dict:
    return {"accession": cv["accession"], "name": cv["name"], "cvRef": "PSI-MS"}


def selected_ion_mobility(reader, frames) -> dict:
    """By native id of each PASEF selection: its precursor's 1/K0 (the
    fractional scan number through the mobility law) and its cross section
    (None without a charge)."""
    from velmora_tools import ccs

    cal = reader.calibration()
    out: dict = {}
    for f in frames:
        if f.msms_type != 8:
            continue
        for row in reader.pasef_msms_info_for_frame(f.id):
            p = reader.precursor(row.precursor_id)
            if p is None:
                continue
            k0 = cal.im_intercept + cal.im_slope * p.scan_number
            if not (math.isfinite(k0) and k0 > 0):
                continue
            mz = p.monoisotopic_mz if p.monoisotopic_mz is not None else p.largest_peak_mz
            area = ccs(k0, mz, p.charge) if p.charge else math.nan
            out[f"frame={f.id} scan={row.scan_num_begin}-{row.scan_num_end}"] = (
                k0, area if math.isfinite(area) else None)
    return out


def document_id(native_id: str, number: int) -> str:
    """The document's id of a record: its source ("frame=F" for a whole
    frame, "frame=F scans=B-E" for a selection) and " scan=N", N the
    spectrum's number in the file from 1."""
    source, _, scans = native_id.rpartition(" scan=")
    if not source:
        return f"{native_id} scan={number}"
    if "-" in scans:
        source = f"{source} scans={scans}"
    return f"{source} scan={number}"


def _precursor(p: dict, spectrum_ids: dict, mobility=None) -> dict:
    """psims precursor arguments; the parent spectrum is referenced only when
    the document holds it (a parent frame that is not an MS1 frame has none).
    ``mobility`` is the selected ion's (1/K0, cross section or None)."""
    activation: list = []
    term = ACTIVATION_TERMS.get((p.get("activation") or "").lower())
    if term is not None:
        activation.append(term)
    if p.get("collision_energy") is not None:
        activation.append({"name": "collision energy", "value": p["collision_energy"],
                           "unit_name": "electronvolt"})
    if not activation:
        # The schema requires an activation element; say nothing more than that.
        activation.append("dissociation method")
    out: dict = {"activation": activation}
    window: dict = {}
    if p.get("target_mz") is not None:
        window["target"] = p["target_mz"]
    if p.get("isolation_width") is not None:
        window["lower"] = window["upper"] = p["isolation_width"] / 2.0
    if window:
        out["isolation_window"] = window
    if p.get("selected_mz") is not None:
        out["mz"] = p["selected_mz"]
        if p.get("intensity") is not None:
            out["intensity"] = p["intensity"]
        if p.get("charge") is not None:
            out["charge"] = p["charge"]
        if mobility is not None:
            k0, area = mobility
            out["params"] = ([{"name": "collisional cross sectional area", "value": area,
                               "unit_name": "square angstrom"}] if area is not None else []) + [
                {"name": "inverse reduced ion mobility", "value": k0, "unit_name": MOBILITY_UNIT}]
    if spectrum_ids.get(p.get("precursor_native_id")) is not None:
        out["scan_id"] = spectrum_ids[p["precursor_native_id"]]
    return out


def _spectrum_args(w, rec: dict, number: int, mobility: bool, ms1_ids: dict,
                   selected_mobility) -> dict:
    """``ms1_ids``: the document ids of the MS1 spectra written so far, by
    the module's native id; this record's is added when it is one."""
    ms_level = rec["ms_level"]
    params: list = [w.cv("ms level", ms_level),
                    w.cv("MS1 spectrum" if ms_level == 1 else "MSn spectrum")]
    if rec["total_ion_current"] is not None and math.isfinite(rec["total_ion_current"]):
        params.append(w.cv("total ion current", rec["total_ion_current"]))
    if rec["base_peak_mz"] is not None:
        params.append(w.cv("base peak m/z", rec["base_peak_mz"], "m/z"))
        params.append(w.cv("base peak intensity", rec["base_peak_intensity"],
                           "number of detector counts"))
    if rec["mz"]:
        params.append(w.cv("lowest observed m/z", rec["low_mz"], "m/z"))
        params.append(w.cv("highest observed m/z", rec["high_mz"], "m/z"))

    scan_params: list = [w.cv("scan start time", rec["retention_time_sec"], "second")]
    if rec["inv_mobility"] is not None:
        scan_params.append(w.cv("inverse reduced ion mobility", rec["inv_mobility"], MOBILITY_UNIT))
    if rec["ion_injection_time_ms"] is not None:
        scan_params.append(w.cv("ion injection time", rec["ion_injection_time_ms"], "millisecond"))
    if rec["filter"] is not None:
        scan_params.append(w.cv("filter string", rec["filter"]))

    polarity = {"positive": "positive scan", "negative": "negative scan"}.get(rec["polarity"])
    args = {
        "mz_array": _floats(rec["mz"], np.float64),
        "intensity_array": _floats(rec["intensity"], np.float32),
        "id": document_id(rec["native_id"], number),
        "polarity": polarity,
        "centroided": rec["scan_mode"] != "profile",
        "params": params,
        "scan_params": scan_params,
    }
    per_peak = rec["inv_mobility_per_peak"]
    if mobility and per_peak is not None:
        args["other_arrays"] = [({"name": MOBILITY_ARRAY, "unit_name": MOBILITY_UNIT},
                                 _floats(per_peak, np.float32))]
    if rec["native_id"] in ms1_ids:
        ms1_ids[rec["native_id"]] = args["id"]
    if rec["precursor"] is not None:
        args["precursor_information"] = _precursor(rec["precursor"], ms1_ids,
                                                   selected_mobility.get(rec["native_id"]))
    return args


ZLIB_LEVEL = 1  # about 3.5x faster than the default level for ~10% larger arrays
PIPELINE_DEPTH = 4  # spectra whose arrays are being compressed while the next one is built


class EncodedArray:
    """One binary array already in its mzML text form (compressed, base64)."""

    __slots__ = ("data", "dtype", "length")

    def __init__(self, data: bytes, dtype: np.dtype, length: int):
        self.data, self.dtype, self.length = data, dtype, length

    def __len__(self) -> int:
        return self.length

    @classmethod
    def encode(cls, array, dtype, compression: str, level: int = ZLIB_LEVEL) -> "EncodedArray":
        dtype = np.dtype(dtype)
        raw = np.ascontiguousarray(array, dtype=dtype.newbyteorder("<")).tobytes()
        if compression == "zlib":
            raw = zlib.compress(raw, level)  # releases the GIL: runs beside the main thread
        elif compression != "none":
            raise ValueError(f"unsupported compression {compression!r}")
        return cls(base64.standard_b64encode(raw), dtype, len(array))


def _make_writer(fh, native_id_format: str, zlib_level: int = ZLIB_LEVEL):
    """A psims mzML writer that encodes the binary arrays itself.

    psims builds and writes the document; this subclass only replaces the
    array encoding (so the zlib level can be chosen) and resolves each
    controlled-vocabulary term once instead of once per spectrum.
    """
    from psims.mzml.binary_encoding import compression_map, dtype_to_encoding
    from psims.mzml.writer import PlainMzMLWriter as MzMLWriter
    from psims.xml import CVParam

    class Writer(MzMLWriter):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self._terms: dict = {}
            self._array_params: dict = {}

        def cv(self, name: str, value=None, unit: str | None = None) -> CVParam:
            """A cvParam for ``name`` (and ``unit``), the term looked up only once."""
            key = (name, unit)
            attrs = self._terms.get(key)
            if attrs is None:
                spec = {"name": name, "unit_name": unit} if unit else {"name": name}
                attrs = dict(self.param(spec).attrs)
                attrs.pop("value", None)
                self._terms[key] = attrs
            return CVParam(value=value, **attrs)

        def _prepare_array(self, array, encoding=32, compression="zlib", array_type=None,
                           default_array_length=None, scope=None):
            if not isinstance(array, EncodedArray):
                array = EncodedArray.encode(array, encoding, compression, zlib_level)
            name = array_type["name"] if isinstance(array_type, dict) else array_type
            key = (name, compression, array.dtype.str)
            params = self._array_params.get(key)
            if params is None:
                params = [self.param(array_type), self.param(compression_map[compression]),
                          self.param(dtype_to_encoding[array.dtype.type])]
                self._array_params[key] = params
            override = default_array_length is not None and len(array) != default_array_length
            return self.BinaryDataArray(self.Binary(array.data), len(array.data),
                                        array_length=len(array) if override else None,
                                        params=params)

    return Writer(fh, close=False, native_id_format=native_id_format)


def write_mzml(fh, reader, bundle: str, *, mobility: bool = True, compression: str = "zlib",
               progress: Progress | None = None) -> dict:
    """Write the run behind ``reader`` to ``fh`` as mzML; returns counts."""
    from psims.controlled_vocabulary.controlled_vocabulary import obo_cache

    # Use the vocabularies psims ships instead of fetching them.
    obo_cache.use_remote = False

    try:
        frames = reader.frames()
        run = reader.run_info()
        n_spectra = count_spectra(reader, frames)
        chromatograms = reader.read_chromatograms()
    except RuntimeError as e:
        raise bundle_error(bundle, e) from None
    if progress is not None:
        progress.total = n_spectra

    encoding = {MZ_ARRAY: np.float64, INTENSITY_ARRAY: np.float32, MOBILITY_ARRAY: np.float32}
    ms1_ids = {f"frame={f.id} scan=1": None for f in frames if f.msms_type == 0}
    selected_mobility = selected_ion_mobility(reader, frames)
    kinds = {f.msms_type for f in frames}
    contents = []
    if 0 in kinds:
        contents.append("MS1 spectrum")
    if kinds & {8, 9}:
        contents.append("MSn spectrum")
    if chromatograms:
        contents.append("total ion current chromatogram" if any(
            c["id"] == "TIC" for c in chromatograms) else "selected reaction monitoring chromatogram")

    source_name = run["source_file_name"] or os.path.basename(os.path.abspath(bundle))
    location = os.path.dirname(os.path.abspath(bundle))
    instrument_params: list = [_term(run["instrument"])]
    if run["instrument_serial_number"]:
        instrument_params.append({"instrument serial number": run["instrument_serial_number"]})

    writer = _make_writer(fh, run["native_id_format"]["name"])
    written = 0
    with writer:
        writer.controlled_vocabularies()
        writer.file_description(contents, source_files=[{
            "id": SOURCE_FILE_ID, "name": source_name,
            "location": "file://" + location.replace(os.sep, "/"),
            "params": [_term(run["source_file_format"]), _term(run["native_id_format"])],
        }])
        software = [{"id": SOFTWARE_ID, "version": run["software_version"],
                     "params": [{"name": "custom unreleased software tool",
                                 "value": run["software_name"]}]}]
        if run["acquisition_software_name"]:
            software.append({
                "id": "acquisition_software",
                "version": run["acquisition_software_version"] or "unknown",
                "params": [{"name": "acquisition software", "value": run["acquisition_software_name"]}],
            })
        writer.software_list(software)
        writer.instrument_configuration_list([writer.InstrumentConfiguration(
            INSTRUMENT_ID,
            writer.ComponentList([
                writer.Source(1, ["ionization type"]),
                writer.Analyzer(2, ["time-of-flight"]),
                writer.Detector(3, ["detector type"]),
            ]),
            instrument_params,
        )])
        writer.data_processing_list([{
            "id": PROCESSING_ID,
            "processing_methods": [{"order": 0, "software_reference": SOFTWARE_ID,
                                    "params": ["Conversion to mzML"]}],
        }])
        with writer.run(id=_xml_id(source_name), instrument_configuration=INSTRUMENT_ID,
                        source_file=SOURCE_FILE_ID, start_time=run["start_timestamp"]):
            with writer.spectrum_list(count=n_spectra):
                # The arrays of the last few spectra are compressed on worker
                # threads while the main thread builds the next ones; spectra are
                # still written strictly in order.
                pending: collections.deque = collections.deque()

                def write_oldest():
                    nonlocal written
                    args, futures = pending.popleft()
                    args["mz_array"], args["intensity_array"] = futures[0].result(), futures[1].result()
                    if "other_arrays" in args:
                        args["other_arrays"] = [(args["other_arrays"][0][0], futures[2].result())]
                    writer.write_spectrum(**args, encoding=encoding, compression=compression)
                    written += 1
                    if progress is not None:
                        progress.advance()

                with ThreadPoolExecutor(max_workers=2) as pool:
                    try:
                        for rec in reader.iter_records():
                            if written + len(pending) == n_spectra:
                                raise CliError(f"{bundle}: the run has more spectra than its "
                                               f"acquisition tables list ({n_spectra})")
                            args = _spectrum_args(writer, rec, written + len(pending) + 1,
                                                  mobility, ms1_ids, selected_mobility)
                            del rec
                            arrays = [(args["mz_array"], MZ_ARRAY),
                                      (args["intensity_array"], INTENSITY_ARRAY)]
                            if "other_arrays" in args:
                                arrays.append((args["other_arrays"][0][1], MOBILITY_ARRAY))
                            futures = [pool.submit(EncodedArray.encode, a, encoding[name],
                                                   compression) for a, name in arrays]
                            pending.append((args, futures))
                            if len(pending) > PIPELINE_DEPTH:
                                write_oldest()
                        while pending:
                            write_oldest()
                    except RuntimeError as e:
                        raise bundle_error(bundle, e) from None
                if written != n_spectra:
                    raise CliError(f"{bundle}: the run gave {written} spectra, its acquisition "
                                   f"tables list {n_spectra}")
            if chromatograms:
                with writer.chromatogram_list(count=len(chromatograms)):
                    for c in chromatograms:
                        _write_chromatogram(writer, c, compression)
    return {"spectra": written, "chromatograms": len(chromatograms)}


def _write_chromatogram(writer, c: dict, compression: str) -> None:
    kind = c["chromatogram_type"]
    args = {
        "id": c["id"],
        "chromatogram_type": _term(kind) if kind is not None else "chromatogram type",
        "encoding": {TIME_ARRAY: np.float32, INTENSITY_ARRAY: np.float32},
        "compression": compression,
        "time_unit": "second",
    }
    if c["precursor_mz"] is not None:
        args["precursor_information"] = {
            "isolation_window": {"target": c["precursor_mz"]},
            "activation": ["dissociation method"],
        }
    writer.write_chromatogram(_floats(c["time_sec"], np.float32),
                              _floats(c["intensity"], np.float32), **args)


def write_file(bundle: str, out: str, *, mobility: bool = True, compression: str = "zlib") -> dict:
    """Write ``bundle`` to ``out`` as mzML; returns the counts."""
    reader = open_reader(bundle)
    with atomic_output(out) as fh:
        return write_mzml(fh, reader, bundle, mobility=mobility, compression=compression)
