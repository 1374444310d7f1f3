"""Generated scenarios: runs `tavrine_simgen` and reads what it writes.

`generate(name, out_dir, **options)` runs the program and returns `load(out_dir)`;
`load` returns a `Scenario`. The directory (written by sim/tools/simgen.cpp; this
module is its only reader) holds:

- meta.json: scenario, size, seed, start and duration [s], LiDAR model (vendor
  Ouster, rings, columns, period), IMU and odometry rates and noise, kinematic
  model, "lidar_mount" and "base_link" (identity or rotated), the 4×4 transforms
  "lidar_in_imu" (LiDAR → IMU) and "lidar_in_base_link", "point_step" and the
  point "fields" (name, offset, datatype, count), and the message counts.
- config.sel: a configuration for a `tavrine.Handle` matching the scenario.
- imu.npy: float64 (N, 7): t [s], specific force ax, ay, az [m/s²] (gravity
  included, +z up at rest), body rate wx, wy, wz [rad/s], in the IMU frame.
- odom.npy (only with wheel odometry): float64 (M, 4): t, vx, vy, vz [m/s], the
  velocity of the base_link origin in base_link axes, as `add_odom` takes it.
- clouds.npy: int64 (K, 6): header stamp sec, nanosec, byte offset and byte size
  in points.bin, width, height of each cloud.
- points.bin: the clouds' point records back to back (x, y, z, intensity as
  float32, t as uint32 nanoseconds after the header stamp).
- truth.npy: float64 (K, 2, 4, 4): per scan the LiDAR → world and base_link →
  world poses; truth_times.npy: float64 (K,) the time of those poses.

Ground truth time and frame: the engine predicts each scan to its latest point
time (header stamp + largest point t) and reports the LiDAR pose there, so
`truth` holds the pose at that time (`truth_times`). The result dict is stamped
with that time as the engine sees it: the latest time among the points it kept
after downsampling, which can lie a little before the cloud's largest t; match
results to truth by scan id, as `Scenario.match` does. The world frame is the
engine's: the base_link frame at the start, while the rig stands still (the
first `preprocessing.initial_scan_accumulate` results only seed the map and
report the filter's state with a zero stamp; `match` leaves them out).

Works with Python 3.8 and NumPy 1.x.
"""

import copy
import json
import os
import pathlib
import subprocess
import time

import numpy as np

from .evaluate import pose_matrix

_ROOT = pathlib.Path(__file__).resolve().parents[2]


def simgen_path():
    """The tavrine_simgen program: $TAVRINE_SIMGEN, else the newest
    build/*/sim/tavrine_simgen under the repository root."""
    configured = os.environ.get("TAVRINE_SIMGEN")
    if configured:
        return pathlib.Path(configured)
    found = sorted(_ROOT.glob("build/*/sim/tavrine_simgen"), key=lambda p: p.stat().st_mtime)
    if not found:
        raise FileNotFoundError(
            "tavrine_simgen not found: set TAVRINE_SIMGEN or build it "
            "(cmake -DTAVRINE_BUILD_SIMGEN=ON)")
    return found[-1]


def generate(name, out_dir, size="small", duration=None, seed=None, lidar_mount=None,
             base_link=None, wheel_odometry=False, kinematic_model=None, imu_rate=None,
             timeout=600):
    """Runs tavrine_simgen for scenario `name` into `out_dir` and loads it.
    Options are those of `tavrine_simgen --help`; None keeps the default."""
    command = [str(simgen_path()), "--scenario", name, "--out", str(out_dir), "--size", size]
    for option, value in [("--duration", duration), ("--seed", seed),
                          ("--lidar-mount", lidar_mount), ("--base-link", base_link),
                          ("--kinematic-model", kinematic_model), ("--imu-rate", imu_rate)]:
        if value is not None:
            command += [option, str(value)]
    if wheel_odometry:
        command.append("--wheel-odometry")
    done = subprocess.run(command, capture_output=True, text=True, timeout=timeout)
    if done.returncode != 0:
        raise RuntimeError("tavrine_simgen failed: " + done.stderr.strip())
    return load(out_dir)


