"""Peak decoding in Python: realistic runs of both block types, special
encodings, damaged blocks, and the Peak class."""

import pytest

import tdf_writer as tw
import velmora


def _peaks(reader, frame):
    return [(p.scan, p.tof, p.intensity) for p in reader.decode_peaks(frame)]


@pytest.mark.parametrize("compression_type", [1, 2])
def test_realistic_run_round_trips_every_peak(tmp_path, compression_type):
    b = tw.write_realistic_run(str(tmp_path / "run.d"), frames=220, seed=compression_type,
                               compression_type=compression_type, scale=0.1)
    r = velmora.Reader(b.path)
    frames = r.frames()
    assert [f.id for f in frames] == sorted(w.id for w in b.frames)
    assert len(frames) == 220
    empty_scans = 0
    for f in frames:
        w = b.frame(f.id)
        assert f.num_peaks == w.num_peaks
        got = _peaks(r, f)
        assert got == w.peaks, f.id
        empty_scans += f.num_scans - len({s for s, _, _ in got})
    assert empty_scans > 0  # the run has scans without peaks


# Hand-made frames: scan 1 empty, TOF gaps small and huge (more than 2**31,
# so two negative words), repeated TOF values, zero intensities.
SCANS = [
    [(0, 7), (1, 0), (2, 9), (2**31 + 5, 1), (4000000000, 2**31 - 1)],
    [],
    [(100, 3), (90, 4), (90, 5)],
    [(2**32 - 1, 1)],
]
FLAT = [(s, t, i) for s, scan in enumerate(SCANS) for t, i in scan]


def _many_words(step):
    """A step as up to three words of 1 followed by chunks of at most 2**31."""
    ones = [1] * min(step - 1, 3) if step > 1 else [1]
    rest = step - len(ones)
    chunks = []
    while rest > 0:
        chunks.append(min(rest, 2**31))
        rest -= chunks[-1]
    return ones + chunks


@pytest.mark.parametrize("encode", [
    {},
    {"gap_style": "split"},
    {"gap_style": "explicit"},
    {"gap_style": "mixed"},
    {"gap_style": lambda step: _many_words(step)},
    {"empty_scans": "gap"},
    {"lzf": "literal"},
], ids=["single", "split", "explicit", "mixed", "many", "gap_scan", "literal"])
def test_type1_gap_encodings(tmp_path, encode):
    b = tw.write_bundle(str(tmp_path / "t1.d"), [tw.Frame(1, SCANS, encode=encode)],
                        compression_type=1)
    r = velmora.Reader(b.path)
    assert _peaks(r, r.frame(1)) == FLAT


@pytest.mark.parametrize("encode", [
    {},
    {"odd_counts": True},
    {"odd_counts": [0, 2]},
    {"word0": 0xFFFFFFFF},
    {"word0": 12345, "odd_counts": True, "level": 19},
], ids=["plain", "all_odd", "some_odd", "junk_word0", "junk_odd_level19"])
def test_type2_count_words_and_word0(tmp_path, encode):
    b = tw.write_bundle(str(tmp_path / "t2.d"), [tw.Frame(1, SCANS, encode=encode)],
                        compression_type=2)
    r = velmora.Reader(b.path)
    assert _peaks(r, r.frame(1)) == FLAT


@pytest.mark.parametrize("compression_type", [1, 2])
def test_frame_without_peaks_gives_an_empty_list(tmp_path, compression_type):
    b = tw.write_bundle(str(tmp_path / "e.d"), [tw.Frame(1, [[], []]), tw.Frame(2, [])],
                        compression_type=compression_type)
    r = velmora.Reader(b.path)
    assert r.decode_peaks(r.frame(1)) == []
    assert r.decode_peaks(r.frame(2)) == []


