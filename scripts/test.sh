#!/usr/bin/env bash
# Builds everything and runs every test: the C++ unit tests (CTest), the
# Python tests (pytest), the same again in the AddressSanitizer/UBSan build,
# and a fixed fuzzing run of the block decoders (the same inputs every time).
#   VELMORA_SKIP_SANITIZE=1  skip the sanitizer build
#   VELMORA_SKIP_FUZZ=1      skip the fuzzing run
#   VELMORA_SKIP_WHEEL=1     skip building, repairing and installing the wheel
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
export PATH="$PWD/.venv/bin:$PATH"
PY="$PWD/.venv/bin/python"
JOBS=$(nproc)

echo "== build (release)"
cmake -S . -B build -G Ninja -DBUILD_TESTING=ON -DPython_EXECUTABLE="$PY" >/dev/null
cmake --build build -j"$JOBS"
echo "== C++ tests"
ctest --test-dir build --output-on-failure -j"$JOBS"
echo "== Python tests"
VELMORA_BUILD_DIR=build "$PY" -m pytest -q -p no:cacheprovider tests/python

if [[ "${VELMORA_SKIP_SANITIZE:-0}" != 1 ]]; then
  echo "== build (AddressSanitizer + UndefinedBehaviorSanitizer)"
  cmake -S . -B build-asan -G Ninja -DBUILD_TESTING=ON -DVELMORA_SANITIZE=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE="$PY" >/dev/null
  cmake --build build-asan -j"$JOBS"
  echo "== C++ tests (sanitizers)"
  ctest --test-dir build-asan --output-on-failure -j"$JOBS"
  echo "== Python tests (sanitizers)"
  # The interpreter is not instrumented: preload the runtime and leave leak
  # checking to the C++ tests, since the interpreter keeps memory until exit.
  LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)" \
    ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1 VELMORA_BUILD_DIR=build-asan \
    "$PY" -m pytest -q -p no:cacheprovider tests/python
fi

if [[ "${VELMORA_SKIP_FUZZ:-0}" != 1 && -x fuzz/run.sh ]]; then
  echo "== fuzzing"
  fuzz/run.sh
fi

if [[ "${VELMORA_SKIP_WHEEL:-0}" != 1 ]]; then
  scripts/wheel.sh
fi
