#!/bin/sh
# Builds the fuzz targets with clang (ASan + UBSan + libFuzzer), makes the
# seed corpora with the test-bundle writer and runs each target for a bounded
# time. Exits non-zero on any crash, leak, timeout or sanitizer report.
#
#   fuzz/run.sh [BUILD_DIR] [SECONDS_PER_TARGET]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-fuzz}
seconds=${2:-60}

CC=${CC:-clang-14} CXX=${CXX:-clang++-14} cmake -S "$root" -B "$build" -G Ninja \
  -DVELMORA_FUZZ=ON -DVELMORA_BUILD_PYTHON=OFF -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j2 --target fuzz_codec1 fuzz_codec2 fuzz_decode_peaks

seeds=$build/fuzz-seeds
rm -rf "$seeds"
python3 "$root/fuzz/make_seeds.py" "$seeds"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
status=0
for target in fuzz_codec1 fuzz_codec2 fuzz_decode_peaks; do
  corpus=$build/fuzz-corpus/$target
  mkdir -p "$corpus"
  echo "== $target: ${seconds}s"
  if ! (cd "$build" && "$build/fuzz/$target" "$corpus" "$seeds/$target" \
        -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=1024 \
        -max_len=65536 -print_final_stats=1 >"$build/$target.log" 2>&1); then
    echo "!! $target failed; see $build/$target.log"
    tail -n 40 "$build/$target.log"
    status=1
  else
    grep -E "^stat::number_of_executed_units|^stat::peak_rss_mb" "$build/$target.log" || true
  fi
done
exit $status
