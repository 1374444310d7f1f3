"""Starts while the platform moves: a Handle created in the middle of a
generated drive, as after a node restarted on a moving robot, set beside the
same drive started at rest with the same delivery.

Each case generates a short drive (tavrine_simgen, seed 1: deterministic),
feeds it from some seconds in or from its start (the rig rests for its first
second) and leaves out, counted from the first cloud fed, either nothing, a
LiDAR silence (IMU and wheels go on) or the three clouds right after the
map-seeding ones. It scores both runs with one Umeyama alignment over the
whole run and the largest step between consecutive poses beyond what the
truth moved between them.
"""

import numpy as np
import pytest

import tavrine
from tavrine_tools import evaluate

T0 = 100.0  # s: every generated drive starts here
SEEDING = 3  # preprocessing.initial_scan_accumulate, the default

# name → (scenario, generator options, extra configuration, start in motion [s])
DRIVES = {
    # Hand-held at walking pace with the step's bob and the hand's sway.
    "walking": ("room_walk", {"duration": 17}, "", 4.0),
    # A car at up to 3.6 m/s on a figure of eight, with wheel odometry.
    "driving": ("wheel_drive", {"duration": 17}, "wheel.kinematic_model = Differential\n", 5.0),
    # Turns on the spot at 0.5 to 5.5 rad/s.
    "turning": ("fast_rotation", {"duration": 16}, "", 4.0),
}

# name → (silence: (from, length) [s] after the first cloud fed, clouds lost
# right after the seeding ones)
DELIVERIES = {
    "clean": (None, 0),
    "silence": ((6.0, 4.0), 0),
    "lost_after_seeds": (None, 3),
}


@pytest.fixture(scope="module")
def run(generate, tmp_path_factory):
    """run(drive, delivery, moving) → (APE, largest excess step, registered,
    clouds fed)."""

    def run_case(drive, delivery, moving):
        name, options, extra, start = DRIVES[drive]
        silence, lost = DELIVERIES[delivery]
        generated = generate(name, **options)
        fed = generated.starting_at(T0 + start) if moving else generated
        keep = np.ones(len(fed.cloud_times), bool)
        if silence is not None:
            since = fed.cloud_times - fed.cloud_times[0]
            keep &= ~((since >= silence[0]) & (since < silence[0] + silence[1]))
        keep[SEEDING:SEEDING + lost] = False
        fed = fed.keeping_clouds(keep)
        config = tmp_path_factory.mktemp("config") / "run.sel"
        config.write_text(fed.config_text("\n" + extra))
        handle = tavrine.Handle(str(config))
        ids, results = fed.feed(handle)
        del handle
        clouds, poses = fed.match(ids, results)
        estimate, truth = poses[:, :3, 3], fed.truth_base_link[clouds][:, :3, 3]
        return (evaluate.ape_rmse(estimate, truth), evaluate.largest_excess_step(estimate, truth),
                len(clouds), len(ids))

    return run_case


# Catches an initial state that claims more than a moving start tells (a
# velocity of zero held tight at driving speed, the turn rate taken for the
# gyroscope bias, gravity taken from a window's mean acceleration while the
# rig sways, seeding scans smeared over the distance covered): the filter
# then registers while the LiDAR keeps coming but dead-reckons metres off in
# a silence (9 m on the walk), or diverges when clouds are lost before it has
# settled. Six seconds of scans must leave it as sure of itself as one
# started at rest: at most 3× the APE at rest plus 5 cm, no jump more than
# 25 cm beyond the rest start's worst (the first scans after a start in
# motion settle the velocity by up to 18 cm), and every cloud but the seeds
# registered.
@pytest.mark.parametrize("delivery", list(DELIVERIES))
@pytest.mark.parametrize("drive", list(DRIVES))
def test_a_start_in_motion_settles_like_one_at_rest(run, drive, delivery):
    moving_ape, moving_step, registered, fed = run(drive, delivery, moving=True)
    rest_ape, rest_step, _, _ = run(drive, delivery, moving=False)
    assert registered == fed - SEEDING
    assert moving_ape <= 3 * rest_ape + 0.05, (moving_ape, rest_ape)
    assert moving_step <= rest_step + 0.25, (moving_step, rest_step)
