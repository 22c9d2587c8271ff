"""Where outputs may go and how they appear: the rules every writer follows.

* An output is never the input bundle, never inside it and never contains it
  (paths compared after resolving links), with or without ``force``.
* ``force`` replaces a regular file, or a dataset directory that this tool
  wrote (it holds the marker file ``DATASET_MARKER``); any other directory is
  left alone.
* Everything is written under a temporary name beside the output and moved
  onto it only when complete; a replaced output disappears only after its
  replacement is in place.
* A temporary's name carries its writer's process id and the machine's boot
  id, so a later run into the same directory can tell a dead writer's
  leftovers from a live writer's work and remove only the former.
* Files and directories are created with the modes the process umask gives
  (0644 and 0755 under 022), as other file tools do.
"""

from __future__ import annotations

import contextlib
import ctypes
import ctypes.util
import json
import os
import re
import shutil
import tempfile
from collections.abc import Iterable, Iterator

__all__ = ["UnsafeOutputError", "DATASET_MARKER", "check_not_input", "check_replaceable",
           "temporary_file", "temporary_dir", "remove_dead_temporaries", "commit_file",
           "commit_dir", "mark_dataset", "is_our_dataset", "temporary_prefix", "TEMP_SUFFIX",
           "prepare", "removed_on_failure"]

#: The file a dataset directory written by this tool holds.
DATASET_MARKER = ".velmora-dataset.json"
#: The end of every temporary's name.
TEMP_SUFFIX = ".velmora-part"

_TEMP = re.compile(r"^\..*\.(?P<pid>\d+)\.(?P<boot>[0-9a-f]{12})\.[A-Za-z0-9_]{6,8}"
                   + re.escape(TEMP_SUFFIX) + "$")


class UnsafeOutputError(ValueError):
    """An output that would overwrite, lie inside or contain an input, or
    replace something this tool did not write."""


def _boot_id() -> str:
    try:
        with open("/proc/sys/kernel/random/boot_id", encoding="ascii") as fh:
            return fh.read().strip().replace("-", "")[:12].lower().ljust(12, "0")
    except OSError:
        return "0" * 12


_BOOT = _boot_id()


def _umask() -> int:
    """The process umask, read without changing it where the system tells it."""
    try:
        with open("/proc/self/status", encoding="ascii") as fh:
            for line in fh:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError, IndexError):
        pass
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def _real(path: str) -> str:
    return os.path.realpath(os.path.abspath(path))


def _within(inner: str, outer: str) -> bool:
    return inner == outer or inner.startswith(outer.rstrip(os.sep) + os.sep)


def check_not_input(output: "str | os.PathLike[str]",
                    inputs: Iterable["str | os.PathLike[str]"]) -> None:
    """Refuse an output that is one of the inputs, lies inside one or contains one."""
    out = _real(os.fspath(output))
    for source in inputs:
        src = _real(os.fspath(source))
        if _within(out, src):
            where = "is" if out == src else "lies inside"
            raise UnsafeOutputError(f"{os.fspath(output)}: the output {where} the input bundle "
                                    f"{os.fspath(source)}; refusing to write there")
        if _within(src, out):
            raise UnsafeOutputError(f"{os.fspath(output)}: the output contains the input bundle "
                                    f"{os.fspath(source)}; refusing to write there")


def is_our_dataset(path: str) -> bool:
    """Whether ``path`` is a directory this tool wrote (it holds the marker)."""
    return (os.path.isdir(path) and not os.path.islink(path)
            and os.path.isfile(os.path.join(path, DATASET_MARKER)))


def check_replaceable(output: str, *, force: bool, directory: bool) -> None:
    """Refuse an existing ``output`` unless ``force`` and it is something this
    tool may replace: a regular file (or a link), or, when the output is a
    dataset directory (``directory``), a dataset this tool wrote."""
    if not os.path.lexists(output):
        return
    if os.path.isdir(output) and not os.path.islink(output):
        if not directory:
            raise IsADirectoryError(f"{output}: is a directory")
        if not is_our_dataset(output):
            raise UnsafeOutputError(
                f"{output}: is a directory that velmora did not write (it has no "
                f"{DATASET_MARKER}); refusing to replace it, even with --force")
    if not force:
        raise FileExistsError(f"{output}: exists (use --force to replace it)")


def temporary_prefix(output: str) -> str:
    """The start of the name of a temporary of ``output`` written by this process."""
    return f".{os.path.basename(output)}.{os.getpid()}.{_BOOT}."


def _chmod_public(path: str, directory: bool) -> None:
    os.chmod(path, (0o777 if directory else 0o666) & ~_umask())


