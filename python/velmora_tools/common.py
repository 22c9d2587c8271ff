"""Pieces shared by the subcommands: errors, opening a bundle, output files,
the progress bar."""

from __future__ import annotations

import contextlib
import os
import sys
import time
import warnings


class CliError(Exception):
    """A failure reported to the user as one line, without a traceback."""


def open_reader(path: str):
    """Open a bundle, turning every failure into a one-line error naming it."""
    import velmora

    if not os.path.exists(path):
        raise CliError(f"{path}: no such bundle directory")
    if not os.path.isdir(path):
        raise CliError(f"{path}: not a bundle directory")
    try:
        return velmora.Reader(path)
    except RuntimeError as e:
        raise CliError(f"{path}: {e}") from None


def open_run(path: str, threads: "int | None" = None):
    """Open a bundle as a velmora_tools.Run, with the same one-line errors."""
    if not os.path.exists(path):
        raise CliError(f"{path}: no such bundle directory")
    if not os.path.isdir(path):
        raise CliError(f"{path}: not a bundle directory")
    try:
        from .run import Run
    except ImportError as e:
        raise CliError(f"cannot import the compiled part of velmora_tools: {e}") from None
    try:
        return Run(path, threads=threads)
    except RuntimeError as e:
        raise CliError(f"{path}: {e}") from None


def bundle_error(path: str, e: BaseException) -> CliError:
    return CliError(f"{path}: {e}")


def check_output(path: str, force: bool, inputs: "tuple[str, ...] | list[str]" = (),
                 directory: bool = False) -> None:
    """Every check of an output before anything is written (see
    ``velmora_tools.outputs``), as one-line errors: never an input, inside
    one or around one; an existing output only with ``force`` and only when
    it is a file (or, for a ``directory`` output, a dataset this tool wrote).
    Also removes dead writers' temporaries beside it."""
    from . import outputs

    try:
        outputs.prepare(path, inputs, force=force, directory=directory)
    except outputs.UnsafeOutputError as e:
        raise CliError(str(e)) from None
    except IsADirectoryError:
        raise CliError(f"{path}: is a directory") from None
    except FileExistsError:
        if directory:
            raise CliError(f"{path}: exists (use --force to replace it)") from None
        raise CliError(f"{path}: file exists (use --force to overwrite)") from None
    except FileNotFoundError as e:
        raise CliError(str(e)) from None


@contextlib.contextmanager
def atomic_output(path: str, mode: str = "wb"):
    """Yield a file object on a temporary file next to ``path``.

    The temporary file is renamed onto ``path`` only when the block completes;
    on any failure (an exception, Ctrl-C) it is removed, so a half-written
    file never appears under the requested name.
    """
    from . import outputs

    try:
        tmp = outputs.temporary_file(path)
    except OSError as e:
        raise CliError(f"{path}: cannot write: {e.strerror}") from None
    with outputs.removed_on_failure(tmp):
        with open(tmp, mode) as fh:
            yield fh
        outputs.commit_file(tmp, path)


class Progress:
    """A one-line progress bar on stderr, shown only when stderr is a terminal."""

    def __init__(self, total: int, label: str, stream=None, enabled: bool | None = None):
        self.stream = stream if stream is not None else sys.stderr
        if enabled is None:
            isatty = getattr(self.stream, "isatty", None)
            enabled = bool(isatty and isatty())
        self.enabled = enabled
        self.total = max(int(total), 0)
        self.label = label
        self.done = 0
        self._last = 0.0
        self._start = time.monotonic()

    def advance(self, n: int = 1) -> None:
        self.done += n
        if not self.enabled:
            return
        now = time.monotonic()
        if now - self._last >= 0.1 or self.done >= self.total:
            self._last = now
            self._draw(now)

    def _draw(self, now: float) -> None:
        width = 30
        frac = min(self.done / self.total, 1.0) if self.total else 1.0
        filled = int(frac * width)
        rate = self.done / max(now - self._start, 1e-9)
        bar = "#" * filled + "-" * (width - filled)
        self.stream.write(f"\r{self.label} [{bar}] {self.done}/{self.total} ({rate:.0f}/s)")
        self.stream.flush()

    def close(self) -> None:
        if self.enabled:
            self.stream.write("\r\x1b[K")
            self.stream.flush()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


def warn_findings(bundle: str) -> list:
    """Print a warning line on stderr for each problem of the bundle that a
    conversion or export carries into its output (see ``velmora check``)."""
    import sqlite3

    from .integrity import findings

    try:
        found = findings(bundle)
    except (sqlite3.Error, OSError):
        return []  # the reader reports a bundle it cannot open
    for f in found:
        print(f"velmora: warning: {bundle}: {f.text}", file=sys.stderr, flush=True)
    return found


def one_line_warnings():
    """Show Python warnings (the calibration fallback) as single lines."""

    def show(message, category, filename, lineno, file=None, line=None):
        out = file if file is not None else sys.stderr
        text = " ".join(str(message).split())
        out.write(f"velmora: warning: {text}\n")

    warnings.showwarning = show
