"""Writes the seed corpora of the fuzz targets: small frame blocks of both
types made by the test-bundle writer, in several encodings.

Usage: python fuzz/make_seeds.py OUT_DIR   (makes OUT_DIR/<target>/...)
"""

import os
import struct
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
import tdf_writer as tw  # noqa: E402


def frames(rng):
    """A few small frames: (scans, knobs) for each block type."""
    out = []
    for n_scans, n_peaks in ((1, 3), (4, 0), (8, 20), (24, 120), (40, 400)):
        scan = np.sort(rng.integers(0, n_scans, n_peaks))
        tof = rng.integers(0, 400000, n_peaks)
        # Ascending TOF within a scan, as instruments write them.
        order = np.lexsort((tof, scan))
        inten = rng.integers(0, 5000, n_peaks)
        out.append(tw.ScanPeaks.from_arrays(n_scans, scan[order], tof[order], inten))
    return out


def main(out_dir):
    rng = np.random.default_rng(7)
    t1_knobs = [{}, {"gap_style": "split"}, {"gap_style": "mixed", "empty_scans": "gap"},
                {"lzf": "literal"}]
    t2_knobs = [{}, {"odd_counts": True, "word0": 0xFFFFFFFF}, {"level": 19}]
    seeds = {"fuzz_codec1": [], "fuzz_codec2": [], "fuzz_decode_peaks": []}
    for peaks in frames(rng):
        for knobs in t1_knobs:
            blk = tw.encode_type1(peaks, **knobs)
            seeds["fuzz_codec1"].append(blk.data)
            seeds["fuzz_decode_peaks"].append(
                struct.pack("<BIIQ", 1, blk.scan_count, blk.num_peaks, 0) + blk.data)
        for knobs in t2_knobs:
            blk = tw.encode_type2(peaks, **knobs)
            seeds["fuzz_codec2"].append(blk.data)
            seeds["fuzz_decode_peaks"].append(
                struct.pack("<BIIQ", 0, blk.scan_count, blk.num_peaks, 0) + blk.data)
    for target, blobs in seeds.items():
        d = os.path.join(out_dir, target)
        os.makedirs(d, exist_ok=True)
        for i, blob in enumerate(blobs):
            with open(os.path.join(d, f"seed-{i:03d}"), "wb") as f:
                f.write(blob)
    print(" ".join(f"{t}:{len(b)}" for t, b in seeds.items()))


if __name__ == "__main__":
    main(sys.argv[1])
