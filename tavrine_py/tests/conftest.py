import pathlib
import sys
import time

import numpy as np
import pytest

import tavrine

# The repository's Python helpers (generated scenarios, trajectory evaluation).
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tools"))

TIMEOUT = 20.0  # seconds; every wait in these tests gives up after this


def wait_until(predicate, timeout=TIMEOUT, what="condition"):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.005)


def collect(handle, count, timeout=TIMEOUT):
    """The next `count` results of a Handle in queue mode."""
    out = []

    def more():
        result = handle.try_recv()
        if result is not None:
            out.append(result)
        return len(out) >= count

    wait_until(more, timeout, f"{count} results")
    return out


def cloud(rows=8, seed=0):
    """An N×5 float32 cloud, every coordinate 4 to 10 m (past the default
    4 m distance filter), t within 10 ms."""
    rng = np.random.default_rng(seed)
    points = np.empty((rows, 5), np.float32)
    points[:, :3] = rng.uniform(4.0, 10.0, (rows, 3))
    points[:, 3] = rng.uniform(0.0, 255.0, rows)
    points[:, 4] = np.linspace(0, 9e6, rows)
    return points


def synthetic_bytes(points):
    """An N×5 float32 array as 20-byte records: x, y, z, intensity, uint32 t."""
    records = np.zeros(len(points), dtype=[("xyzi", "<f4", 4), ("t", "<u4")])
    records["xyzi"] = points[:, :4]
    records["t"] = points[:, 4].astype(np.uint32)
    return np.frombuffer(records.tobytes(), np.uint8)


@pytest.fixture
def make_handle(tmp_path):
    """Handle(config) for a configuration text (no file when text is None)."""
    counter = [0]

    def make(text=None, **kwargs):
        if text is None:
            return tavrine.Handle(**kwargs)
        counter[0] += 1
        path = tmp_path / f"config_{counter[0]}.sel"
        path.write_text(text)
        return tavrine.Handle(str(path), **kwargs)

    return make


# A configuration under which every scan that gets IMU data reaches the
# processing thread: one map-seeding scan, vendor layout of the synthetic
# clouds, the IMU window closed by the first sample.
FEED_CONFIG = """
preprocessing.initial_scan_accumulate = 1
imu.initial_setup = 0s
"""


def add_imu_at(handle, t, angular_velocity=(0.0, 0.0, 0.0)):
    sec = int(t)
    handle.add_imu(sec, int(round((t - sec) * 1e9)), [1, 0, 0, 0], [0] * 9, angular_velocity,
                   [0] * 9, [0, 0, 9.81], [0] * 9)


def feed(handle, scans, rows=64, start=100.0, first_seed=0, angular_velocity=(0.0, 0.0, 0.0)):
    """Feeds `scans` clouds 0.1 s apart with IMU samples every 5 ms around and
    past each; returns the scan numbers."""
    numbers = []
    t = start - 0.05 + 0.1 * first_seed
    for k in range(first_seed, first_seed + scans):
        stamp = start + 0.1 * k
        while t <= stamp + 0.05:
            add_imu_at(handle, t, angular_velocity)
            t += 0.005
        sec = int(stamp)
        numbers.append(handle.add_pointcloud(cloud(rows, k), sec, int(round((stamp - sec) * 1e9))))
    return numbers


@pytest.fixture(scope="session")
def generate(tmp_path_factory):
    """generate(name, **options) → a tavrine_tools.scenario.Scenario, made
    once per name and options by tavrine_simgen in a temporary directory.
    Skips when no generator is built and TAVRINE_SIMGEN is unset."""
    from tavrine_tools import scenario

    try:
        scenario.simgen_path()
    except FileNotFoundError as missing:
        pytest.skip(str(missing))
    made = {}

    def make(name, **options):
        key = (name, tuple(sorted(options.items())))
        if key not in made:
            made[key] = scenario.generate(name, tmp_path_factory.mktemp(name), **options)
        return made[key]

    return make
