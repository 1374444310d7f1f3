"""Generated drives replayed through the Python API as sensor drivers deliver
them, over IMU rates, delivery faults and options: the guard for every
change to the engine's timing code.

Each row is a drive (tavrine_simgen, seed 1), a delivery (tools/
tavrine_tools/delivery.py: bursts, jitter, hold-ups, silences, an IMU
started long before the LiDAR, LiDAR clock steps, jumps of both clocks, an
absurd IMU stamp, a frozen IMU clock, faulty wheel readings) and options
(lidar.as_sync, wheel odometry). Every row runs in a process of its own, so
that its peak RSS is its own. Per row the table gives:
- reg/exp: scans registered / scans the rules require (the IMU covers them;
  after a jump of both clocks the engine starts afresh and the next 3 scans
  seed its new map), `miss` the required ones not registered and `extra`
  those registered that the rules drop;
- dAPE and APE [m]: the row's APE (Umeyama-aligned, per epoch when both
  clocks jumped) minus that of the clean delivery of the same drive and
  options, and the row's own;
- stall: the replay stopped, nothing settling for the timeout (or the
  process died: `crash`);
- RSS: the row process's peak resident memory [MiB];
- the most frequent log lines, counted, with numbers replaced by `#`.

The engine under test is the `tavrine` module on PYTHONPATH and the
generator TAVRINE_SIMGEN, e.g. for a build tree at $B (from the repository
root):

    PYTHONPATH=$B/tavrine_py TAVRINE_SIMGEN=$B/sim/tavrine_simgen \\
        python3 bench/delivery_sweep.py --jobs 4 --out sweep.json | tee sweep.txt
    python3 bench/delivery_sweep.py --compare before.json after.json

Options: --rows PATTERN (regular expression on row names; clean rows of the
chosen rows come along), --jobs N, --out FILE (JSON of the table),
--quick (the slice CI runs, tavrine_py/tests/test_delivery_sweep.py),
--quiet SECONDS (only for builds that do not log "Dropped scan N": the
replay takes a scan not answered after that much quiet for dropped),
--compare OLD NEW (two tables side by side; rows that got worse flagged).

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

# name → (scenario, tavrine_simgen options, extra configuration)
DIFFERENTIAL = "wheel.kinematic_model = Differential\n"
DRIVES = {}
for _rate in (100, 200, 400, 1000):
    DRIVES[f"walk{_rate}"] = ("room_walk", {"imu_rate": _rate}, "")  # 13 s
for _rate in (200, 1000):
    DRIVES[f"walk{_rate}_28s"] = ("room_walk", {"imu_rate": _rate, "duration": 28}, "")
    DRIVES[f"car{_rate}"] = ("wheel_drive", {"imu_rate": _rate}, DIFFERENTIAL)  # 14 s
    DRIVES[f"car{_rate}_28s"] = ("wheel_drive", {"imu_rate": _rate, "duration": 28},
                                 DIFFERENTIAL)
    DRIVES[f"car{_rate}_75s"] = ("wheel_drive", {"imu_rate": _rate, "duration": 75},
                                 DIFFERENTIAL)
    # Up to 5 m/s, with wheel odometry.
    DRIVES[f"street{_rate}"] = ("street", {"imu_rate": _rate, "duration": 14,
                                           "wheel_odometry": True}, "")


class Row:
    """One row: a drive, a delivery change, lidar.as_sync, wheel odometry
    (for drives that have it) and whether --quick runs it."""

    def __init__(self, name, drive, change=None, as_sync=False, odometry=True, quick=False):
        self.name, self.drive, self.change = name, drive, change
        self.as_sync, self.odometry, self.quick = as_sync, odometry, quick

    @property
    def clean(self):
        """The name of the clean row of the same drive and options."""
        return "clean_{}{}{}".format(self.drive, "_sync" if self.as_sync else "",
                                     "" if self.odometry or not has_odometry(self.drive)
                                     else "_no_odom")

    def delivery(self, scene):
        d = delivery.honest(scene)
        if not self.odometry:
            d = delivery.without(d, "odom")
        return self.change(d) if self.change else d


def has_odometry(drive):
    return DRIVES[drive][0] == "wheel_drive" or DRIVES[drive][1].get("wheel_odometry", False)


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
    # Stamps jittered; one sample out of order.
    for rate, amplitude in ((100, 2 * MS), (200, 1 * MS), (1000, 200 * US)):
        add(f"jitter_{amplitude // US}us_{rate}hz", f"walk{rate}",
            lambda d, a=amplitude: delivery.jitter(d, "imu", a))
    add("jitter_200us_1000hz_sync", "walk1000", lambda d: delivery.jitter(d, "imu", 200 * US),
        as_sync=True)
    for rate in (200, 1000):
        add(f"out_of_order_{rate}hz", f"walk{rate}",
            lambda d: delivery.out_of_order(d, T0 + 5 * S + 3 * MS))
    # IMU held back by a link, then delivered at once.
    for rate, lengths in ((1000, (1, 4, 15)), (200, (4, 15))):
        for length in lengths:
            add(f"hold_{length}s_{rate}hz", f"walk{rate}_28s",
                lambda d, n=length: delivery.hold_up(d, T0 + 6 * S, n * S))
    for length in (4, 15):
        add(f"hold_{length}s_1000hz_sync", "walk1000_28s",
            lambda d, n=length: delivery.hold_up(d, T0 + 6 * S, n * S), as_sync=True)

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
    # Both clocks jump at 108 s (arrival): the engine starts afresh.
    for rate in (200, 1000):
        for seconds in (-30, 30, -5):
            add(f"jump_{seconds:+d}s_{rate}hz", f"walk{rate}_28s",
                lambda d, n=seconds: delivery.clock_jump(d, T0 + 8 * S, n * S))
    add("jump_-30s_quick_200hz", "walk200", lambda d: delivery.clock_jump(d, T0 + 6 * S, -30 * S),
        quick=True)
    add("jump_-30s_1000hz_sync", "walk1000_28s",
        lambda d: delivery.clock_jump(d, T0 + 8 * S, -30 * S), as_sync=True)
    add("jump_-30s_200hz_odom", "car200_28s",
        lambda d: delivery.clock_jump(d, T0 + 8 * S, -30 * S))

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
    # The IMU driver's clock freezes, then recovers.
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
    add("wheel_stuck_20_1s_200hz", "car200",
        lambda d: delivery.wheel_stuck(d, T0 + 5 * S, 1 * S, 20.0))
    add("wheel_stuck_1000_2s_200hz_sync", "car200",
        lambda d: delivery.wheel_stuck(d, T0 + 5 * S, 2 * S, 1000.0), as_sync=True)
    add("wheel_spikes_5x1e308_200hz_sync", "car200",
        lambda d: delivery.wheel_spikes(d, T0 + 5 * S, 600 * MS, 5, 1e308), as_sync=True)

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
    the clean rows they are compared with."""
    chosen = [r for r in ROWS if (r.quick if quick else True)
              and (pattern is None or re.search(pattern, r.name))]
    names = {r.name for r in chosen} | {r.clean for r in chosen}
    return [r for r in ROWS if r.name in names]


