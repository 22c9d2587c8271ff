"""One Reader shared by a warning handler and by other threads."""

import inspect
import sys
import threading
import time
import warnings

import pytest

import tdf_writer
import velmora


@pytest.fixture
def fallback_bundle(tmp_path):
    path = tmp_path / "fallback.d"
    tdf_writer.write_bundle(
        path,
        [tdf_writer.Frame(1, [[(5, 10)]])],
        mz_calibration=[tdf_writer.mz_calibration_row(1, ModelType=2)],
    )
    return str(path)


def test_a_handler_calling_back_into_the_same_reader_fails_instead_of_hanging(fallback_bundle):
    reader = velmora.Reader(fallback_bundle)
    seen = []

    def handler(message, category, filename, lineno, file=None, line=None):
        with pytest.raises(RuntimeError) as info:
            reader.metadata()
        seen.append(str(info.value))

    with warnings.catch_warnings():
        warnings.simplefilter("always")
        warnings.showwarning = handler
        assert reader.mz_calibration_model() == "range_fallback"
    assert seen == ["reader lock is held by a call in progress on this thread"]
    # The Reader is not poisoned by the refused call.
    assert reader.metadata().instrument_name == "timsTOF Pro"


def test_another_thread_waits_while_a_handler_lets_the_interpreter_run(fallback_bundle):
    reader = velmora.Reader(fallback_bundle)
    in_handler = threading.Event()
    results = []

    def other_thread():
        in_handler.wait()
        got = reader.frames()  # WAITS_HERE: blocks on the Reader lock
        results.append(got[0].id)

    waits_here = next(i for i, line in enumerate(inspect.getsourcelines(other_thread)[0])
                      if "WAITS_HERE" in line) + other_thread.__code__.co_firstlineno

    def other_thread_is_waiting():
        # With this thread holding the interpreter lock, the other thread can
        # stand on that line only inside the call: it has let go of the
        # interpreter lock there, which it does only to wait for the Reader.
        frame = sys._current_frames().get(worker.ident)
        return frame is not None and frame.f_code is other_thread.__code__ and \
            frame.f_lineno == waits_here

    def handler(message, category, filename, lineno, file=None, line=None):
        in_handler.set()
        while not other_thread_is_waiting():
            time.sleep(0.001)  # lets the other thread run and reach the Reader
        results.append("handler done")

    worker = threading.Thread(target=other_thread)
    worker.start()
    with warnings.catch_warnings():
        warnings.simplefilter("always")
        warnings.showwarning = handler
        assert reader.mz_calibration_fallback_reason().startswith("MzCalibration row 1: ModelType 2")
    worker.join()
    # The other thread got its answer only after the handler's call was over.
    assert results == ["handler done", 1]
