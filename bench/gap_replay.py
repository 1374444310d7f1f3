"""Gaps in the sensor streams, as a user watching the pose stream sees them.

Replays generated drives with IMU samples lost for a while (the LiDAR and
the wheels running on), or every stream off at once (a brown-out whose
clocks run on), through the module on the path, each case in a process of
its own, at twice real time: the replay does not wait for the scans of a
gap (the IMU does not cover them), and feeding faster than the engine
drains floods its intake, which then drops clouds. Per case it prints the scans registered of those fed, the APE with
one alignment over the whole run, the largest step between consecutive
poses beyond the truth's step, and whether the engine started afresh.

    PYTHONPATH=<build>/tavrine_py TAVRINE_SIMGEN=<build>/sim/tavrine_simgen \\
        python3 bench/gap_replay.py [--jobs 3] [--speedup 2] [--out x.json]
"""

import argparse
import concurrent.futures
import json
import pathlib
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tools"))
from tavrine_tools import delivery, evaluate, scenario  # noqa: E402

S = 10**9
DIFFERENTIAL = "wheel.kinematic_model = Differential\n"
# name → (scenario, tavrine_simgen options, extra configuration, gap start [s])
DRIVES = {
    "walk200": ("room_walk", {"imu_rate": 200}, "", 104.05),
    "walk1000": ("room_walk", {"imu_rate": 1000}, "", 104.05),
    "car200": ("wheel_drive", {"imu_rate": 200}, DIFFERENTIAL, 106.05),
    "street200": ("street", {"imu_rate": 200, "duration": 14, "wheel_odometry": True}, "",
                  106.05),
}
CASES = [(drive, kinds, length)
         for drive in DRIVES
         for kinds, length in ((("imu",), 0.0), (("imu",), 1.2), (("imu",), 2.0),
                               (("imu", "cloud", "odom"), 1.5))]


def name(case):
    drive, kinds, length = case
    what = "clean" if length == 0 else ("imu_lost" if kinds == ("imu",) else "brown_out")
    return f"{drive}_{what}_{length:g}s"


def run(case, directory, speedup):
    import tavrine

    drive, kinds, length = case
    _, _, extra, start = DRIVES[drive]
    scene = scenario.load(pathlib.Path(directory) / drive)
    config = pathlib.Path(directory) / f"{name(case)}.sel"
    config.write_text('output.terminal.log_level = "warn,brisel=info"\n'
                      "parallelism.num_threads = 2\n")
    tavrine.Handle(str(config))  # the process's logger admits the drop records
    config.write_text(scene.config_text("\n" + extra))
    lo, hi = int(start * S), int((start + length) * S)
    fed = [m for m in delivery.honest(scene) if not (m.kind in kinds and lo <= m.stamp < hi)]
    handle = tavrine.Handle(str(config))
    replay = delivery.replay(handle, scene, fed, echo_log=False, speedup=speedup)
    del handle
    positions, poses = scene.match(replay.ids, replay.results)
    clouds = np.asarray(replay.clouds, np.int64)[positions]
    estimate, truth = poses[:, :3, 3], scene.truth_base_link[clouds][:, :3, 3]
    steps = (np.linalg.norm(np.diff(estimate, axis=0), axis=1)
             - np.linalg.norm(np.diff(truth, axis=0), axis=1))
    return {"case": name(case), "fed": len(replay.ids) - 3, "registered": len(replay.registered()),
            "ape": evaluate.ape_rmse(estimate, truth) if len(clouds) >= 3 else None,
            "step": float(np.max(steps, initial=0.0)),
            "afresh": replay.log.count("starting afresh"), "stalled": replay.stalled}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--jobs", type=int, default=1)
    parser.add_argument("--out")
    parser.add_argument("--speedup", type=float, default=2.0)
    parser.add_argument("--child", type=int)
    parser.add_argument("--dir")
    args = parser.parse_args()
    if args.child is not None:
        print(json.dumps(run(CASES[args.child], args.dir, args.speedup)))
        return
    with tempfile.TemporaryDirectory() as directory:
        def spawn(k):
            done = subprocess.run([sys.executable, __file__, "--child", str(k), "--dir", directory,
                                   "--speedup", str(args.speedup)], capture_output=True, text=True)
            lines = done.stdout.strip().splitlines()
            return json.loads(lines[-1]) if lines else {"case": name(CASES[k]), "error":
                                                         done.stderr[-500:]}
        # The drives are generated once, before the cases run in parallel.
        for drive in DRIVES:
            scene_name, options, _, _ = DRIVES[drive]
            scenario.generate(scene_name, pathlib.Path(directory) / drive, **options)
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            results = list(pool.map(spawn, range(len(CASES))))
    print(f"{'case':32} {'reg/fed':>9} {'APE m':>8} {'step+ m':>8} afresh")
    for r in results:
        if "error" in r:
            print(f"{r['case']:32} ERROR {r['error']}")
            continue
        ape = "-" if r["ape"] is None else f"{r['ape']:.3f}"
        print(f"{r['case']:32} {r['registered']:>4}/{r['fed']:<4} {ape:>8} {r['step']:>8.3f} "
              f"{r['afresh']}{' STALLED' if r['stalled'] else ''}")
    if args.out:
        pathlib.Path(args.out).write_text(json.dumps(results, indent=1))


if __name__ == "__main__":
    main()
