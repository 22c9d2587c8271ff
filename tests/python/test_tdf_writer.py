"""Tests of the test-bundle writer, checked against a small independent decoder."""

import math
import os
import re
import sqlite3
import struct
import subprocess
import sys

import lzf
import numpy as np
import pytest
import zstandard

TESTS_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, TESTS_DIR)

import tdf_writer as tw  # noqa: E402

U32 = 0xFFFFFFFF


# ---------------------------------------------------------------------------
# Independent block decoder, written from the block format rules alone.


def lzf_decompress(src):
    out = bytearray()
    p = 0
    while p < len(src):
        c = src[p]
        p += 1
        if c < 32:
            n = c + 1
            assert p + n <= len(src), "literal run overruns input"
            out += src[p:p + n]
            p += n
        else:
            length = c >> 5
            if length == 7:
                length += src[p]
                p += 1
            d = ((c & 0x1F) << 8) | src[p]
            p += 1
            assert len(out) > d, "ref distance precedes output start"
            start = len(out) - d - 1
            for i in range(length + 2):
                out.append(out[start + i])
    return bytes(out)


def lzf_refs(src):
    """(length, distance) of every back-reference of a stream, and its literal runs."""
    refs, literals, p = [], 0, 0
    while p < len(src):
        c = src[p]
        p += 1
        if c < 32:
            p += c + 1
            literals += 1
        else:
            length = c >> 5
            if length == 7:
                length += src[p]
                p += 1
            refs.append((length + 2, (((c & 0x1F) << 8) | src[p]) + 1))
            p += 1
    return refs, literals


def words_to_peaks(scan, words):
    peaks, t, prev_was_intensity = [], 0, True
    for w in words:
        if w < 0:
            t = (t - w) & U32
            prev_was_intensity = False
        else:
            if prev_was_intensity:
                t = (t + 1) & U32
            peaks.append((scan, (t - 1) & U32, w))
            prev_was_intensity = True
    return peaks


def type1_streams(block):
    size, s = struct.unpack_from("<II", block)
    h = 12 + 4 * s
    offs = struct.unpack_from(f"<{s + 1}I", block, 8)
    assert all(e >= h for e in offs)
    return [block[offs[k]:offs[k + 1]] for k in range(s)]


def decode_type1(block):
    peaks = []
    for k, stream in enumerate(type1_streams(block)):
        raw = lzf_decompress(stream)
        assert len(raw) % 4 == 0
        peaks += words_to_peaks(k, struct.unpack(f"<{len(raw) // 4}i", raw))
    return peaks


def planes_to_words(inner):
    n = len(inner) // 4
    return [inner[i] | inner[n + i] << 8 | inner[2 * n + i] << 16 | inner[3 * n + i] << 24
            for i in range(n)]


def type2_words(block, num_peaks):
    size, s = struct.unpack_from("<II", block)
    expected = 8 * num_peaks + 4 * s
    inner = zstandard.ZstdDecompressor().decompress(block[8:size], max_output_size=expected)
    assert len(inner) == expected
    return s, planes_to_words(inner)


def decode_type2(block, num_peaks):
    s, w = type2_words(block, num_peaks)
    peaks, c = [], 0
    for j in range(s - 1):
        t = U32
        for _ in range(w[j + 1] >> 1):
            assert c + 1 < 2 * num_peaks
            t = (t + w[s + c]) & U32
            peaks.append((j, t, w[s + c + 1]))
            c += 2
    last, t = max(s - 1, 0), U32
    while len(peaks) < num_peaks:
        t = (t + w[s + c]) & U32
        peaks.append((last, t, w[s + c + 1]))
        c += 2
    return peaks


def read_blocks(bundle):
    """{frame id: (block bytes, NumScans, NumPeaks)} found through the Frames table."""
    con = sqlite3.connect(bundle.tdf)
    rows = con.execute("SELECT Id, TimsId, NumScans, NumPeaks FROM Frames").fetchall()
    con.close()
    data = open(bundle.tdf_bin, "rb").read()
    out = {}
    for fid, off, ns, npk in rows:
        size = struct.unpack_from("<I", data, off)[0]
        out[fid] = (data[off:off + size], ns, npk)
    return out


def decode_bundle(bundle):
    out = {}
    for fid, (block, ns, npk) in read_blocks(bundle).items():
        assert struct.unpack_from("<I", block, 4)[0] == ns
        out[fid] = decode_type1(block) if bundle.compression_type == 1 else decode_type2(block, npk)
    return out


