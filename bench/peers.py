"""tavrine beside KISS-ICP and RKO-LIO on the same generated sequences.

Each system runs through its Python API on two threads, one system and
sequence per child process, so that the runs do not disturb each other and
the peak RSS is that child's own. Per sequence the table gives the APE RMSE
after Umeyama alignment, the end-point drift in % of the distance travelled,
the median and 95th percentile of the wall time per scan, the median CPU
time of the process over a scan (all its threads; it tells computing from
waiting on a loaded machine), the peak RSS, and how much the RSS still grew
over the last third of the run (a bounded map keeps it flat). Goals: tavrine
more accurate than both peers on every sequence, a median under 10 ms per
64 x 1024 scan, at least twice as fast as the faster peer, RSS flat once the
map is full. tavrine's local map (default capacity) fills after about 37 s
of the forest and 62 s of the street (bench pipeline_spans prints when); the
corridor and the room never fill it. `--scenes street --duration 90` checks
the street with a full map.

Not run by CI: the peers come from PyPI. From the repository root:

    python3 -m venv --system-site-packages build/venv
    build/venv/bin/pip install --no-build-isolation -q .
    build/venv/bin/pip install -q -r bench/requirements-peers.txt
    cmake -S . -B build/simgen -G Ninja -DTAVRINE_BUILD_SIMGEN=ON
    cmake --build build/simgen -j2 --target tavrine_simgen
    build/venv/bin/python bench/peers.py            # four sequences, 60 s each
    build/venv/bin/python bench/peers.py --quick    # one 8 s street, a smoke run

Generated sequences are kept in build/peers/ and reused (delete it after the
generator changes).

What each system gets: the same points and per-point times of every cloud,
non-finite points removed for the peers. tavrine gets the cloud message and
the IMU samples; RKO-LIO the IMU samples, the points with absolute times and
the LiDAR-IMU extrinsic, with the LiDAR as its base frame; KISS-ICP the points
and their times, deskew on, nothing else. Each system keeps its own default
settings apart from the thread count. A scan's time runs from handing the
cloud over (the IMU samples up to the first one past the sweep are handed
over before, untimed) to holding its pose: for tavrine the result arriving
at the callback, for the peers the return of their register call.

Every estimate is a LiDAR pose (tavrine's base_link poses are carried to the
LiDAR). The peers' poses hold at the end of the sweep (the newest point),
where the scenario's truth lies; tavrine's result is stamped with the newest
point it kept after downsampling, at most a few columns earlier, where the
truth is interpolated. The first scans seed tavrine's map
(preprocessing.initial_scan_accumulate) and carry no registered pose, so
every system is evaluated on the scans after those and before the last.

Peak RSS is the kernel's high-water mark of the child, restarted once the
sequence is loaded and the sweeps are measured, so that the harness's set-up
does not set it; "own" is that peak minus the RSS at the restart (the
interpreter, NumPy and the harness are in the peak, not in "own").
"""

import argparse
import gc
import json
import os
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tools"))

from tavrine_tools import evaluate, scenario  # noqa: E402

SYSTEMS = ("tavrine", "kiss-icp", "rko-lio")
THREADS = 2
SEED_SCANS = 3  # the default preprocessing.initial_scan_accumulate
RESULT_TIMEOUT = 10.0  # s of wall time for one scan's result
PAGE = os.sysconf("SC_PAGE_SIZE")
FLAT_MB = 2.0  # RSS growth over a run's last third that still counts as flat

# PointField datatypes of sensor_msgs/msg/PointField.
FIELD_TYPES = {1: "i1", 2: "u1", 3: "<i2", 4: "<u2", 5: "<i4", 6: "<u4", 7: "<f4", 8: "<f8"}
TIME_FIELDS = ("t", "time", "timestamp", "time_stamp", "offset_time")


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def reset_peak_rss():
    """Restarts the kernel's high-water mark of this process's RSS, so that
    loading the sequence does not set the peak."""
    gc.collect()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def peak_rss_bytes():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmHWM in /proc/self/status")


def _get(item, key):
    return item[key] if isinstance(item, dict) else getattr(item, key)


