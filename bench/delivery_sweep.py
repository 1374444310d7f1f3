"""Generated drives replayed through the Python API as sensor drivers deliver
them, over IMU rates, delivery faults and options, scored as a user watching
the pose stream sees them: the guard for every change to the engine's
timing code.

Each row is a drive (tavrine_simgen, seed 1), a delivery (tools/
tavrine_tools/delivery.py: bursts and reads of up to 200 samples sharing a
stamp, jitter, hold-ups, IMU samples lost, brown-outs of both streams,
silences, an IMU started long before the LiDAR, LiDAR clock steps, jumps of
both clocks, absurd IMU stamps, a frozen IMU clock, faulty and slipping
wheel readings, starts while moving) and options (lidar.as_sync, wheel
odometry). The replay never runs ahead of the engine nor behind real time,
and runs in real time through LiDAR silences (see the delivery module): no
scan is given up because the replay outran the engine. Every row runs in a
process of its own, so that its peak RSS is its own. Per row the table
gives:
- reg/exp: scans registered / scans the rules require (every scan but one
  whose span ends more than 10 s past the newest IMU sample, one behind a
  scan already registered, an old clock's last scans before both clocks
  jumped, and the 3 scans that seed a map), `miss` the required ones not
  registered (scans lost) and `ext` those registered that the rules drop;
- APE [m]: APE RMSE of the base_link positions of every registered result
  after ONE Umeyama alignment over the whole run, all epochs together, as
  a user sees the pose stream: a pose sent back to the origin costs here;
  dAPE the row's APE minus that of the row it is held to (the clean
  delivery of the same drive and options; for a start while moving, the
  same drive and fault started at rest);
- step [m]: the largest ‖p_est[j+1] − p_est[j]‖ − ‖p_true[j+1] − p_true[j]‖
  over consecutive registered results j, j+1 in the order they came: how
  much further than the platform a pose jumped between two results, with
  the truth's move there in brackets (true);
- per epoch APE, each epoch aligned on its own, only beside rows where both
  clocks jumped;
- faults: STALL (the replay stopped, nothing settling for the timeout),
  CRASH (the process died), MISS, EXTRA, RESTART (the log says "starting
  afresh" though the clocks did not jump back), NONFINITE, APE (dAPE over
  0.1 m), STEP (a step over 0.5 m);
- RSS: the row process's peak resident memory [MiB];
- the most frequent log lines, counted, with numbers replaced by `#`.
The full sweep also reports the idle CPU of Handles: the CPU seconds a
process spends over 5 s while 1 and 8 Handles, given nothing, wait.

Randomised deliveries (`--seeds N` for seeds 0..N-1, or `--seeds K..M`):
each seed composes one to three deliveries from the library at random
times and sizes, within what honest drivers do, on a clean drive, with or
without lidar.as_sync and wheel odometry; the seed's number alone fixes
what it composes, and the table prints it. The clean rows they are held to
come along.

The engine under test is the `tavrine` module on PYTHONPATH and the
generator TAVRINE_SIMGEN, e.g. for a build tree at $B (from the repository
root):

    PYTHONPATH=$B/tavrine_py TAVRINE_SIMGEN=$B/sim/tavrine_simgen \\
        python3 bench/delivery_sweep.py --jobs 3 --out sweep.json | tee sweep.txt
    python3 bench/delivery_sweep.py --seeds 200 --jobs 3 --out seeds.json
    python3 bench/delivery_sweep.py --compare before.json after.json

Options: --rows PATTERN (regular expression on row names; the rows they are
held to come along), --seeds N|K..M, --idle (only the idle CPU), --jobs N,
--out FILE (JSON of the table), --quick (the slice CI runs, tavrine_py/
tests/test_delivery_sweep.py), --quiet SECONDS (only for builds that do
not log "Dropped scan N": the replay takes a scan not answered after that
much quiet for dropped), --compare OLD NEW (two tables side by side, rows
or seeds; every one that got worse flagged with the reason: more scans
lost, a restart or stall the old one has not, whole-run APE or step grown
beyond the noise margin, more memory, more idle CPU).

Works with Python 3.8 and NumPy 1.x.
"""

import argparse
import collections
import concurrent.futures
import json
import os
import pathlib
import re
import resource
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tools"))

from tavrine_tools import delivery, evaluate, scenario  # noqa: E402

S, MS, US = 10**9, 10**6, 10**3  # ns
T0 = 100 * S  # every generated drive starts at 100 s
SEEDING = 3  # preprocessing.initial_scan_accumulate, the default

# name → (scenario, tavrine_simgen options, extra configuration). The walk
# loops around a room at walking pace; "car" is a differential robot with
# wheel odometry driving a figure of eight at up to 3.6 m/s; "street" a car
# at up to 5 m/s with wheel odometry; "turn" turns on the spot at up to
# 5.5 rad/s.
DIFFERENTIAL = "wheel.kinematic_model = Differential\n"
DRIVES = {}
for _rate in (100, 200, 400, 1000, 2000):
    DRIVES[f"walk{_rate}"] = ("room_walk", {"imu_rate": _rate}, "")  # 13 s
for _rate in (200, 1000):
    DRIVES[f"walk{_rate}_28s"] = ("room_walk", {"imu_rate": _rate, "duration": 28}, "")
    DRIVES[f"car{_rate}"] = ("wheel_drive", {"imu_rate": _rate}, DIFFERENTIAL)  # 14 s
    DRIVES[f"car{_rate}_28s"] = ("wheel_drive", {"imu_rate": _rate, "duration": 28},
                                 DIFFERENTIAL)
    DRIVES[f"car{_rate}_75s"] = ("wheel_drive", {"imu_rate": _rate, "duration": 75},
                                 DIFFERENTIAL)
    DRIVES[f"street{_rate}"] = ("street", {"imu_rate": _rate, "duration": 14,
                                           "wheel_odometry": True}, "")
DRIVES["car200_40s"] = ("wheel_drive", {"imu_rate": 200, "duration": 40}, DIFFERENTIAL)
DRIVES["street200_28s"] = ("street", {"imu_rate": 200, "duration": 28, "wheel_odometry": True},
                           "")