def load(directory):
    return Scenario(directory)


class Scenario:
    """A generated scenario read from its directory (see the module text)."""

    def __init__(self, directory):
        self.directory = pathlib.Path(directory)
        with open(str(self.directory / "meta.json")) as f:
            self.meta = json.load(f)
        self.imu = np.load(str(self.directory / "imu.npy"))
        odom_path = self.directory / "odom.npy"
        self.odom = np.load(str(odom_path)) if odom_path.exists() else None
        self._clouds = np.load(str(self.directory / "clouds.npy"))
        truth = np.load(str(self.directory / "truth.npy"))
        self.truth = truth[:, 0]
        self.truth_base_link = truth[:, 1]
        self.truth_times = np.load(str(self.directory / "truth_times.npy"))
        self.cloud_times = self._clouds[:, 0] + self._clouds[:, 1] / 1e9
        self.config_path = str(self.directory / "config.sel")
        self._points = _PointFile(self.directory / "points.bin")
        # Built on access: a sensor-sized scenario holds gigabytes of points.
        self.clouds = _Clouds(self)

    def starting_at(self, t):
        """The scenario with every message and scan stamped before `t` [s]
        left out, as if the engine were started then (moving, unless the rig
        still rests). Ground truth stays in the frame of the full scenario."""
        out = self.keeping_clouds(self.cloud_times >= t)
        out.imu = self.imu[self.imu[:, 0] >= t]
        if self.odom is not None:
            out.odom = self.odom[self.odom[:, 0] >= t]
        return out

    def keeping_clouds(self, keep):
        """The scenario with only the clouds where the boolean array `keep`
        is true (a LiDAR silence, clouds lost on the way); IMU and odometry
        stay as they are."""
        keep = np.asarray(keep, bool)
        out = copy.copy(self)
        out._clouds = self._clouds[keep]
        out.cloud_times = self.cloud_times[keep]
        out.truth, out.truth_base_link = self.truth[keep], self.truth_base_link[keep]
        out.truth_times = self.truth_times[keep]
        out.clouds = _Clouds(out)
        return out

    def _cloud(self, k):
        sec, nanosec, offset, size, width, height = (int(v) for v in self._clouds[k])
        step = int(self.meta["point_step"])
        return {
            "header": {"stamp": {"sec": sec, "nanosec": nanosec},
                       "frame_id": self.meta["lidar"]["frame_id"]},
            "height": height,
            "width": width,
            "fields": [dict(f) for f in self.meta["fields"]],
            "is_bigendian": False,
            "point_step": step,
            "row_step": width * step,
            "data": self._points.read(offset, size),
            "is_dense": True,
        }

    def points(self, k):
        """Cloud k as a float64 (n, 4) array: x, y, z [m] in the LiDAR frame
        and t [s] after the header stamp."""
        records = np.frombuffer(self.clouds[k]["data"],
                                dtype=[("xyzi", "<f4", 4), ("t", "<u4")])
        out = np.empty((len(records), 4))
        out[:, :3] = records["xyzi"][:, :3]
        out[:, 3] = records["t"] * 1e-9
        return out

    def config_text(self, extra=""):
        """config.sel with `extra` lines after it (later lines win)."""
        return pathlib.Path(self.config_path).read_text() + extra

    def events(self):
        """("imu" | "odom" | "cloud", index) in delivery order: by time, a
        cloud at the end of its sweep, ties in the order imu, odom, cloud."""
        # In integer nanoseconds, so that a sweep's end and the IMU sample
        # stamped at that instant compare equal.
        period = int(round(float(self.meta["lidar"]["period"]) * 1e9))
        times = [np.round(self.imu[:, 0] * 1e9).astype(np.int64),
                 self._clouds[:, 0] * 1000000000 + self._clouds[:, 1] + period]
        kinds = [np.zeros(len(self.imu), np.int64), np.full(len(self.cloud_times), 2)]
        if self.odom is not None:
            times.append(np.round(self.odom[:, 0] * 1e9).astype(np.int64))
            kinds.append(np.ones(len(self.odom), np.int64))
        index = [np.arange(len(t)) for t in times]
        t, kind, idx = np.concatenate(times), np.concatenate(kinds), np.concatenate(index)
        names = ("imu", "odom", "cloud")
        for i in np.lexsort((kind, t)):
            yield names[kind[i]], int(idx[i])

    def feed(self, handle, max_ahead=2, timeout=60.0, encode=None):
        """Feeds everything to a Handle in queue mode, in delivery order, at
        most `max_ahead` scans ahead of its results (its cloud queue holds
        only a few), and returns (scan ids per cloud, result dicts). Each
        cloud passes through `encode` (cloud dict → cloud dict) when given."""
        ids, results = [], []
        unit = [1.0, 0.0, 0.0, 0.0]
        zeros9, zeros36 = [0.0] * 9, [0.0] * 36

        def stamp(t):
            sec = int(np.floor(t))
            nanosec = int(round((t - sec) * 1e9))
            if nanosec >= 1000000000:
                sec, nanosec = sec + 1, nanosec - 1000000000
            return sec, nanosec

        def waiting():
            last = results[-1]["scan_id"] if results else -1
            return sum(1 for i in ids if i > last)

        def drain(limit):
            deadline = time.monotonic() + timeout
            while waiting() > limit:
                result = handle.try_recv()
                if result is not None:
                    results.append(result)
                    deadline = time.monotonic() + timeout
                elif time.monotonic() > deadline:
                    raise TimeoutError("no result for {:.0f} s ({} of {} scans answered)".format(
                        timeout, len(results), len(ids)))
                else:
                    time.sleep(0.001)

        for kind, k in self.events():
            if kind == "imu":
                row = self.imu[k]
                sec, nanosec = stamp(row[0])
                handle.add_imu(sec, nanosec, unit, zeros9, row[4:7].tolist(), zeros9,
                               row[1:4].tolist(), zeros9)
            elif kind == "odom":
                row = self.odom[k]
                sec, nanosec = stamp(row[0])
                variance = float(self.meta["odometry"]["noise"]) ** 2
                covariance = list(zeros36)
                covariance[0] = covariance[7] = covariance[14] = variance
                handle.add_odom(sec, nanosec, row[1:4].tolist(), [0.0, 0.0, 0.0], covariance)
            else:
                cloud = self.clouds[k]
                ids.append(handle.add_pointcloud(encode(cloud) if encode else cloud))
                drain(max_ahead)
        drain(0)
        # A scan the engine dropped never gets a result; later ones show it.
        return ids, results

    def match(self, ids, results):
        """(cloud indices, estimated base_link → world poses (N, 4, 4)) of the
        registered results; map-seeding results (zero stamp) are left out."""
        index = {scan_id: k for k, scan_id in enumerate(ids)}
        clouds, poses = [], []
        for result in results:
            if result["timestamp_sec"] == 0 and result["timestamp_nanosec"] == 0:
                continue
            w, x, y, z = result["orientation"]
            clouds.append(index[result["scan_id"]])
            poses.append(pose_matrix(result["position"], (x, y, z, w)))
        return np.asarray(clouds, np.int64), np.asarray(poses).reshape(-1, 4, 4)


class _PointFile:
    """points.bin, read a cloud at a time."""

    def __init__(self, path):
        self._file = open(str(path), "rb")

    def read(self, offset, size):
        self._file.seek(offset)
        data = self._file.read(size)
        if len(data) != size:
            raise ValueError("points.bin is shorter than clouds.npy says")
        return data

    def __del__(self):
        self._file.close()


class _Clouds:
    """The clouds of a Scenario as a read-only sequence of PointCloud2 dicts,
    each made when it is asked for."""

    def __init__(self, owner):
        self._owner = owner

    def __len__(self):
        return len(self._owner._clouds)

    def __getitem__(self, k):
        if isinstance(k, slice):
            return [self[i] for i in range(*k.indices(len(self)))]
        if k < 0:
            k += len(self)
        if not 0 <= k < len(self):
            raise IndexError("cloud index out of range")
        return self._owner._cloud(k)

    def __iter__(self):
        return (self[k] for k in range(len(self)))
