"""Wild wheel-odometry readings among honest ones, on the generated car drive
(tavrine_simgen, seed 1: data and results are deterministic) under the
Differential model, against the same drive fed with honest readings only;
then the judgement of readings on generated drives at the edges of what
honest wheels send, and with faulty readings among them."""

import copy
import re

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



# The drives of the gate's cases. "car": the drive above; its IMU sits 1.2 m
# ahead of the rear axle and 0.1 m aside, and the car turns at up to
# 0.48 rad/s, so the IMU moves up to 0.6 m/s off the axle's velocity that the
# readings give. "street": down a street at up to 5 m/s with a weave, the
# readings those of the LiDAR origin, under Full3D.
DRIVES = {"car": ("wheel_drive", {}, "Differential"),
          "street": ("street", {"wheel_odometry": True}, "Full3D")}

# Refusal records; with the debounce off each refused reading writes one.
REFUSED = re.compile(r"\] Skipping odometry ")

INF, NAN = float("inf"), float("nan")


def faulty(twist):
    """Adds a reading of `twist` (a function of the honest twist) 2.5 ms
    after the honest reading 2.6 s in, while the car is under way: between
    two IMU samples, so that a step split at its stamp would show."""
    def change(run):
        k = 130
        row = run.odom[k].copy()
        row[0] += 0.0025
        row[1:4] = twist(row[1:4])
        return {"odom": np.insert(run.odom, k + 1, row, axis=0)}
    return change


def scaled(factor):
    return lambda run: {"odom": np.column_stack([run.odom[:, 0], run.odom[:, 1:4] * factor])}


def zero_covariance(run):
    out = copy.copy(run)
    out.meta = copy.deepcopy(run.meta)
    out.meta["odometry"]["noise"] = 0.0
    return {"scenario": out}


def ground_only(start, end):
    """Clouds stamped `start` to `end` s into the drive keep only what lies
    1.5 m or more below the LiDAR, the ground: the registration cannot hold
    the position along it, and the velocity rests on the IMU and the wheels.
    Points removed are moved to the sensor origin, which the range filter
    drops."""
    def change(run):
        t0 = run.meta["start"]

        def encode(cloud):
            stamp = cloud["header"]["stamp"]
            if not start <= stamp["sec"] + stamp["nanosec"] * 1e-9 - t0 < end:
                return cloud
            records = np.frombuffer(cloud["data"], [("xyzi", "<f4", 4), ("t", "<u4")]).copy()
            records["xyzi"][records["xyzi"][:, 2] > -1.5, :3] = 0.0
            return dict(cloud, data=records.tobytes())
        return {"encode": encode}
    return change


def wheels_silent(start, end, change):
    """`change`, then no reading from `start` to `end` s into the drive."""
    def silent(run):
        out = change(run)
        t = run.odom[:, 0] - run.meta["start"]
        out["odom"] = run.odom[(t < start) | (t >= end)]
        return out
    return silent


def started_under_way(seconds):
    """The engine started `seconds` into the drive: its filter starts at rest
    while the car runs at speed (4.6 m/s on the street 5 s in)."""
    return lambda run: {"scenario": run.starting_at(run.meta["start"] + seconds)}


def between(start, end):
    """The readings stamped `start` to `end` s into the drive."""
    return lambda t: (t >= start) & (t < end)


def first_from(start, count):
    """The first `count` readings stamped `start` s or more into the drive."""
    return lambda t: (t >= start) & (np.cumsum(t >= start) <= count)


def readings(select, twist, then=lambda run: {}):
    """`then`, and the readings `select` picks set to `twist` (or to
    twist(t, honest twists) when it is a function of the time into the
    drive), or left out when `twist` is None."""
    def change(run):
        out = then(run)
        odom = out.get("odom", run.odom).copy()
        t = odom[:, 0] - run.meta["start"]
        picked = select(t)
        if twist is None:
            odom = odom[~picked]
        elif callable(twist):
            odom[picked, 1:4] = twist(t[picked], odom[picked, 1:4])
        else:
            odom[picked, 1:4] = twist
        return dict(out, odom=odom)
    return change


def slipping(start, rate):
    """The honest twist, faster along the car by `rate` m/s² from `start` s
    into the drive on: a wheel slipping ever more."""
    def twist(t, honest):
        return honest + np.outer(rate * (t - start), [1.0, 0.0, 0.0])
    return twist


