"""Progress bars of the ``velmora`` command, drawn by tqdm on stderr.

A bar is shown when stderr is a terminal or when ``--progress`` asks for it,
and never otherwise (a pipe or a log file gets the command's lines only).
Lines printed while bars are shown go through :func:`write`, above the bars.
Without tqdm (it comes with the ``tools`` extra) no bar is drawn.
"""

from __future__ import annotations

import os
import sys
from typing import Any, Optional

__all__ = ["enabled", "Bar", "BatchBars", "write"]


def _have_tqdm() -> bool:
    try:
        import tqdm  # noqa: F401
    except ImportError:
        return False
    return True


def enabled(asked: Optional[bool] = None, stream: Any = None) -> bool:
    """Whether to draw: ``asked`` (``--progress``) or stderr being a terminal."""
    if not _have_tqdm():
        if asked:
            print("velmora: warning: --progress needs tqdm: pip install 'velmora[tools]'",
                  file=sys.stderr)
        return False
    if asked:
        return True
    stream = sys.stderr if stream is None else stream
    isatty = getattr(stream, "isatty", None)
    return bool(isatty and isatty())


def _known_size() -> bool:
    """Whether stderr is a terminal that says its size (a bare pty does not)."""
    try:
        size = os.get_terminal_size(sys.stderr.fileno())
    except (AttributeError, OSError, ValueError):
        return False
    return size.columns > 0 and size.lines > 0


class _NoBar:
    """What stands in for a bar that is not drawn (tqdm may be missing)."""

    total: Optional[int] = None
    n = 0

    def update(self, n: int = 1) -> None:
        self.n += n

    def close(self) -> None:
        pass


def _tqdm(show: bool, **kw: Any) -> Any:
    if not show:
        return _NoBar()
    from tqdm import tqdm

    # tqdm hides every bar on a terminal of no rows; one of unknown size (or
    # a file) gets bars 80 columns wide and room for 24 of them.
    size = {"dynamic_ncols": True} if _known_size() else {"ncols": 80, "nrows": 24}
    return tqdm(file=sys.stderr, mininterval=0.2, **size, **kw)


def write(line: str, file: Any = None) -> None:
    """A line on ``file`` (stderr) that does not break the bars being drawn."""
    out = sys.stderr if file is None else file
    if _have_tqdm():
        from tqdm import tqdm

        tqdm.write(line, file=out)
    else:
        out.write(line + "\n")
    out.flush()


class Bar:
    """One bar; ``update(done, total)`` is the ``progress=`` callback form."""

    def __init__(self, description: str, total: Optional[int] = None, *, show: bool,
                 unit: str = "it", position: Optional[int] = None) -> None:
        self.show = show
        self._bar = _tqdm(show, desc=description, total=total, unit=unit, position=position,
                          leave=False)

    def update(self, done: int, total: int) -> None:
        if self._bar.total != total:
            self._bar.total = total
        self._bar.update(done - self._bar.n)

    def advance(self, n: int = 1) -> None:
        self._bar.update(n)

    def close(self) -> None:
        self._bar.close()

    def __enter__(self) -> Bar:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


class BatchBars:
    """An overall bar of the runs of a batch, a bar per run being worked on,
    and a line per finished run (printed whether bars are shown or not)."""

    def __init__(self, runs: int, what: str, *, show: bool) -> None:
        self.show = show
        self.overall = Bar(f"{what}: runs", runs, show=show, unit="run", position=0)
        self.runs: dict[str, Bar] = {}

    def step(self, output: str, done: int, total: int) -> None:
        """A run advanced: ``done`` of ``total`` spectra or chunks."""
        if not self.show:
            return
        bar = self.runs.get(output)
        if bar is None:
            name = os.path.basename(output)
            bar = self.runs[output] = Bar(name, total, show=True, position=len(self.runs) + 1)
        bar.update(done, total)

    def finished(self, result: Any) -> None:
        """A run ended (a ``batch.TaskResult``): its line, then the bars move on."""
        bar = self.runs.pop(result.output, None)
        if bar is not None:
            bar.close()
        write(f"velmora: {os.path.basename(result.source)}: {result.status}"
              + (f" ({result.seconds:.1f} s)" if result.seconds else ""))
        self.overall.advance()

    def close(self) -> None:
        for bar in self.runs.values():
            bar.close()
        self.overall.close()

    def __enter__(self) -> BatchBars:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()
