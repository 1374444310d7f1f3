#!/usr/bin/env python3
"""Replays a recording through tavrine and reports what the engine made of it.

    python tools/replay.py BAG [--config FILE] [--imu-topic T] [--lidar-topic T]
                           [--odom-topic T] [--truth-topic T] [--plot OUT.png] [--threads N]

BAG is a rosbag2 directory (MCAP or sqlite3 storage) or a bare .mcap file with
a sensor_msgs/msg/Imu and a sensor_msgs/msg/PointCloud2 topic (picked by type
unless named). Wheel odometry (nav_msgs/msg/Odometry) is fed when the
recording has exactly one such topic or one is named; ground truth
(geometry_msgs/msg/PoseStamped, base_link → world at its header stamp) is read
the same way, interpolated at each result's stamp and only used for the error
figures. The map view places each result's points (LiDAR frame) with the
reported base_link pose: exact when base_link is the LiDAR frame.

The messages go into a `tavrine.Handle` the way a user's script feeds it:
`add_imu_ros`, `add_odom_ros`, `add_pointcloud2_ros`, results through a
callback. One scan is in the engine at a time: a cloud is handed over, then
the IMU and odometry messages logged up to the next cloud, then the script
waits for that scan's result before the next cloud. The time per scan is the
wall time from handing the cloud over until its result reaches the callback:
the engine's whole latency for one scan (conversion, filtering, downsampling,
deskew, registration, map update, the result dict), with no other scan
competing and no wait for sensor data.
"""

import argparse
import queue
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

from tavrine_tools.evaluate import (  # noqa: E402
    ape_rmse, drift_percent, path_length, pose_matrix, umeyama)

# A scan whose result has not come this long after its data was handed over
# counts as dropped by the engine; the replay goes on (a late result is still
# used for the trajectory, not for the timing).
RESULT_WAIT = 2.0  # s
# Points drawn in the map view, over the whole recording, and the band of
# heights around the sensor they come from (world z, metres).
MAP_POINTS = 300_000
MAP_BELOW, MAP_ABOVE = -1.2, 2.5


def fail(text):
    print(f"replay: error: {text}", file=sys.stderr)
    sys.exit(2)


def parse_args(argv):
    parser = argparse.ArgumentParser(
        prog="replay.py",
        description="Replay a rosbag2/MCAP recording through tavrine: time per scan, and the "
        "trajectory error when the recording has ground truth.")
    parser.add_argument("bag", help="rosbag2 directory (MCAP or sqlite3) or .mcap file")
    parser.add_argument("--config", help="tavrine configuration file for the Handle")
    parser.add_argument("--imu-topic", help="sensor_msgs/msg/Imu topic (default: the only one)")
    parser.add_argument("--lidar-topic",
                        help="sensor_msgs/msg/PointCloud2 topic (default: the only one)")
    parser.add_argument("--odom-topic",
                        help="nav_msgs/msg/Odometry topic with wheel odometry (default: the only "
                        "one, if any)")
    parser.add_argument("--truth-topic",
                        help="geometry_msgs/msg/PoseStamped ground truth (default: the only one, "
                        "if any)")
    parser.add_argument("--plot", metavar="OUT.png", help="write trajectory and map figures here")
    parser.add_argument("--threads", type=int,
                        help="worker threads of the engine (parallelism.num_threads)")
    args = parser.parse_args(argv)
    if args.threads is not None and args.threads < 1:
        parser.error("--threads must be at least 1")
    return args


def config_path(args, folder):
    """The configuration to open the Handle with: the user's file, with the
    thread count set on top of it when --threads is given."""
    user = None
    if args.config is not None:
        user = Path(args.config)
        if not user.is_file():
            fail(f"configuration file not found: {user}")
        user = user.resolve()
    if args.threads is None:
        return None if user is None else str(user)
    lines = []
    if user is not None:
        if any(c.isspace() for c in str(user)):
            fail(f"--threads cannot be combined with a configuration path holding spaces: {user}")
        lines.append(f"= {user}")  # an include line; later lines override what it sets
    lines.append(f"parallelism.num_threads = {args.threads}")
    path = Path(folder) / "replay.sel"
    path.write_text("\n".join(lines) + "\n")
    return str(path)


