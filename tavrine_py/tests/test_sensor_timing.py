"""Honest sensor timing replayed through a Handle.

Generated drives (tavrine_simgen, seed 1: the data are deterministic) are
delivered as real drivers and links deliver them (tools/tavrine_tools/
delivery.py): IMU samples in bursts stamped at read time, LiDAR silences
while IMU and wheel odometry go on, IMU held back and then delivered at
once, a LiDAR clock that steps ahead (or back) alone and then is right
again, a scan stamped far ahead among honest ones. Each row runs with and
without lidar.as_sync where both make sense, and is held to the same drive
delivered cleanly through a Handle of the same configuration.

What every row holds the engine to:
- every scan that the IMU covers registers, except the ones the rules drop:
  a scan whose span ends more than 10 s past the newest IMU sample, one
  whose span ends before that of a scan already registered, and (with
  lidar.as_sync) one fed before any sample of its span; a scan fed while the
  engine waits for IMU with its queues possibly full may be lost at the
  intake (see the delivery module's text);
- the IMU queue never overflows ("IMU queue is full");
- the APE stays within TOLERANCE of the clean run's.

One row: pytest -k "hold_4s_1khz and waiting".
"""

import math
import re
import time

import numpy as np
import pytest

import tavrine
from tavrine_tools import delivery, evaluate

S, MS, US = 10**9, 10**6, 10**3  # ns
SEEDING = 3  # preprocessing.initial_scan_accumulate, the default

# The drives, generated once per module. The walk loops around a room at
# walking pace; the car drives a figure of eight with wheel odometry (50 Hz),
# registered under the Differential model.
DRIVES = {
    "walk": {"name": "room_walk"},  # 13 s, IMU 200 Hz
    "walk_400hz": {"name": "room_walk", "imu_rate": 400},
    "walk_1khz": {"name": "room_walk", "imu_rate": 1000},
    "walk_1khz_28s": {"name": "room_walk", "imu_rate": 1000, "duration": 28},
    "car": {"name": "wheel_drive", "duration": 22},  # IMU 200 Hz
    "car_1khz": {"name": "wheel_drive", "imu_rate": 1000},  # 14 s
    "car_35s": {"name": "wheel_drive", "duration": 35},
}
EXTRA = {car: "wheel.kinematic_model = Differential\n" for car in ("car", "car_1khz", "car_35s")}

# APE bound over the clean run's APE [m]. Measured with the engine as it was
# before the IMU samples of one span were bounded (it propagated spans of
# any length, as the engine should), the rows exceeded the clean APE
# (0.013 m car, 0.021 to 0.028 m walk) by at most 0.021 m: the 6 s hold-up
# under lidar.as_sync, whose scans during the hold-up have no IMU and are
# dropped, so 6 s are dead-reckoned (0.038 to 0.049 m across runs). The
# bound is about 5× that; the faults these rows catch measured 1.3 to 6.5 m.
TOLERANCE = 0.1

def bursts(size, spacing_ns):
    return lambda d: delivery.bursts(d, size, spacing_ns)


