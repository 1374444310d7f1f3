"""rosbag2 files for the engine: a generated scenario written as a recording,
and any recording read back as ROS 2 message objects.

Writing (`write_bag`): a rosbag2 directory with MCAP storage holding
  /imu            sensor_msgs/msg/Imu
  /lidar/points   sensor_msgs/msg/PointCloud2 (the generator's bytes unchanged)
  /ground_truth   geometry_msgs/msg/PoseStamped, one per scan: base_link → world
                  at the time in its header stamp
  /wheel/odom     nav_msgs/msg/Odometry, when the scenario has wheel odometry
Each message is logged at the time a live sensor would deliver it: an IMU or
odometry sample at its stamp, a cloud at the end of its sweep, the ground truth
of a scan right after that scan.

Reading (`BagSource`): a rosbag2 directory (MCAP or sqlite3 storage) or a bare
.mcap file, messages in log-time order, deserialised with the typestore that
rosbags builds from the recording's own message definitions (the ROS 2 Humble
definitions when it carries none). Topics are picked by message type unless
named."""

from __future__ import annotations

import tempfile
from dataclasses import dataclass
from pathlib import Path
from typing import Iterator

import numpy as np
from rosbags.highlevel import AnyReader, AnyReaderError
from rosbags.rosbag2 import StoragePlugin, Writer
from rosbags.typesys import Stores, get_typestore

from .evaluate import pose_matrix

IMU_TYPE = "sensor_msgs/msg/Imu"
CLOUD_TYPE = "sensor_msgs/msg/PointCloud2"
ODOM_TYPE = "nav_msgs/msg/Odometry"
TRUTH_TYPE = "geometry_msgs/msg/PoseStamped"

IMU_TOPIC = "/imu"
CLOUD_TOPIC = "/lidar/points"
TRUTH_TOPIC = "/ground_truth"
ODOM_TOPIC = "/wheel/odom"

WORLD_FRAME = "world"
BASE_FRAME = "base_link"
IMU_FRAME = "imu"

# Variance of each axis of a written wheel-odometry twist (m²/s²) when the
# scenario does not give its odometry noise.
ODOM_TWIST_VARIANCE = 0.02**2

UINT32 = 6  # sensor_msgs/msg/PointField datatype


def _typestore():
    return get_typestore(Stores.ROS2_HUMBLE)


def _nanoseconds(seconds):
    return int(round(float(seconds) * 1e9))