def decode(cloud):
    """xyz (N, 3) float64 and absolute point times (N,) [s] of a PointCloud2
    dict, non-finite points removed."""
    fields = {_get(f, "name"): f for f in cloud["fields"]}
    names = ["x", "y", "z"] + [n for n in TIME_FIELDS if n in fields][:1]
    dtype = np.dtype({
        "names": names,
        "formats": [FIELD_TYPES[_get(fields[n], "datatype")] for n in names],
        "offsets": [_get(fields[n], "offset") for n in names],
        "itemsize": cloud["point_step"],
    })
    count = cloud["width"] * cloud["height"]
    rec = np.frombuffer(cloud["data"], dtype, count=count)
    xyz = np.stack([rec["x"], rec["y"], rec["z"]], axis=1).astype(np.float64)
    header = cloud["header"]["stamp"]
    stamp = _get(header, "sec") + 1e-9 * _get(header, "nanosec")
    if len(names) < 4:
        raise ValueError("the clouds carry no per-point time")
    raw = rec[names[3]]
    if raw.dtype.kind in "iu":  # integer nanoseconds after the header stamp
        times = stamp + 1e-9 * raw.astype(np.float64)
    elif raw.dtype.itemsize == 8 and raw.max(initial=0.0) > 1e6:  # absolute seconds
        times = raw.astype(np.float64)
    else:  # seconds after the header stamp
        times = stamp + raw.astype(np.float64)
    keep = np.isfinite(xyz).all(axis=1) & (np.abs(xyz).sum(axis=1) > 0.0)
    return xyz[keep], times[keep]


def sweep_ends(scn):
    """Per scan, the time of its newest point [s]."""
    return np.array([decode(c)[1].max() for c in scn.clouds])


def truth_times(scn):
    """The time of each scan's truth: as the scenario gives it, else the
    last IMU sample not after the sweep."""
    given = getattr(scn, "truth_times", None)
    if given is not None:
        return np.asarray(given, np.float64)
    imu_t = scn.imu[:, 0]
    last = np.searchsorted(imu_t, sweep_ends(scn), side="right") - 1
    return imu_t[np.maximum(last, 0)]


def meta(scn):
    given = getattr(scn, "meta", None)
    if given is not None:
        return given
    return json.loads((Path(scn.config_path).parent / "meta.json").read_text())


def lidar_from_imu(scn):
    """T_lidar_imu: maps IMU coordinates into the LiDAR frame."""
    T_imu_lidar = np.asarray(meta(scn)["lidar_in_imu"], np.float64).reshape(4, 4)
    return np.linalg.inv(T_imu_lidar)


class Feeder:
    """Hands over IMU samples up to and including the first one past a time."""

    def __init__(self, imu, push):
        self.imu, self.push, self.next = imu, push, 0

    def until_past(self, t):
        while self.next < len(self.imu):
            row = self.imu[self.next]
            self.push(row)
            self.next += 1
            if row[0] > t:
                return


# --------------------------------------------------------------- the systems


def run_tavrine(scn, ends, config):
    import tavrine

    handle = tavrine.Handle(str(config))
    arrived = {}
    event = threading.Event()

    def on_result(result):
        arrived[result["scan_id"]] = (time.perf_counter(), result)
        event.set()

    handle.set_callback(on_result)
    zeros = [0.0] * 9

    def push(row):
        sec, nanosec = divmod(int(round(row[0] * 1e9)), 1_000_000_000)
        handle.add_imu(sec, nanosec, [1.0, 0.0, 0.0, 0.0], zeros, row[4:7].tolist(), zeros,
                       row[1:4].tolist(), zeros)

    feeder = Feeder(scn.imu, push)
    poses, stamps, times, rss = {}, {}, {}, []
    handover = RUN_EXTRAS.setdefault("handover", {})
    cpu = RUN_EXTRAS.setdefault("cpu", {})
    for k, cloud in enumerate(scn.clouds):
        feeder.until_past(ends[k])
        event.clear()
        cpu_start, start = time.process_time(), time.perf_counter()
        scan_id = handle.add_pointcloud(cloud)
        handover[k] = time.perf_counter() - start
        deadline = start + RESULT_TIMEOUT
        while scan_id not in arrived and time.perf_counter() < deadline:
            event.wait(0.5)
            event.clear()
        if scan_id in arrived:
            done, result = arrived.pop(scan_id)
            times[k], cpu[k] = done - start, time.process_time() - cpu_start
            w, x, y, z = result["orientation"]
            poses[k] = evaluate.pose_matrix(result["position"], (x, y, z, w))
            stamps[k] = result["timestamp"]
        rss.append(rss_bytes())
    handle.clear_callback()
    return poses, stamps, times, rss


