#!/usr/bin/env bash
# The main job, from a fresh clone: installs what is needed, builds the
# scenario generator and the Python module, generates a sensor-sized drive
# down a street (64 x 1024 LiDAR at 10 Hz, IMU at 400 Hz), writes it as a
# rosbag2 recording with MCAP storage, replays that recording through a
# tavrine.Handle as a user's script would and prints the time per scan and
# the trajectory error against the ground truth. Everything it writes goes
# to build/main_job/: the generated scenario (scenario/), the recording
# (street_drive/) and the figure (street_drive.png).
#
# TAVRINE_MAIN_DURATION sets the seconds of driving (default 30),
# TAVRINE_JOBS the parallel build jobs (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."

duration=${TAVRINE_MAIN_DURATION:-30}
jobs=${TAVRINE_JOBS:-$(nproc)}
out=build/main_job
started=$(date +%s)

scripts/install_deps.sh

echo "== building the scenario generator"
cmake -S . -B build/simgen -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRINE_BUILD_SIMGEN=ON \
  -DTAVRINE_BUILD_TESTS=OFF -DTAVRINE_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build/simgen --target tavrine_simgen -j "$jobs"

echo "== installing the tavrine module (pip install .)"
CMAKE_BUILD_PARALLEL_LEVEL=$jobs python3 -m pip install --quiet .

echo "== generating a ${duration} s street drive"
rm -rf "$out"
mkdir -p "$out"
build/simgen/sim/tavrine_simgen --scenario street --size sensor --duration "$duration" \
  --out "$out/scenario"
PYTHONPATH=tools python3 -m tavrine_tools.bag "$out/scenario" "$out/street_drive"

echo "== replaying $out/street_drive"
python3 tools/replay.py "$out/street_drive" --config "$out/scenario/config.sel" --threads 2 \
  --plot "$out/street_drive.png"

echo "main job done in $(($(date +%s) - started)) s; figure: $out/street_drive.png"
