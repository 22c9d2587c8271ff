#!/usr/bin/env bash
# Builds and installs velmora into .venv, writes a sample bundle, reads it,
# and converts it to mzML with the velmora command. Each stage says what it
# does before it starts, so a long build is never silent.
set -euo pipefail
cd "$(dirname "$0")/.."

started=$SECONDS
stage() {
  printf '\n==> [%s] %s (%ds so far)\n' "$1" "$2" "$((SECONDS - started))"
}

stage "1/6 prerequisites" "Debian packages and the .venv of requirements-dev.txt (scripts/bootstrap.sh; minutes on a fresh machine)"
scripts/bootstrap.sh
PY="$PWD/.venv/bin/python"

stage "2/6 build" "compiling the C++ extensions into a wheel (a few minutes the first time)"
rm -rf build/demo-wheel
"$PY" -m pip wheel --no-deps --no-build-isolation -w build/demo-wheel . 2>&1 \
  | { grep -E '^ *(Building|Created|Successfully)' || true; }
wheel=$(ls build/demo-wheel/velmora-*.whl)

stage "3/6 install" "installing $(basename "$wheel") with the tools extra into .venv"
"$PY" -m pip install -q --force-reinstall --no-deps "$wheel"
"$PY" -m pip install -q "$wheel[tools]"

stage "4/6 sample" "writing a 60-frame sample run to sample/run.d"
"$PY" tests/tdf_writer.py sample/run.d --frames 60 --small

stage "5/6 read" "velmora info, then reading the sample from Python (scripts/demo.py)"
.venv/bin/velmora info sample/run.d
echo
(cd sample && "$PY" ../scripts/demo.py run.d)

stage "6/6 convert" "velmora convert to sample/run.mzML"
.venv/bin/velmora convert sample/run.d -o sample/run.mzML --force
printf '\n==> done in %ds\n' "$((SECONDS - started))"
