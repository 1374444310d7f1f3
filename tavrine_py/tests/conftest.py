import pathlib
import re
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


def recv_waiting(handle):
    """Whether another thread's recv holds the Handle: every other call on it
    is then refused with "Already borrowed"."""
    try:
        handle.clear_callback()
    except RuntimeError as error:
        return str(error) == "Already borrowed"
    return False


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


# The first Handle of a process installs the logger for the whole process.
# This one admits brisel's Info records as well, so that a test can see on
# standard error every scan the engine drops (DROP_RECORDS).
@pytest.fixture(scope="session", autouse=True)
def engine_log(tmp_path_factory):
    path = tmp_path_factory.mktemp("log") / "log.sel"
    path.write_text('output.terminal.log_level = "warn,brisel=info"\n')
    tavrine.Handle(str(path))


# The records of a scan dropped after it got its number: nothing survived the
# filter, the cloud could not be read, or the sync worker dropped it (no IMU
# data in its time span, a span the IMU will not reach, ...: its debounced
# Warn says why).
DROP_RECORDS = re.compile(
    r"\] (Pointcloud was filtered out|Error processing pointcloud: .*|Dropped scan \d+)$", re.M)


def drops(text):
    """The drop records in captured standard error."""
    return DROP_RECORDS.findall(text)


def rss_kib():
    """Resident memory of this process (VmRSS), in KiB."""
    with open("/proc/self/status") as status:
        return int(re.search(r"^VmRSS:\s+(\d+) kB", status.read(), re.M).group(1))


def cloud_dict(points, **change):
    """A PointCloud2 dict of an N×5 cloud in the synthetic layout (stamp 100 s
    unless `header` is changed); `change` replaces top-level items."""
    d = {
        "header": {"stamp": {"sec": 100, "nanosec": 0}, "frame_id": "ignored"},
        "height": 1,
        "width": len(points),
        "is_bigendian": False,
        "point_step": 20,
        "row_step": 20 * len(points),
        "is_dense": True,
        "fields": [{"name": n, "offset": o, "datatype": d, "count": 3}
                   for n, o, d in [("x", 0, 7), ("y", 4, 7), ("z", 8, 7), ("intensity", 12, 7),
                                   ("t", 16, 6)]],
        "data": synthetic_bytes(points).tobytes(),
    }
    d.update(change)
    return d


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


class Feeder:
    """Feeds one Handle scan by scan as a sensor would: IMU samples every 5 ms
    up to 50 ms past each cloud's stamp, then the cloud; clouds 0.1 s apart.
    Stamps are counted in integer nanoseconds, so no IMU stamp repeats."""

    def __init__(self, handle, rows=64, start_ns=100 * 10**9, make_cloud=None):
        self.handle = handle
        self.rows = rows
        self.make_cloud = make_cloud or cloud
        self.next_stamp_ns = start_ns
        self.next_imu_ns = start_ns - 50_000_000
        self.seed = 0

    def imu_until(self, stamp_ns):
        while self.next_imu_ns <= stamp_ns:
            sec, nanosec = divmod(self.next_imu_ns, 10**9)
            self.handle.add_imu(sec, nanosec, [1, 0, 0, 0], [0] * 9, [0.0, 0.0, 0.0], [0] * 9,
                                [0, 0, 9.81], [0] * 9)
            self.next_imu_ns += 5_000_000

    def next_stamp(self):
        """The stamp (sec, nanosec) of the next scan, with its IMU data fed."""
        stamp = self.next_stamp_ns
        self.next_stamp_ns += 100_000_000
        self.imu_until(stamp + 50_000_000)
        return divmod(stamp, 10**9)

    def scan(self, points=None):
        """Adds the next scan (a fresh cloud unless `points`); its number."""
        if points is None:
            points = self.make_cloud(self.rows, self.seed)
            self.seed += 1
        return self.handle.add_pointcloud(points, *self.next_stamp())


def pace(results, expected, handle=None, in_flight=3):
    """Waits until at most `in_flight` of `expected` results are missing, so
    that the intake queue (4 clouds) never overflows: a full queue drops
    clouds with a debounced warning. Results are taken from `handle` with
    try_recv into `results` when a handle is given (queue mode); a callback
    fills `results` otherwise."""

    def caught_up():
        if handle is not None:
            result = handle.try_recv()
            while result is not None:
                results.append(result)
                result = handle.try_recv()
        return len(results) >= expected - in_flight

    wait_until(caught_up, what=f"{expected - in_flight} results")
