"""Wild wheel-odometry readings among honest ones, on the generated car drive
(tavrine_simgen, seed 1: data and results are deterministic) under the
Differential model, against the same drive fed with honest readings only."""

import copy

import numpy as np
import pytest

import tavrine
from tavrine_tools import evaluate


@pytest.fixture(scope="module")
def drive(generate, tmp_path_factory):
    """(scenario, run(odometry rows) → (ids, results), honest (ids, results))."""
    generated = generate("wheel_drive")
    config = tmp_path_factory.mktemp("config") / "run.sel"
    config.write_text(generated.config_text("\nwheel.kinematic_model = Differential\n"))

    def run(odom):
        fed = copy.copy(generated)
        fed.odom = odom
        handle = tavrine.Handle(str(config))
        ids, results = fed.feed(handle)
        del handle
        return ids, results

    return generated, run, run(generated.odom)


def registered(results):
    """The registered results: map-seeding ones (zero stamp) report the
    filter's state as the processing thread finds it, which depends on
    thread timing."""
    return [r for r in results if r["timestamp_sec"] != 0 or r["timestamp_nanosec"] != 0]


def base_link_positions(generated, ids, results):
    clouds, poses = generated.match(ids, results)
    return clouds, poses[:, :3, 3]


# Catches a wild reading that reaches the filter: taken as a
# velocity, one reading of 1000 m/s leaves the drive 63 m APE when the car
# is at rest (1 s in) and 0.14 m when it is under way at 2.5 m/s (2.6 s
# in), against 0.013 m honest. Readings come 50 per second.
@pytest.mark.parametrize("k", [50, 130], ids=["at_rest", "under_way"])
def test_one_wild_reading_is_as_if_it_never_came(drive, k):
    generated, run, honest = drive
    odom = generated.odom.copy()
    odom[k, 1:4] = [1000.0, 0.0, 0.0]
    clouds, positions = base_link_positions(generated, *run(odom))
    assert np.isfinite(positions).all()
    # Refused before the propagation reaches its stamp, the reading changes
    # nothing: the results are those of the drive without it, bit for bit.
    without = base_link_positions(generated, *run(np.delete(generated.odom, k, axis=0)))
    np.testing.assert_array_equal(clouds, without[0])
    np.testing.assert_array_equal(positions, without[1])
    # Losing one honest reading out of 701 moves the error by a fraction of
    # a millimetre (0.25 mm at rest, 0.02 mm under way): a tenth of the
    # honest error is the noise allowed.
    truth = generated.truth_base_link[clouds][:, :3, 3]
    honest_clouds, honest_positions = base_link_positions(generated, *honest)
    np.testing.assert_array_equal(clouds, honest_clouds)
    honest_ape = evaluate.ape_rmse(honest_positions, truth)
    assert abs(evaluate.ape_rmse(positions, truth) - honest_ape) < 0.1 * honest_ape


# Catches a twist too large for the velocity: 1e308 m/s is finite, and
# taken, the velocity it sets makes every later result non-finite.
# Added beside an honest reading of the same stamp, it must change no bit of
# any result.
def test_huge_twist_changes_nothing(drive):
    generated, run, honest = drive
    k = 130
    wild = generated.odom[k].copy()
    wild[1:4] = [1e308, 0.0, 0.0]
    ids, results = run(np.insert(generated.odom, k + 1, wild, axis=0))
    honest_ids, honest_results = honest
    # Scan numbers run on across Handles; results are compared in order.
    assert len(results) == len(honest_results) == len(ids) == len(honest_ids)
    for result, expected in zip(registered(results), registered(honest_results)):
        for key in ("position", "orientation", "linear_velocity", "pose_covariance"):
            assert np.isfinite(result[key]).all()
            assert result[key] == expected[key], (result["scan_id"], key)