def generate(drive, directory):
    name, options, _ = DRIVES[drive]
    return scenario.generate(name, pathlib.Path(directory) / drive, **options)


def config_text(row, scene):
    extra = DRIVES[row.drive][2]
    return scene.config_text("\n" + extra + "lidar.as_sync = {}\n".format(
        "true" if row.as_sync else "false"))


_NUMBER = re.compile(r"[-+]?\d+(\.\d+)?(e[-+]?\d+)?")


def top_log_lines(text, most=3):
    """The most frequent log lines, numbers replaced by #: [(count, line)]."""
    counts = collections.Counter(
        _NUMBER.sub("#", line.rsplit("] ", 1)[-1]).strip() for line in text.splitlines()
        if line.strip())
    return [(n, line) for line, n in counts.most_common(most)]


def epoch_ape(replay, scene):
    """APE [m] of the registered poses, each epoch aligned on its own (the
    engine starts afresh after both clocks jumped); None under 3 poses."""
    positions, poses = scene.match(replay.ids, replay.results)
    errors = []
    for epoch in range(len(replay.starts)):
        keep = [j for j, i in enumerate(positions) if replay.epoch(int(i)) == epoch]
        if len(keep) < 3:
            continue
        clouds = np.asarray(replay.clouds, np.int64)[positions[keep]]
        estimate = poses[keep][:, :3, 3]
        truth = scene.truth_base_link[clouds][:, :3, 3]
        errors.append(evaluate.align(estimate, truth) - truth)
    if not errors:
        return None
    errors = np.concatenate(errors)
    return float(np.sqrt(np.mean(np.sum(errors**2, axis=1))))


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
    return {
        "row": row.name, "clean": row.clean,
        "registered": len(registered), "expected": len(required),
        "missing": sum(1 for i in required if i not in registered),
        "extra": sum(1 for i in forbidden if i in registered),
        "ape": epoch_ape(replay, scene), "stalled": replay.stalled,
        "seconds": round(seconds, 2), "log": top_log_lines(replay.log),
        "nonfinite": sum(1 for r in replay.results
                         if not (np.isfinite(r["position"]).all()
                                 and np.isfinite(r["orientation"]).all())),
    }