def _stamp(types, seconds):
    ns = _nanoseconds(seconds)
    return types["builtin_interfaces/msg/Time"](sec=ns // 1_000_000_000, nanosec=ns % 1_000_000_000)


def _header(types, seconds, frame_id):
    return types["std_msgs/msg/Header"](stamp=_stamp(types, seconds), frame_id=frame_id)


def _quaternion_xyzw(rotation):
    """Unit quaternion (x, y, z, w) of a rotation matrix (Shepperd's method)."""
    m = np.asarray(rotation, np.float64)
    trace = np.trace(m)
    if trace > 0.0:
        s = 2.0 * np.sqrt(1.0 + trace)
        q = [(m[2, 1] - m[1, 2]) / s, (m[0, 2] - m[2, 0]) / s, (m[1, 0] - m[0, 1]) / s, 0.25 * s]
    else:
        i = int(np.argmax(np.diag(m)))
        j, k = (i + 1) % 3, (i + 2) % 3
        s = 2.0 * np.sqrt(1.0 + m[i, i] - m[j, j] - m[k, k])
        q = [0.0, 0.0, 0.0, (m[k, j] - m[j, k]) / s]
        q[i] = 0.25 * s
        q[j] = (m[j, i] + m[i, j]) / s
        q[k] = (m[k, i] + m[i, k]) / s
    q = np.asarray(q)
    return q / np.linalg.norm(q)


def imu_message(types, row):
    """A Imu message from one row t, ax, ay, az, wx, wy, wz. It carries no
    orientation (covariance −1 by the message's convention)."""
    t, ax, ay, az, wx, wy, wz = (float(v) for v in row)
    vec = types["geometry_msgs/msg/Vector3"]
    no_orientation = np.zeros(9)
    no_orientation[0] = -1.0
    return types[IMU_TYPE](
        header=_header(types, t, IMU_FRAME),
        orientation=types["geometry_msgs/msg/Quaternion"](x=0.0, y=0.0, z=0.0, w=1.0),
        orientation_covariance=no_orientation,
        angular_velocity=vec(x=wx, y=wy, z=wz),
        angular_velocity_covariance=np.zeros(9),
        linear_acceleration=vec(x=ax, y=ay, z=az),
        linear_acceleration_covariance=np.zeros(9),
    )


def odom_message(types, row, variance=ODOM_TWIST_VARIANCE):
    """An Odometry message carrying the twist of one row t, vx, vy, vz."""
    t, vx, vy, vz = (float(v) for v in row)
    vec = types["geometry_msgs/msg/Vector3"]
    covariance = np.zeros(36)
    covariance[[0, 7, 14]] = variance
    pose = types["geometry_msgs/msg/Pose"](
        position=types["geometry_msgs/msg/Point"](x=0.0, y=0.0, z=0.0),
        orientation=types["geometry_msgs/msg/Quaternion"](x=0.0, y=0.0, z=0.0, w=1.0),
    )
    return types[ODOM_TYPE](
        header=_header(types, t, "odom"),
        child_frame_id=BASE_FRAME,
        pose=types["geometry_msgs/msg/PoseWithCovariance"](pose=pose, covariance=np.zeros(36)),
        twist=types["geometry_msgs/msg/TwistWithCovariance"](
            twist=types["geometry_msgs/msg/Twist"](linear=vec(x=vx, y=vy, z=vz),
                                                   angular=vec(x=0.0, y=0.0, z=0.0)),
            covariance=covariance),
    )


def cloud_message(types, cloud):
    """A PointCloud2 message from a PointCloud2 dict, its bytes unchanged."""
    header = cloud["header"]
    stamp = header["stamp"]
    field = types["sensor_msgs/msg/PointField"]
    return types[CLOUD_TYPE](
        header=types["std_msgs/msg/Header"](
            stamp=types["builtin_interfaces/msg/Time"](sec=int(stamp["sec"]),
                                                       nanosec=int(stamp["nanosec"])),
            frame_id=str(header.get("frame_id", "lidar"))),
        height=int(cloud["height"]),
        width=int(cloud["width"]),
        fields=[field(name=f["name"], offset=int(f["offset"]), datatype=int(f["datatype"]),
                      count=int(f.get("count", 1))) for f in cloud["fields"]],
        is_bigendian=bool(cloud["is_bigendian"]),
        point_step=int(cloud["point_step"]),
        row_step=int(cloud["row_step"]),
        data=np.frombuffer(cloud["data"], np.uint8),
        is_dense=bool(cloud["is_dense"]),
    )


def pose_message(types, seconds, pose):
    """A PoseStamped in the world frame from a 4×4 pose."""
    x, y, z, w = _quaternion_xyzw(pose[:3, :3])
    p = pose[:3, 3]
    return types[TRUTH_TYPE](
        header=_header(types, seconds, WORLD_FRAME),
        pose=types["geometry_msgs/msg/Pose"](
            position=types["geometry_msgs/msg/Point"](x=float(p[0]), y=float(p[1]), z=float(p[2])),
            orientation=types["geometry_msgs/msg/Quaternion"](x=float(x), y=float(y), z=float(z),
                                                              w=float(w))),
    )


def sweep_seconds(cloud):
    """Time from a cloud's header stamp to its last point, read from a uint32
    nanosecond field named t (0 when the cloud has none)."""
    for f in cloud["fields"]:
        if f["name"] == "t" and int(f["datatype"]) == UINT32 and len(cloud["data"]):
            step = int(cloud["point_step"])
            count = len(cloud["data"]) // step
            if count == 0:
                return 0.0
            records = np.frombuffer(cloud["data"], np.uint8, count * step).reshape(count, step)
            offset = int(f["offset"])
            times = records[:, offset:offset + 4].copy().view("<u4")
            return float(times.max()) * 1e-9
    return 0.0


def _scan_times(scenario):
    """Per scan: when its ground truth holds (the scenario's own times when it
    has them, else its cloud's stamp) and when its cloud is delivered."""
    stamps = np.asarray(scenario.cloud_times, np.float64)
    delivered = np.array([s + sweep_seconds(c) for s, c in zip(stamps, scenario.clouds)])
    truth_times = getattr(scenario, "truth_times", None)
    truth_times = stamps if truth_times is None else np.asarray(truth_times, np.float64)
    return truth_times, delivered


def write_bag(scenario, path, storage="mcap", truth=True):
    """Writes `scenario` (a loaded generated scenario) as a rosbag2 directory
    at `path`, which must not exist yet, with "mcap" or "sqlite3" storage;
    `truth` False leaves the ground truth out, as in a user's recording.
    Returns the path."""
    path = Path(path)
    typestore = _typestore()
    types = typestore.types
    truth_times, delivered = _scan_times(scenario)
    odom = getattr(scenario, "odom", None)
    noise = getattr(scenario, "meta", {}).get("odometry", {}).get("noise")
    odom_variance = ODOM_TWIST_VARIANCE if noise is None else float(noise) ** 2
    plugin = {"mcap": StoragePlugin.MCAP, "sqlite3": StoragePlugin.SQLITE3}[storage]
    with Writer(path, version=9, storage_plugin=plugin) as writer:
        conns = {
            "imu": writer.add_connection(IMU_TOPIC, IMU_TYPE, typestore=typestore),
            "cloud": writer.add_connection(CLOUD_TOPIC, CLOUD_TYPE, typestore=typestore),
        }
        if truth:
            conns["truth"] = writer.add_connection(TRUTH_TOPIC, TRUTH_TYPE, typestore=typestore)
        if odom is not None:
            conns["odom"] = writer.add_connection(ODOM_TOPIC, ODOM_TYPE, typestore=typestore)

        last = [-1]

        def write(kind, seconds, message, msgtype):
            # Log times never go back, so readers return the delivery order.
            ns = max(_nanoseconds(seconds), last[0] + 1)
            last[0] = ns
            writer.write(conns[kind], ns, typestore.serialize_cdr(message, msgtype))

        for kind, i in scenario.events():
            if kind == "imu":
                row = scenario.imu[i]
                write("imu", row[0], imu_message(types, row), IMU_TYPE)
            elif kind == "odom":
                row = odom[i]
                write("odom", row[0], odom_message(types, row, odom_variance), ODOM_TYPE)
            elif kind == "cloud":
                write("cloud", delivered[i], cloud_message(types, scenario.clouds[i]), CLOUD_TYPE)
                if truth:
                    pose = np.asarray(scenario.truth_base_link[i])
                    write("truth", delivered[i], pose_message(types, truth_times[i], pose),
                          TRUTH_TYPE)
            else:
                raise ValueError(f"unknown event kind {kind!r}")
    return path


class BagError(Exception):
    """A recording that cannot be replayed: missing, unreadable, or without
    the topics needed."""


@dataclass
class Message:
    kind: str  # "imu", "cloud", "odom" or "truth"
    log_time: int  # nanoseconds
    message: object


def _normal(msgtype):
    """A message type in the ROS 2 form: pkg/msg/Name also for pkg/Name,
    which some MCAP writers record."""
    parts = msgtype.split("/")
    return f"{parts[0]}/msg/{parts[1]}" if len(parts) == 2 else msgtype


def _pick(topics, msgtype, named, what, option, required):
    """The topic to read for one kind of message: the named one (checked), or
    the only topic of that type. None when not required and not decidable."""
    if named is not None:
        if named not in topics:
            raise BagError(f"no topic {named} in the recording (topics: {', '.join(sorted(topics))})")
        if topics[named] != msgtype:
            raise BagError(f"topic {named} carries {topics[named]}, not {msgtype}")
        return named
    candidates = sorted(t for t, m in topics.items() if m == msgtype)
    if len(candidates) == 1:
        return candidates[0]
    if not required:
        return None
    if not candidates:
        raise BagError(f"the recording has no {what} topic ({msgtype}); "
                       f"topics: {', '.join(f'{t} ({m})' for t, m in sorted(topics.items())) or 'none'}")
    raise BagError(f"the recording has several {what} topics ({', '.join(candidates)}): "
                   f"name one with {option}")


class BagSource:
    """Messages of a recording for the engine, in log-time order.

    `imu_topic` and `cloud_topic` default to the only topic of their type;
    `odom_topic` (nav_msgs/msg/Odometry) and `truth_topic`
    (geometry_msgs/msg/PoseStamped) default to the only topic of their type
    when there is exactly one, else none is read. Use as a context manager."""

    def __init__(self, path, imu_topic=None, cloud_topic=None, odom_topic=None,
                 truth_topic=None):
        self.path = Path(path)
        if not self.path.exists():
            raise BagError(f"no such file or directory: {self.path}")
        if self.path.is_file() and self.path.suffix not in (".mcap", ".db3"):
            raise BagError(f"{self.path} is neither a rosbag2 directory nor an .mcap file")
        if self.path.is_dir() and not (self.path / "metadata.yaml").exists():
            raise BagError(f"{self.path} is a directory without metadata.yaml, not a rosbag2 "
                           "recording")
        self._link = None
        opened = self.path
        if self.path.is_dir() and self.path.suffix == ".bag":
            # rosbags takes every path ending in .bag for a ROS 1 file.
            self._link = tempfile.TemporaryDirectory()
            opened = Path(self._link.name) / "recording"
            opened.symlink_to(self.path.resolve(), target_is_directory=True)
        try:
            self._reader = AnyReader([opened], default_typestore=_typestore())
            self._reader.open()
        except (AnyReaderError, OSError, ValueError, KeyError) as error:
            self._reader = None
            self.close()
            raise BagError(f"cannot read {self.path}: {error}") from None
        try:
            topics = {c.topic: _normal(c.msgtype) for c in self._reader.connections}
            self.imu_topic = _pick(topics, IMU_TYPE, imu_topic, "IMU", "--imu-topic", True)
            self.cloud_topic = _pick(topics, CLOUD_TYPE, cloud_topic, "PointCloud2",
                                     "--lidar-topic", True)
            self.odom_topic = _pick(topics, ODOM_TYPE, odom_topic, "odometry", "--odom-topic",
                                    False)
            self.truth_topic = _pick(topics, TRUTH_TYPE, truth_topic, "ground truth",
                                     "--truth-topic", False)
        except BagError:
            self.close()
            raise
        kinds = {self.imu_topic: "imu", self.cloud_topic: "cloud", self.odom_topic: "odom",
                 self.truth_topic: "truth"}
        kinds.pop(None, None)
        self._kinds = kinds
        self._connections = [c for c in self._reader.connections if c.topic in kinds]
        self.counts = {kind: sum(c.msgcount for c in self._connections if c.topic == topic)
                       for topic, kind in kinds.items()}

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if self._reader is not None:
            self._reader.close()
            self._reader = None
        if self._link is not None:
            self._link.cleanup()
            self._link = None

    def messages(self) -> Iterator[Message]:
        """Every message of the chosen topics in log-time order, deserialised."""
        for connection, log_time, raw in self._reader.messages(connections=self._connections):
            try:
                message = self._reader.deserialize(raw, _normal(connection.msgtype))
            except (AnyReaderError, KeyError) as error:
                raise BagError(f"cannot decode a message on {connection.topic}: {error}") from None
            yield Message(self._kinds[connection.topic], log_time, message)


def pose_of(message):
    """4×4 pose of a PoseStamped."""
    p, q = message.pose.position, message.pose.orientation
    return pose_matrix((p.x, p.y, p.z), (q.x, q.y, q.z, q.w))


def main(argv=None):
    """python -m tavrine_tools.bag SCENARIO_DIR BAG_DIR: writes the generated
    scenario in SCENARIO_DIR as a rosbag2 recording (MCAP storage)."""
    import argparse

    from .scenario import load

    parser = argparse.ArgumentParser(prog="python -m tavrine_tools.bag",
                                     description="Write a generated scenario as a rosbag2 "
                                     "recording with MCAP storage.")
    parser.add_argument("scenario", help="folder written by tavrine_simgen")
    parser.add_argument("bag", help="rosbag2 folder to create (must not exist)")
    args = parser.parse_args(argv)
    if Path(args.bag).exists():
        parser.error(f"{args.bag} exists already")
    scenario = load(args.scenario)
    write_bag(scenario, args.bag)
    print(f"wrote {args.bag}: {len(scenario.clouds)} clouds, {len(scenario.imu)} IMU samples"
          + ("" if getattr(scenario, "odom", None) is None
             else f", {len(scenario.odom)} wheel odometry samples"))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
