"""Open a bundle with velmora and show what is in it."""

import collections
import sys

import velmora


def main(path: str) -> None:
    reader = velmora.Reader(path)
    print(reader)
    print(reader.metadata())

    frames = reader.frames()
    kinds = collections.Counter(
        {0: "MS1", 8: "PASEF", 9: "DIA", 10: "PRM"}.get(f.msms_type, "other") for f in frames
    )
    print(f"{len(frames)} frames: " + ", ".join(f"{n} {k}" for k, n in sorted(kinds.items())))
    if frames:
        print(f"retention time {frames[0].time:.2f} s to {frames[-1].time:.2f} s")
        for f in frames[:3]:
            print(" ", f)

    print("m/z model:", reader.mz_calibration_model(),
          "| fallback reason:", reader.mz_calibration_fallback_reason())
    print(reader.calibration())

    ms1 = next((f for f in frames if f.msms_type == 0), None)
    if ms1 is not None:
        peaks = reader.decode_peaks(ms1)
        spectrum = reader.decode_spectrum(ms1)
        print(f"frame {ms1.id}: {len(peaks)} peaks, first {peaks[:2]}")
        print(f"  {spectrum!r}: m/z {spectrum.mz.min():.4f} to {spectrum.mz.max():.4f}, "
              f"1/K0 {spectrum.inv_mobility.min():.4f} to {spectrum.inv_mobility.max():.4f}, "
              f"intensity sum {int(spectrum.intensity.sum())}")

    pasef = next((f for f in frames if f.msms_type == 8), None)
    if pasef is not None:
        rows = reader.pasef_msms_info_for_frame(pasef.id)
        print(f"PASEF frame {pasef.id}: {len(rows)} precursor selections")
        if rows:
            p = reader.precursor(rows[0].precursor_id)
            if p is not None:
                print(f"  precursor {p.id}: m/z {p.largest_peak_mz:.4f}, charge {p.charge}, "
                      f"parent frame {p.parent_frame_id}")
    dia = next((f for f in frames if f.msms_type == 9), None)
    if dia is not None:
        windows = reader.dia_windows_for_frame(dia.id)
        if windows is not None:
            print(f"DIA frame {dia.id}: window group {windows.window_group}, "
                  f"{len(windows.windows)} windows")

    info = reader.run_info()
    print(f"run: {info['source_file_name']}, instrument {info['instrument']['name']} "
          f"({info['instrument']['accession']}), started {info['start_timestamp']}")
    by_level = collections.Counter()
    peaks_streamed = 0
    for record in reader.iter_records():
        by_level[record["ms_level"]] += 1
        peaks_streamed += len(record["mz"])
    print("spectra streamed: " + ", ".join(f"MS{lvl}: {n}" for lvl, n in sorted(by_level.items()))
          + f" ({peaks_streamed} peaks)")
    chromatograms = reader.read_chromatograms()
    print("chromatograms: " + ", ".join(f"{c['id']} ({len(c['time_sec'])} points)"
                                        for c in chromatograms))

    from velmora_tools import Run

    run = Run(path)
    table = run.peaks()
    part = run.peaks(msms_type="ms1", mz=(400.0, 800.0), inv_mobility=(0.9, 1.2))
    print(f"velmora_tools.Run: {len(table)} peaks in columns {', '.join(table.columns)}; "
          f"MS1 peaks at m/z 400-800 and 1/K0 0.9-1.2: {len(part)}")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "sample/run.d")