def run_kiss(scn, ends, _config):
    from kiss_icp.config import load_config
    from kiss_icp.kiss_icp import KissICP

    config = load_config(None)
    config.data.deskew = True
    config.registration.max_num_threads = THREADS
    odometry = KissICP(config)
    poses, stamps, times, rss = {}, {}, {}, []
    cpu = RUN_EXTRAS.setdefault("cpu", {})
    for k, cloud in enumerate(scn.clouds):
        xyz, t = decode(cloud)
        rel = t - t.min()
        cpu_start, start = time.process_time(), time.perf_counter()
        odometry.register_frame(xyz, rel)
        pose = odometry.last_pose.copy()
        times[k], cpu[k] = time.perf_counter() - start, time.process_time() - cpu_start
        poses[k], stamps[k] = pose, float(t.max())
        rss.append(rss_bytes())
    return poses, stamps, times, rss


def run_rko(scn, ends, _config):
    from rko_lio.config import LIOConfig
    from rko_lio.lio import LIO

    lio = LIO(LIOConfig(max_num_threads=THREADS))
    T_lidar_imu = lidar_from_imu(scn)
    T_lidar_lidar = np.eye(4)

    def push(row):
        lio.add_imu_measurement(row[1:4], row[4:7], int(round(row[0] * 1e9)), T_lidar_imu)

    feeder = Feeder(scn.imu, push)
    poses, stamps, times, rss = {}, {}, {}, []
    cpu = RUN_EXTRAS.setdefault("cpu", {})
    for k, cloud in enumerate(scn.clouds):
        feeder.until_past(ends[k])
        xyz, t = decode(cloud)
        ns = np.round(t * 1e9).astype(np.int64)
        cpu_start, start = time.process_time(), time.perf_counter()
        lio.register_scan(xyz, ns, T_lidar_lidar, int(ns.min()), int(ns.max()))
        pose = lio.pose()
        times[k], cpu[k] = time.perf_counter() - start, time.process_time() - cpu_start
        poses[k], stamps[k] = pose, float(t.max())
        rss.append(rss_bytes())
    return poses, stamps, times, rss


RUNNERS = {"tavrine": run_tavrine, "kiss-icp": run_kiss, "rko-lio": run_rko}
RUN_EXTRAS = {}  # further per-scan figures a runner records


def child(system, data, out):
    scn = scenario.load(data)
    ends = sweep_ends(scn)
    config = Path(data) / "bench_two_threads.sel"
    config.write_text(f"= ./{Path(scn.config_path).name}\n"
                      f"parallelism.num_threads = {THREADS}\n")
    reset_peak_rss()
    rss_before = rss_bytes()
    poses, stamps, times, rss = RUNNERS[system](scn, ends, config)
    Path(out).write_text(json.dumps({
        "poses": {k: p.tolist() for k, p in poses.items()},
        "stamps": stamps,
        "times": times,
        "rss": rss,
        "rss_before": rss_before,
        "peak_rss": peak_rss_bytes(),
        **RUN_EXTRAS,
    }))


# ---------------------------------------------------------------- evaluation


def truth_at(truth, truth_t, t):
    """Truth poses at times `t`, interpolated (slerp, linear) between scans."""
    from scipy.spatial.transform import Rotation, Slerp

    slerp = Slerp(truth_t, Rotation.from_matrix(truth[:, :3, :3]))
    out = np.tile(np.eye(4), (len(t), 1, 1))
    out[:, :3, :3] = slerp(t).as_matrix()
    for axis in range(3):
        out[:, axis, 3] = np.interp(t, truth_t, truth[:, axis, 3])
    return out


def score(system, run, scn, truth_t, scans):
    est = np.array([run["poses"][str(k)] for k in scans])
    if system == "tavrine":  # its poses are base_link poses: carry them to the LiDAR
        T_base_lidar = np.linalg.inv(scn.truth_base_link[0]) @ scn.truth[0]
        est = est @ T_base_lidar
    at = np.array([run["stamps"][str(k)] for k in scans])
    ref = truth_at(scn.truth, truth_t, at)
    times = np.array([run["times"][str(k)] for k in scans]) * 1e3
    rss = np.array(run["rss"], np.float64)
    third = 2 * len(rss) // 3
    return {
        "scans": len(run["times"]),
        "ape": evaluate.ape_rmse(est[:, :3, 3], ref[:, :3, 3]),
        "drift": evaluate.drift_percent(est, ref),
        "median": float(np.median(times)),
        "p95": float(np.percentile(times, 95)),
        "cpu": float(np.median([run["cpu"][str(k)] for k in scans])) * 1e3,
        "peak": run["peak_rss"] / 2**20,
        "own": (run["peak_rss"] - run["rss_before"]) / 2**20,
        "handover": float(np.median(list(run["handover"].values()))) * 1e3
        if "handover" in run else None,
        "growth": (rss[-1] - rss[third]) / 2**20 if third else float("nan"),
    }


