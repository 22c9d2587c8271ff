"""``velmora check``: decode every frame and report the ones that fail, and
what else is wrong with the bundle (missing acquisition rows, duplicate frame
ids, a truncated ``analysis.tdf_bin``; warnings for trailing data and a
SQLite log)."""

from __future__ import annotations

import sqlite3
import sys
import warnings

from .common import bundle_error, open_reader
from .integrity import findings
from .progress import Bar, enabled, write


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
    show = enabled(getattr(args, "progress", None))
    with Bar("checking", len(frames), show=show, unit="frame") as progress:
        for frame in frames:
            try:
                decode(frame)
            except RuntimeError as e:
                bad += 1
                write(f"frame {frame.id}: {e}", sys.stdout)
            progress.advance()
    try:
        found = findings(bundle)
    except sqlite3.Error as e:
        raise bundle_error(bundle, e) from None
    problems = [f for f in found if f.error]
    for f in found:
        print(f"{'problem' if f.error else 'warning'}: {f.text}")
    print(f"{bundle}: {len(frames)} frames checked, {bad} corrupt"
          + (f", {len(problems)} other problems" if problems else ""))
    sys.stdout.flush()
    return 1 if bad or problems else 0
