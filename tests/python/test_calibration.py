"""Calibration objects, the bundle calibration seen from Python, and
decode_spectrum's NumPy arrays."""

import gc
import math
import os
import sqlite3
import warnings

import numpy as np
import pytest

import tdf_writer as w
import velmora

FALLBACK_TEXT = ("{}: m/z uses the acquisition-range fallback model, which is less accurate "
                 "(2 to about 200 ppm median error on tested bundles): {}")
ROW2 = dict(mz_lower=60.0, mz_upper=1750.0, c2=0.0, c4=3.5)


def peaks(n, seed, num_scans=40):
    """Random peaks of one frame as ScanPeaks (scans ascending)."""
    rng = np.random.default_rng(seed)
    scan = np.sort(rng.integers(0, num_scans, n))
    tof = rng.integers(0, 400001, n)
    intensity = rng.integers(1, 5000, n)
    return w.ScanPeaks.from_arrays(num_scans, scan, tof, intensity)


def small_bundle(path, *, frames=None, **kw):
    """Three frames: 1 and 2 on MzCalibration row 1, 3 on row 2; frame 4 empty."""
    if frames is None:
        frames = [
            w.Frame(1, peaks(300, 1)),
            w.Frame(2, peaks(200, 2)),
            w.Frame(3, peaks(250, 3), columns={"MzCalibration": 2}),
            w.Frame(4, w.ScanPeaks.empty(40)),
        ]
    kw.setdefault("mz_calibration", [w.mz_calibration_row(1), w.mz_calibration_row(2, **ROW2)])
    return w.write_bundle(str(path), frames, **kw)


def fallback_bundle(path, **kw):
    row = w.mz_calibration_row(1, ModelType=2)
    return small_bundle(path, mz_calibration=[row, w.mz_calibration_row(2, **ROW2)], **kw)


FALLBACK_REASON = "MzCalibration row 1: ModelType 2 is not supported (only ModelType 1 is)"


def exp_text(value, decimals):
    mantissa, exponent = f"{value:.{decimals}e}".split("e")
    return f"{mantissa}e{int(exponent)}"


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    """A realistic writer-made run (MS1, PASEF, DIA and PRM frames)."""
    path = tmp_path_factory.mktemp("cal") / "run.d"
    return w.write_realistic_run(str(path), 24)


# ---------------------------------------------------------------------------
# decode_spectrum against the laws, on a realistic run


