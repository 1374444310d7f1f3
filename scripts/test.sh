#!/usr/bin/env bash
# Fresh machine to green: installs what is needed, builds the C++ tests and runs
# them (also under AddressSanitizer and UBSan), then installs the Python module
# with pip and runs the Python tests.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install_deps.sh
scripts/lint.sh

cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTAVRINE_BUILD_TESTS=ON -DTAVRINE_BUILD_BENCHMARKS=ON
cmake --build build/test
ctest --test-dir build/test --output-on-failure -j "$(nproc)"

cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAVRINE_BUILD_TESTS=ON \
  -DCMAKE_CXX_FLAGS="-O1 -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
cmake --build build/sanitize
ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build/sanitize --output-on-failure -j "$(nproc)"

python3 -m pip install --quiet .
# Run from outside the source tree so the installed module is the one imported.
(cd tavrine_py/tests && python3 -m pytest -q -p no:cacheprovider .)
