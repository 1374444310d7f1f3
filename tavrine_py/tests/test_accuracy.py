"""Accuracy against ground truth on generated scenarios (tavrine_simgen).

Each case generates a small scenario (16 × 512 LiDAR at 10 Hz, IMU at 200 Hz,
seed 1: the data and the engine's results are deterministic), feeds it through
a Handle with the scenario's own configuration and bounds two translation
errors of the base_link: the APE (RMSE after Umeyama alignment) and the final
error in the engine's world frame, in which the ground truth is written. The
bounds are three times what the first calibrated run measured (in the table);
across seeds 1 to 4 the same cases vary by up to 3× as well, so a bound that
trips means a real change, not bad luck of one seed.
"""

import numpy as np
import pytest

import tavrine
from tavrine_tools import evaluate


@pytest.fixture(scope="module")
def run(generate, tmp_path_factory):
    """run(name, extra config lines, **generator options) → (estimated
    base_link poses, their ground truth), from a Handle fed in delivery order."""

    def run_scenario(name, extra="", **options):
        generated = generate(name, **options)
        config = tmp_path_factory.mktemp("config") / "run.sel"
        config.write_text(generated.config_text("\n" + extra + "\n"))
        handle = tavrine.Handle(str(config))
        ids, results = generated.feed(handle)
        del handle
        clouds, estimate = generated.match(ids, results)
        # Every scan but the three that seed the map is registered.
        assert len(clouds) == len(ids) - 3
        return estimate, generated.truth_base_link[clouds]

    return run_scenario


def model(name):
    return "wheel.kinematic_model = " + name


# id, scenario, generator options, extra configuration, measured APE and
# final error [m] of the calibrated run. Bounds: 3× the measured values.
CASES = [
    # Hand-held loop around a room: pitch and roll sway, the step's bob.
    ("room_walk", "room_walk", {}, "", 0.027, 0.091),
    # Turns on the spot at yaw rates of 0.5 to 5.5 rad/s.
    ("fast_rotation", "fast_rotation", {}, "", 0.013, 0.064),
    # Car on a figure of eight with wheel odometry, under every model that
    # fits a car. The lateral and vertical constraints of Differential and
    # Ackermann halve the APE of Full3D and Holonomic2D (which, without the
    # odometry, measure 0.028 and 0.031).
    ("wheel_full3d", "wheel_drive", {}, model("Full3D"), 0.025, 0.055),
    ("wheel_differential", "wheel_drive", {}, model("Differential"), 0.013, 0.056),
    ("wheel_holonomic2d", "wheel_drive", {}, model("Holonomic2D"), 0.028, 0.069),
    ("wheel_ackermann", "wheel_drive", {}, model("Ackermann"), 0.013, 0.056),
    # Ackermann with the LiDAR rotated against the IMU and the vehicle
    # (base_link) against the LiDAR: the constraints' axes and lever arm.
    ("wheel_ackermann_rotated", "wheel_drive", {"lidar_mount": "rotated", "base_link": "rotated"},
     model("Ackermann"), 0.014, 0.038),
    ("room_walk_lidar_rotated", "room_walk", {"lidar_mount": "rotated"}, "", 0.023, 0.018),
    ("room_walk_base_link_rotated", "room_walk", {"base_link": "rotated"}, "", 0.025, 0.069),
    # Drive down a street at 5 m/s. The final error (1.1 % of 37.6 m) is
    # almost all height: the engine's pitch lags the truth by about 0.01 rad
    # once the car accelerates; with the LiDAR weighted out
    # (lidar.covariance = 1e6) the IMU alone holds pitch within 0.0015 rad
    # and ends 0.14 m off, and with 64 rings (--size sensor) the engine ends
    # 0.07 m off. With 16 rings a pole, trunk or façade far off is hit by one
    # ring per voxel block; its fitted plane is then a flat disc with a
    # vertical normal, and the rings that hit it at other heights in later
    # scans push the pose up and tilt it. More rings remove those discs.
    ("street", "street", {}, "", 0.019, 0.416),
    ("street_base_link_rotated", "street", {"base_link": "rotated"}, "", 0.019, 0.344),
]


# Catches a fault anywhere between sensor messages and reported poses:
# extrinsics or base_link transforms applied the wrong way round, a frame
# mix-up in the kinematic constraints or the Ackermann lever arm (a zero
# offset gives 1.2 m APE on the car), broken deskew under fast turns, IMU
# propagation, and a registration that drifts.
@pytest.mark.parametrize("name, options, extra, ape, final", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_translation_error(run, name, options, extra, ape, final):
    estimate, truth = run(name, extra, **options)
    positions, expected = estimate[:, :3, 3], truth[:, :3, 3]
    assert evaluate.ape_rmse(positions, expected) < 3 * ape
    assert np.linalg.norm(positions[-1] - expected[-1]) < 3 * final
