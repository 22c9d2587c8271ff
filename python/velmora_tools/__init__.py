"""Command-line tools on top of the ``velmora`` module.

``velmora info``, ``velmora check``, ``velmora convert`` (mzML 1.1.0) and
``velmora plot``; see ``velmora --help``.  The module itself stays a plain
reader: everything here uses only its public ``Reader`` methods.
"""

__all__ = ["main"]


def main(argv=None) -> int:
    from .cli import main as _main

    return _main(argv)