def test_every_peak_of_a_realistic_run_matches_the_calibration(run):
    r = velmora.Reader(run.path)
    cal = r.calibration()
    row = w.mz_calibration_row(num_samples=w.DEFAULT_NUM_SAMPLES)
    frames = r.frames()
    assert len(frames) == len(run.frames)
    assert set(run.counts) == {"ms1", "pasef", "dia", "prm"}
    for frame, written in zip(frames, run.frames):
        s = r.decode_spectrum(frame)
        assert len(s) == written.num_peaks == frame.num_peaks
        # The writer's own vectorised evaluation of the row's law, and the
        # Calibration object's conversion of each distinct TOF and scan.
        assert np.array_equal(s.mz, w.tof_to_mz(row, written.tof))
        tofs, where = np.unique(written.tof, return_inverse=True)
        by_tof = np.array([cal.tof_to_mz(int(t)) for t in tofs])
        assert np.array_equal(s.mz, by_tof[where])
        scans, where = np.unique(written.scan, return_inverse=True)
        by_scan = np.array([cal.scan_to_inv_mobility(int(v)) for v in scans])
        assert np.array_equal(s.inv_mobility, by_scan[where])
        assert np.array_equal(s.intensity, written.intensity)
        # And the Peak objects of decode_peaks for a sample of the frame.
        ps = r.decode_peaks(frame)
        for i in range(0, len(ps), max(1, len(ps) // 50)):
            assert s.mz[i] == cal.tof_to_mz(ps[i].tof)
            assert s.inv_mobility[i] == cal.scan_to_inv_mobility(ps[i].scan)
            assert s.intensity[i] == ps[i].intensity


def test_each_frame_uses_its_own_row(tmp_path):
    b = small_bundle(tmp_path / "b.d")
    r = velmora.Reader(b.path)
    cal = r.calibration()
    assert r.mz_calibration_model() == "tables"
    rows = {1: w.mz_calibration_row(1), 2: w.mz_calibration_row(2, **ROW2)}
    for frame in r.frames()[:3]:
        written = b.frame(frame.id)
        s = r.decode_spectrum(frame)
        expected = w.tof_to_mz(rows[frame.mz_calibration_id], written.tof)
        assert np.array_equal(s.mz, expected)
        by_default = np.array([cal.tof_to_mz(int(t)) for t in written.tof])
        assert np.array_equal(s.mz, by_default) == (frame.mz_calibration_id == 1)
    # calibration() shows the primary row: TOF 0 of row 1 is 50, of row 2 60.
    assert cal.tof_to_mz(0) == pytest.approx(50.0)


def test_fallback_spectrum_uses_the_range_model(tmp_path):
    b = fallback_bundle(tmp_path / "b.d")
    r = velmora.Reader(b.path)
    with pytest.warns(RuntimeWarning):
        cal = r.calibration()
    a, s = cal.mz_intercept, cal.mz_slope
    assert (a, s) == (math.sqrt(95.0), (math.sqrt(1705.0) - math.sqrt(95.0)) / 400000)
    for frame in r.frames()[:3]:  # rows 1 and 2 alike
        written = b.frame(frame.id)
        spectrum = r.decode_spectrum(frame)
        root = a + s * written.tof.astype(np.float64)
        assert np.array_equal(spectrum.mz, root * root)
        k0 = cal.im_intercept + cal.im_slope * written.scan.astype(np.float64)
        assert np.array_equal(spectrum.inv_mobility, k0)


# ---------------------------------------------------------------------------
# The arrays


def test_arrays_are_owned_writeable_and_stable(tmp_path):
    b = small_bundle(tmp_path / "b.d")
    r = velmora.Reader(b.path)
    s = r.decode_spectrum(r.frame(1))
    mz, k0, intensity = s.mz, s.inv_mobility, s.intensity
    for arr, dtype in ((mz, np.float64), (k0, np.float64), (intensity, np.uint32)):
        assert type(arr) is np.ndarray and arr.dtype == dtype and arr.dtype.isnative
        assert arr.ndim == 1 and arr.shape == (300,) and arr.strides == (arr.itemsize,)
        assert arr.flags.writeable and arr.flags.c_contiguous and not arr.flags.owndata
        assert arr.base is not None and type(arr.base) not in vars(velmora).values()
    assert len({id(mz.base), id(k0.base), id(intensity.base)}) == 3
    assert s.mz is mz and s.inv_mobility is k0 and s.intensity is intensity

    saved = mz.copy(), k0.copy(), intensity.copy()
    mz[0] = -1.0
    assert s.mz is mz and s.mz[0] == -1.0
    assert k0[0] == saved[1][0] and intensity[0] == saved[2][0]
    assert r.decode_spectrum(r.frame(1)).mz[0] == saved[0][0]  # a fresh copy

    del s, r
    gc.collect()
    junk = [np.full(300, 7.0) for _ in range(100)]  # reuse freed memory if any
    assert mz[0] == -1.0 and np.array_equal(mz[1:], saved[0][1:])
    assert np.array_equal(k0, saved[1]) and np.array_equal(intensity, saved[2])
    k0 += 1.0
    assert np.array_equal(k0, saved[1] + 1.0)
    del junk


def test_empty_frame(tmp_path):
    b = small_bundle(tmp_path / "b.d")
    r = velmora.Reader(b.path)
    s = r.decode_spectrum(frame=r.frame(4))
    assert len(s) == 0 and repr(s) == "DecodedSpectrum(0 peaks)"
    assert s.mz.shape == s.inv_mobility.shape == s.intensity.shape == (0,)
    assert (s.mz.dtype, s.intensity.dtype) == (np.float64, np.uint32)
    assert repr(r.decode_spectrum(r.frame(2))) == "DecodedSpectrum(200 peaks)"


def test_module_exposes_no_holder_class():
    public = {k for k in vars(velmora) if not k.startswith("__")}
    assert public == {"RecordIter", "Reader", "Calibration", "Frame", "Peak", "DecodedSpectrum",
                      "Metadata", "DiaWindow", "DiaFrameWindows", "PasefMsMsInfo",
                      "PrmMsMsInfo", "PrmTarget", "Precursor"}


@pytest.mark.parametrize("msms_type, low, high, loops", [
    (8, 5000, 20000, 10_000),  # a PASEF frame: arrays from malloc
    (0, 100_000, 300_000, 300),  # an MS1 frame: arrays of their own pages
])
def test_decode_spectrum_loop_keeps_memory_flat(run, msms_type, low, high, loops):
    r = velmora.Reader(run.path)
    frame = next(f for f in r.frames() if f.msms_type == msms_type)
    assert low <= frame.num_peaks <= high

    def rss():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

    for _ in range(loops // 10):
        r.decode_spectrum(frame)
    before = rss()
    for _ in range(loops):
        s = r.decode_spectrum(frame)
        _ = s.mz, s.inv_mobility, s.intensity
    grown = rss() - before
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        return  # the sanitizer holds freed memory in quarantine: the loop ran clean
    # A leak of the buffers would be loops x 20 bytes x the peak count (GBs).
    assert grown < 32 * 2**20, grown


# ---------------------------------------------------------------------------
# Bundle calibration and its warning


def test_tables_kind(tmp_path):
    b = small_bundle(tmp_path / "b.d")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        r = velmora.Reader(b.path)
        cal = r.calibration()
        assert r.mz_calibration_model() == "tables"
        assert r.mz_calibration_fallback_reason() is None
    assert cal.mz_model == "tables" and cal.mz_intercept is None and cal.mz_slope is None
    assert (cal.im_intercept, cal.im_slope) == (1.6, (0.6 - 1.6) / 40)


@pytest.mark.parametrize("first", ["calibration", "mz_calibration_model",
                                   "mz_calibration_fallback_reason", "decode_spectrum"])
def test_fallback_warns_once_per_reader(tmp_path, first):
    b = fallback_bundle(tmp_path / "b.d")
    r = velmora.Reader(b.path)
    calls = {
        "calibration": r.calibration,
        "mz_calibration_model": r.mz_calibration_model,
        "mz_calibration_fallback_reason": r.mz_calibration_fallback_reason,
        "decode_spectrum": lambda: r.decode_spectrum(r.frame(1)),
    }
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        calls[first]()
        for call in calls.values():
            call()
    assert [(c.category, str(c.message)) for c in caught] == [
        (RuntimeWarning, FALLBACK_TEXT.format(b.path, FALLBACK_REASON))]
    assert caught[0].filename == __file__  # stack level 1: the caller's line
    assert r.mz_calibration_model() == "range_fallback"
    assert r.mz_calibration_fallback_reason() == FALLBACK_REASON
    cal = r.calibration()
    assert cal.mz_model == "range_fallback"
    assert type(cal.mz_intercept) is float and type(cal.mz_slope) is float
    # Another Reader on the same bundle warns again.
    with pytest.warns(RuntimeWarning):
        velmora.Reader(b.path).mz_calibration_model()


def test_warning_as_error_caches_nothing(tmp_path):
    b = fallback_bundle(tmp_path / "b.d")
    r = velmora.Reader(b.path + "/")
    frame = r.frame(1)
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        for _ in range(2):
            with pytest.raises(RuntimeWarning) as e:
                r.decode_spectrum(frame)
            assert str(e.value) == FALLBACK_TEXT.format(b.path + "/", FALLBACK_REASON)
        with pytest.raises(RuntimeWarning):
            r.calibration()
    with pytest.warns(RuntimeWarning):
        assert len(r.decode_spectrum(frame)) == 300
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert r.mz_calibration_fallback_reason() == FALLBACK_REASON


def test_calibration_error_is_raised_every_time_and_before_decoding(tmp_path):
    b = small_bundle(tmp_path / "b.d", global_metadata={"OneOverK0AcqRangeLower": w.OMIT})
    r = velmora.Reader(b.path)
    frame = r.frame(1)
    with open(b.tdf_bin, "r+b") as f:  # a decode would now fail differently
        f.truncate(0)
    message = "invalid metadata: GlobalMetadata.OneOverK0AcqRangeLower is missing"
    for call in (r.calibration, r.mz_calibration_model, r.mz_calibration_fallback_reason,
                 lambda: r.decode_spectrum(frame), r.calibration):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == message


def test_tables_refused_and_range_unusable(tmp_path):
    b = fallback_bundle(tmp_path / "b.d", global_metadata={"MzAcqRangeLower": w.OMIT})
    r = velmora.Reader(b.path)
    with pytest.raises(RuntimeError) as e:
        r.mz_calibration_model()
    assert str(e.value) == ("invalid metadata: GlobalMetadata.MzAcqRangeLower is missing"
                            f" (calibration tables unusable: {FALLBACK_REASON})")


def test_calibration_is_computed_once_per_reader(tmp_path):
    b = small_bundle(tmp_path / "b.d")
    r = velmora.Reader(b.path)
    before = repr(r.calibration())
    with sqlite3.connect(b.tdf) as db:
        db.execute("UPDATE MzCalibration SET C0 = C0 + 1")
    db.close()
    assert repr(r.calibration()) == before
    assert repr(velmora.Reader(b.path).calibration()) != before


def test_decode_errors_pass_through(tmp_path):
    b = small_bundle(tmp_path / "b.d", frames=[w.Frame(1, peaks(30, 1), columns={"NumPeaks": 31})])
    r = velmora.Reader(b.path)
    frame = r.frame(1)
    with pytest.raises(RuntimeError) as by_peaks:
        r.decode_peaks(frame)
    with pytest.raises(RuntimeError) as by_spectrum:
        r.decode_spectrum(frame)
    assert str(by_spectrum.value) == str(by_peaks.value)
    assert str(by_spectrum.value).startswith("corrupt frame 1: ")


@pytest.mark.parametrize("arg, exc, message", [
    (1, TypeError, "'int' object is not an instance of 'Frame'"),
    (None, TypeError, "'NoneType' object is not an instance of 'Frame'"),
])
def test_decode_spectrum_argument(tmp_path, arg, exc, message):
    r = velmora.Reader(small_bundle(tmp_path / "b.d").path)
    with pytest.raises(exc) as e:
        r.decode_spectrum(arg)
    assert str(e.value) == message and e.value.__notes__ == ["while processing 'frame'"]
    with pytest.raises(TypeError):
        r.decode_spectrum()
    with pytest.raises(TypeError):
        r.calibration(1)


# ---------------------------------------------------------------------------
# The Calibration class


def test_calibration_repr(tmp_path):
    r = velmora.Reader(small_bundle(tmp_path / "t.d").path)
    row = w.mz_calibration_row(1)
    assert repr(r.calibration()) == (
        f"Calibration(mz=tables(delay={row['DigitizerDelay']!r}, timebase=0.2, C0=313.4, "
        f"C1={row['C1']!r}, C2=0.0025, C4=0), 1/K0=1.6000+-2.5000e-2*scan)")
    with pytest.warns(RuntimeWarning):
        cal = velmora.Reader(fallback_bundle(tmp_path / "f.d").path).calibration()
    assert repr(cal) == (
        f"Calibration(mz=range_fallback(({math.sqrt(95):.6f}+{exp_text(cal.mz_slope, 6)}*tof)^2),"
        f" 1/K0=1.6000+-2.5000e-2*scan)")
    assert "e-5*tof)^2" in repr(cal)  # no '+', no leading zeros in the exponent


def test_calibration_conversions(tmp_path):
    r = velmora.Reader(small_bundle(tmp_path / "b.d").path)
    cal = r.calibration()
    row = w.mz_calibration_row(1)
    for tof in (0, 1, 200_000, 400_000, 2**32 - 1):
        assert cal.tof_to_mz(tof) == w.tof_to_mz(row, tof)
    assert cal.tof_to_mz(tof=True) == w.tof_to_mz(row, 1)
    for tof in (1, 123_456, 399_999):
        assert cal.mz_to_tof(cal.tof_to_mz(tof)) == tof
    assert cal.mz_to_tof(mz=float("nan")) == 0
    assert cal.mz_to_tof(-5) == 0
    assert cal.mz_to_tof(1e300) == 2**32 - 1
    for scan in range(41):
        assert cal.inv_mobility_to_scan(cal.scan_to_inv_mobility(scan)) == scan
    assert cal.scan_to_inv_mobility(scan=80) == 1.6 + (0.6 - 1.6) / 40 * 80
    assert cal.inv_mobility_to_scan(1.7) == 0
    assert cal.inv_mobility_to_scan(0.5) > 40
    assert cal.inv_mobility_to_scan(inv_mobility=float("-inf")) == 2**32 - 1


@pytest.mark.parametrize("method, arg, exc, name", [
    ("tof_to_mz", -1, OverflowError, "tof"),
    ("tof_to_mz", 2**32, OverflowError, "tof"),
    ("tof_to_mz", 2**70, OverflowError, "tof"),
    ("tof_to_mz", "1", TypeError, "tof"),
    ("tof_to_mz", 1.0, TypeError, "tof"),
    ("scan_to_inv_mobility", -1, OverflowError, "scan"),
    ("mz_to_tof", "500", TypeError, "mz"),
    ("mz_to_tof", 10**400, OverflowError, "mz"),
    ("inv_mobility_to_scan", None, TypeError, "inv_mobility"),
])
def test_calibration_argument_errors(tmp_path, method, arg, exc, name):
    cal = velmora.Reader(small_bundle(tmp_path / "b.d").path).calibration()
    with pytest.raises(exc) as e:
        getattr(cal, method)(arg)
    assert e.value.__notes__ == [f"while processing '{name}'"]
    if exc is OverflowError and name in ("tof", "scan") and arg < 2**64:
        assert str(e.value) == "out of range integral type conversion attempted"


def test_objects_are_snapshots_and_not_constructible(tmp_path):
    b = small_bundle(tmp_path / "b.d")
    r = velmora.Reader(b.path)
    cal, s = r.calibration(), r.decode_spectrum(r.frame(2))
    assert r.calibration() is not cal
    del r
    gc.collect()
    assert cal.tof_to_mz(0) == pytest.approx(50.0) and len(s) == 200
    for cls in ("Calibration", "DecodedSpectrum"):
        with pytest.raises(TypeError) as e:
            getattr(velmora, cls)()
        assert str(e.value) == f"cannot create 'velmora.{cls}' instances"
    with pytest.raises(AttributeError):
        cal.im_slope = 1.0
    with pytest.raises(AttributeError):
        s.mz = np.zeros(200)


@pytest.mark.parametrize("obj, doc", [
    (velmora.Calibration.mz_model, '`"tables"` or `"range_fallback"`.'),
    (velmora.Calibration.mz_intercept,
     'Range-fallback intercept (`sqrt(mz) = mz_intercept + mz_slope * tof`).\n'
     '`None` when `mz_model` is `"tables"`.'),
    (velmora.Calibration.mz_slope, 'Range-fallback slope. `None` when `mz_model` is `"tables"`.'),
    (velmora.Calibration.im_intercept,
     "Intercept of the linear 1/K0 model (`1/K0 = im_intercept + im_slope * scan`)."),
    (velmora.Calibration.im_slope, "Slope of the linear 1/K0 model."),
    (velmora.DecodedSpectrum.mz, "Calibrated m/z values (Da), `dtype=float64`."),
    (velmora.DecodedSpectrum.inv_mobility,
     "Calibrated inverse ion mobility values (1/K0, V\u00b7s/cm\u00b2), `dtype=float64`."),
    (velmora.DecodedSpectrum.intensity, "Raw intensity counts, `dtype=uint32`."),
    (velmora.Reader.calibration,
     "Calibration for the `MzCalibration` row referenced by the most frames.\n"
     "`decode_spectrum` converts each frame with its own row."),
    (velmora.Reader.mz_calibration_model,
     'Which TOF -> m/z model the bundle uses: `"tables"` or\n`"range_fallback"`.'),
    (velmora.Reader.mz_calibration_fallback_reason,
     "Why the calibration tables could not be used, or `None` when they are."),
    (velmora.Reader.decode_spectrum,
     "Decode peaks for a frame and apply calibration in one step.\n\n"
     "Returns a `DecodedSpectrum` with parallel `mz`, `inv_mobility`, and\n"
     "`intensity` arrays. Equivalent to calling `decode_peaks` and then\n"
     "converting each `Peak` via the `Calibration` object, but in a single\n"
     "lock acquisition."),
    (velmora.Calibration.tof_to_mz, None),
])
def test_docstrings(obj, doc):
    assert obj.__doc__ == doc


def test_text_signatures():
    sigs = {
        velmora.Reader.calibration: "($self)",
        velmora.Reader.mz_calibration_model: "($self)",
        velmora.Reader.mz_calibration_fallback_reason: "($self)",
        velmora.Reader.decode_spectrum: "($self, frame)",
        velmora.Calibration.tof_to_mz: "($self, tof)",
        velmora.Calibration.mz_to_tof: "($self, mz)",
        velmora.Calibration.scan_to_inv_mobility: "($self, scan)",
        velmora.Calibration.inv_mobility_to_scan: "($self, inv_mobility)",
    }
    assert {k: k.__text_signature__ for k in sigs} == sigs
    assert velmora.Calibration.__doc__ == ""
    assert velmora.DecodedSpectrum.__doc__.count("\n\n") == 1
    assert "Reader.decode_spectrum()" in velmora.DecodedSpectrum.__doc__
