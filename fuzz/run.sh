#!/bin/sh
# Builds the fuzz targets with clang (ASan + UBSan + libFuzzer), makes the
# seed corpora with the test-bundle writer and runs each target for a fixed
# number of inputs. Exits non-zero on any crash, leak, timeout or sanitizer
# report.
#
#   fuzz/run.sh [BUILD_DIR] [FACTOR]
#
# The run is the same every time: a fixed random seed, a fixed number of
# inputs per target (about a minute each on a quiet two-core machine, times
# FACTOR) and a fresh corpus of the seeds and the saved regressions, so
# neither the machine's load nor earlier runs change what is tried. An input
# that fails is written to fuzz/regressions/<target>/, where the CTest suite
# replays it on every test run once it is committed.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-fuzz}
factor=${2:-1}

CC=${CC:-clang-14} CXX=${CXX:-clang++-14} cmake -S "$root" -B "$build" -G Ninja \
  -DVELMORA_FUZZ=ON -DVELMORA_BUILD_PYTHON=OFF -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j2 --target fuzz_codec1 fuzz_codec2 fuzz_decode_peaks

seeds=$build/fuzz-seeds
rm -rf "$seeds"
python3 "$root/fuzz/make_seeds.py" "$seeds"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
status=0
for spec in fuzz_codec1:4000000 fuzz_codec2:1750000 fuzz_decode_peaks:72000; do
  target=${spec%%:*}
  runs=$((${spec#*:} * factor))
  corpus=$build/fuzz-corpus/$target
  regressions=$root/fuzz/regressions/$target
  rm -rf "$corpus"
  mkdir -p "$corpus" "$regressions"
  echo "== $target: $runs inputs"
  # Every input takes well under a second; the per-input limit is there to
  # catch a hang, with room for a machine slowed down many times over.
  if ! (cd "$build" && "$build/fuzz/$target" "$corpus" "$seeds/$target" "$regressions" \
        -seed=1 -runs="$runs" -timeout=120 -rss_limit_mb=2048 -malloc_limit_mb=1024 \
        -max_len=65536 -artifact_prefix="$regressions/" -print_final_stats=1 \
        >"$build/$target.log" 2>&1); then
    echo "!! $target failed; see $build/$target.log and the new input in $regressions"
    tail -n 40 "$build/$target.log"
    status=1
  else
    grep -E "^stat::number_of_executed_units|^stat::peak_rss_mb|^stat::slowest_unit" \
      "$build/$target.log" || true
  fi
done
exit $status