def reads(period_ns):
    # The IMU handed over every `period_ns`, each sample stamped when it was
    # measured.
    return lambda d: delivery.arrival_order([
        m.moved(arrival=(m.arrival // period_ns + 1) * period_ns) if m.kind == "imu" else m
        for m in d])


def silence(start_s, length_s, odometry=True):
    def change(d):
        d = delivery.silence(d, start_s * S, length_s * S)
        return d if odometry else delivery.without(d, "odom")
    return change


def hold_up(start_s, length_s):
    return lambda d: delivery.hold_up(d, start_s * S, length_s * S)


def clock_step(step_ns):
    # From 103 s to 123 s of the drive the scans carry stamps `step_ns`
    # off, and every IMU sample arrives 150 ms after its stamp.
    return lambda d: delivery.late(delivery.clock_step(d, 103 * S, 20 * S, step_ns), "imu",
                                   150 * MS)


def step_on_time(step_ns):
    # From 106 s to 111 s the scans carry stamps `step_ns` off.
    return lambda d: delivery.clock_step(d, 106 * S, 5 * S, step_ns)


def step_ending_in_hold(step_ns):
    # The step above, and the IMU held up from 110 s to 113 s.
    return lambda d: delivery.hold_up(step_on_time(step_ns)(d), 110 * S, 3 * S)


def step_inside_hold(step_ns):
    # A 2 s step from 107 s, wholly inside an IMU hold-up from 106 s to 110 s.
    return lambda d: delivery.hold_up(delivery.clock_step(d, 107 * S, 2 * S, step_ns),
                                      106 * S, 4 * S)


def absurd_stamps(at_s, count, stamp_ns):
    # `count` samples in a row from `at_s` on, all stamped `stamp_ns(t)`, t
    # the first one's true stamp: a read stamped at a bad time.
    def change(d):
        first = next(k for k, m in enumerate(d) if m.kind == "imu" and m.stamp >= at_s * S)
        picked = [k for k in range(first, len(d)) if d[k].kind == "imu"][:count]
        stamp = stamp_ns(d[first].stamp)
        return [m.moved(stamp=stamp, note="absurd") if k in picked else m
                for k, m in enumerate(d)]
    return change


def lost(start_s, length_s, kinds=("imu",)):
    # The messages of `kinds` stamped in [start, start + length) never
    # arrive: IMU samples lost by a busy driver while the LiDAR runs on, or
    # every stream at once (a brown-out whose clocks run on).
    lo, hi = int(start_s * S), int((start_s + length_s) * S)
    return lambda d: [m for m in d if not (m.kind in kinds and lo <= m.stamp < hi)]


def far_ahead(stamp_ns):
    # Scan 60 of the walk (stamped 106 s).
    return lambda d: delivery.restamp(d, [60], stamp_ns(106 * S))


BOTH, WAITING = ("waiting", "as_sync"), ("waiting",)

# id, drive, delivery change, modes, APE bound over the clean run's, and
# what it catches.
ROWS = [
    # Drivers that stamp at read time hand IMU samples over in batches,
    # stamped microseconds apart or sharing one stamp. Catches a pace
    # projected from the first stamps of a span (1 µs apart: every scan of
    # the walk dropped), and a same-stamp warning per sample.
    *[(f"burst{size}_{'equal' if spacing == 0 else '1us'}", "walk", bursts(size, spacing), BOTH,
       TOLERANCE) for size in (2, 5, 10) for spacing in (0, 1 * US)],
    # The LiDAR driver restarts: no cloud for a while, IMU and odometry go
    # on. Catches a span that restarts at the next scan instead of being
    # propagated in full (11 s at 200 Hz: 6.5 m APE; 3 s at 1 kHz: 2.0 m).
    ("silence_11s_odom", "car", silence(104, 11), BOTH, TOLERANCE),
    ("silence_11s_no_odom", "car", silence(104, 11, odometry=False), BOTH, TOLERANCE),
    ("silence_3s_1khz_odom", "car_1khz", silence(105, 3), BOTH, TOLERANCE),
    ("silence_3s_1khz_no_odom", "car_1khz", silence(105, 3, odometry=False), BOTH, TOLERANCE),
    # IMU held back by a link, then delivered at once, in order, none lost.
    # Catches IMU data of a long span discarded (4 s at 1 kHz: 1.7 m APE;
    # 6 s at 400 Hz with lidar.as_sync: 1.3 m).
    ("hold_4s_1khz", "walk_1khz", hold_up(104, 4), BOTH, TOLERANCE),
    ("hold_6s_400hz", "walk_400hz", hold_up(104, 6), BOTH, TOLERANCE),
    # The LiDAR's clock alone steps ahead or back for 20 s. Catches a Handle
    # stalled for good by a forward step (every scan stepped just past what
    # the IMU had reached dropped, and none of the correctly stamped ones
    # that follow registered), and scans deskewed and predicted on the IMU
    # samples of the time their stamps say rather than the time they were
    # taken (before they were moved onto the IMU clock: APE 9 to 14 m, and
    # after a 2 s step back every scan of its first 2 s dropped).
    # With the IMU late, lidar.as_sync (only the samples already queued) would
    # find none for any scan: these rows run without it.
    ("step_2020ms", "walk_1khz_28s", clock_step(2020 * MS), WAITING, TOLERANCE),
    ("step_3s", "walk_1khz_28s", clock_step(3 * S), WAITING, TOLERANCE),
    ("step_back_2s", "walk_1khz_28s", clock_step(-2 * S), WAITING, TOLERANCE),
    # The same with the IMU on time: lidar.as_sync judges the LiDAR's clock
    # too (before, it took every scan on its stamps: 20 scans dropped either
    # way).
    ("step_2s_on_time", "walk_1khz_28s", step_on_time(2 * S), BOTH, TOLERANCE),
    ("step_back_2s_on_time", "walk_1khz_28s", step_on_time(-2 * S), BOTH, TOLERANCE),
    # A step that ends while the IMU is held up. Catches the clouds of the
    # hold-up moved by a step that no longer held (ahead: 7 scans dropped;
    # back: 8 m APE).
    ("step_ends_in_hold", "walk_1khz_28s", step_ending_in_hold(2 * S), WAITING, TOLERANCE),
    ("step_back_ends_in_hold", "walk_1khz_28s", step_ending_in_hold(-2 * S), WAITING,
     TOLERANCE),
    # A step ahead wholly inside an IMU hold-up: nothing tells it from a
    # LiDAR silence until the stamps come back. Catches the scans after it
    # dropped behind a chain bridged over the step (20 scans, 25 m APE).
    ("step_inside_hold", "walk_1khz_28s", step_inside_hold(2 * S), BOTH, TOLERANCE),
    # Catches a scan stamped far ahead that stalls the Handle or wrecks the
    # filter, and a guard against it that drops honest scans.
    ("far_int32_max", "walk", far_ahead(lambda t: (2**31 - 1) * S), BOTH, TOLERANCE),
    ("far_1e6s_ahead", "walk", far_ahead(lambda t: t + 10**6 * S), BOTH, TOLERANCE),
    # Drivers that read a 1 kHz IMU every 100 ms and stamp the whole read
    # with the read time. Catches a stopped clock judged by a count of
    # samples (beyond 64 in a row every sample and scan dropped).
    ("read_100_equal_1khz", "walk_1khz", bursts(100, 0), BOTH, TOLERANCE),
    # A driver that hands the IMU over every half second. With
    # lidar.as_sync most spans end up to 0.4 s past the last sample queued.
    # Catches that sample's motion held to their ends: a walker's step
    # caught at one point of its bob acts as a steady acceleration (11 m
    # APE on the 28 s walk, 20 m at 200 Hz).
    ("reads_500ms", "walk_1khz_28s", reads(500 * MS), BOTH, TOLERANCE),
    # Catches two samples of one read stamped far off taken for a jump out
    # and a jump back (two new starts), and one stamp 0.7 s ahead that
    # stops the stream for 0.7 s (4 to 8 scans dropped).
    ("absurd_pair", "walk", absurd_stamps(105, 2, lambda t: t + 10**6 * S), BOTH, TOLERANCE),
    ("one_stamp_700ms_ahead", "walk_1khz", absurd_stamps(105, 1, lambda t: t + 700 * MS),
     BOTH, TOLERANCE),
]

# Gaps in the streams that the engine bridges: every scan registers, none
# starts it afresh, and the pose stream stays continuous. Per row: the APE
# bound over the clean run's and the bound on the largest step between poses
# beyond the truth's [m]. With the LiDAR running on, the registration keeps
# the bridged pose on track: measured 0.043 m (walk, clean 0.024) and 0.030
# m (car, clean 0.013), steps 0.15 m beyond the truth; a start afresh at the
# gap gave 1.1 to 3.3 m (walk) and 4.7 to 33 m (car), with steps of 0.7 to
# 18.7 m. In a brown-out the car's 1.5 s are dead-reckoned, and its LiDAR,
# which sees mostly the ground, cannot take the error back: measured 0.8 to
# 1.1 m, steps 0.5 m (a start afresh: 4.9 to 9.3 m, steps 6.8 m).
GAP_ROWS = [
    ("imu_lost_1200ms", "walk", lost(104.05, 1.2), 0.1, 0.3),
    ("imu_lost_1200ms", "car", lost(106.05, 1.2), 0.1, 0.3),
    ("brown_out_1500ms", "car", lost(106.05, 1.5, ("imu", "cloud", "odom")), 1.5, 0.8),
]

CASES = [pytest.param(row, mode, id=f"{row[0]}-{mode}") for row in ROWS for mode in row[3]]

SAME_STAMPS = "Found the same stamps from IMU, skipping a msg"
DROPPED = re.compile(r"Dropped scan \d+")


@pytest.fixture(scope="module")
def drives(generate, tmp_path_factory):
    """run(drive, as_sync, change, capfd) → (Replay, APE [m], its log, its
    seconds); clean(drive, as_sync, capfd) the same for the clean delivery,
    run once."""
    clean_runs = {}

    def run(drive, as_sync, change, capfd):
        options = dict(DRIVES[drive])
        scenario = generate(options.pop("name"), **options)
        config = tmp_path_factory.mktemp("config") / "run.sel"
        config.write_text(scenario.config_text(
            "\n" + EXTRA.get(drive, "") + f"lidar.as_sync = {'true' if as_sync else 'false'}\n"))
        handle = tavrine.Handle(str(config))
        capfd.readouterr()
        started = time.monotonic()
        replay = delivery.replay(handle, scenario, change(delivery.honest(scenario)),
                                 as_sync=as_sync, seeding=SEEDING, echo_log=False)
        seconds = time.monotonic() - started
        del handle
        clouds, poses = replay.match(scenario)
        truth = scenario.truth_base_link[clouds][:, :3, 3]
        ape = evaluate.ape_rmse(poses[:, :3, 3], truth) if len(clouds) >= 3 else math.inf
        replay.step_excess = float(np.max(np.abs(
            np.linalg.norm(np.diff(poses[:, :3, 3], axis=0), axis=1)
            - np.linalg.norm(np.diff(truth, axis=0), axis=1)), initial=0.0))
        return replay, ape, replay.log + capfd.readouterr().err, seconds

    def clean(drive, as_sync, capfd):
        key = (drive, as_sync)
        if key not in clean_runs:
            clean_runs[key] = run(drive, as_sync, lambda d: d, capfd)
        return clean_runs[key]

    return run, clean


def check_registration(replay):
    """Every scan the rules keep registered, none that they drop."""
    assert replay.stalled is None, replay.stalled
    registered = set(replay.registered())
    required, forbidden = replay.expected(crowded_may_drop=True)
    missing = [replay.clouds[i] for i in required if i not in registered]
    extra = [replay.clouds[i] for i in forbidden if i in registered]
    assert not missing, f"{len(missing)} of {len(required)} scans not registered: clouds {missing}"
    assert not extra, f"scans registered that the rules drop: clouds {extra}"


# Catches a replay that overruns the engine's queues or a drive that does
# not register cleanly: the rows are held to these runs.
@pytest.mark.parametrize("as_sync", [False, True], ids=["waiting", "as_sync"])
@pytest.mark.parametrize("drive", sorted(DRIVES))
def test_clean_delivery(drives, capfd, drive, as_sync):
    _, clean = drives
    replay, ape, log, _ = clean(drive, as_sync, capfd)
    check_registration(replay)
    assert len(replay.registered()) == len(replay.ids) - SEEDING
    assert "queue is full" not in log and "Scan dropped" not in log, log
    assert ape < 0.05, ape  # measured 0.013 to 0.030 m


# Catches honest sensor timing that the engine mishandles: each row's
# comment in ROWS names the fault.
@pytest.mark.parametrize("row, mode", CASES)
def test_timing(drives, generate, capfd, row, mode):
    name, drive, change, _, bound = row
    as_sync = mode == "as_sync"
    run, clean = drives
    _, clean_ape, _, _ = clean(drive, as_sync, capfd)
    replay, ape, log, seconds = run(drive, as_sync, change, capfd)
    check_registration(replay)
    if name.startswith("step_"):
        # Scans moved onto the IMU's clock are still reported at their own
        # stamps, on the LiDAR's clock (the latest point kept may lie a
        # little before the sweep's end).
        options = dict(DRIVES[drive])
        scenario = generate(options.pop("name"), **options)
        fed = {m.k: m.stamp for m in change(delivery.honest(scenario)) if m.kind == "cloud"}
        offsets = delivery.latest_offsets_ns(scenario)
        results = {r["scan_id"]: r for r in replay.results}
        for i in replay.registered():
            r, k = results[replay.ids[i]], replay.clouds[i]
            stamp = r["timestamp_sec"] * S + r["timestamp_nanosec"]
            assert abs(stamp - (fed[k] + int(offsets[k]))) <= 10 * MS, (k, stamp, fed[k])
    assert "IMU queue is full" not in log
    assert all(np.isfinite(r["position"]).all() and np.isfinite(r["orientation"]).all()
               for r in replay.results)
    if bound is not None:
        assert ape < clean_ape + bound, (ape, clean_ape)
    if name.startswith(("read_", "absurd_", "one_stamp")):
        assert not DROPPED.search(log) and "starting afresh" not in log, log
    if name.endswith("_equal"):
        # Debounced: at most one record per second (warning_debounce).
        same = len(re.findall(re.escape(SAME_STAMPS), log))
        assert same <= math.ceil(seconds) + 1, (same, seconds)


# Catches a gap in one stream (or both, their clocks running on) taken for a
# jump of the clocks: the pose back at the origin, a new map, the scans of
# the gap dropped. The pose must carry on across it.
@pytest.mark.parametrize("as_sync", [False, True], ids=["waiting", "as_sync"])
@pytest.mark.parametrize("name, drive, change, ape_bound, step_bound", GAP_ROWS,
                         ids=[f"{row[0]}_{row[1]}" for row in GAP_ROWS])
def test_gap_is_bridged(drives, capfd, name, drive, change, ape_bound, step_bound, as_sync):
    run, clean = drives
    _, clean_ape, _, _ = clean(drive, as_sync, capfd)
    replay, ape, log, _ = run(drive, as_sync, change, capfd)
    assert replay.stalled is None, replay.stalled
    assert "starting afresh" not in log and not DROPPED.search(log), log
    assert len(replay.registered()) == len(replay.ids) - SEEDING
    assert ape < clean_ape + ape_bound, (ape, clean_ape)
    assert replay.step_excess < step_bound, replay.step_excess


# Catches wheel odometry that makes dead reckoning through a long LiDAR
# silence worse instead of better: the wheels give the rear axle's velocity,
# which the car's turns (up to 0.48 rad/s) move up to 0.6 m/s off that of
# the IMU 1.2 m ahead. Taken for the IMU's own, under Differential that
# error leaks into the one world axis measured: 20 s dead-reckoned gave
# 2.33 m APE and a 5.28 m step at the LiDAR's return with the wheels,
# against 0.075 m and 0.53 m without (0.019 m and 0.043 m with them since).
# Wheels may cost at most their own noise: 0.02 m/s per reading, 50 a
# second, walks 0.02 m/s × 0.02 s × sqrt(1000) = 0.013 m over 20 s.
def test_wheels_help_dead_reckoning_through_a_long_silence(drives, generate, capfd):
    run, _ = drives
    options = dict(DRIVES["car_35s"])
    scenario = generate(options.pop("name"), **options)
    odometry = scenario.meta["odometry"]
    walk = odometry["noise"] / odometry["rate"] * math.sqrt(20 * odometry["rate"])
    figures = []
    for wheels in (True, False):
        replay, ape, _, _ = run("car_35s", False, silence(106, 20, wheels), capfd)
        check_registration(replay)
        clouds, poses = replay.match(scenario)
        steps = np.diff(poses[:, :3, 3], axis=0) - np.diff(
            scenario.truth_base_link[clouds][:, :3, 3], axis=0)
        figures.append((ape, np.linalg.norm(steps, axis=1).max()))
    (ape, step), (ape_without, step_without) = figures
    assert ape <= ape_without + walk, figures
    assert step <= step_without + walk, figures
