#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ (clang, AddressSanitizer and UBSan)
# and runs each for a bounded time or number of runs. A finding (crash, leak,
# sanitizer report, failed check, timeout, memory limit) fails the script and
# leaves its input in OUT/artifacts/<target>/.
#
#   scripts/fuzz.sh [--time SECONDS | --runs N] [--parallel N] [--out DIR]
#                   [--build DIR] [TARGET ...]
#
# Defaults: 25 seconds per target, one target at a time, every target. Each
# run reads the committed seeds in fuzz/corpus/<target>/ and keeps what it
# finds in OUT/corpus/<target>/ (OUT: build/fuzz unless --out says), so that
# long runs resume where the last one stopped. Each run's log and statistics
# end up in OUT/logs/. --build runs the targets of a tree already built with
# -DTAVRINE_BUILD_FUZZERS=ON (as CI's sanitizer tree is) instead of building
# build/fuzz.
set -euo pipefail
cd "$(dirname "$0")/.."

# The whole script is one function, read before it runs, so that editing the
# file during a long run cannot change the run.
main() {
  local all_targets=(config_fuzzer pointcloud_fuzzer calibration_fuzzer local_map_fuzzer)
  limit=(-max_total_time=25)
  parallel=1
  targets=()
  while [ $# -gt 0 ]; do
    case "$1" in
      --time) limit=(-max_total_time="$2"); shift 2 ;;
      --runs) limit=(-runs="$2"); shift 2 ;;
      --parallel) parallel="$2"; shift 2 ;;
      --out) out="$2"; shift 2 ;;
      --build) prebuilt="$2"; shift 2 ;;
      -h|--help) sed -n '2,16p' "$0"; exit 0 ;;
      *) targets+=("$1"); shift ;;
    esac
  done
  [ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")

  # Temporary files of the targets (include trees, calibration file) in memory.
  [ -d /dev/shm ] && [ -w /dev/shm ] && export TMPDIR=/dev/shm
  clangxx="${CLANGXX:-$(command -v clang++-19 || command -v clang++)}"
  # Readable stacks in sanitizer reports.
  local symbolizer
  symbolizer="$(dirname "$(readlink -f "$clangxx")")/llvm-symbolizer"
  [ -x "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH="$symbolizer"
  build="${prebuilt:-build/fuzz}"
  out="${out:-build/fuzz}"
  if [ -z "${prebuilt:-}" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER="$clangxx" \
      -DTAVRINE_BUILD_FUZZERS=ON \
      -DCMAKE_CXX_FLAGS="-O2 -gline-tables-only -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer" \
      >/dev/null
    # Build parallelism as for every build: CMAKE_BUILD_PARALLEL_LEVEL.
    cmake --build "$build" --target "${targets[@]}"
  fi

  run_one() {
    local target="$1"
    local corpus="$out/corpus/$target" artifacts="$out/artifacts/$target/"
    local dict="fuzz/dict/$target.dict" options=()
    mkdir -p "$corpus" "$artifacts" "$out/logs"
    [ -f "$dict" ] && options+=(-dict="$dict")
    # Output of the code under test (parse reports on standard error) goes to
    # /dev/null; libFuzzer's own lines and sanitizer reports still show.
    ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
      LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0" \
      "$build/fuzz/$target" "${limit[@]}" "${options[@]}" -close_fd_mask=3 -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts" \
      "$corpus" "fuzz/corpus/$target" </dev/null >"$out/logs/$target.log" 2>&1
  }

  for target in "${targets[@]}"; do
    rm -f "$out/logs/$target.status"
    (if run_one "$target"; then code=0; else code=$?; fi; echo "$code" >"$out/logs/$target.status") &
    # Keep at most $parallel runs going.
    while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
  done
  wait

  status=0
  for target in "${targets[@]}"; do
    log="$out/logs/$target.log"
    if [ "$(cat "$out/logs/$target.status")" = 0 ]; then
      echo "$target: clean;" \
        "$(awk '/^stat::number_of_executed_units/ {print $2}' "$log") runs in" \
        "$(awk '/^stat::average_exec_per_sec/ {print $2}' "$log")/s;" \
        "$(grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+/[0-9]+[a-zA-Z]*' "$log" | tail -1)"
    else
      echo "$target: FINDING (see $log and $out/artifacts/$target/)"
      tail -n 40 "$log"
      status=1
    fi
  done
  exit "$status"
}
main "$@"; exit $?