def temporary_file(output: str) -> str:
    """A new empty file beside ``output`` under a temporary name, mode by the umask."""
    parent = os.path.dirname(os.path.abspath(output))
    fd, tmp = tempfile.mkstemp(prefix=temporary_prefix(output), suffix=TEMP_SUFFIX, dir=parent)
    try:
        os.fchmod(fd, 0o666 & ~_umask())
    finally:
        os.close(fd)
    return tmp


def temporary_dir(output: str) -> str:
    """A new empty directory beside ``output`` under a temporary name, mode by the umask."""
    parent = os.path.dirname(os.path.abspath(output))
    tmp = tempfile.mkdtemp(prefix=temporary_prefix(output), suffix=TEMP_SUFFIX, dir=parent)
    _chmod_public(tmp, True)
    return tmp


def _alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def remove_dead_temporaries(directory: str) -> list[str]:
    """Remove the temporaries in ``directory`` whose writer is gone (another
    boot, or a process that no longer exists); returns what was removed.
    Nothing else is touched: a name must have this tool's temporary form."""
    removed = []
    try:
        names = os.listdir(directory or ".")
    except OSError:
        return removed
    for name in names:
        m = _TEMP.match(name)
        if not m:
            continue
        if m["boot"] == _BOOT and _alive(int(m["pid"])):
            continue
        path = os.path.join(directory, name)
        try:
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            else:
                os.unlink(path)
            removed.append(path)
        except FileNotFoundError:
            pass  # another run removed it first
        except OSError:
            pass
    return removed


def commit_file(tmp: str, output: str) -> None:
    """Move the complete file ``tmp`` onto ``output`` (replacing a file there)."""
    os.replace(tmp, output)


_RENAME_EXCHANGE = 2
_AT_FDCWD = -100


def _exchange(a: str, b: str) -> bool:
    """Swap two paths in one step (Linux renameat2); False where that is not possible."""
    libc_name = ctypes.util.find_library("c")
    if libc_name is None:
        return False
    try:
        libc = ctypes.CDLL(libc_name, use_errno=True)
        renameat2 = libc.renameat2
    except (OSError, AttributeError):
        return False
    renameat2.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p,
                          ctypes.c_uint]
    renameat2.restype = ctypes.c_int
    return renameat2(_AT_FDCWD, os.fsencode(a), _AT_FDCWD, os.fsencode(b), _RENAME_EXCHANGE) == 0


def commit_dir(tmp: str, output: str) -> None:
    """Move the complete directory ``tmp`` onto ``output``. An existing output
    (already checked replaceable) goes only once the new one is in place: the
    two are swapped in one step where the system can, else the old one is
    first moved aside under a temporary name."""
    if not os.path.lexists(output):
        os.rename(tmp, output)
        return
    if os.path.isdir(output) and not os.path.islink(output) and _exchange(tmp, output):
        shutil.rmtree(tmp)  # now the old dataset
        return
    aside = tempfile.mkdtemp(prefix=temporary_prefix(output), suffix=TEMP_SUFFIX,
                             dir=os.path.dirname(os.path.abspath(output)))
    old = os.path.join(aside, "old")
    os.rename(output, old)
    try:
        os.rename(tmp, output)
    except BaseException:
        os.rename(old, output)
        raise
    finally:
        shutil.rmtree(aside, ignore_errors=True)


def mark_dataset(directory: str, what: dict[str, object]) -> None:
    """Write the marker that lets a later run recognise the dataset as ours."""
    path = os.path.join(directory, DATASET_MARKER)
    with open(path, "w", encoding="utf-8") as fh:
        json.dump({"written_by": "velmora", **what}, fh, sort_keys=True)
        fh.write("\n")
    _chmod_public(path, False)


@contextlib.contextmanager
def removed_on_failure(path: str) -> Iterator[str]:
    """Yield ``path`` (a temporary) and remove it if the block fails."""
    try:
        yield path
    except BaseException:
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path, ignore_errors=True)
        else:
            with contextlib.suppress(OSError):
                os.unlink(path)
        raise


def prepare(output: str, inputs: Iterable[str], *, force: bool, directory: bool,
            parent_must_exist: bool = True) -> None:
    """Every check before anything is written to ``output``, and the removal of
    dead writers' temporaries beside it."""
    check_not_input(output, inputs)
    check_replaceable(output, force=force, directory=directory)
    parent = os.path.dirname(os.path.abspath(output))
    if parent_must_exist and not os.path.isdir(parent):
        raise FileNotFoundError(f"{output}: cannot write: directory {parent} does not exist")
    remove_dead_temporaries(parent)
