#!/usr/bin/env bash
# Installs every system and Python package that building and testing tavrine
# needs on a fresh Debian machine. Safe to run again.
set -euo pipefail

sudo_if_needed() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

sudo_if_needed apt-get update -qq
sudo_if_needed env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
  g++ make ninja-build clang-format \
  libeigen3-dev libtbb-dev libfmt-dev libgtest-dev libbenchmark-dev \
  clang-19 libclang-rt-19-dev llvm-19 >/dev/null

python3 -m pip install --quiet --upgrade \
  "cmake>=3.26" "scikit-build-core>=0.10" numpy pytest \
  rosbags mcap mcap-ros2-support matplotlib tqdm