DRIVES["turn200_20s"] = ("fast_rotation", {"imu_rate": 200, "duration": 20}, "")
# Seconds of data of each drive (the generator's defaults where not given).
_DEFAULT_SECONDS = {"room_walk": 13, "wheel_drive": 14, "fast_rotation": 8, "street": 10}


def seconds_of(drive):
    name, options, _ = DRIVES[drive]
    return options.get("duration", _DEFAULT_SECONDS[name])


class Row:
    """One row: a drive, a delivery change, lidar.as_sync, wheel odometry
    (for drives that have it), whether --quick runs it, and the row its
    APE is held to (`reference`; the clean row of the same drive and
    options unless given). `jumps_back` says the change makes both clocks
    jump back, after which the engine starts afresh."""

    def __init__(self, name, drive, change=None, as_sync=False, odometry=True, quick=False,
                 reference=None, jumps_back=False, about=""):
        self.name, self.drive, self.change = name, drive, change
        self.as_sync, self.odometry, self.quick = as_sync, odometry, quick
        self.reference, self.jumps_back, self.about = reference, jumps_back, about

    @property
    def clean(self):
        """The name of the clean row of the same drive and options."""
        return "clean_{}{}{}".format(self.drive, "_sync" if self.as_sync else "",
                                     "" if self.odometry or not has_odometry(self.drive)
                                     else "_no_odom")

    @property
    def held_to(self):
        return self.reference or self.clean

    def delivery(self, scene):
        d = delivery.honest(scene)
        if not self.odometry:
            d = delivery.without(d, "odom")
        return self.change(d) if self.change else d


def has_odometry(drive):
    name, options, _ = DRIVES[drive]
    return name == "wheel_drive" or options.get("wheel_odometry", False)


def _seconds(x):
    return int(round(x * S))


