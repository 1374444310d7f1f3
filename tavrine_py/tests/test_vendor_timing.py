"""Result stamps and vendor time conventions on one generated drive.

The street scenario (a car that speeds up to 5 m/s) is re-encoded in every
timed vendor's point layout and time convention, the header stamp at the
sweep's start, and fed through one Handle per vendor with the scenario's own
configuration. Each cloud carries one marker point, alone in its voxel high
above the LiDAR, at the cloud's largest time: downsampling keeps it, so the
latest point time the engine sees is known without replaying the
downsampling.
"""

import numpy as np
import pytest

import tavrine
from tavrine_tools import vendors

DURATION = 4.0  # s of the street drive: about 40 scans
MARKER = (0.0, 0.0, 20.0)  # m, in the LiDAR frame: nothing else is up there

# Vendors whose time field is an offset from the header stamp: the engine
# reads the very 32-bit float offsets of the Ouster records. From absolute
# times it subtracts the header stamp in float64 and may round to the next
# float32, 7.45 ns away near 0.1 s.
OFFSET_VENDORS = ("Velodyne", "Livox", "Ouster", "Blickfeld", "SickMultiScan")
FLOAT_SPACING_NS = 8

# A layout changes the point times the engine sees by at most that float
# spacing (40 nm of travel at 5 m/s); what can remain is the registration's
# reply to such tiny differences (a neighbour chosen otherwise), measured at
# 0.4 mm. The bound, 5 mm, is 1 % of the 0.5 m a car at 5 m/s covers in one
# sweep, the error of a span one sweep off.
TOLERANCE = 0.005  # m


def _records(cloud):
    return np.frombuffer(cloud["data"], dtype=[("xyzi", "<f4", 4), ("t", "<u4")])


def with_marker(cloud):
    """`cloud` (Ouster records) with its first point moved to the marker at
    the cloud's largest time."""
    records = _records(cloud).copy()
    records["xyzi"][0, :3] = MARKER
    records["t"][0] = records["t"].max()
    return dict(cloud, data=records.tobytes())


def stamp_ns(result):
    return result["timestamp_sec"] * 10**9 + result["timestamp_nanosec"]


def latest_point_ns(cloud):
    """The latest point time of `cloud` in integer nanoseconds as the engine
    holds it: header stamp plus the largest offset as a 32-bit float."""
    stamp = cloud["header"]["stamp"]
    offset = float(np.float32(int(_records(cloud)["t"].max()) * 1e-9))
    return stamp["sec"] * 10**9 + stamp["nanosec"] + int(np.floor(offset * 1e9 + 0.5))


@pytest.fixture(scope="module")
def street(generate):
    return generate("street", duration=DURATION)


@pytest.fixture(scope="module")
def run(street, tmp_path_factory):
    """run(vendor) → (cloud index, result) pairs of the registered results."""
    done = {}

    def run_vendor(vendor):
        if vendor not in done:
            config = tmp_path_factory.mktemp("config") / "run.sel"
            config.write_text(street.config_text("\nlidar.vendor = {}\n".format(vendor)))
            handle = tavrine.Handle(str(config))
            ids, results = street.feed(
                handle, encode=lambda cloud: vendors.encode(with_marker(cloud), vendor))
            del handle
            index = {scan_id: k for k, scan_id in enumerate(ids)}
            registered = [(index[r["scan_id"]], r) for r in results if stamp_ns(r) != 0]
            # Every scan but the three that seed the map is registered.
            assert len(registered) == len(ids) - 3
            done[vendor] = registered
        return done[vendor]

    return run_vendor


def error_by_timestamp(street, registered):
    """RMSE [m] of the base_link positions against the truth at each result's
    own stamp (interpolated between the truth poses), in the engine's world
    frame: a pose reported under the wrong time shows here, not after an
    alignment or a match by scan id."""
    stamps = np.array([stamp_ns(r) for _, r in registered]) * 1e-9
    truth = street.truth_base_link[:, :3, 3]
    expected = np.stack([np.interp(stamps, street.truth_times, truth[:, i]) for i in range(3)],
                        axis=1)
    errors = np.array([r["position"] for _, r in registered]) - expected
    return float(np.sqrt(np.mean(np.sum(errors**2, axis=1))))


# Catches a result stamped with an IMU sample's time (up to one IMU period
# before the pose's time) or with the header stamp, in any vendor's time
# convention.
@pytest.mark.parametrize("vendor", vendors.TIMED_VENDORS)
def test_result_stamp_is_latest_point_time(street, run, vendor):
    slack = 0 if vendor in OFFSET_VENDORS else FLOAT_SPACING_NS
    for k, result in run(vendor):
        expected = latest_point_ns(street.clouds[k])
        assert abs(stamp_ns(result) - expected) <= slack, (k, stamp_ns(result), expected)


# Catches a vendor whose span lies off its points' own times (LivoxMid360
# deskewed and predicted one sweep early: 0.5 m at 5 m/s): by timestamp every
# layout of the same drive must match the truth as well as Ouster does.
@pytest.mark.parametrize("vendor", [v for v in vendors.TIMED_VENDORS if v != "Ouster"])
def test_trajectory_error_matches_ouster(street, run, vendor):
    ouster = error_by_timestamp(street, run("Ouster"))
    other = error_by_timestamp(street, run(vendor))
    assert abs(other - ouster) < TOLERANCE, (other, ouster)
