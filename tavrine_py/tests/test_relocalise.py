"""Scans that return after every stream fell silent: the filter finds the
map it kept again, or starts a new one at the predicted pose, and its pose
never runs away.

Each case generates a short drive (tavrine_simgen, seed 1: deterministic)
and leaves out every IMU sample, wheel reading and cloud stamped within a
window (a brown-out whose clocks run on). The engine bridges the IMU gap at
constant velocity, so the first scan after it is predicted metres from where
it was taken. Scored with one Umeyama alignment over the whole run, as a
user watching the pose stream sees it.
"""

import re

import numpy as np
import pytest

import tavrine
from tavrine_tools import evaluate

T0 = 100.0  # s: every generated drive starts here, at rest for 1 s
SEEDING = 3  # preprocessing.initial_scan_accumulate, the default
MAX_SPEED = 60.0  # m/s: no platform the engine serves moves faster
LOST = re.compile(r"Registration lost the map")
REFUSED = re.compile(r"Registration refused")

DIFFERENTIAL = "wheel.kinematic_model = Differential\n"
# name → (scenario, generator options, extra configuration)
DRIVES = {
    "walking": ("room_walk", {"duration": 17}, ""),
    "driving": ("wheel_drive", {"duration": 17}, DIFFERENTIAL),
}


def brownout(scene, start, length):
    """`scene` without any message stamped within [T0 + start, + length)."""
    begin, end = T0 + start, T0 + start + length
    fed = scene.keeping_clouds(~((scene.cloud_times >= begin) & (scene.cloud_times < end)))
    fed.imu = scene.imu[~((scene.imu[:, 0] >= begin) & (scene.imu[:, 0] < end))]
    if scene.odom is not None:
        fed.odom = scene.odom[~((scene.odom[:, 0] >= begin) & (scene.odom[:, 0] < end))]
    return fed


# Catches a returning scan registered from its dead-reckoned prediction alone
# (on 3f7f564 the 3 s walk ends 100 m off and the robot 0.8 m: the plane
# search reaches a third of a metre), a new map that keeps the tilt gathered
# in the silence (the pose then runs away under gravity: 270 m after 5 s),
# a clean drive that starts a new map, and a step faster than any platform.
# Columns: drive, brown-out (start, length) [s] or None, whole-run APE bound
# [m], the numbers of new maps allowed.
@pytest.mark.parametrize("drive, window, ape_bound, new_maps", [
    ("walking", None, 0.1, {0}),
    ("driving", None, 0.1, {0}),
    # Found again: within the search's reach of the prediction.
    ("walking", (5.0, 1.5), 0.1, {0}),
    ("driving", (5.0, 1.5), 0.1, {0}),
    # At the edge of the search's reach: found again, or a new map at the
    # predicted pose, which carries on from the metres dead reckoning lost.
    ("walking", (5.0, 3.0), 4.0, {0, 1}),
    # Beyond reach: a new map.
    ("walking", (5.0, 5.0), 6.0, {1}),
])
def test_returning_scans_find_the_map_or_start_a_new_one(generate, tmp_path, capfd, drive,
                                                         window, ape_bound, new_maps):
    name, options, extra = DRIVES[drive]
    scene = generate(name, **options)
    fed = scene if window is None else brownout(scene, *window)
    config = tmp_path / "run.sel"
    # Every warning written, so that each new map shows.
    config.write_text(fed.config_text("\n" + extra + "output.terminal.warning_debounce = 0s\n"))
    capfd.readouterr()
    handle = tavrine.Handle(str(config))
    ids, results = fed.feed(handle)
    del handle
    log = capfd.readouterr().err
    clouds, poses = fed.match(ids, results)
    estimate, truth = poses[:, :3, 3], fed.truth_base_link[clouds][:, :3, 3]
    assert len(clouds) == len(ids) - SEEDING
    assert len(LOST.findall(log)) in new_maps, log
    assert evaluate.ape_rmse(estimate, truth) <= ape_bound
    # Every step within what the platform can move in its time, and the last
    # seconds as steady as the truth: a pose that runs on fails both.
    dt = np.diff(fed.cloud_times[clouds])
    moved = np.linalg.norm(np.diff(estimate, axis=0), axis=1)
    assert np.all(moved <= MAX_SPEED * dt + 0.05)
    truly = np.linalg.norm(np.diff(truth, axis=0), axis=1)
    assert np.all(np.abs(moved - truly)[-30:] <= 0.05)
    if window is None:
        assert not REFUSED.findall(log), log