def _rows():
    rows = []

    def add(name, drive, change, **options):
        rows.append(Row(name, drive, change, **options))

    # Bursts of samples stamped at read time: one stamp shared, or 1 µs apart.
    for rate in (200, 1000):
        for size in (2, 20):
            for spacing, label in ((0, "equal"), (US, "1us")):
                add(f"burst{size}_{label}_{rate}hz", f"walk{rate}",
                    lambda d, size=size, spacing=spacing: delivery.bursts(d, size, spacing),
                    quick=(rate, size, label) == (200, 20, "equal"))
    for size in (5, 10):
        add(f"burst{size}_equal_400hz", "walk400",
            lambda d, size=size: delivery.bursts(d, size, 0))
    for spacing, label in ((0, "equal"), (US, "1us")):
        add(f"burst20_{label}_1000hz_sync", "walk1000",
            lambda d, spacing=spacing: delivery.bursts(d, 20, spacing), as_sync=True)
    # A driver that reads the IMU every 10 to 100 ms and stamps every sample
    # of a read with the read time: 10 to 200 samples share one stamp.
    for rate, period_ms in ((1000, 10), (1000, 50), (1000, 100), (2000, 100)):
        size = rate * period_ms // 1000
        add(f"read_{period_ms}ms_{size}x_{rate}hz", f"walk{rate}",
            lambda d, size=size: delivery.bursts(d, size, 0))
    add("read_100ms_100x_1000hz_sync", "walk1000", lambda d: delivery.bursts(d, 100, 0),
        as_sync=True)
    # Stamps jittered; one sample out of order.
    for rate, amplitude in ((100, 2 * MS), (200, 1 * MS), (1000, 200 * US)):
        add(f"jitter_{amplitude // US}us_{rate}hz", f"walk{rate}",
            lambda d, a=amplitude: delivery.jitter(d, "imu", a))
    add("jitter_200us_1000hz_sync", "walk1000", lambda d: delivery.jitter(d, "imu", 200 * US),
        as_sync=True)
    for rate in (200, 1000):
        add(f"out_of_order_{rate}hz", f"walk{rate}",
            lambda d: delivery.out_of_order(d, T0 + 5 * S + 3 * MS))
    # IMU held back by a link, then delivered at once; the clouds come in
    # real time meanwhile.
    for rate, lengths in ((1000, (1, 4, 15)), (200, (4, 15))):
        for length in lengths:
            add(f"hold_{length}s_{rate}hz", f"walk{rate}_28s",
                lambda d, n=length: delivery.hold_up(d, T0 + 6 * S, n * S))
    for length in (4, 15):
        add(f"hold_{length}s_1000hz_sync", "walk1000_28s",
            lambda d, n=length: delivery.hold_up(d, T0 + 6 * S, n * S), as_sync=True)
    # IMU samples lost (USB hiccups, a busy driver) while the LiDAR and the
    # wheels run on: a walk, a differential robot and a car.
    for kind, label in (("walk", "walk"), ("car", "robot"), ("street", "car")):
        for rate in (200, 1000):
            for length in (0.3, 1.2, 2, 5):
                add(f"imu_lost_{length}s_{label}_{rate}hz", f"{kind}{rate}",
                    lambda d, n=_seconds(length): delivery.imu_lost(d, T0 + 5 * S, n))
    add("imu_lost_2s_walk_1000hz_sync", "walk1000",
        lambda d: delivery.imu_lost(d, T0 + 5 * S, 2 * S), as_sync=True)
    # Both streams off for 1.5 s, their clocks running on (a brown-out).
    for kind, label in (("walk", "walk"), ("car", "robot"), ("street", "car")):
        for rate in (200, 1000):
            add(f"brownout_1.5s_{label}_{rate}hz", f"{kind}{rate}",
                lambda d: delivery.brownout(d, T0 + 5 * S, 1500 * MS))

    # LiDAR silences, also right after the seeding scans.
    def silence(start, length):
        return lambda d: delivery.silence(d, start, length * S)

    for rate in (200, 1000):
        add(f"silence_3s_{rate}hz", f"car{rate}", silence(T0 + 5 * S, 3),
            quick=rate == 200)
        add(f"silence_3s_{rate}hz_no_odom", f"car{rate}", silence(T0 + 5 * S, 3), odometry=False)
        add(f"silence_11s_{rate}hz", f"car{rate}_28s", silence(T0 + 6 * S, 11))
        add(f"silence_60s_{rate}hz", f"car{rate}_75s", silence(T0 + 6 * S, 60))
        add(f"silence_60s_{rate}hz_no_odom", f"car{rate}_75s", silence(T0 + 6 * S, 60),
            odometry=False)
        add(f"seeded_silence_11s_{rate}hz", f"car{rate}_28s", silence(T0 + 300 * MS, 11))
    add("silence_11s_1000hz_sync", "car1000_28s", silence(T0 + 6 * S, 11), as_sync=True)
    add("silence_60s_1000hz_sync", "car1000_75s", silence(T0 + 6 * S, 60), as_sync=True)
    add("seeded_silence_3s_200hz_sync", "car200", silence(T0 + 300 * MS, 3), as_sync=True)
    # The IMU started long before the LiDAR, the rig at rest.
    for rate, leads in ((1000, (5, 30, 120)), (200, (30, 120)), (100, (120,))):
        for lead in leads:
            add(f"early_imu_{lead}s_{rate}hz", f"walk{rate}",
                lambda d, n=lead: delivery.early_imu(d, n * S),
                quick=(rate, lead) == (1000, 120))
    add("early_imu_120s_1000hz_sync", "walk1000", lambda d: delivery.early_imu(d, 120 * S),
        as_sync=True)
    add("early_imu_30s_1000hz_odom", "car1000", lambda d: delivery.early_imu(d, 30 * S))

    # The LiDAR's clock alone steps for 5 s, then is right again.
    def step(ns):
        return lambda d: delivery.clock_step(d, T0 + 6 * S, 5 * S, ns)

    for seconds in (0.5, 2, 30):
        for sign in (1, -1):
            ns = int(sign * seconds * S)
            add("step_{}{}s_200hz".format("+" if sign > 0 else "-", seconds), "walk200_28s",
                step(ns))
    add("step_+2s_1000hz", "walk1000_28s", step(2 * S))
    add("step_-30s_1000hz", "walk1000_28s", step(-30 * S))
    for sign in (1, -1):
        add("step_{}2s_200hz_sync".format("+" if sign > 0 else "-"), "walk200_28s",
            step(sign * 2 * S), as_sync=True)
    # The IMU held up meanwhile, so that the clouds' arrivals tell nothing:
    # the step ends inside the hold-up, or lies wholly inside it.
    def step_in_hold(ns):
        return lambda d: delivery.hold_up(
            delivery.clock_step(d, T0 + 7 * S, 2 * S, ns), T0 + 6 * S, 4 * S)
    for sign in (1, -1):
        label = "+" if sign > 0 else "-"
        add(f"step_{label}2s_ends_in_hold_200hz", "walk200_28s",
            lambda d, ns=sign * 2 * S: delivery.hold_up(step(ns)(d), T0 + 10 * S, 3 * S))
        add(f"step_{label}2s_inside_hold_200hz", "walk200_28s", step_in_hold(sign * 2 * S))
    add("step_-2s_inside_hold_1000hz", "walk1000_28s", step_in_hold(-2 * S))
    add("step_-2s_inside_hold_200hz_sync", "walk200_28s", step_in_hold(-2 * S), as_sync=True)
    add("step_-0.5s_inside_hold_200hz", "walk200_28s", step_in_hold(-S // 2))

    # Both clocks jump 2 s back while the IMU is held up: the LiDAR's stamps
    # go back first, and only the IMU's, once they come, tell both jumped.
    def jump_in_hold(d):
        def held(m):
            return m.kind == "imu" and T0 + 6 * S <= m.stamp < T0 + 10 * S
        out = delivery.arrival_order([
            m.moved(arrival=T0 + 10 * S if held(m) else m.arrival,
                    stamp=m.stamp - 2 * S if m.stamp >= T0 + 7 * S else m.stamp,
                    note="jump" if m.stamp >= T0 + 7 * S else m.note)
            for m in d])
        jumped = [m for m in out if m.note == "jump"]
        for m in jumped[1:]:
            m.note = None
        return out
    add("jump_-2s_inside_hold_200hz", "walk200_28s", jump_in_hold, jumps_back=True)
    # Both clocks jump at 108 s (arrival): back, the engine starts afresh.
    for rate in (200, 1000):
        for seconds in (-30, 30, -5):
            add(f"jump_{seconds:+d}s_{rate}hz", f"walk{rate}_28s",
                lambda d, n=seconds: delivery.clock_jump(d, T0 + 8 * S, n * S),
                jumps_back=seconds < 0)
    add("jump_-30s_quick_200hz", "walk200", lambda d: delivery.clock_jump(d, T0 + 6 * S, -30 * S),
        quick=True, jumps_back=True)
    add("jump_-30s_1000hz_sync", "walk1000_28s",
        lambda d: delivery.clock_jump(d, T0 + 8 * S, -30 * S), as_sync=True, jumps_back=True)
    add("jump_-30s_200hz_odom", "car200_28s",
        lambda d: delivery.clock_jump(d, T0 + 8 * S, -30 * S), jumps_back=True)
    # Both clocks jump 5 s back in the middle of a 6 s LiDAR silence.
    for rate in (200, 1000):
        add(f"jump_-5s_in_silence_{rate}hz", f"walk{rate}_28s",
            lambda d: delivery.clock_jump(delivery.silence(d, T0 + 6 * S, 6 * S), T0 + 9 * S,
                                          -5 * S), jumps_back=True)

    # One absurd IMU stamp, in a LiDAR silence (105 to 108 s) or within a span.
    absurd = {"int32max": lambda t: (2**31 - 1) * S, "1e6s": lambda t: t + 10**6 * S,
              "zero": lambda t: 0}
    for label, stamp in absurd.items():
        for where, at in (("silence", T0 + 6 * S), ("span", T0 + 5 * S + 33 * MS)):
            def change(d, at=at, stamp=stamp, where=where):
                if where == "silence":
                    d = delivery.silence(d, T0 + 5 * S, 3 * S)
                return delivery.absurd_stamp(d, at, stamp(at))
            add(f"absurd_{label}_{where}_200hz", "walk200", change,
                quick=(label, where) == ("int32max", "span"))
    for label in ("int32max", "zero"):
        add(f"absurd_{label}_span_1000hz", "walk1000",
            lambda d, s=absurd[label]: delivery.absurd_stamp(d, T0 + 5 * S + 33 * MS,
                                                             s(T0 + 5 * S)))
    add("absurd_int32max_span_200hz_sync", "walk200",
        lambda d: delivery.absurd_stamp(d, T0 + 5 * S + 33 * MS, (2**31 - 1) * S), as_sync=True)
    # Two samples sharing one absurd stamp (a burst stamped at a bad read
    # time), and one stamp 0.5 or 1 s ahead.
    for rate in (200, 1000):
        for label in ("int32max", "1e6s"):
            add(f"absurd2_{label}_span_{rate}hz", f"walk{rate}",
                lambda d, s=absurd[label]: delivery.absurd_stamp(d, T0 + 5 * S + 33 * MS,
                                                                 s(T0 + 5 * S), count=2))
        for ahead in (0.5, 1):
            at = T0 + 5 * S + 33 * MS
            add(f"ahead_{ahead}s_{rate}hz", f"walk{rate}",
                lambda d, at=at, n=_seconds(ahead): delivery.absurd_stamp(d, at, at + n))
    # The IMU driver's clock freezes, then recovers: a gap the engine bridges.
    for rate in (200, 1000):
        for length in (2, 5):
            add(f"frozen_{length}s_{rate}hz", f"walk{rate}_28s",
                lambda d, n=length: delivery.frozen_clock(d, T0 + 6 * S, n * S))
    add("frozen_5s_1000hz_sync", "walk1000_28s",
        lambda d: delivery.frozen_clock(d, T0 + 6 * S, 5 * S), as_sync=True)

    # Faulty wheel readings.
    for rate in (200, 1000):
        for count in (2, 5):
            for speed, label in ((1000.0, "1000"), (1e308, "1e308")):
                if rate == 1000 and count == 2:
                    continue
                add(f"wheel_spikes_{count}x{label}_{rate}hz", f"car{rate}",
                    lambda d, c=count, v=speed: delivery.wheel_spikes(d, T0 + 5 * S,
                                                                      600 * MS, c, v))
        add(f"wheel_stuck_1000_2s_{rate}hz", f"car{rate}",
            lambda d: delivery.wheel_stuck(d, T0 + 5 * S, 2 * S, 1000.0))
        add(f"wheel_stuck_0_3s_street_{rate}hz", f"street{rate}",
            lambda d: delivery.wheel_stuck(d, T0 + 5 * S, 3 * S, 0.0))
        # A slipping wheel: its speed climbs by 20 m/s over 2 s.
        add(f"wheel_slip_20_2s_{rate}hz", f"car{rate}",
            lambda d: delivery.wheel_slip(d, T0 + 5 * S, 2 * S, 20.0))
    add("wheel_slip_20_2s_street_200hz", "street200",
        lambda d: delivery.wheel_slip(d, T0 + 5 * S, 2 * S, 20.0))
    add("wheel_stuck_20_1s_200hz", "car200",
        lambda d: delivery.wheel_stuck(d, T0 + 5 * S, 1 * S, 20.0))
    add("wheel_stuck_1000_2s_200hz_sync", "car200",
        lambda d: delivery.wheel_stuck(d, T0 + 5 * S, 2 * S, 1000.0), as_sync=True)
    add("wheel_spikes_5x1e308_200hz_sync", "car200",
        lambda d: delivery.wheel_spikes(d, T0 + 5 * S, 600 * MS, 5, 1e308), as_sync=True)

    # Starts while moving, each held to the same drive started at rest with
    # the same fault at the same time after the start: no fault, a LiDAR
    # silence a few seconds after the start, clouds lost right after the
    # seeding scans.
    # drive, label, start while moving [s into the drive], silence after [s], silence [s]
    starts = (("walk200_28s", "walk", 10, 6, 8), ("street200_28s", "car", 8, 6, 6),
              ("car200_40s", "robot", 20, 6, 10), ("turn200_20s", "turn", 4, 4, 4))
    for drive, label, moving, after, length in starts:
        faults = {"": lambda d, t: d,
                  "_silence": lambda d, t, a=after, n=length: delivery.silence(
                      d, t + a * S, n * S),
                  "_lost": lambda d, t: delivery.lose_clouds(d, SEEDING, 3)}
        for fault, apply in faults.items():
            rest = f"start_{label}_rest{fault}"
            if fault:
                add(rest, drive, lambda d, f=apply: f(d, T0))
            add(f"start_{label}_moving{fault}", drive,
                lambda d, f=apply, t=T0 + moving * S: f(delivery.start_at(d, t), t),
                reference=rest if fault else None)

    # The clean delivery of every drive and options the rows use.
    seen = set()
    for row in list(rows):
        if row.clean not in seen:
            seen.add(row.clean)
            rows.append(Row(row.clean, row.drive, None, row.as_sync, row.odometry,
                            quick=row.quick))
    return rows


ROWS = _rows()
BY_NAME = {row.name: row for row in ROWS}
assert len(BY_NAME) == len(ROWS), "row names repeat"


def select(pattern=None, quick=False):
    """The rows whose names match `pattern` (or the --quick slice), with
    the rows they are held to."""
    chosen = [r for r in ROWS if (r.quick if quick else True)
              and (pattern is None or re.search(pattern, r.name))]
    names = {r.name for r in chosen} | {r.held_to for r in chosen} | {r.clean for r in chosen}
    return [r for r in ROWS if r.name in names]


# Randomised deliveries: each seed composes one to three deliveries from the
# library below, at random times and sizes within what honest drivers do,
# on a clean drive, with or without lidar.as_sync and wheel odometry.
SEED_DRIVES = ("walk200", "walk1000", "car200", "car1000", "street200", "street1000")
# The order in which composed deliveries apply: losses first, then how
# samples are read and stamped, then arrival, then faults of single
# readings, then a jump of both clocks.
_ORDER = ("early_imu", "start_at", "imu_lost", "brownout", "silence", "bursts", "jitter",
          "hold_up", "out_of_order", "wheel", "absurd", "jump")


# Faults over a window: the transform and the shortest and longest window [s].
_WINDOWS = {"imu_lost": (delivery.imu_lost, 0.3, 5), "brownout": (delivery.brownout, 0.3, 3),
            "silence": (delivery.silence, 0.5, 8), "hold_up": (delivery.hold_up, 0.5, 6)}
# The share of seeds whose LiDAR clock steps alone for a while.
LIDAR_STEP_SHARE = 0.2
# Absurd stamps, from the honest stamp t and a lead [ns].
_ABSURD = {"int32max": lambda t, n: (2**31 - 1) * S, "1e6s": lambda t, n: t + 10**6 * S,
           "zero": lambda t, n: 0, "ahead": lambda t, n: t + n}


def _absurd(d, at, label, ahead, count):
    return delivery.absurd_stamp(d, at, _ABSURD[label](at, ahead), count=count)


def compose(seed):
    """Seed `seed`'s delivery: (Row named "seedN", what it composed as
    text). The same number composes the same delivery on any machine."""
    rng = np.random.default_rng(seed)
    drive = SEED_DRIVES[int(rng.integers(len(SEED_DRIVES)))]
    rate = DRIVES[drive][1]["imu_rate"]
    as_sync = bool(rng.random() < 0.3)
    odometry = has_odometry(drive) and bool(rng.random() < 0.7)
    end = T0 + seconds_of(drive) * S
    kinds = [k for k in _ORDER if k != "wheel" or odometry]
    picked = set(rng.choice(kinds, int(rng.integers(1, 4)), replace=False).tolist())
    if {"early_imu", "start_at"} <= picked:
        picked.discard("early_imu")  # an IMU repeated at rest cannot lead a start while moving

    def when(longest=0.0):
        """A time for a fault of up to `longest` s that leaves 2 s after it."""
        return T0 + _seconds(rng.uniform(2.0, max(2.5, (end - T0) / S - 2.0 - longest)))

    def length(lo, hi):
        return _seconds(rng.uniform(lo, hi))

    # (text, transform, time or None, further arguments): the transform
    # takes the delivery, then the time moved by early_imu's lead (when it
    # has one), then the arguments.
    steps = []
    lead = 0
    for kind in _ORDER:
        if kind not in picked:
            continue
        if kind == "early_imu":
            lead = length(1, 60)
            steps.append(("IMU started {:.1f} s early".format(lead / S), delivery.early_imu,
                          None, (lead,)))
        elif kind == "start_at":
            at = T0 + length(1, 6)
            steps.append(("start at {:.2f} s into the drive".format((at - T0) / S),
                          delivery.start_at, at, ()))
        elif kind in _WINDOWS:
            apply, lo, hi = _WINDOWS[kind]
            n = length(lo, hi)
            at = when(n / S)
            steps.append(("{} at {:.2f} s for {:.2f} s".format(kind, (at - T0) / S, n / S),
                          apply, at, (n,)))
        elif kind == "bursts":
            period_ms = int(rng.choice([5, 10, 20, 50, 100]))
            size = max(2, rate * period_ms // 1000)
            spacing = int(rng.choice([0, US]))
            steps.append(("reads of {} samples {} ns apart".format(size, spacing),
                          delivery.bursts, None, (size, spacing)))
        elif kind == "jitter":
            amplitude = int(rng.uniform(0.05, 0.4) * S / rate)
            steps.append(("IMU stamps jittered by {} us".format(amplitude // US),
                          delivery.jitter, None, ("imu", amplitude, seed)))
        elif kind == "out_of_order":
            at = when()
            steps.append(("a sample out of order at {:.2f} s".format((at - T0) / S),
                          delivery.out_of_order, at, ()))
        elif kind == "wheel":
            fault = str(rng.choice(["stuck", "spikes", "slip"]))
            at = when(3.0)
            if fault == "stuck":
                speed, n = float(rng.choice([0.0, 20.0, 1000.0])), length(0.5, 3)
                text = "wheel stuck at {:g} m/s for {:.2f} s".format(speed, n / S)
                apply, args = delivery.wheel_stuck, (n, speed)
            elif fault == "spikes":
                count, speed = int(rng.integers(1, 6)), float(rng.choice([1000.0, 1e308]))
                text = "{} wheel readings of {:g} m/s".format(count, speed)
                apply, args = delivery.wheel_spikes, (600 * MS, count, speed)
            else:
                gain, n = float(rng.uniform(5, 20)), length(1, 3)
                text = "wheel slipping +{:.1f} m/s over {:.2f} s".format(gain, n / S)
                apply, args = delivery.wheel_slip, (n, gain)
            steps.append((text + " at {:.2f} s".format((at - T0) / S), apply, at, args))
        elif kind == "absurd":
            at, count = when() + 33 * MS, int(rng.integers(1, 3))
            label = str(rng.choice(list(_ABSURD)))
            ahead = length(0.5, 1)
            text = "{} sample(s) stamped {} at {:.2f} s".format(
                count, label if label != "ahead" else "{:.2f} s ahead".format(ahead / S),
                (at - T0) / S)
            steps.append((text, _absurd, at, (label, ahead, count)))
        elif kind == "jump":
            at, back = when(), length(1, 30)
            steps.append(("both clocks jump {:.2f} s back at {:.2f} s".format(
                back / S, (at - T0) / S), delivery.clock_jump, at, (-back,)))

    # Deliveries added to the library later draw from a stream of their own,
    # so that every seed that does not draw them composes what it did.
    later = np.random.default_rng([seed, 1])
    if later.random() < LIDAR_STEP_SHARE:
        n = _seconds(later.uniform(1, 8))
        step = _seconds(later.uniform(0.5, 5)) * (1 if later.random() < 0.5 else -1)
        at = T0 + _seconds(later.uniform(2.0, max(2.5, (end - T0 - n) / S - 2.0)))
        text = "the LiDAR clock alone {:+.2f} s at {:.2f} s for {:.2f} s".format(
            step / S, (at - T0) / S, n / S)
        # Before a jump of both clocks, which moves the LiDAR's stamps too.
        place = len(steps) - (1 if "jump" in picked else 0)
        steps.insert(place, (text, delivery.clock_step, at, (n, step)))

    def change(d):
        for _, apply, at, args in steps:
            d = apply(d, *args) if at is None else apply(d, at + lead, *args)
        return d

    text = "{}{}{}: {}".format(drive, " as_sync" if as_sync else "",
                                " odom" if odometry else "",
                                "; ".join(step[0] for step in steps))
    row = Row("seed{}".format(seed), drive, change, as_sync, odometry,
              jumps_back="jump" in picked, about=text)
    return row, text


def clean_of(row):
    """The clean row `row` is held to."""
    return Row(row.clean, row.drive, None, row.as_sync, row.odometry)


def row_named(name):
    """A listed row, a seed's ("seedN") or the clean row of a seed's drive
    and options."""
    if name.startswith("seed") and name[4:].isdigit():
        return compose(int(name[4:]))[0]
    if name not in BY_NAME:
        for drive in SEED_DRIVES:
            for as_sync in (False, True):
                for odometry in (False, True):
                    row = clean_of(Row("", drive, None, as_sync, odometry))
                    if row.name == name:
                        return row
    return BY_NAME[name]


def generate(drive, directory):
    name, options, _ = DRIVES[drive]
    return scenario.generate(name, pathlib.Path(directory) / drive, **options)


def config_text(row, scene):
    extra = DRIVES[row.drive][2]
    return scene.config_text("\n" + extra + "lidar.as_sync = {}\n".format(
        "true" if row.as_sync else "false"))


_NUMBER = re.compile(r"[-+]?\d+(\.\d+)?(e[-+]?\d+)?")
RESTART = "starting afresh"


def top_log_lines(text, most=3):
    """The most frequent log lines, numbers replaced by #: [(count, line)]."""
    counts = collections.Counter(
        _NUMBER.sub("#", line.rsplit("] ", 1)[-1]).strip() for line in text.splitlines()
        if line.strip())
    return [(n, line) for line, n in counts.most_common(most)]


def scores(replay, scene):
    """What a user watching the pose stream sees, from the registered
    results in the order they came:
    - ape [m]: APE RMSE of the base_link positions after ONE Umeyama
      alignment over the whole run (every registered pose, every epoch);
      a pose that goes back to the origin after a restart costs here;
    - step [m]: the largest ‖p_est[j+1] − p_est[j]‖ − ‖p_true[j+1] −
      p_true[j]‖ over consecutive registered results j, j+1 (the estimate's
      move between two poses beyond the truth's over the same two scans),
      with `step_true` [m] the truth's move there;
    - epoch_ape [m]: per epoch, each aligned on its own, only when both
      clocks jumped (more than one epoch).
    None where fewer than 3 poses (step: 2)."""
    positions, poses = scene.match(replay.ids, replay.results)
    out = {"ape": None, "step": None, "step_true": None, "epoch_ape": None}
    if len(positions) < 2:
        return out
    clouds = np.asarray(replay.clouds, np.int64)[positions]
    estimate = poses[:, :3, 3]
    truth = scene.truth_base_link[clouds][:, :3, 3]
    moved = np.linalg.norm(np.diff(estimate, axis=0), axis=1)
    true_moved = np.linalg.norm(np.diff(truth, axis=0), axis=1)
    j = int(np.argmax(moved - true_moved))
    out["step"], out["step_true"] = float(moved[j] - true_moved[j]), float(true_moved[j])
    if len(positions) >= 3:
        out["ape"] = evaluate.ape_rmse(estimate, truth)
    if len(replay.starts) > 1:
        epochs = np.array([replay.epoch(int(i)) for i in positions])
        out["epoch_ape"] = [evaluate.ape_rmse(estimate[epochs == e], truth[epochs == e])
                            if np.sum(epochs == e) >= 3 else None
                            for e in range(len(replay.starts))]
    return out


def run_row(row, scene, handle_factory, quiet=None, timeout=60.0):
    """Replays one row through a Handle made by handle_factory(config text);
    the row's figures as a dict (RSS left to the caller)."""
    handle = handle_factory(config_text(row, scene))
    started = time.monotonic()
    replay = delivery.replay(handle, scene, row.delivery(scene), as_sync=row.as_sync,
                             seeding=SEEDING, timeout=timeout, quiet=quiet, echo_log=False)
    seconds = time.monotonic() - started
    del handle
    required, forbidden = replay.expected()
    registered = set(replay.registered())
    out = {
        "row": row.name, "clean": row.held_to, "about": row.about,
        "jumps_back": row.jumps_back, "fed": len(replay.ids),
        "registered": len(registered), "expected": len(required),
        "missing": sum(1 for i in required if i not in registered),
        "extra": sum(1 for i in forbidden if i in registered),
        "restarts": replay.log.count(RESTART), "stalled": replay.stalled,
        "seconds": round(seconds, 2), "log": top_log_lines(replay.log),
        "nonfinite": sum(1 for r in replay.results
                         if not (np.isfinite(r["position"]).all()
                                 and np.isfinite(r["orientation"]).all())),
    }
    out.update(scores(replay, scene))
    return out


def _factory(tmp):
    """A Handle factory writing each configuration into `tmp`; the first
    Handle of the process sets the log level."""
    import tavrine

    first = pathlib.Path(tmp) / "log.sel"
    first.write_text('output.terminal.log_level = "warn,brisel=info"\n'
                     "parallelism.num_threads = 2\n")
    tavrine.Handle(str(first))
    counter = [0]

    def factory(text):
        counter[0] += 1
        path = pathlib.Path(tmp) / "run{}.sel".format(counter[0])
        path.write_text(text)
        return tavrine.Handle(str(path))

    return factory


def _peak_rss_mib():
    return round(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0, 1)


def _child(name, drives_dir, quiet):
    """One row (or seed) in this process."""
    with tempfile.TemporaryDirectory() as tmp:
        factory = _factory(tmp)
        row = row_named(name)
        out = run_row(row, scenario.load(pathlib.Path(drives_dir) / row.drive), factory, quiet)
    out["rss_mib"] = _peak_rss_mib()
    print("ROW " + json.dumps(out), flush=True)


# The idle cost of Handles: CPU seconds this process spends over IDLE_SECONDS
# while 1 and 8 Handles, given nothing, wait.
IDLE_SECONDS = 5.0
IDLE_COUNTS = (1, 8)


def _idle_child(count):
    with tempfile.TemporaryDirectory() as tmp:
        factory = _factory(tmp)
        handles = [factory("") for _ in range(count)]
        time.sleep(0.5)  # let the threads start
        before = resource.getrusage(resource.RUSAGE_SELF)
        wall = time.monotonic()
        time.sleep(IDLE_SECONDS)
        after = resource.getrusage(resource.RUSAGE_SELF)
        wall = time.monotonic() - wall
        del handles
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    print("IDLE " + json.dumps({"handles": count, "cpu_s": round(cpu, 4),
                                "wall_s": round(wall, 2),
                                "core_percent": round(100.0 * cpu / wall, 3)}), flush=True)


def idle_report():
    """[{handles, cpu_s, wall_s, core_percent}] for IDLE_COUNTS."""
    out = []
    for count in IDLE_COUNTS:
        done = subprocess.run([sys.executable, os.path.abspath(__file__), "--idle-child",
                               str(count)], capture_output=True, text=True, timeout=120)
        line = next((x for x in done.stdout.splitlines() if x.startswith("IDLE ")), None)
        out.append(json.loads(line[5:]) if line else
                   {"handles": count, "cpu_s": None, "wall_s": None, "core_percent": None,
                    "error": done.stderr[-300:]})
    return out


def idle_lines(idle):
    return ["idle: {} Handle(s) used {} CPU s over {} s ({} % of a core)".format(
        r["handles"], r["cpu_s"], r["wall_s"], r["core_percent"]) for r in idle]


def run_isolated(row, drives_dir, quiet=None):
    """Runs one row (or seed) in a process of its own, so that its peak RSS
    is its own; its figures with "rss_mib"."""
    command = [sys.executable, os.path.abspath(__file__), "--child", row.name, str(drives_dir)]
    if quiet is not None:
        command += ["--quiet", str(quiet)]
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=1800)
    except subprocess.TimeoutExpired:
        return _failed(row, "crash: no end after 1800 s")
    for line in done.stdout.splitlines():
        if line.startswith("ROW "):
            return json.loads(line[4:])
    return _failed(row, "crash: exit {}: {}".format(done.returncode, done.stderr[-300:].strip()))


def _failed(row, why):
    return {"row": row.name, "clean": row.held_to, "about": row.about,
            "jumps_back": row.jumps_back, "fed": None, "registered": 0, "expected": None,
            "missing": None, "extra": None, "restarts": 0, "ape": None, "step": None,
            "step_true": None, "epoch_ape": None, "stalled": why, "seconds": None, "log": [],
            "nonfinite": 0, "rss_mib": None}


def with_clean(results):
    """Adds dape (row APE minus that of the row it is held to) to every
    result."""
    by_name = {r["row"]: r for r in results}
    for r in results:
        clean = by_name.get(r["clean"])
        r["dape"] = (r["ape"] - clean["ape"] if clean and r["ape"] is not None
                     and clean["ape"] is not None else None)
    return results


# A row looks wrong when its APE exceeds that of the row it is held to by
# more than DAPE_FLAG, or a pose moves STEP_FLAG further than the truth
# between two results [m].
DAPE_FLAG, STEP_FLAG = 0.1, 0.5


def faults(r):
    """Why a row looks wrong, or [] (a look, not a verdict)."""
    out = []
    if r["stalled"]:
        out.append("STALL" if not r["stalled"].startswith("crash") else "CRASH")
    if r.get("missing"):
        out.append("MISS {}".format(r["missing"]))
    if r.get("extra"):
        out.append("EXTRA {}".format(r["extra"]))
    if r.get("restarts") and not r.get("jumps_back"):
        out.append("RESTART")
    if r.get("nonfinite"):
        out.append("NONFINITE")
    if r["ape"] is None and not r["stalled"]:
        out.append("NO POSES")
    elif r.get("dape") is not None and r["dape"] > DAPE_FLAG:
        out.append("APE")
    if r.get("step") is not None and r["step"] > STEP_FLAG:
        out.append("STEP")
    return out


def _fmt(value, form="{:.3f}"):
    return "-" if value is None else form.format(value)


def table(results):
    lines = ["{:<34} {:>8} {:>4} {:>3} {:>7} {:>7} {:>7} {:>6} {:>5} {:>5}  {}".format(
        "row", "reg/exp", "miss", "ext", "APE", "dAPE", "step", "(true)", "RSS", "sec",
        "faults | top log")]
    for r in results:
        log = "; ".join("{}x {}".format(n, line[:60]) for n, line in r["log"])
        found = faults(r)
        lines.append("{:<34} {:>8} {:>4} {:>3} {:>7} {:>7} {:>7} {:>6} {:>5} {:>5}  {}{}".format(
            r["row"], "{}/{}".format(r["registered"], _fmt(r["expected"], "{}")),
            _fmt(r["missing"], "{}"), _fmt(r["extra"], "{}"), _fmt(r["ape"]),
            _fmt(r.get("dape"), "{:+.3f}"), _fmt(r["step"]), _fmt(r["step_true"], "{:.2f}"),
            _fmt(r["rss_mib"], "{:.0f}M"), _fmt(r["seconds"], "{:.1f}"),
            " ".join(found) + " | " if found else "| ", log))
        if r.get("epoch_ape"):
            lines.append("    per epoch APE: " + ", ".join(_fmt(x) for x in r["epoch_ape"]))
        if r.get("about"):
            lines.append("    " + r["about"])
        if r["stalled"]:
            lines.append("    stalled: " + r["stalled"][:200])
    return "\n".join(lines)


# --compare: a row (or seed) got worse when it loses more scans, restarts or
# stalls where the old one did not, its whole-run APE or step grows by more
# than the noise margin (APE_MARGIN_M or STEP_MARGIN_M plus MARGIN_SHARE of
# the old figure), or its RSS grows by more than RSS_GROWTH and
# RSS_MARGIN_MIB. Two runs of the same build on 60 seeds differed by up to
# 0.064 m in one step (reads of 100 samples sharing one stamp, most scans
# lost) and by less than the APE margin everywhere.
APE_MARGIN_M, STEP_MARGIN_M, MARGIN_SHARE = 0.02, 0.1, 0.1
RSS_GROWTH, RSS_MARGIN_MIB = 1.5, 50.0


def _grew(old, new, margin):
    if old is None:
        return False
    return new is None or new > old + margin + MARGIN_SHARE * abs(old)


def worse(old, new):
    """Why `new` is worse than `old` (the same row or seed), or []."""
    out = []
    if new["stalled"] and not old["stalled"]:
        out.append("stalled")
    lost_old = old["missing"] if old["missing"] is not None else old.get("fed") or 0
    lost_new = new["missing"] if new["missing"] is not None else new.get("fed") or 0
    if lost_new > lost_old:
        out.append("scans lost {}>{}".format(lost_new, lost_old))
    if new.get("restarts") and not old.get("restarts"):
        out.append("restart")
    if _grew(old["ape"], new["ape"], APE_MARGIN_M):
        out.append("APE {}>{}".format(_fmt(new["ape"]), _fmt(old["ape"])))
    if _grew(old.get("step"), new.get("step"), STEP_MARGIN_M):
        out.append("step {}>{}".format(_fmt(new.get("step")), _fmt(old.get("step"))))
    if (new["rss_mib"] is not None and old["rss_mib"] is not None
            and new["rss_mib"] > old["rss_mib"] * RSS_GROWTH
            and new["rss_mib"] > old["rss_mib"] + RSS_MARGIN_MIB):
        out.append("RSS {:.0f}M>{:.0f}M".format(new["rss_mib"], old["rss_mib"]))
    return out


def compare(old_path, new_path):
    old_doc = json.loads(pathlib.Path(old_path).read_text())
    new_doc = json.loads(pathlib.Path(new_path).read_text())
    old = {r["row"]: r for r in old_doc["rows"]}
    new = {r["row"]: r for r in new_doc["rows"]}

    def cell(r):
        if r is None:
            return "{:>8} {:>7} {:>7} {:>2} {:>5} {:>5}".format("-", "-", "-", "-", "-", "-")
        return "{:>8} {:>7} {:>7} {:>2} {:>5} {:>5}".format(
            "{}/{}".format(r["registered"], _fmt(r["expected"], "{}")), _fmt(r["ape"]),
            _fmt(r.get("step")), "R" if r.get("restarts") else "",
            "STALL" if r["stalled"] else "", _fmt(r["rss_mib"], "{:.0f}M"))

    print("{:<34} {:^40} | {:^40}".format("row", "old: reg/exp APE step R stall RSS",
                                          "new: reg/exp APE step R stall RSS"))
    flagged = []
    for name in list(old) + [n for n in new if n not in old]:
        o, n = old.get(name), new.get(name)
        mark = ", ".join(worse(o, n)) if o and n else ""
        if mark:
            flagged.append((name, mark, (n or o).get("about", "")))
        print("{:<34} {} | {}  {}".format(name, cell(o), cell(n),
                                           "WORSE: " + mark if mark else ""))
    for name, side in ((old_doc, "old"), (new_doc, "new")):
        for line in idle_lines(name.get("idle") or []):
            print(side + " " + line)
    for o, n in zip(old_doc.get("idle") or [], new_doc.get("idle") or []):
        if (o.get("cpu_s") is not None and n.get("cpu_s") is not None
                and n["cpu_s"] > o["cpu_s"] + 0.05 + 0.5 * o["cpu_s"]):
            flagged.append(("idle_{}".format(n["handles"]), "idle CPU {}>{} s".format(
                n["cpu_s"], o["cpu_s"]), ""))
    print("\n{} of {} worse".format(len(flagged), len(new)))
    for name, mark, about in flagged:
        print("WORSE {}: {}{}".format(name, mark, "  [{}]".format(about) if about else ""))


def _seed_range(text):
    """"N" → seeds 0..N-1; "K..M" → seeds K..M."""
    if ".." in text:
        low, high = text.split("..")
        return list(range(int(low), int(high) + 1))
    return list(range(int(text)))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", help="regular expression on row names")
    parser.add_argument("--jobs", type=int, default=3)
    parser.add_argument("--out", help="write the table as JSON here")
    parser.add_argument("--quick", action="store_true", help="the small slice CI runs")
    parser.add_argument("--seeds", "--random", dest="seeds", metavar="N|K..M",
                        help="randomised deliveries: seeds 0..N-1, or K..M")
    parser.add_argument("--idle", action="store_true",
                        help="only the idle CPU of Handles (the full sweep includes it)")
    parser.add_argument("--quiet", type=float, default=None,
                        help="seconds of quiet taken for a drop (old builds only)")
    parser.add_argument("--compare", nargs=2, metavar=("OLD", "NEW"))
    parser.add_argument("--child", nargs=2, metavar=("ROW", "DRIVES"), help=argparse.SUPPRESS)
    parser.add_argument("--idle-child", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.child:
        _child(args.child[0], args.child[1], args.quiet)
        return
    if args.idle_child:
        _idle_child(args.idle_child)
        return
    if args.compare:
        compare(*args.compare)
        return
    started = time.monotonic()
    idle = []
    if args.seeds:
        rows = [compose(seed)[0] for seed in _seed_range(args.seeds)]
        rows += [row_named(name) for name in sorted({r.clean for r in rows})]
    elif args.idle:
        rows = []
    else:
        rows = select(args.rows, args.quick)
    if args.idle or not (args.seeds or args.rows or args.quick):
        idle = idle_report()
    with tempfile.TemporaryDirectory(prefix="delivery_sweep_") as drives_dir:
        for drive in sorted({r.drive for r in rows}):
            generate(drive, drives_dir)
        with concurrent.futures.ThreadPoolExecutor(max(1, args.jobs)) as pool:
            futures = [pool.submit(run_isolated, r, drives_dir, args.quiet) for r in rows]
            results = []
            for future in futures:
                results.append(future.result())
                print("done {} ({}/{})".format(results[-1]["row"], len(results), len(rows)),
                      file=sys.stderr, flush=True)
    results = with_clean(results)
    print(table(results))
    for line in idle_lines(idle):
        print(line)
    faulty = [r["row"] for r in results if faults(r)]
    print("\n{} rows, {} showing faults, {:.0f} s; engine {}".format(
        len(results), len(faulty), time.monotonic() - started, _engine()))
    if args.out:
        pathlib.Path(args.out).write_text(json.dumps(
            {"engine": _engine(), "quiet": args.quiet, "rows": results, "idle": idle},
            indent=1))


def _engine():
    done = subprocess.run([sys.executable, "-c", "import tavrine; print(tavrine.__file__)"],
                          capture_output=True, text=True)
    return done.stdout.strip() or "not importable"


if __name__ == "__main__":
    main()
