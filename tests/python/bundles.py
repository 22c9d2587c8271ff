"""Small bundles and checks that several test files share."""

from __future__ import annotations

import hashlib
import re
from pathlib import Path

from lxml import etree

import tdf_writer as tw
import velmora

NS = "{http://psi.hupo.org/ms/mzml}"


def write_edge_run(path, compression_type: int = 2) -> None:
    """Two PASEF frames and no MS1 frame: negative and unknown polarity, an
    empty selection, a row whose precursor is missing (77) and a precursor
    without charge."""
    ms2 = [[] for _ in range(40)]
    ms2[5] = [(200_000, 50), (200_100, 70)]
    ms2[31] = [(150_000, 9)]
    tw.write_bundle(str(path), [
        tw.Frame(1, ms2, msms_type=8, polarity="-"),
        tw.Frame(2, ms2, msms_type=8, polarity="?"),
    ], compression_type=compression_type,
        precursors=[{"Id": 1, "LargestPeakMz": 500.5, "AverageMz": 500.7, "MonoisotopicMz": None,
                     "Charge": None, "ScanNumber": 5.0, "Intensity": 1000.0, "Parent": 1}],
        pasef=[{"Frame": 1, "ScanNumBegin": 0, "ScanNumEnd": 10, "IsolationMz": 500.0,
                "IsolationWidth": 2.0, "CollisionEnergy": 25.0, "Precursor": 1},
               {"Frame": 1, "ScanNumBegin": 10, "ScanNumEnd": 20, "IsolationMz": 600.0,
                "IsolationWidth": 3.0, "CollisionEnergy": 30.0, "Precursor": 77},
               {"Frame": 2, "ScanNumBegin": 30, "ScanNumEnd": 40, "IsolationMz": 700.0,
                "IsolationWidth": 3.0, "CollisionEnergy": 35.0, "Precursor": 1}])


def decode_errors(path) -> dict[int, str]:
    """{frame id: the module's message} of every frame that does not decode."""
    reader = velmora.Reader(str(path))
    messages = {}
    for f in reader.frames():
        try:
            reader.decode_peaks(f)
        except RuntimeError as e:
            messages[f.id] = str(e)
    return messages


def check_index_and_checksum(path: Path) -> dict[str, int]:
    """Every offset of the index points at its element, indexListOffset at
    the index, and the SHA-1 covers the file up to its own tag. Returns the
    spectrum offsets by id."""
    data = path.read_bytes()
    list_at = int(re.search(rb"<indexListOffset>(\d+)</indexListOffset>", data)[1])
    assert data[list_at:].startswith(b"<indexList ")
    root = etree.fromstring(data)
    spectra = {}
    for index in root.iter(f"{NS}index"):
        kind = index.get("name")
        for offset in index.iter(f"{NS}offset"):
            at = int(offset.text)
            head = data[at:data.index(b">", at)].decode()
            assert head.startswith(f"<{kind} "), head
            ident = offset.get("idRef").replace("&", "&amp;").replace('"', "&quot;")
            assert f' id="{ident}"' in head
            if kind == "spectrum":
                spectra[offset.get("idRef")] = at
    end = data.index(b"<fileChecksum>") + len(b"<fileChecksum>")
    written = re.search(rb"<fileChecksum>([0-9a-f]{40})</fileChecksum>", data)[1].decode()
    assert hashlib.sha1(data[:end]).hexdigest() == written
    return spectra