def quaternion_slerp(q0, q1, u):
    """Rows of unit quaternions (x, y, z, w) interpolated at fractions u."""
    dot = np.sum(q0 * q1, axis=1)
    q1 = np.where(dot[:, None] < 0.0, -q1, q1)
    dot = np.abs(dot)
    angle = np.arccos(np.clip(dot, -1.0, 1.0))
    small = angle < 1e-9
    sin = np.where(small, 1.0, np.sin(angle))
    w0 = np.where(small, 1.0 - u, np.sin((1.0 - u) * angle) / sin)
    w1 = np.where(small, u, np.sin(u * angle) / sin)
    q = w0[:, None] * q0 + w1[:, None] * q1
    return q / np.linalg.norm(q, axis=1, keepdims=True)


def truth_at(times, positions, quaternions, query, tolerance=1e-3):
    """Ground-truth poses (K, 4, 4) at the query times, interpolated between
    the neighbouring samples, and a mask of the queries inside the truth's
    time range (widened by `tolerance` seconds)."""
    query = np.asarray(query, np.float64)
    inside = (query >= times[0] - tolerance) & (query <= times[-1] + tolerance)
    if len(times) == 1:
        return np.repeat(pose_matrix(positions[0], quaternions[0])[None], len(query), 0), inside
    q = np.clip(query, times[0], times[-1])
    hi = np.clip(np.searchsorted(times, q, side="left"), 1, len(times) - 1)
    lo = hi - 1
    span = times[hi] - times[lo]
    u = np.where(span > 0, (q - times[lo]) / np.where(span > 0, span, 1.0), 0.0)
    p = positions[lo] + u[:, None] * (positions[hi] - positions[lo])
    r = quaternion_slerp(quaternions[lo], quaternions[hi], u)
    return np.array([pose_matrix(pi, ri) for pi, ri in zip(p, r)]), inside