def _child(name, drives_dir, quiet):
    """One row in this process: the first Handle sets the log level."""
    import tavrine

    with tempfile.TemporaryDirectory() as tmp:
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

        row = BY_NAME[name]
        out = run_row(row, scenario.load(pathlib.Path(drives_dir) / row.drive), factory, quiet)
    out["rss_mib"] = round(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0, 1)
    print("ROW " + json.dumps(out), flush=True)


def _spawn(row, drives_dir, quiet):
    command = [sys.executable, os.path.abspath(__file__), "--child", row.name, drives_dir]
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
    return {"row": row.name, "clean": row.clean, "registered": 0, "expected": None,
            "missing": None, "extra": None, "ape": None, "stalled": why, "seconds": None,
            "log": [], "nonfinite": 0, "rss_mib": None}


def with_clean(results):
    """Adds dape (row APE minus its clean row's) to every result."""
    by_name = {r["row"]: r for r in results}
    for r in results:
        clean = by_name.get(r["clean"])
        r["dape"] = (r["ape"] - clean["ape"] if clean and r["ape"] is not None
                     and clean["ape"] is not None else None)
    return results


def faults(r):
    """Why a row looks wrong, or [] (a look, not a verdict)."""
    out = []
    if r["stalled"]:
        out.append("STALL" if not r["stalled"].startswith("crash") else "CRASH")
    if r.get("missing"):
        out.append("MISS {}".format(r["missing"]))
    if r.get("extra"):
        out.append("EXTRA {}".format(r["extra"]))
    if r.get("nonfinite"):
        out.append("NONFINITE")
    if r["ape"] is None and not r["stalled"]:
        out.append("NO POSES")
    elif r.get("dape") is not None and r["dape"] > 0.1:
        out.append("APE")
    return out


def table(results):
    lines = ["{:<36} {:>9} {:>5} {:>5} {:>8} {:>8} {:>7} {:>6}  {}".format(
        "row", "reg/exp", "miss", "extra", "dAPE", "APE", "RSS", "sec", "faults | top log")]
    for r in results:
        log = "; ".join("{}x {}".format(n, line[:70]) for n, line in r["log"])
        lines.append("{:<36} {:>9} {:>5} {:>5} {:>8} {:>8} {:>7} {:>6}  {}{}".format(
            r["row"], "{}/{}".format(r["registered"], "-" if r["expected"] is None
                                     else r["expected"]),
            "-" if r["missing"] is None else r["missing"],
            "-" if r["extra"] is None else r["extra"],
            "-" if r.get("dape") is None else "{:+.3f}".format(r["dape"]),
            "-" if r["ape"] is None else "{:.3f}".format(r["ape"]),
            "-" if r["rss_mib"] is None else "{:.0f}M".format(r["rss_mib"]),
            "-" if r["seconds"] is None else "{:.1f}".format(r["seconds"]),
            " ".join(faults(r)) + " | " if faults(r) else "| ", log))
        if r["stalled"]:
            lines.append("    stalled: " + r["stalled"][:200])
    return "\n".join(lines)