# id, drive, change, readings refused, then "same" (every registered result
# the bits of the unchanged drive) or a bound on the APE [m], 1.5 times the
# APE measured. Above a case: the APE measured, then what a gate on each
# axis's innovation (|y| > about 0.1 m/s refused) gave: the readings (by
# axis) it refused of those that reach the filter, and the APE.
GATE_CASES = [
    # 0.0131 m; 366 of 686 refused, 0.0131 m.
    ("lever_arm_turning", "car", lambda run: {}, 0, 0.020),
    # 0.0191 and 0.0176 m; 402 and 405 of 486 refused, 0.0195 and 0.0178 m.
    ("scale_plus_5_percent", "street", scaled(1.05), 0, 0.029),
    ("scale_minus_5_percent", "street", scaled(0.95), 0, 0.027),
    # Below the variance floor as the generated covariance is: the same bits
    # (366 refused).
    ("zero_covariance", "car", zero_covariance, 0, "same"),
    ("20_m_s_off", "car", faulty(lambda v: v + [20.0, 0.0, 0.0]), 1, "same"),
    ("1000_m_s", "car", faulty(lambda v: [1000.0, 0.0, 0.0]), 1, "same"),
    ("1e308_m_s", "car", faulty(lambda v: [1e308, 0.0, 0.0]), 1, "same"),
    ("infinite", "car", faulty(lambda v: [INF, 0.0, 0.0]), 1, "same"),
    ("nan", "car", faulty(lambda v: [NAN, NAN, NAN]), 1, "same"),
    # 0.1187 m; 458 refused, 0.1302 m.
    ("lidar_degenerate_3_s", "car", ground_only(3.0, 6.0), 0, 0.18),
    # 0.1352 m; 394 refused, 0.1364 m. The first reading after the silence
    # has no recent readings to agree with.
    ("lidar_degenerate_wheels_silent_2_s", "car", wheels_silent(3.0, 5.0, ground_only(3.0, 6.0)),
     0, 0.20),
    # 0.0401 m; 222 refused, 0.0935 m.
    ("started_under_way", "street", started_under_way(5.0), 0, 0.060),
    # A wheel speed stuck at 0 for 3 s at 4.6 to 5 m/s, within 5 m/s of the
    # filter and so taken: 0.0692 m (0.0182 m honest), as when refused
    # readings vouched for each other.
    ("stuck_at_0_for_3_s", "street", readings(between(4.0, 7.0), [0.0, 0.0, 0.0]), 0, 0.104),
]


def assert_same_results(results, expected):
    """Every registered result has the bits of the expected one."""
    assert len(results) == len(expected)
    for result, before in zip(registered(results), registered(expected)):
        for key in ("position", "orientation", "linear_velocity", "pose_covariance"):
            assert result[key] == before[key], (result["scan_id"], key)


@pytest.fixture(scope="module")
def gate_run(generate, tmp_path_factory):
    """gate_run(drive, change) → (scenario fed, ids, results); the unchanged
    drives (change None) are run once."""
    made = {}

    def run(drive, change=None):
        if change is None and drive in made:
            return made[drive]
        name, options, model = DRIVES[drive]
        generated = generate(name, **options)
        altered = change(generated) if change else {}
        fed = copy.copy(altered.get("scenario", generated))
        fed.odom = altered.get("odom", fed.odom)
        config = tmp_path_factory.mktemp("config") / "run.sel"
        config.write_text(fed.config_text(
            f"\nwheel.kinematic_model = {model}\noutput.terminal.warning_debounce = 0s\n"))
        handle = tavrine.Handle(str(config))
        ids, results = fed.feed(handle, encode=altered.get("encode"))
        del handle
        if change is None:
            made[drive] = (fed, ids, results)
        return fed, ids, results

    return run


# Catches a gate that refuses honest readings (the IMU's lever arm, a wheel
# scale error, a zero covariance, a filter whose velocity the LiDAR could not
# hold, a filter started at rest under way, the first reading after a
# silence) or lets a faulty one through, and a refused reading that still
# changes a result (a prediction step split at its stamp changes its bits).
@pytest.mark.parametrize("drive, change, refused, expected", [c[1:] for c in GATE_CASES],
                         ids=[c[0] for c in GATE_CASES])
