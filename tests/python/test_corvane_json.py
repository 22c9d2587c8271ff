"""Random records written as JSON text by the record library read back exactly through json.loads.

The helper program prints, per record, the text and an exact description of the value it was
written from (see tests/cpp/corvane_core/json_roundtrip.cpp); every float must come back with the
same 64-bit pattern, as a float even when integral, and every object in ascending byte order.
"""

import json
import os
import struct
import subprocess
from pathlib import Path

import pytest

EXE = "corvane_json_roundtrip"


def _find_exe():
    build = os.environ.get("VELMORA_BUILD_DIR")
    if not build:
        pytest.skip("VELMORA_BUILD_DIR is not set; point it at a build tree that has " + EXE)
    root = Path(build)
    candidates = [root / EXE, *sorted(root.rglob(EXE))]
    for path in candidates:
        if path.is_file() and os.access(path, os.X_OK):
            return path
    pytest.skip(f"{EXE} was not built under {root} (configure with -DBUILD_TESTING=ON)")


def _check(node, desc, path):
    tag = desc[0]
    if tag == "o":
        assert type(node) is dict, path
        keys = [k.encode("utf-8") for k in node]
        assert keys == [bytes.fromhex(k) for k, _ in desc[1]], path
        assert keys == sorted(keys), path
        for (key, value), (_, member) in zip(node.items(), desc[1]):
            _check(value, member, f"{path}.{key!r}")
    elif tag == "a":
        assert type(node) is list and len(node) == len(desc[1]), path
        for i, (value, element) in enumerate(zip(node, desc[1])):
            _check(value, element, f"{path}[{i}]")
    elif tag == "f":
        assert type(node) is float, f"{path}: {node!r}"
        got = struct.unpack("<Q", struct.pack("<d", node))[0]
        assert got == int(desc[1], 16), f"{path}: read {node!r}, wrote bits {desc[1]}"
    elif tag in ("u", "i"):
        assert type(node) is int and node == int(desc[1]), f"{path}: {node!r}"
    elif tag == "s":
        assert type(node) is str and node.encode("utf-8") == bytes.fromhex(desc[1]), path
    elif tag == "b":
        assert node is desc[1], path
    else:
        assert tag == "n" and node is None, f"{path}: {node!r}"


@pytest.mark.parametrize("seed", [1, 2, 3, 0xC0FFEE])
def test_json_text_reads_back_exactly(seed):
    exe = _find_exe()
    out = subprocess.run(
        [str(exe), str(seed), "300"], check=True, capture_output=True
    ).stdout.decode("utf-8")
    lines = out.splitlines()
    assert len(lines) == 600
    floats = 0
    for n, (text, described) in enumerate(zip(lines[0::2], lines[1::2])):
        floats += described.count('["f"')
        _check(json.loads(text), json.loads(described), f"record {n}")
    # The sample must actually exercise numbers, not only nulls and texts.
    assert floats > 1000