class Replay:
    """Feeds a recording into a Handle one scan at a time and collects the
    results, their latencies, the ground truth and a sample of the points."""

    def __init__(self, handle, source, progress):
        self.handle = handle
        self.source = source
        self.progress = progress
        self.arrivals = queue.Queue()
        self.results = {}  # scan_id → Result
        self.map_chunks = []  # world-frame points sampled from each registered scan
        self.map_per_scan = max(1, MAP_POINTS // max(1, source.counts["cloud"]))
        self.latency = {}  # scan_id → seconds, for results that came while awaited
        self.pushed = {}  # scan_id → time the cloud was handed over
        self.waited_out = 0
        self.truth = []  # (stamp, position, quaternion xyzw)
        handle.set_callback(self._arrived)

    def _arrived(self, result):
        # Runs on the engine's delivery thread: note the time, nothing else.
        self.arrivals.put((time.perf_counter(), result))

    def _take(self, arrival, result, awaited=None):
        sid = result["scan_id"]
        if sid == awaited:
            self.latency[sid] = arrival - self.pushed[sid]
        # Keep the pose and a sample of the points in the world frame, not
        # the whole cloud: a long recording would not fit in memory.
        points = np.asarray(result["points"])
        registered = result["timestamp"] > 0.0 and len(points) > 0
        self.results[sid] = Result(sid, result["timestamp"], pose_of_result(result), registered)
        if registered:
            pose = self.results[sid].pose
            sample = points[:: -(-len(points) // self.map_per_scan), :3]
            world = sample @ pose[:3, :3].T + pose[:3, 3]
            # Ground and ceiling would cover everything in a top view.
            height = world[:, 2] - pose[2, 3]
            self.map_chunks.append(world[(height > MAP_BELOW) & (height < MAP_ABOVE)])

    def _wait_for(self, sid, timeout):
        deadline = time.perf_counter() + timeout
        while sid not in self.results:
            left = deadline - time.perf_counter()
            if left <= 0:
                self.waited_out += 1
                return
            try:
                arrival, result = self.arrivals.get(timeout=left)
            except queue.Empty:
                continue
            self._take(arrival, result, awaited=sid)

    def _feed(self, message):
        if message.kind == "imu":
            self.handle.add_imu_ros(message.message)
        elif message.kind == "odom":
            self.handle.add_odom_ros(message.message)
        elif message.kind == "truth":
            stamp = message.message.header.stamp
            p, q = message.message.pose.position, message.message.pose.orientation
            self.truth.append((stamp.sec + stamp.nanosec * 1e-9, (p.x, p.y, p.z),
                               (q.x, q.y, q.z, q.w)))

    def _scan(self, cloud, rest):
        start = time.perf_counter()
        sid = self.handle.add_pointcloud2_ros(cloud.message)
        self.pushed[sid] = start
        for message in rest:
            self._feed(message)
        self._wait_for(sid, RESULT_WAIT)
        self.progress.update(1)
        times = [self.latency[s] for s in self.latency if self.results[s].registered]
        if times and len(times) % 10 == 0:
            self.progress.set_postfix_str(f"{1e3 * np.median(times):.1f} ms/scan")

    def run(self):
        # A cloud is held until the messages logged after it are read and
        # decoded, so only handing them over falls inside its timing.
        cloud, rest = None, []
        for message in self.source.messages():
            if message.kind == "cloud":
                if cloud is not None:
                    self._scan(cloud, rest)
                cloud, rest = message, []
            elif cloud is None:
                self._feed(message)
            else:
                rest.append(message)
        if cloud is not None:
            self._scan(cloud, rest)
        # Results still on their way (late ones) get a last short wait.
        deadline = time.perf_counter() + 0.5
        while time.perf_counter() < deadline:
            try:
                arrival, result = self.arrivals.get(timeout=0.05)
            except queue.Empty:
                continue
            self._take(arrival, result)


@dataclass
class Result:
    """What the replay keeps of one result: map-seeding results carry the
    filter's state with a zero stamp and no points; registered ones do not."""

    scan_id: int
    stamp: float
    pose: np.ndarray  # 4×4, base_link → world
    registered: bool


def pose_of_result(result):
    w, x, y, z = result["orientation"]
    return pose_matrix(result["position"], (x, y, z, w))


class NoBar:
    def update(self, n):
        pass

    def set_postfix_str(self, text):
        pass

    def close(self):
        pass


def progress_bar(total):
    try:
        from tqdm import tqdm
    except ImportError:
        return NoBar()
    return tqdm(total=total, unit="scan", desc="replay", dynamic_ncols=True)


def percentile(values, q):
    return float(np.percentile(np.asarray(values), q))


def evaluate(replay, stamps, poses):
    """APE and drift against the recorded ground truth; None without one."""
    if len(replay.truth) == 0 or len(stamps) < 3:
        return None
    truth = sorted(replay.truth)
    times = np.array([t for t, _, _ in truth])
    positions = np.array([p for _, p, _ in truth], np.float64)
    quats = np.array([q for _, _, q in truth], np.float64)
    truth_poses, inside = truth_at(times, positions, quats, stamps)
    if inside.sum() < 3:
        return None
    est = poses[inside]
    ref = truth_poses[inside]
    return {
        "matched": int(inside.sum()),
        "inside": inside,
        "truth_poses": ref,
        "length": path_length(ref[:, :3, 3]),
        "ape": ape_rmse(est[:, :3, 3], ref[:, :3, 3]),
        "drift": drift_percent(est, ref),
    }


def plot(path, stamps, poses, points, figures):
    """The figure: the registered points with both trajectories at true scale
    on top; below, the trajectories stretched to fill their panel, the
    height over time and the position error over time (or the speed, when
    there is no ground truth)."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    est = poses[:, :3, 3]
    cloud = points
    truth = None
    inside = None
    if figures is not None:
        # Lay the estimate (and its points) over the truth with the same
        # motion the APE uses, so all panels share the truth's frame.
        inside = figures["inside"]
        truth = figures["truth_poses"][:, :3, 3]
        rotation, translation = umeyama(est[inside], truth)
        est = est @ rotation.T + translation
        cloud = points @ rotation.T + translation
    t = stamps - stamps[0]

    # The map panel takes the aspect of what it shows, within limits.
    shown = np.concatenate([cloud[:, :2], est[:, :2]]) if len(cloud) else est[:, :2]
    low, high = np.percentile(shown, 0.5, axis=0), np.percentile(shown, 99.5, axis=0)
    extent = np.maximum(high - low, 1.0)
    map_height = float(np.clip(14.0 * extent[1] / extent[0], 3.5, 10.0))
    fig = plt.figure(figsize=(15, map_height + 5.5))
    grid = fig.add_gridspec(2, 3, height_ratios=[map_height, 4.2])
    view = fig.add_subplot(grid[0, :])
    top = fig.add_subplot(grid[1, 0])
    height = fig.add_subplot(grid[1, 1])
    error = fig.add_subplot(grid[1, 2])

    if len(cloud):
        view.scatter(cloud[:, 0], cloud[:, 1], s=0.3, c=cloud[:, 2], cmap="viridis", alpha=0.6,
                     linewidths=0, rasterized=True)
    if truth is not None:
        view.plot(truth[:, 0], truth[:, 1], color="black", lw=2.0, label="ground truth")
    view.plot(est[:, 0], est[:, 1], color="tab:red", lw=1.0, label="tavrine")
    view.set_title(f"Registered points ({len(cloud):,}, from {-MAP_BELOW:g} m below to "
                   f"{MAP_ABOVE:g} m above the sensor, coloured by height) and trajectory, "
                   "top view")
    view.set_xlabel("x [m]")
    view.set_ylabel("y [m]")
    pad = 0.03 * extent.max()
    view.set_xlim(low[0] - pad, high[0] + pad)
    view.set_ylim(low[1] - pad, high[1] + pad)
    view.set_aspect("equal", adjustable="box")
    view.grid(True, alpha=0.3)
    view.legend(loc="upper right")

    if truth is not None:
        top.plot(truth[:, 0], truth[:, 1], color="black", lw=2.5, label="ground truth")
    top.plot(est[:, 0], est[:, 1], color="tab:red", lw=1.2, label="tavrine")
    top.plot(est[0, 0], est[0, 1], "o", color="tab:green", label="start")
    top.set_title("Trajectory, top view (axes not to scale)")
    top.set_xlabel("x [m]")
    top.set_ylabel("y [m]")
    top.grid(True, alpha=0.3)
    top.legend(loc="best")

    if truth is not None:
        height.plot(t[inside], truth[:, 2], color="black", lw=2.5, label="ground truth")
    height.plot(t, est[:, 2], color="tab:red", lw=1.2, label="tavrine")
    height.set_title("Height over time")
    height.set_xlabel("time [s]")
    height.set_ylabel("z [m]")
    height.grid(True, alpha=0.3)
    height.legend(loc="best")

    if truth is not None:
        error.plot(t[inside], np.linalg.norm(est[inside] - truth, axis=1), color="tab:blue")
        error.set_title(f"Position error (APE RMSE {figures['ape']:.3f} m, "
                        f"drift {figures['drift']:.2f} %)")
        error.set_ylabel("error after alignment [m]")
    else:
        speed = np.linalg.norm(np.diff(poses[:, :3, 3], axis=0), axis=1) / np.maximum(
            np.diff(stamps), 1e-9)
        error.plot(t[1:], speed, color="tab:blue")
        error.set_title("Speed (no ground truth in the recording)")
        error.set_ylabel("speed [m/s]")
    error.set_xlabel("time [s]")
    error.grid(True, alpha=0.3)

    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def main(argv=None):
    args = parse_args(argv)
    bag_path = Path(args.bag)
    if not bag_path.exists():
        fail(f"no such file or directory: {bag_path}")
    if args.plot is not None and not Path(args.plot).resolve().parent.is_dir():
        fail(f"folder for the plot does not exist: {Path(args.plot).resolve().parent}")

    try:
        import tavrine
    except ImportError:
        fail("the tavrine module is not installed (pip install . in the repository)")
    try:
        from tavrine_tools.bag import BagError, BagSource
    except ImportError as error:
        fail(f"{error}; install rosbags (python3 -m pip install rosbags)")

    try:
        source = BagSource(bag_path, imu_topic=args.imu_topic, cloud_topic=args.lidar_topic,
                           odom_topic=args.odom_topic, truth_topic=args.truth_topic)
    except BagError as error:
        fail(str(error))

    with source, tempfile.TemporaryDirectory() as folder:
        print(f"recording: {bag_path}")
        for kind, topic, what in [("cloud", source.cloud_topic, "point clouds"),
                                  ("imu", source.imu_topic, "IMU"),
                                  ("odom", source.odom_topic, "wheel odometry"),
                                  ("truth", source.truth_topic, "ground truth")]:
            if topic is not None:
                print(f"  {what:15} {topic} ({source.counts[kind]} messages)")
        if source.counts["cloud"] == 0:
            fail(f"topic {source.cloud_topic} holds no messages")
        if source.counts["imu"] == 0:
            fail(f"topic {source.imu_topic} holds no messages")
        config = config_path(args, folder)
        try:
            handle = tavrine.Handle(config) if config is not None else tavrine.Handle()
        except Exception as error:  # the Handle's own errors say what is wrong
            fail(f"cannot create the Handle: {error}")

        bar = progress_bar(source.counts["cloud"])
        replay = Replay(handle, source, bar)
        started = time.perf_counter()
        try:
            replay.run()
        except BagError as error:
            fail(str(error))
        finally:
            bar.close()
        wall = time.perf_counter() - started
        handle.clear_callback()
        del handle

    registered = sorted(s for s, r in replay.results.items() if r.registered)
    seeding = len(replay.results) - len(registered)
    print(f"scans processed: {len(registered)} registered, {seeding} map-seeding, "
          f"{replay.waited_out} without a result within {RESULT_WAIT:g} s "
          f"(of {source.counts['cloud']} in the recording); replay took {wall:.1f} s")
    timed = [replay.latency[s] for s in registered if s in replay.latency]
    if timed:
        ms = 1e3 * np.asarray(timed)
        print(f"time per scan: median {np.median(ms):.1f} ms, p95 {percentile(ms, 95):.1f} ms, "
              f"mean {ms.mean():.1f} ms  (wall time from add_pointcloud2_ros to the result, "
              "one scan in the engine at a time)")
    if not registered:
        print("no scan was registered: nothing to evaluate or plot")
        return 1

    stamps = np.array([replay.results[s].stamp for s in registered])
    poses = np.array([replay.results[s].pose for s in registered])
    figures = evaluate(replay, stamps, poses)
    if figures is not None:
        print(f"trajectory error against {source.truth_topic} ({figures['matched']} scans, "
              f"{figures['length']:.1f} m): APE RMSE {figures['ape']:.3f} m "
              f"(after Umeyama alignment), drift {figures['drift']:.2f} % of distance")
    elif source.truth_topic is not None:
        print(f"ground truth on {source.truth_topic} does not cover the registered scans: "
              "no error figures")
    else:
        print("no ground truth in the recording: no error figures")

    if args.plot is not None:
        points = np.concatenate(replay.map_chunks) if replay.map_chunks else np.zeros((0, 3))
        plot(args.plot, stamps, poses, points, figures)
        print(f"plot: {Path(args.plot).resolve()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