def test_wheel_reading_gate(gate_run, capfd, drive, change, refused, expected):
    unchanged, _, unchanged_results = gate_run(drive)
    capfd.readouterr()
    generated, ids, results = gate_run(drive, change)
    lines = REFUSED.findall(capfd.readouterr().err)
    clouds, positions = base_link_positions(generated, ids, results)
    assert np.isfinite(positions).all()
    ape = evaluate.ape_rmse(positions, generated.truth_base_link[clouds][:, :3, 3])
    assert len(lines) == refused, f"APE {ape:.4f} m"
    if expected == "same":
        assert_same_results(results, unchanged_results)
        return
    assert ape < expected
    # Taken at once, the readings hold the velocity from the first result
    # (0.4 s in) on: measured within 0.11 m/s of them in every case here,
    # against 4.65 m/s for a filter started at rest on the street whose
    # readings a per-axis innovation gate refused.
    first = registered(results)[0]
    odom = unchanged.odom
    reading = odom[np.searchsorted(odom[:, 0], generated.truth_times[clouds[0]])]
    assert np.linalg.norm(np.subtract(first["linear_velocity"], reading[1:4])) < 0.5


SILENT_4_S = readings(between(4.0, 4.6), None)

# id, drive, what the faulty drive has beside the faults, the faulty
# readings, their twist, readings refused, and then "same" (every registered
# result the bits of the drive without the faulty readings) or "no worse"
# (an APE no larger than that drive's). The car drives at 1.7 to 2.8 m/s
# from 4 to 7 s. Above a case: the APE with the readings taken by a gate
# that let refused readings vouch for each other, against 0.0131 m honest
# (0.1187 m with the LiDAR seeing only the ground from 3 to 6 s).
FAULT_CASES = [
    # Non-finite results.
    ("1e308_twice_after_silence", "car", SILENT_4_S, first_from(4.6, 2), [1e308, 0.0, 0.0], 2,
     "same"),
    # 0.0723 m.
    ("1000_m_s_twice_after_silence", "car", SILENT_4_S, first_from(4.6, 2), [1000.0, 0.0, 0.0], 2,
     "same"),
    # 2.57 m.
    ("1000_m_s_5_times_after_silence", "car", SILENT_4_S, first_from(4.6, 5), [1000.0, 0.0, 0.0],
     5, "same"),
    # 0.0150 m: plausible for a car, not for this one 0.6 s after 2.8 m/s.
    ("30_m_s_5_times_after_silence", "car", SILENT_4_S, first_from(4.6, 5), [30.0, 0.0, 0.0], 5,
     "same"),
    # 130.8 m.
    ("stuck_at_1000_m_s_for_2_s", "car", lambda run: {}, between(4.0, 6.0), [1000.0, 0.0, 0.0],
     100, "same"),
    # 1.211 m; 2.753 m stuck for 3 s.
    ("lidar_degenerate_stuck_at_20_m_s_for_1_s", "car", ground_only(3.0, 6.0), between(4.0, 5.0),
     [20.0, 0.0, 0.0], 50, "same"),
    ("lidar_degenerate_stuck_at_20_m_s_for_3_s", "car", ground_only(3.0, 6.0), between(4.0, 7.0),
     [20.0, 0.0, 0.0], 150, "same"),
    # Slipping ever more, at 10 m/s² for 2 s: 0.380 m (0.126 m without),
    # none refused: each reading lay close to the filter that the ones
    # before had pulled along. Now the readings that slip by less than the
    # tolerance are taken and the rest refused: 0.0788 m (0.1288 m without).
    ("lidar_degenerate_slipping_20_m_s_in_2_s", "car", ground_only(3.0, 6.0), between(4.0, 6.0),
     slipping(4.0, 10.0), 73, "no worse"),
]


# Catches faulty readings that vouch for each other: readings faster than
# any ground vehicle after a silence or stuck there, and readings that
# agree with each other but lie far off the filter that held the velocity
# a moment before, taken once they repeat, or each close to the filter the
# ones before pulled along. Refused, they leave every registered result the
# bits of the drive without them, or cost nothing against that drive.
@pytest.mark.parametrize("drive, beside, select, twist, refused, expected",
                         [c[1:] for c in FAULT_CASES], ids=[c[0] for c in FAULT_CASES])
def test_repeated_faults_are_as_if_they_never_came(gate_run, capfd, drive, beside, select, twist,
                                                   refused, expected):
    capfd.readouterr()
    generated, ids, results = gate_run(drive, readings(select, twist, beside))
    lines = REFUSED.findall(capfd.readouterr().err)
    _, ids_without, without = gate_run(drive, readings(select, None, beside))
    assert len(lines) == refused
    if expected == "same":
        assert_same_results(results, without)
        return

    def ape(ids, results):
        clouds, positions = base_link_positions(generated, ids, results)
        return evaluate.ape_rmse(positions, generated.truth_base_link[clouds][:, :3, 3])
    assert ape(ids, results) <= ape(ids_without, without)
