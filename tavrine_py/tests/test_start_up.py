"""The first results of a Handle on a generated scenario whose rig stands still
for its first second: map-seeding results and the IMU initialisation."""

import numpy as np
import pytest

import tavrine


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
