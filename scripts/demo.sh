#!/usr/bin/env bash
# Builds and installs velmora into .venv, writes a sample bundle and reads it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
PY="$PWD/.venv/bin/python"
"$PY" -m pip install -q .
"$PY" tests/tdf_writer.py sample/run.d --frames 60 --small
cd sample && "$PY" ../scripts/demo.py run.d