@pytest.mark.parametrize("compression_type, encode, message", [
    (1, {"scan_words": {1: [5, 6]}}, "corrupt frame 1: decoded 4 peaks but Frames.NumPeaks is 3"),
    (1, {"scan_streams": {0: b"\x05\x01"}}, "corrupt frame 1: scan 0: lzf: literal run overruns input"),
    (2, {"count_words": [8]}, "corrupt frame 1: scan 0 header claims 4 peaks, which runs past the 3-peak stream"),
    (2, {"scan_count": 3}, "corrupt frame 1: header scan_count 3 != Frames.NumScans 2"),
])
def test_damaged_block_raises_and_reader_recovers(tmp_path, compression_type, encode, message):
    frames = [tw.Frame(1, [[(1, 1), (2, 2)], [(3, 3)]], encode=encode), tw.Frame(2, [[(5, 5)]])]
    b = tw.write_bundle(str(tmp_path / "d.d"), frames, compression_type=compression_type)
    r = velmora.Reader(b.path)
    with pytest.raises(RuntimeError) as e:
        r.decode_peaks(r.frame(1))
    assert type(e.value) is RuntimeError and str(e.value) == message
    assert _peaks(r, r.frame(2)) == [(0, 5, 5)]


def test_unsupported_codec_and_truncated_file(tmp_path):
    b = tw.write_bundle(str(tmp_path / "c.d"), [tw.Frame(1, [[(1, 1)]])],
                        global_metadata={"TimsCompressionType": "3"})
    r = velmora.Reader(b.path)
    with pytest.raises(RuntimeError, match=r"^unsupported codec: 3$"):
        r.decode_peaks(r.frame(1))
    assert r.frame(1).id == 1
    b2 = tw.write_bundle(str(tmp_path / "t.d"), [tw.Frame(1, [[(1, 1)]])])
    with open(b2.tdf_bin, "wb"):
        pass
    r2 = velmora.Reader(b2.path)
    with pytest.raises(RuntimeError) as e:
        r2.decode_peaks(r2.frame(1))
    assert str(e.value) == ("corrupt frame 1: frame block at offset 0 is past the end of "
                            "analysis.tdf_bin (file_len 0); the file is truncated or empty")


def test_frame_from_another_reader_uses_its_own_offsets(tmp_path):
    small = tw.write_bundle(str(tmp_path / "a.d"), [tw.Frame(1, [[(1, 1)]])])
    big = tw.write_bundle(str(tmp_path / "b.d"), [tw.Frame(1, [[(1, 1)], [(2, 2)]])])
    foreign = velmora.Reader(big.path).frame(1)
    r = velmora.Reader(small.path)
    with pytest.raises(RuntimeError) as e:
        r.decode_peaks(foreign)
    assert str(e.value) == "corrupt frame 1: header scan_count 1 != Frames.NumScans 2"


def test_peak_class(tmp_path):
    b = tw.write_bundle(str(tmp_path / "p.d"), [tw.Frame(1, [[], [], [], [(1024, 17)]])])
    r = velmora.Reader(b.path)
    (p,) = r.decode_peaks(frame=r.frame(1))
    del r
    assert (p.scan, p.tof, p.intensity) == (3, 1024, 17)
    assert repr(p) == "Peak(scan=3, tof=1024, intensity=17)"
    with pytest.raises(AttributeError):
        p.tof = 1
    with pytest.raises(TypeError, match=r"^cannot create 'velmora\.Peak' instances$"):
        velmora.Peak()
    assert velmora.Peak.scan.__doc__ is None
    assert velmora.Reader.decode_peaks.__text_signature__ == "($self, frame)"


def test_decode_peaks_argument_must_be_a_frame(tmp_path):
    b = tw.write_bundle(str(tmp_path / "p.d"), [tw.Frame(1, [[(1, 1)]])])
    r = velmora.Reader(b.path)
    with pytest.raises(TypeError) as e:
        r.decode_peaks(1)
    assert str(e.value) == "'int' object is not an instance of 'Frame'"
    assert e.value.__notes__ == ["while processing 'frame'"]
    with pytest.raises(TypeError):
        r.decode_peaks()