def sequences(args):
    out = []
    for name in args.scenes:
        data = REPO / "build" / "peers" / f"{name}-{args.duration:g}s"
        if not (data / "meta.json").exists():
            print(f"generating {name} ({args.duration:g} s) in {data}", flush=True)
            scenario.generate(name, data, size="sensor", duration=args.duration, seed=1)
        out.append((name, data))
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="one 8 s street, a smoke run")
    parser.add_argument("--scenes", default="street,corridor,forest,room_walk")
    parser.add_argument("--duration", type=float, default=60.0, help="seconds per sequence")
    parser.add_argument("--systems", default=",".join(SYSTEMS))
    parser.add_argument("--child", nargs=3, metavar=("SYSTEM", "DATA", "OUT"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(*args.child)
        return
    if args.quick:
        args.scenes, args.duration = "street", 8.0
    args.scenes = [s for s in args.scenes.split(",") if s]
    systems = [s for s in args.systems.split(",") if s]
    # The peers' parallel loops get two threads; NumPy's BLAS, which only the
    # harness uses, gets one, so that it does not keep a spinning thread.
    env = dict(os.environ, OMP_NUM_THREADS=str(THREADS), OPENBLAS_NUM_THREADS="1",
               MKL_NUM_THREADS="1")

    rows = []
    for name, data in sequences(args):
        scn = scenario.load(data)
        truth_t = truth_times(scn)
        runs = {}
        for system in systems:
            out = data / f"run-{system}.json"
            print(f"{name}: {system} ...", flush=True)
            log = data / f"run-{system}.log"
            with open(log, "w") as sink:
                done = subprocess.run(
                    [sys.executable, __file__, "--child", system, str(data), str(out)], env=env,
                    stdout=sink, stderr=subprocess.STDOUT, timeout=60 + 5 * len(scn.clouds))
            if done.returncode != 0:
                sys.exit(f"{system} failed on {name}; its output:\n{log.read_text()[-4000:]}")
            runs[system] = json.loads(out.read_text())
        common = set(range(SEED_SCANS, len(scn.clouds) - 1))
        for run in runs.values():
            common &= {int(k) for k in run["poses"]}
        scans = sorted(common)
        for system, run in runs.items():
            rows.append((name, system, score(system, run, scn, truth_t, scans)))
    report(rows, systems)


def report(rows, systems):
    print()
    print(f"{THREADS} threads each. APE: RMSE after Umeyama alignment. Peak RSS: the child's "
          "high-water mark, restarted once the sequence is loaded; own: that minus its RSS "
          "then. Growth: RSS at the last scan minus two thirds in. CPU: the process's CPU "
          "time over a scan's wall time, median.")
    head = ("sequence", "system", "scans", "APE m", "drift %", "median ms", "p95 ms", "CPU ms",
            "peak RSS MB", "own MB", "growth MB")
    print("{:<10} {:<9} {:>5} {:>8} {:>8} {:>10} {:>8} {:>7} {:>12} {:>7} {:>10}".format(*head))
    for name, system, s in rows:
        print(f"{name:<10} {system:<9} {s['scans']:>5} {s['ape']:>8.3f} {s['drift']:>8.2f} "
              f"{s['median']:>10.2f} {s['p95']:>8.2f} {s['cpu']:>7.2f} {s['peak']:>12.0f} "
              f"{s['own']:>7.0f} {s['growth']:>10.1f}")
    if "tavrine" not in systems or len(systems) < 2:
        return
    print()
    by = {}
    for name, system, s in rows:
        by.setdefault(name, {})[system] = s
    for name, s in by.items():
        ours = s["tavrine"]
        peers = {k: v for k, v in s.items() if k != "tavrine"}
        best_ape = min(v["ape"] for v in peers.values())
        fastest = min(v["median"] for v in peers.values())
        print(f"{name}: tavrine more accurate than every peer: {'yes' if ours['ape'] < best_ape else 'NO'}"
              f" ({ours['ape']:.3f} vs {best_ape:.3f} m); median under 10 ms: "
              f"{'yes' if ours['median'] < 10.0 else 'NO'} ({ours['median']:.2f} ms); "
              f"twice as fast as the faster peer: "
              f"{'yes' if 2.0 * ours['median'] <= fastest else 'NO'} "
              f"({fastest / ours['median']:.2f}x); RSS flat: "
              f"{'yes' if ours['growth'] <= FLAT_MB else 'NO'} ({ours['growth']:+.1f} MB); "
              f"add_pointcloud returns after {ours['handover']:.2f} ms (median)")


if __name__ == "__main__":
    main()