# ---------------------------------------------------------------------------
# Round trips of crafted scans through every encoding knob.

EDGE_SCANS = [
    [(0, 5), (1, 6), (2, 0), (1000, 7), (1001, 8), (70000, 2**31 - 1)],
    [],
    [(3, 1)],
    [],
    [(U32, 9), (0, 10), (0, 11), (5, 12), (2, 13)],   # wrap-around, repeat, descent
    [(2**31 + 7, 1), (2**31 + 8, 2)],                  # a gap above 2**31
]
PLAIN_SCANS = [[(10 * i + j * j, 100 + j) for j in range(40)] for i in range(6)] + [[], []]


@pytest.mark.parametrize("ctype, scans, knobs", [
    (1, EDGE_SCANS, {}),
    (1, EDGE_SCANS, {"gap_style": "split"}),
    (1, EDGE_SCANS, {"gap_style": "explicit"}),
    (1, EDGE_SCANS, {"gap_style": "mixed", "empty_scans": "gap"}),
    (1, EDGE_SCANS, {"lzf": "literal"}),
    (1, PLAIN_SCANS, {"gap_style": lambda s: [1] * s if s < 50 else [s - 3, 3]}),
    (2, EDGE_SCANS, {}),
    (2, EDGE_SCANS + [[(U32, U32)]], {"word0": 0xDEADBEEF, "odd_counts": True}),
    (2, PLAIN_SCANS, {"odd_counts": {1, 6}, "level": 19}),
    (2, [[(7, 1), (7, 2), (1, 3)]], {}),    # one scan: no count words
    (2, [], {}),                             # no scans at all
], ids=["t1-single", "t1-split", "t1-explicit", "t1-mixed-gapscans", "t1-literal",
        "t1-callable", "t2", "t2-junk-odd", "t2-odd-some", "t2-one-scan", "t2-empty"])
def test_blocks_round_trip(tmp_path, ctype, scans, knobs):
    frames = [tw.Frame(3, scans, encode=knobs), tw.Frame(1, PLAIN_SCANS)]
    b = tw.write_bundle(tmp_path / "x.d", frames, compression_type=ctype)
    decoded = decode_bundle(b)
    for wf in b.frames:
        assert decoded[wf.id] == wf.peaks
    expected = [(k, t, i) for k, scan in enumerate(scans) for t, i in scan]
    assert b.frame(3).peaks == expected
    ints = [i for _, _, i in expected]
    row = b.frame(3).row
    assert (row["NumScans"], row["NumPeaks"]) == (len(scans), len(expected))
    assert (row["MaxIntensity"], row["SummedIntensities"]) == (max(ints, default=0), sum(ints))
    if ctype == 2 and len(scans) > 1:
        s, w = type2_words(read_blocks(b)[3][0], len(expected))
        odd = knobs.get("odd_counts", ())
        odd = set(range(s - 1)) if odd is True else set(odd)
        assert w[0] == knobs.get("word0", 0)
        assert {j for j in range(s - 1) if w[j + 1] & 1} == odd