# --compare: a row got worse when it registers fewer scans, its APE grows by
# more than APE_MARGIN, it stalls, or its RSS grows by more than RSS_GROWTH
# and RSS_MARGIN_MIB.
APE_MARGIN, RSS_GROWTH, RSS_MARGIN_MIB = 0.02, 1.5, 50.0


def worse(old, new):
    out = []
    if new["stalled"] and not old["stalled"]:
        out.append("stalled")
    if new["registered"] < old["registered"]:
        out.append("registered {}<{}".format(new["registered"], old["registered"]))
    if (new["ape"] is None and old["ape"] is not None) or (
            new["ape"] is not None and old["ape"] is not None
            and new["ape"] > old["ape"] + APE_MARGIN):
        out.append("APE")
    if (new["rss_mib"] is not None and old["rss_mib"] is not None
            and new["rss_mib"] > old["rss_mib"] * RSS_GROWTH
            and new["rss_mib"] > old["rss_mib"] + RSS_MARGIN_MIB):
        out.append("RSS")
    return out


def compare(old_path, new_path):
    old = {r["row"]: r for r in json.loads(pathlib.Path(old_path).read_text())["rows"]}
    new = {r["row"]: r for r in json.loads(pathlib.Path(new_path).read_text())["rows"]}

    def cell(r):
        if r is None:
            return "{:>9} {:>8} {:>5} {:>6}".format("-", "-", "-", "-")
        return "{:>9} {:>8} {:>5} {:>6}".format(
            "{}/{}".format(r["registered"], "-" if r["expected"] is None else r["expected"]),
            "-" if r["ape"] is None else "{:.3f}".format(r["ape"]),
            "STALL" if r["stalled"] else "",
            "-" if r["rss_mib"] is None else "{:.0f}M".format(r["rss_mib"]))

    print("{:<36} {:^31} | {:^31}".format("row", "old: reg/exp APE stall RSS",
                                          "new: reg/exp APE stall RSS"))
    flagged = 0
    for name in list(old) + [n for n in new if n not in old]:
        o, n = old.get(name), new.get(name)
        mark = ", ".join(worse(o, n)) if o and n else ""
        flagged += bool(mark)
        print("{:<36} {} | {}  {}".format(name, cell(o), cell(n),
                                           "WORSE: " + mark if mark else ""))
    print("{} of {} rows worse".format(flagged, len(new)))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", help="regular expression on row names")
    parser.add_argument("--jobs", type=int, default=3)
    parser.add_argument("--out", help="write the table as JSON here")
    parser.add_argument("--quick", action="store_true", help="the small slice CI runs")
    parser.add_argument("--quiet", type=float, default=None,
                        help="seconds of quiet taken for a drop (old builds only)")
    parser.add_argument("--compare", nargs=2, metavar=("OLD", "NEW"))
    parser.add_argument("--child", nargs=2, metavar=("ROW", "DRIVES"), help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.child:
        _child(args.child[0], args.child[1], args.quiet)
        return
    if args.compare:
        compare(*args.compare)
        return
    rows = select(args.rows, args.quick)
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="delivery_sweep_") as drives_dir:
        for drive in sorted({r.drive for r in rows}):
            generate(drive, drives_dir)
        with concurrent.futures.ThreadPoolExecutor(max(1, args.jobs)) as pool:
            futures = [pool.submit(_spawn, r, drives_dir, args.quiet) for r in rows]
            results = []
            for future in futures:
                results.append(future.result())
                print("done {} ({}/{})".format(results[-1]["row"], len(results), len(rows)),
                      file=sys.stderr, flush=True)
    results = with_clean(results)
    print(table(results))
    faulty = [r["row"] for r in results if faults(r)]
    print("\n{} rows, {} showing faults, {:.0f} s; engine {}".format(
        len(results), len(faulty), time.monotonic() - started, _engine()))
    if args.out:
        pathlib.Path(args.out).write_text(json.dumps(
            {"engine": _engine(), "quiet": args.quiet, "rows": results}, indent=1))


def _engine():
    done = subprocess.run([sys.executable, "-c", "import tavrine; print(tavrine.__file__)"],
                          capture_output=True, text=True)
    return done.stdout.strip() or "not importable"


if __name__ == "__main__":
    main()
