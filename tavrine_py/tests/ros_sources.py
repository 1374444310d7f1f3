"""Messages exactly as users get them from recorded data: decoded by rosbags
from a rosbag2 file and by mcap-ros2-support from an MCAP file, both written
here."""

import numpy as np
from mcap.reader import make_reader
from mcap_ros2.decoder import DecoderFactory
from mcap_ros2.writer import Writer as McapWriter
from rosbags.rosbag2 import Reader, Writer
from rosbags.typesys import Stores, get_typestore

from conftest import synthetic_bytes

TYPES = ["sensor_msgs/msg/Imu", "nav_msgs/msg/Odometry", "sensor_msgs/msg/PointCloud2"]


def _messages(typestore, points, stamp):
    t = typestore.types
    Time = t["builtin_interfaces/msg/Time"]
    header = t["std_msgs/msg/Header"](stamp=Time(sec=stamp[0], nanosec=stamp[1]), frame_id="lidar")
    vec = t["geometry_msgs/msg/Vector3"]
    imu = t["sensor_msgs/msg/Imu"](
        header=header,
        orientation=t["geometry_msgs/msg/Quaternion"](x=0.0, y=0.0, z=0.0, w=1.0),
        orientation_covariance=np.zeros(9),
        angular_velocity=vec(x=0.0, y=0.0, z=0.1),
        angular_velocity_covariance=np.zeros(9),
        linear_acceleration=vec(x=0.0, y=0.0, z=9.81),
        linear_acceleration_covariance=np.zeros(9),
    )
    twist = t["geometry_msgs/msg/Twist"](linear=vec(x=1.0, y=0.0, z=0.0), angular=vec(x=0.0, y=0.0, z=0.0))
    pose = t["geometry_msgs/msg/Pose"](
        position=t["geometry_msgs/msg/Point"](x=0.0, y=0.0, z=0.0),
        orientation=t["geometry_msgs/msg/Quaternion"](x=0.0, y=0.0, z=0.0, w=1.0),
    )
    odom = t["nav_msgs/msg/Odometry"](
        header=header,
        child_frame_id="base",
        pose=t["geometry_msgs/msg/PoseWithCovariance"](pose=pose, covariance=np.zeros(36)),
        twist=t["geometry_msgs/msg/TwistWithCovariance"](twist=twist, covariance=np.zeros(36)),
    )
    field = t["sensor_msgs/msg/PointField"]
    fields = [field(name=n, offset=o, datatype=d, count=1)
              for n, o, d in [("x", 0, 7), ("y", 4, 7), ("z", 8, 7), ("intensity", 12, 7), ("t", 16, 6)]]
    cloud = t["sensor_msgs/msg/PointCloud2"](
        header=header, height=1, width=len(points), fields=fields, is_bigendian=False,
        point_step=20, row_step=20 * len(points), data=synthetic_bytes(points), is_dense=True,
    )
    return [imu, odom, cloud]


def from_rosbag(directory, points, stamp):
    typestore = get_typestore(Stores.ROS2_HUMBLE)
    path = directory / "bag"
    with Writer(path, version=9) as writer:
        for i, message in enumerate(_messages(typestore, points, stamp)):
            connection = writer.add_connection(f"/topic{i}", TYPES[i], typestore=typestore)
            writer.write(connection, 1 + i, typestore.serialize_cdr(message, TYPES[i]))
    with Reader(path) as reader:
        return [typestore.deserialize_cdr(raw, connection.msgtype)
                for connection, _, raw in reader.messages()]


def _plain(message):
    """A message as a tree of dicts, the form the MCAP writer takes."""
    if hasattr(message, "__dataclass_fields__"):
        return {k: _plain(getattr(message, k)) for k in message.__dataclass_fields__
                if k != "__msgtype__"}
    if isinstance(message, list):
        return [_plain(m) for m in message]
    if isinstance(message, np.ndarray):
        return message.tobytes() if message.dtype == np.uint8 else message.tolist()
    return message


def from_mcap(directory, points, stamp):
    typestore = get_typestore(Stores.ROS2_HUMBLE)
    path = directory / "data.mcap"
    with open(path, "wb") as stream:
        writer = McapWriter(stream)
        for i, message in enumerate(_messages(typestore, points, stamp)):
            schema = writer.register_msgdef(TYPES[i].replace("/msg/", "/"),
                                            typestore.generate_msgdef(TYPES[i], ros_version=2)[0])
            writer.write_message(f"/topic{i}", schema, _plain(message), log_time=1 + i,
                                 publish_time=1 + i)
        writer.finish()
    with open(path, "rb") as stream:
        reader = make_reader(stream, decoder_factories=[DecoderFactory()])
        return [message for _, _, _, message in reader.iter_decoded_messages()]
