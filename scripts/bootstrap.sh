#!/usr/bin/env bash
# Installs what the build needs: Debian packages (with apt-get when root,
# otherwise prints the command) and a local virtual environment in .venv.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(g++ pkg-config python3-venv python3-dev libsqlite3-dev libzstd-dev libgtest-dev
          nlohmann-json3-dev libtbb-dev libdeflate-dev libmsnumpress-dev libssl-dev zlib1g-dev
          clang-14 clang-format-14 libclang-rt-14-dev)
# --bench: also what the benchmarks need beyond the build (Comet, for
# bench/bench_identify.py); CI does not ask for it.
if [[ ${1:-} == --bench ]]; then
  PACKAGES+=(comet-ms)
fi
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# A Python from elsewhere (pyenv, a container image) already brings venv and headers.
if python3 -c 'import venv, sysconfig, os; assert os.path.exists(sysconfig.get_paths()["include"] + "/Python.h")' 2>/dev/null; then
  missing=("${missing[@]/python3-venv}"); missing=("${missing[@]/python3-dev}")
fi
missing=($(printf '%s\n' "${missing[@]}" | grep -v '^$' || true))
if ((${#missing[@]})); then
  if [[ $(id -u) == 0 ]]; then
    echo "bootstrap: installing ${missing[*]}" >&2
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  else
    echo "bootstrap: missing Debian packages; run:" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
fi

if [[ ! -x .venv/bin/python ]]; then
  python3 -m venv .venv
fi
if ! .venv/bin/python -c 'import numpy, pytest, lzf, zstandard, scikit_build_core' 2>/dev/null \
   || [[ requirements-dev.txt -nt .venv/.installed ]]; then
  .venv/bin/python -m pip install -q --upgrade pip
  .venv/bin/python -m pip install -q -r requirements-dev.txt
  touch .venv/.installed
fi
