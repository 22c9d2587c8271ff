#!/usr/bin/env bash
# Builds and installs velmora into .venv, writes a sample bundle, reads it,
# and converts it to mzML with the velmora command.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
PY="$PWD/.venv/bin/python"
"$PY" -m pip install -q '.[tools]'
"$PY" tests/tdf_writer.py sample/run.d --frames 60 --small
echo
.venv/bin/velmora info sample/run.d
echo
.venv/bin/velmora convert sample/run.d -o sample/run.mzML --force
echo
cd sample && "$PY" ../scripts/demo.py run.d
