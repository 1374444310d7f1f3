#!/usr/bin/env bash
# Fresh machine to green: installs what is needed, builds the libraries, the
# module, the benchmarks and the scenario generator with warnings as errors,
# runs every C++ test under AddressSanitizer and UBSan and those that start
# threads again under ThreadSanitizer, runs each fuzzer for a short while,
# then installs the Python module as a user does (`pip install .` into a
# venv) and runs the Python tests against it, and its interface tests once
# more under Python 3.8 with NumPy 1.x.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install_deps.sh
scripts/lint.sh

# Warnings fail the CI builds; a user's build only shows them. The Release
# tree compiles the libraries, the Python module's sources (so that a warning
# in them fails CI; the Python tests run against the module a user's `pip
# install .` builds, below), the benchmarks and the scenario generator the
# Python accuracy tests use. The C++ tests build and run in the sanitizer
# trees below: a third build of them costs a 2-core machine ten minutes.
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DTAVRINE_BUILD_TESTS=OFF -DTAVRINE_BUILD_BENCHMARKS=ON -DTAVRINE_BUILD_SIMGEN=ON \
  -DTAVRINE_WARNINGS_AS_ERRORS=ON \
  -DTAVRINE_BUILD_PYTHON=ON -DPython_EXECUTABLE="$(python3 -c 'import sys; print(sys.executable)')"
cmake --build build/test

# AddressSanitizer and UBSan, with clang: one tree serves the C++ tests and the
# libFuzzer targets (coverage instrumentation costs the tests nothing but
# time). libstdc++'s stable sort calls a function that clang reports as
# deprecated under C++20: that warning stays a warning.
clangxx="$(command -v clang++-19 || command -v clang++)"
cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER="$clangxx" \
  -DTAVRINE_BUILD_TESTS=ON -DTAVRINE_BUILD_FUZZERS=ON -DTAVRINE_WARNINGS_AS_ERRORS=ON \
  -DCMAKE_CXX_FLAGS="-O1 -gline-tables-only -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -Wno-error=deprecated-declarations"
cmake --build build/sanitize
# Every test binary (tavrine_add_tests names them *_tests) runs its tests
# three times over in one process, in a random order, so that no test relies
# on state that another left behind (ctest, one test per process, runs them
# under ThreadSanitizer below). scripts/lsan.supp holds only memory that is
# not ours (a glibc buffer).
find build/sanitize -type f -name '*_tests' -perm -u+x -print0 |
  ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0" \
    xargs -0 -n 1 -P "$(nproc)" sh -c '"$0" --gtest_repeat=3 --gtest_shuffle --gtest_brief=1'

# Fuzzing smoke run: every libFuzzer target for 20 s from its committed seeds
# (scripts/fuzz.sh runs them long); a finding fails CI.
scripts/fuzz.sh --build build/sanitize --time 20 --parallel "$(nproc)"

# ThreadSanitizer over the C++ tests that start threads: channels, the
# preprocessing threads, the sync worker, the debouncer and the drive through
# both pipelines on threads of their own. A test on one thread gives it
# nothing to find, and building every test a third time costs a 2-core
# machine a quarter of an hour. The packaged oneTBB is not instrumented, so
# this build runs worker-pool operations on the calling thread
# (TAVRINE_SERIAL_POOL); no suppression hides a report of our own code.
threaded_tests=(platform_tests brisel_tests tavrine_core_instrumentation_tests tavrine_reg_drive_tests)
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAVRINE_BUILD_TESTS=ON \
  -DTAVRINE_SERIAL_POOL=ON -DCMAKE_CXX_FLAGS="-O1 -fsanitize=thread -fno-omit-frame-pointer"
cmake --build build/tsan --target "${threaded_tests[@]}"
tsan_binaries=()
for name in "${threaded_tests[@]}"; do
  binary="$(find build/tsan -type f -name "$name" -perm -u+x)"
  [ -n "$binary" ] || { echo "build/tsan has no $name" >&2; exit 1; }
  tsan_binaries+=("$binary")
done
printf '%s\0' "${tsan_binaries[@]}" | TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  xargs -0 -n 1 -P "$(nproc)" sh -c '"$0" --gtest_brief=1'

# The module as a user gets it: `pip install .` into a fresh venv, with build
# isolation (scikit-build-core from PyPI), the default options and
# scikit-build-core's own temporary build tree, so no object of the trees
# above goes into it. The options of the test tree change no code of the
# libraries or the module, so the Python tests run once, against this module.
# The venv also sees the system's packages, for what the tests import besides
# the module (pytest, the rosbag2 readers); its own install comes first on
# its path, as the check below makes sure.
rm -rf build/venv-user
python3 -m venv --system-site-packages build/venv-user
build/venv-user/bin/python -m pip install --quiet .
module="$(cd tavrine_py/tests && ../../build/venv-user/bin/python -c 'import tavrine; print(tavrine.__file__)')"
case "$module" in
  "$PWD/build/venv-user/"*) ;;
  *) echo "the venv imports tavrine from $module, not its own install" >&2; exit 1 ;;
esac
# The accuracy tests generate their scenarios with the generator of the
# Release tree above.
export TAVRINE_SIMGEN="$PWD/build/test/sim/tavrine_simgen"
# Run from outside the source tree so the installed module is the one imported.
(cd tavrine_py/tests && ../../build/venv-user/bin/python -m pytest -q -p no:cacheprovider .)

# The same abi3 module under the oldest supported Python with NumPy 1.x (the
# run above has NumPy 2.x), in a venv of its own, through the tests of the
# module's interface: there the module meets NumPy's C API and the
# interpreter's, in every argument, result and error. The replays behind it run
# the same engine the whole suite ran above, and would double the Python
# tests' time for nothing new.
interface_tests=(test_module.py test_construction.py test_bad_input.py test_results.py
  test_pointcloud_input.py test_imu_odom_input.py test_holds.py test_stress.py)
old_python=""
for candidate in "$(command -v python3.8 2>/dev/null || true)" \
  "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.8*/bin/python3.8; do
  if [ -n "$candidate" ] && [ -x "$candidate" ] && "$candidate" -c "" 2>/dev/null; then
    old_python=$candidate
    break
  fi
done
if [ -n "$old_python" ]; then
  "$old_python" -m venv build/venv-numpy1
  build/venv-numpy1/bin/python -m pip install --quiet "numpy<2" pytest
  rm -rf build/module-numpy1
  mkdir -p build/module-numpy1
  cp "$module" build/module-numpy1/
  (cd tavrine_py/tests && PYTHONPATH="$PWD/../../build/module-numpy1" \
    ../../build/venv-numpy1/bin/python -m pytest -q -p no:cacheprovider "${interface_tests[@]}")
else
  echo "NumPy 1.x run skipped: no Python 3.8 interpreter on this machine"
fi
