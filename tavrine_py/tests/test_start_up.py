"""The first results of a Handle on a generated scenario whose rig stands still
for its first second: map-seeding results and the IMU initialisation."""

import numpy as np
import pytest

import tavrine
from tavrine_tools import scenario

REST = 1.0  # s: the generator holds the rig still this long after its start


@pytest.fixture(scope="module")
def still_start(generate):
    """room_walk with the LiDAR turned 90° against the IMU, 2 s long."""
    return generate("room_walk", duration=2.0, lidar_mount="rotated")


def run(generated, config_dir):
    config = config_dir / "run.sel"
    config.write_text(generated.config_text())
    handle = tavrine.Handle(str(config))
    ids, results = generated.feed(handle)
    del handle
    return ids, results


@pytest.fixture(scope="module")
def clean_run(still_start, tmp_path_factory):
    """(scan ids, results) of still_start fed as generated."""
    return run(still_start, tmp_path_factory.mktemp("clean"))


def registered_by_cloud(ids, results):
    """{cloud index: result} of the registered results (scan ids count on
    across Handles, cloud indices do not)."""
    cloud = {scan_id: k for k, scan_id in enumerate(ids)}
    return {cloud[r["scan_id"]]: r for r in results if r["timestamp_sec"] != 0}


def angle_deg(a, b):
    """Angle between two unit quaternions (w, x, y, z), degrees."""
    dot = min(1.0, abs(float(np.dot(a, b))))
    return np.degrees(2.0 * np.arccos(dot))


def test_map_seeding_results_report_the_lidar_pose(clean_run):
    # Catches map-seeding results that report the IMU pose where registered
    # ones report the LiDAR pose: with this mount the base_link pose read
    # from the IMU pose lies 0.2 m and 90° from the first registered result
    # although the rig has not moved. Tolerances: the first registration at
    # rest lands within 2 cm and 1° of the truth.
    _, results = clean_run
    seeding = [r for r in results if r["timestamp_sec"] == 0 and r["timestamp_nanosec"] == 0]
    registered = next(r for r in results if r["timestamp_sec"] != 0)
    assert len(seeding) == 3
    for result in seeding:
        gap = np.subtract(result["position"], registered["position"])
        assert np.linalg.norm(gap) < 0.02, gap
        assert angle_deg(result["orientation"], registered["orientation"]) < 1.0


def test_zero_readings_before_gravity_leave_the_rig_at_rest(still_start, clean_run, tmp_path):
    # Catches zero readings at start-up that reach the gravity estimate: its
    # scale 9.81/|ā| then multiplies every later acceleration and the rig at
    # rest climbs at metres per second within half a second. Compared with
    # the same drive without the zeros, so that only their effect counts:
    # the window then merely opens 150 ms later on the same still readings,
    # and the results at rest agree within 2 cm and 0.05 m/s (the clean run
    # itself drifts up to 3 cm from the truth at rest, so the truth would
    # judge the registration rather than the zeros). The rig stays below
    # 0.05 m/s.
    generated = scenario.load(still_start.directory)  # a copy whose IMU is changed
    imu = generated.imu
    imu[imu[:, 0] < imu[0, 0] + 0.15, 1:] = 0.0  # 150 ms of zero readings
    changed = registered_by_cloud(*run(generated, tmp_path))
    clean = registered_by_cloud(*clean_run)
    end_of_rest = float(generated.meta["start"]) + REST
    still = [k for k in changed if k in clean and generated.truth_times[k] < end_of_rest]
    assert len(still) >= 3
    for k in still:
        gap = np.subtract(changed[k]["position"], clean[k]["position"])
        assert np.linalg.norm(gap) < 0.02, gap
        velocity = np.asarray(changed[k]["linear_velocity"])
        assert np.linalg.norm(velocity - clean[k]["linear_velocity"]) < 0.05, velocity
        assert np.linalg.norm(velocity) < 0.05, velocity