@pytest.mark.parametrize("style, words", [
    ("single", [-5, 10, 20, -3, 7, -2147483648, -2, 1]),
    ("split", [-3, -2, 10, 20, -2, -1, 7, -1073741825, -1073741825, 1]),
    ("explicit", [-5, 10, -1, 20, -3, 7, -2147483648, -2, 1]),
    (lambda s: [1] * s if s < 9 else [s // 2, s - s // 2], [-1] * 5 + [10, -1, 20, -1, -1, -1, 7, -1073741825, -1073741825, 1]),
])
def test_gap_styles_give_the_intended_words(style, words):
    tofs, ints = [4, 5, 8, 8 + 2**31 + 2], [10, 20, 7, 1]
    assert tw.scan_words(tofs, ints, gap_style=style) == words
    assert words_to_peaks(0, words) == [(0, t, i) for t, i in zip(tofs, ints)]


def test_type1_streams_are_real_lzf_with_back_references(tmp_path):
    b = tw.write_realistic_run(tmp_path / "r.d", 12, compression_type=1, seed=5, scale=0.05)
    blocks = read_blocks(b)
    refs, literal_only, streams = [], 0, 0
    for wf in b.frames:
        block, _, _ = blocks[wf.id]
        for k, stream in enumerate(type1_streams(block)):
            if not stream:
                assert not (wf.scan == k).any()
                continue
            streams += 1
            raw = lzf_decompress(stream)
            assert lzf.decompress(stream, len(raw) + 1) == raw
            words = struct.unpack(f"<{len(raw) // 4}i", raw)
            mask = wf.scan == k
            assert words_to_peaks(k, words) == list(zip(wf.scan[mask].tolist(),
                                                        wf.tof[mask].tolist(),
                                                        wf.intensity[mask].tolist()))
            r, _ = lzf_refs(stream)
            refs += r
            literal_only += not r
    assert streams > 100 and literal_only > 0          # short scans fall back to literal runs
    assert any(length > 8 for length, _ in refs)        # long references (length byte)
    assert any(length > dist for length, dist in refs)  # overlapping copies
    # Gap words written both as one word and split, and steps of 1 with and without -1.
    all_words = [w for wf in b.frames for s in type1_streams(blocks[wf.id][0]) if s
                 for w in struct.unpack(f"<{len(lzf_decompress(s)) // 4}i", lzf_decompress(s))]
    pairs = list(zip(all_words, all_words[1:]))
    assert any(a < 0 and c < 0 for a, c in pairs) and -1 in all_words


def test_type2_byte_planes_hold_the_words():
    scans = [[(0, 5), (1, 6), (4, 0x01020304)], [], [(10, 1)]]
    blk = tw.encode_type2(scans, word0=0xDEADBEEF, odd_counts={0})
    assert struct.unpack_from("<II", blk.data) == (len(blk.data), 3)
    inner = zstandard.ZstdDecompressor().decompress(blk.data[8:])
    assert inner == blk.inner and len(inner) == 4 * 11
    assert planes_to_words(inner) == [0xDEADBEEF, 7, 0, 1, 5, 1, 6, 3, 0x01020304, 11, 1]
    assert inner[:11] == bytes([0xEF, 7, 0, 1, 5, 1, 6, 3, 0x04, 11, 1])   # low plane
    assert inner[33:] == bytes([0xDE] + [0] * 7 + [0x01, 0, 0])             # high plane


def test_raw_overrides_land_verbatim(tmp_path):
    t1 = tw.encode_type1([[(1, 2)], [(3, 4)]], offsets=[20, 20, 99], trailing=b"\xAA",
                         scan_streams={1: b"\x00\x07\x00\x00\x00"}, block_size=77, scan_count=9)
    assert struct.unpack_from("<5I", t1.data) == (77, 9, 20, 20, 99)
    assert t1.data[20:].endswith(b"\x00\x07\x00\x00\x00\xAA")
    t2 = tw.encode_type2([[(1, 2)], [(3, 4)]], count_words=[5], payload=b"junk")
    assert t2.data == struct.pack("<II", 12, 2) + b"junk"
    assert planes_to_words(t2.inner)[1] == 5
    t2 = tw.encode_type2([[(1, 2)]], inner=b"\x01\x02\x03\x04")
    assert zstandard.ZstdDecompressor().decompress(t2.data[8:]) == b"\x01\x02\x03\x04"

    frames = [tw.Frame(1, [[(5, 5)]]), tw.Frame(2, [[(1, 1)]], block=b"RAWBLOCK",
                                                columns={"TimsId": 3, "NumPeaks": 7})]
    b = tw.write_bundle(tmp_path / "o.d", frames, bin_prefix=b"PFX")
    data = open(b.tdf_bin, "rb").read()
    assert b.frame(1).offset == b.frame(1).row["TimsId"] == 3
    assert data[b.frame(2).offset:] == b"RAWBLOCK"
    assert (b.frame(2).row["TimsId"], b.frame(2).row["NumPeaks"]) == (3, 7)


# ---------------------------------------------------------------------------
# The database: storage classes, omissions, row order, defaults.


@pytest.mark.parametrize("value, storage", [
    (None, "null"), (60, "integer"), (2.5, "real"), ("2", "text"), (b"\x02", "blob"),
    (np.int64(-1), "integer"), (np.float32(0.5), "real"),
])
def test_values_keep_their_storage_class(tmp_path, value, storage):
    b = tw.write_bundle(
        tmp_path / "s.d", [tw.Frame(1, [[(1, 1)]], columns={"Time": value, "Polarity": value})],
        global_metadata={"TimsCompressionType": value},
        mz_calibration=[{"Id": 1, "C3": value}],
        precursors=[{"Id": 1, "Charge": value}], pasef=[(1, value, 3, 4.0, 2.0, 30.0, 1)],
        prm_targets=[{"Id": 2, "ExternalId": value}])
    con = sqlite3.connect(b.tdf)
    got = [con.execute(q).fetchone()[0] for q in (
        "SELECT typeof(Time) || typeof(Polarity) FROM Frames",
        "SELECT typeof(Value) FROM GlobalMetadata WHERE Key = 'TimsCompressionType'",
        "SELECT typeof(C3) || typeof(C2) FROM MzCalibration",
        "SELECT typeof(Charge) || typeof(Parent) FROM Precursors",
        "SELECT typeof(ScanNumBegin) FROM PasefFrameMsMsInfo",
        "SELECT typeof(ExternalId) FROM PrmTargets")]
    assert got == [storage * 2, storage, storage + "null", storage + "null", storage, storage]
    if value is not None:
        assert con.execute("SELECT Time FROM Frames").fetchone()[0] == value


def test_tables_columns_and_rows_as_asked(tmp_path):
    frames = [tw.Frame(i, [[(i, i)]]) for i in (5, 1, 3)]
    b = tw.write_bundle(
        tmp_path / "t.d", frames, compression_type=1,
        global_metadata={"InstrumentName": tw.OMIT, "Extra": "x"},
        dia_info=[], dia_windows=[{"WindowGroup": 1, "ScanNumBegin": s} for s in (300, 100, 200)],
        omit_tables=["MzCalibration"],
        omit_columns={"Frames": ["AccumulationTime", "MzCalibration"], "DiaFrameMsMsWindows": ["CollisionEnergy"]})
    con = sqlite3.connect(b.tdf)
    tables = {r[0] for r in con.execute("SELECT name FROM sqlite_master WHERE type='table'")}
    assert tables == {"GlobalMetadata", "Frames", "DiaFrameMsMsInfo", "DiaFrameMsMsWindows"}
    cols = [r[1] for r in con.execute("PRAGMA table_info(Frames)")]
    assert cols == [c for c in tw.TABLES["Frames"] if c not in ("AccumulationTime", "MzCalibration")]
    assert all(r[2] == "" for r in con.execute("PRAGMA table_info(Frames)"))  # no declared types
    assert "CollisionEnergy" not in [r[1] for r in con.execute("PRAGMA table_info(DiaFrameMsMsWindows)")]
    assert [r[0] for r in con.execute("SELECT Id FROM Frames ORDER BY rowid")] == [5, 1, 3]
    assert [r[0] for r in con.execute("SELECT ScanNumBegin FROM DiaFrameMsMsWindows ORDER BY rowid")] == [300, 100, 200]
    assert con.execute("SELECT COUNT(*) FROM DiaFrameMsMsInfo").fetchone()[0] == 0
    meta = dict(con.execute("SELECT Key, Value FROM GlobalMetadata"))
    assert "InstrumentName" not in meta and meta["Extra"] == "x"
    assert meta["TimsCompressionType"] == "1" and meta["MaxNumPeaksPerScan"] == "1"
    # A list of pairs is written verbatim, duplicates included, with no defaults.
    b = tw.write_bundle(tmp_path / "t.d", [], global_metadata=[("K", "1"), ("K", "2")])
    con = sqlite3.connect(b.tdf)
    assert con.execute("SELECT Key, Value FROM GlobalMetadata").fetchall() == [("K", "1"), ("K", "2")]


def test_defaults_of_metadata_and_frames(tmp_path):
    frames = [tw.Frame(1, [[(1, 4), (9, 6)], [], [(2, 1), (3, 1), (4, 1)]], msms_type=8),
              tw.Frame(2, [[]] * 4, msms_type=9)]
    b = tw.write_bundle(tmp_path / "d.d", frames)
    con = sqlite3.connect(b.tdf)
    meta = dict(con.execute("SELECT Key, Value FROM GlobalMetadata"))
    assert {k: meta[k] for k in ("TimsCompressionType", "MaxNumPeaksPerScan", "InstrumentName",
                                 "MzAcqRangeLower", "MzAcqRangeUpper", "OneOverK0AcqRangeLower",
                                 "OneOverK0AcqRangeUpper", "DigitizerNumSamples")} == {
        "TimsCompressionType": "2", "MaxNumPeaksPerScan": "3", "InstrumentName": "timsTOF Pro",
        "MzAcqRangeLower": "100", "MzAcqRangeUpper": "1700", "OneOverK0AcqRangeLower": "0.6",
        "OneOverK0AcqRangeUpper": "1.6", "DigitizerNumSamples": "400000"}
    assert all(isinstance(v, str) for v in meta.values())
    for k in ("SchemaVersionMajor", "SchemaVersionMinor", "AcquisitionSoftware",
              "AcquisitionSoftwareVersion", "AcquisitionDateTime", "InstrumentSerialNumber"):
        assert meta[k].strip()
    rows = con.execute("SELECT Id, TimsId, NumScans, NumPeaks, MaxIntensity, SummedIntensities, "
                       "MsMsType, ScanMode, MzCalibration FROM Frames").fetchall()
    size1 = b.frame(1).size
    assert rows == [(1, 0, 3, 5, 6, 13, 8, 8, 1), (2, size1, 4, 0, 0, 0, 9, 9, 1)]
    assert os.path.getsize(b.tdf_bin) == size1 + b.frame(2).size == b.bin_size


def independent_mz(row, tof):
    """m/z of a TOF index by the flight-time law, computed step by step."""
    flight = row["DigitizerDelay"] + row["DigitizerTimebase"] * tof - row["C0"] + row["C2"] * row["C4"]
    f = 1e6 / math.sqrt(row["C1"])
    if row["C2"] == 0:
        root = flight / f
    else:  # the positive root of C2*u^2 + f*u - flight = 0
        root = (-f + math.sqrt(f * f + 4 * row["C2"] * flight)) / (2 * row["C2"])
    return root * root - row["C4"]


@pytest.mark.parametrize("samples, lo, hi, extra", [
    (400000, 50.0, 1800.0, {}),
    (150000, 100.0, 1700.0, {"c4": 1.5, "c2": -4e-3, "c0": 20.0}),
])
def test_mz_calibration_row_spans_the_range(samples, lo, hi, extra):
    row = tw.mz_calibration_row(num_samples=samples, mz_lower=lo, mz_upper=hi, **extra)
    assert (row["ModelType"], row["C3"]) == (1, 0.0) and set(row) == set(tw.TABLES["MzCalibration"])
    assert row["C2"] != 0 and row["C1"] > 0 and row["DigitizerTimebase"] > 0
    assert independent_mz(row, 0) == pytest.approx(lo, rel=1e-9)
    assert independent_mz(row, samples) == pytest.approx(hi, rel=1e-9)
    grid = np.linspace(0, samples, 2001)
    mz = [independent_mz(row, t) for t in grid]
    assert all(b > a for a, b in zip(mz, mz[1:]))
    assert np.allclose(tw.tof_to_mz(row, grid), mz, rtol=1e-12)


@pytest.mark.parametrize("call", [
    lambda: tw.encode_type1([[(1, 2**31)]]),                        # type-1 intensity limit
    lambda: tw.encode_type2([[(-1, 2)]]),                           # TOF not unsigned
    lambda: tw.encode_type2([[(1, 2**32)]]),
    lambda: tw.encode_type1([[(5, 1)]], gap_style=lambda s: [1]),   # gaps not summing to the step
    lambda: tw.encode_type1([[(5, 1)]], gap_style="wide"),
    lambda: tw.encode_type2([[(1, 1)], []], count_words=[1, 2]),
    lambda: tw.Frame(1, [[(1, 2, 3)]]),
    lambda: tw.write_bundle("/nonexistent-unused", [], omit_tables=["Frame"]),
    lambda: tw.write_bundle("/nonexistent-unused", [], precursors=[{"Id": 1, "Chrage": 2}]),
])
def test_rejects_what_cannot_be_written(call):
    with pytest.raises(ValueError):
        call()


# ---------------------------------------------------------------------------
# Realistic runs and the command line.


@pytest.mark.parametrize("ctype", [1, 2])
def test_realistic_run_decodes_and_is_consistent(tmp_path, ctype):
    b = tw.write_realistic_run(tmp_path / "r.d", 30, compression_type=ctype, seed=11, scale=0.05)
    decoded = decode_bundle(b)
    assert len(decoded) == 30 and all(decoded[wf.id] == wf.peaks for wf in b.frames)
    assert all(wf.num_scans == 918 and np.unique(wf.scan).size < 918 / 2 for wf in b.frames)
    assert all(wf.num_peaks > 0 for wf in b.frames)
    con = sqlite3.connect(b.tdf)
    kind = dict(con.execute("SELECT Id, MsMsType FROM Frames"))
    assert set(kind.values()) == {0, 8, 9, 10} and b.counts["ms1"] == 3
    pasef = con.execute("SELECT p.Frame, r.Parent, r.Id FROM PasefFrameMsMsInfo p "
                        "LEFT JOIN Precursors r ON r.Id = p.Precursor").fetchall()
    assert pasef and all(kind[f] == 8 and kind[parent] == 0 and parent < f for f, parent, _ in pasef)
    dia = con.execute("SELECT i.Frame, COUNT(w.WindowGroup) FROM DiaFrameMsMsInfo i "
                      "LEFT JOIN DiaFrameMsMsWindows w USING (WindowGroup) GROUP BY i.Frame").fetchall()
    assert dia and all(kind[f] == 9 and n > 0 for f, n in dia)
    prm = con.execute("SELECT i.Frame, t.Id FROM PrmFrameMsMsInfo i "
                      "LEFT JOIN PrmTargets t ON t.Id = i.Target").fetchall()
    assert prm and all(kind[f] == 10 and t is not None for f, t in prm)
    assert {f for f, k in kind.items() if k in (8, 9, 10)} == {r[0] for r in pasef + dia + prm}
    # Same arguments, same bytes; keep_peaks=False drops only the peaks.
    again = tw.write_realistic_run(tmp_path / "s.d", 30, compression_type=ctype, seed=11,
                                   scale=0.05, keep_peaks=False)
    assert open(again.tdf_bin, "rb").read() == open(b.tdf_bin, "rb").read()
    with pytest.raises(ValueError):
        again.frames[0].peaks


def test_realistic_frames_at_full_scale():
    args = tw.realistic_run(25, seed=2)
    sizes = {}
    for fr in args["frames"]:
        sizes.setdefault(fr.msms_type, []).append(fr.scans.num_peaks)
        occupied = fr.scans.counts > 0
        assert fr.scans.num_scans == 918 and occupied.mean() < 0.5
        tofs = np.sort(fr.scans.tof)
        assert np.median(np.diff(tofs)) < 2      # clustered, not spread evenly
        ints = fr.scans.intensity
        assert ints.max() > 20 * np.median(ints)  # long tail
    assert all(100_000 <= n <= 300_000 for n in sizes[0]) and len(sizes[0]) == 3
    assert all(5_000 <= n <= 20_000 for n in sizes[8])


def test_command_line_writes_a_sample(tmp_path):
    out = tmp_path / "cli.d"
    res = subprocess.run([sys.executable, os.path.join(TESTS_DIR, "tdf_writer.py"), str(out),
                          "--frames", "12", "--compression", "1", "--seed", "4", "--small"],
                         capture_output=True, text=True, check=True)
    lines = res.stdout.splitlines()
    assert len(lines) == 1 and re.match(rf"wrote {re.escape(str(out))}: 12 frames \(", lines[0])
    con = sqlite3.connect(out / "analysis.tdf")
    assert con.execute("SELECT COUNT(*), SUM(NumPeaks) FROM Frames").fetchone()[0] == 12
    assert con.execute("SELECT Value FROM GlobalMetadata WHERE Key='TimsCompressionType'").fetchone()[0] == "1"
    peaks = con.execute("SELECT SUM(NumPeaks) FROM Frames").fetchone()[0]
    assert f" {peaks} peaks" in lines[0]


@pytest.mark.parametrize("kind", tw.VARIANTS)
def test_variants_decode_to_the_peaks_written(tmp_path, kind):
    out = tmp_path / f"{kind}.d"
    assert tw.main([str(out), "--kind", kind, "--compression", "1"]) == 0
    bundle = tw.write_variant(tmp_path / "again.d", kind, compression_type=1)
    data = open(bundle.tdf_bin, "rb").read()
    assert open(out / "analysis.tdf_bin", "rb").read() == data
    con = sqlite3.connect(bundle.tdf)
    try:
        rows = con.execute("SELECT Id, NumScans, TimsId FROM Frames ORDER BY Id").fetchall()
        tables = {r[0] for r in con.execute("SELECT name FROM sqlite_master")}
    finally:
        con.close()
    for f, (fid, num_scans, tims_id) in zip(bundle.frames, rows):
        assert f.id == fid
        if tims_id is None:  # recorded without data
            assert num_scans == 0 and f.size == 0 and f.num_peaks == 0
        else:
            assert decode_type1(data[tims_id:tims_id + f.size]) == f.peaks
    assert ("MaldiFrameInfo" in tables) == kind.startswith("maldi")
