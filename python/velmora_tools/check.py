"""``velmora check``: decode every frame and report the ones that fail."""

from __future__ import annotations

import sys
import warnings

from .common import Progress, open_reader


def run(args) -> int:
    bundle = args.bundle
    reader = open_reader(bundle)
    try:
        frames = reader.frames()
    except RuntimeError as e:
        from .acquisitions import check_through_engine

        return check_through_engine(bundle, e)

    # decode_spectrum decodes without building one Python object per peak, but
    # it needs the calibration; when that cannot be built, decode the raw peaks
    # so the blocks themselves are still checked.
    decode = reader.decode_spectrum
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            reader.calibration()
        for w in caught:
            print(f"note: {' '.join(str(w.message).split())}")
    except RuntimeError as e:
        print(f"note: calibration unavailable ({e}); checking the raw peak blocks")
        decode = reader.decode_peaks

    bad = 0
    with Progress(len(frames), "checking") as progress:
        for frame in frames:
            try:
                decode(frame)
            except RuntimeError as e:
                bad += 1
                progress.close()
                print(f"frame {frame.id}: {e}", flush=True)
            progress.advance()
    print(f"{bundle}: {len(frames)} frames checked, {bad} corrupt")
    sys.stdout.flush()
    return 1 if bad else 0
