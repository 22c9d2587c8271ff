"""gzip-compressed outputs (``.mzML.gz``, ``.mgf.gz``): the document is
written beside the output first, then compressed a block at a time into a
temporary file that is renamed onto the output once complete, so memory does
not grow with the document and the output appears whole or not at all."""

from __future__ import annotations

import contextlib
import os
import zlib
from collections.abc import Iterator
from typing import Any

from . import outputs

__all__ = ["gzip_copy", "plain_beside", "compressed_output", "GZIP_LEVEL"]

# gzip level of .mzML.gz and .mgf.gz outputs: the arrays inside are already
# compressed, so a higher level gains little for its time.
GZIP_LEVEL = 1
_BLOCK = 1 << 20


def gzip_copy(source: str, target: Any, level: int = GZIP_LEVEL) -> None:
    """Compress the file ``source`` into the open binary file ``target`` as
    one gzip member, a block at a time (memory does not grow with the file)."""
    packer = zlib.compressobj(level, zlib.DEFLATED, 31)  # 31: a gzip header and trailer
    with open(source, "rb") as fh:
        for block in iter(lambda: fh.read(_BLOCK), b""):
            target.write(packer.compress(block))
    target.write(packer.flush())


@contextlib.contextmanager
def plain_beside(output: str) -> Iterator[str]:
    """A temporary path beside ``output`` for its uncompressed form, removed
    when the block ends however it ends."""
    path = outputs.temporary_file(output)
    try:
        yield path
    finally:
        with contextlib.suppress(OSError):
            os.unlink(path)


def compressed_output(plain: str, output: str, overwrite: bool) -> int:
    """Write ``plain`` gzip-compressed to a temporary file beside ``output``
    and rename it onto ``output`` once complete; returns its size."""
    tmp = outputs.temporary_file(output)
    with outputs.removed_on_failure(tmp):
        with open(tmp, "wb") as fh:
            gzip_copy(plain, fh)
        if os.path.lexists(output) and not overwrite:
            raise FileExistsError(f"{output}: file exists")
        outputs.commit_file(tmp, output)
    return os.path.getsize(output)
