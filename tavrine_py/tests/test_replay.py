"""Recordings of generated scenarios (tools/tavrine_tools/bag.py) and their
replay through a Handle (tools/replay.py)."""

import re

import numpy as np
import pytest

pytest.importorskip("rosbags")  # needs Python 3.10 or later

import replay  # noqa: E402  (tools/, on the path through conftest)
from rosbags.rosbag2 import StoragePlugin, Writer  # noqa: E402
from tavrine_tools import bag, scenario  # noqa: E402


@pytest.fixture(scope="module")
def drive(tmp_path_factory):
    """A short CI-sized street drive with wheel odometry."""
    try:
        scenario.simgen_path()
    except FileNotFoundError as missing:
        pytest.skip(str(missing))
    return scenario.generate("street", tmp_path_factory.mktemp("street"), duration=3.0,
                             wheel_odometry=True)


def seconds(stamp):
    return stamp.sec + stamp.nanosec * 1e-9


# Catches messages lost, reordered, retimed or altered on the way through a
# recording, for each storage the reader takes: a cloud's bytes changed, IMU
# or odometry values swapped, ground truth in the wrong frame or at the wrong
# time, log times that break the delivery order.
@pytest.mark.parametrize("storage, bare_file", [("mcap", False), ("mcap", True),
                                                ("sqlite3", False)])
def test_round_trip(drive, tmp_path, storage, bare_file):
    path = bag.write_bag(drive, tmp_path / "recording", storage=storage)
    if bare_file:
        (path,) = path.glob("*.mcap")
    with bag.BagSource(path) as source:
        assert (source.imu_topic, source.cloud_topic, source.odom_topic, source.truth_topic) == (
            bag.IMU_TOPIC, bag.CLOUD_TOPIC, bag.ODOM_TOPIC, bag.TRUTH_TOPIC)
        messages = list(source.messages())

    expected = []
    for kind, _ in drive.events():
        expected += [kind, "truth"] if kind == "cloud" else [kind]
    assert [m.kind for m in messages] == expected
    log_times = [m.log_time for m in messages]
    assert log_times == sorted(log_times)

    clouds = [m.message for m in messages if m.kind == "cloud"]
    for message, cloud in zip(clouds, drive.clouds):
        assert bytes(message.data) == cloud["data"]
        assert (message.header.stamp.sec, message.header.stamp.nanosec) == (
            cloud["header"]["stamp"]["sec"], cloud["header"]["stamp"]["nanosec"])
        assert [(f.name, f.offset, f.datatype, f.count) for f in message.fields] == [
            (f["name"], f["offset"], f["datatype"], f["count"]) for f in cloud["fields"]]
        assert (message.width, message.height, message.point_step, message.row_step) == (
            cloud["width"], cloud["height"], cloud["point_step"], cloud["row_step"])

    def rows(kind, fields):
        return np.array([[seconds(m.message.header.stamp)] + fields(m.message)
                         for m in messages if m.kind == kind])

    imu = rows("imu", lambda m: [m.linear_acceleration.x, m.linear_acceleration.y,
                                 m.linear_acceleration.z, m.angular_velocity.x,
                                 m.angular_velocity.y, m.angular_velocity.z])
    odom = rows("odom", lambda m: [m.twist.twist.linear.x, m.twist.twist.linear.y,
                                   m.twist.twist.linear.z])
    # Stamps carry whole nanoseconds: half a nanosecond of rounding.
    for got, want in [(imu, drive.imu), (odom, drive.odom)]:
        np.testing.assert_allclose(got[:, 0], want[:, 0], rtol=0, atol=6e-10)
        np.testing.assert_array_equal(got[:, 1:], want[:, 1:])

    truth = [m.message for m in messages if m.kind == "truth"]
    np.testing.assert_allclose([seconds(m.header.stamp) for m in truth], drive.truth_times,
                               rtol=0, atol=6e-10)
    # Through a quaternion and back: a few float64 roundings.
    np.testing.assert_allclose([bag.pose_of(m) for m in truth], drive.truth_base_link,
                               rtol=0, atol=1e-12)


# Catches MCAP files of other writers refused or misread: mcap-ros2-support
# records the types as pkg/Name, not pkg/msg/Name.
def test_reads_mcap_of_other_writers(tmp_path):
    from conftest import cloud
    from ros_sources import from_mcap

    points = cloud(16)
    written = from_mcap(tmp_path, points, (100, 5))
    with bag.BagSource(tmp_path / "data.mcap") as source:
        assert (source.imu_topic, source.odom_topic, source.cloud_topic) == (
            "/topic0", "/topic1", "/topic2")
        read = [m.message for m in source.messages()]
    assert read[0].angular_velocity.z == written[0].angular_velocity.z == 0.1
    assert read[1].twist.twist.linear.x == written[1].twist.twist.linear.x == 1.0
    assert bytes(read[2].data) == bytes(written[2].data)
    assert (read[2].header.stamp.sec, read[2].header.stamp.nanosec) == (100, 5)


def small_recording(path, topics, drive):
    """A rosbag2 folder with one message on each (topic, type)."""
    typestore = bag._typestore()
    types = typestore.types
    make = {bag.IMU_TYPE: lambda: bag.imu_message(types, drive.imu[0]),
            bag.CLOUD_TYPE: lambda: bag.cloud_message(types, drive.clouds[0]),
            bag.TRUTH_TYPE: lambda: bag.pose_message(types, 1.0, np.eye(4))}
    with Writer(path, version=9, storage_plugin=StoragePlugin.MCAP) as writer:
        for i, (topic, msgtype) in enumerate(topics):
            connection = writer.add_connection(topic, msgtype, typestore=typestore)
            writer.write(connection, i + 1, typestore.serialize_cdr(make[msgtype](), msgtype))
    return path


# Catches a replay that starts on a recording it cannot use, or guesses a
# topic, instead of saying what is wrong.
@pytest.mark.parametrize("case, options, message", [
    ("missing", [], "no such file or directory"),
    ("folder", [], "without metadata.yaml, not a rosbag2 recording"),
    ("no_imu", [], "no IMU topic (sensor_msgs/msg/Imu)"),
    ("two_imus", [], "several IMU topics (/imu, /imu2): name one with --imu-topic"),
    ("two_imus", ["--imu-topic", "/gyro"], "no topic /gyro in the recording"),
    ("two_imus", ["--imu-topic", "/imu", "--lidar-topic", "/imu2"],
     "topic /imu2 carries sensor_msgs/msg/Imu, not sensor_msgs/msg/PointCloud2"),
    ("no_imu", ["--config", "/nonexistent/tavrine.sel"], "no IMU topic"),
    ("two_imus", ["--imu-topic", "/imu", "--config", "/nonexistent/tavrine.sel"],
     "configuration file not found: /nonexistent/tavrine.sel"),
])
def test_replay_refuses_unusable_recordings(drive, tmp_path, capsys, case, options, message):
    path = tmp_path / case
    if case == "folder":
        path.mkdir()
    elif case == "no_imu":
        small_recording(path, [(bag.CLOUD_TOPIC, bag.CLOUD_TYPE)], drive)
    elif case == "two_imus":
        small_recording(path, [("/imu", bag.IMU_TYPE), ("/imu2", bag.IMU_TYPE),
                               (bag.CLOUD_TOPIC, bag.CLOUD_TYPE)], drive)
    with pytest.raises(SystemExit) as stopped:
        replay.main([str(path)] + options)
    assert stopped.value.code == 2
    assert message in capsys.readouterr().err


# Catches results matched to the wrong ground truth (frame, time or
# orientation order), scans lost between the recording and the Handle, the
# timing not measured, and a recording without ground truth treated as an
# error; the figure must be written either way.
@pytest.mark.parametrize("truth", [True, False])
def test_replay_reports_the_drive(drive, tmp_path, capsys, truth):
    pytest.importorskip("matplotlib")
    recording = bag.write_bag(drive, tmp_path / "recording", truth=truth)
    figure = tmp_path / "replay.png"
    assert replay.main([str(recording), "--config", drive.config_path, "--threads", "2",
                        "--plot", str(figure)]) == 0
    out = capsys.readouterr().out

    clouds = len(drive.clouds)
    # Every scan is answered: the first three seed the map, the rest register.
    assert f"scans processed: {clouds - 3} registered, 3 map-seeding, 0 without a result" in out
    assert re.search(r"time per scan: median \d+\.\d ms, p95 \d+\.\d ms, mean \d+\.\d ms", out)
    if truth:
        found = re.search(r"\((\d+) scans, ([\d.]+) m\): APE RMSE ([\d.]+) m .* drift ([\d.]+) %",
                          out)
        assert found, out
        assert int(found[1]) == clouds - 3
        # Measured: APE 0.020 m, drift 2.7 % (0.12 m over 4.5 m, mostly a
        # slow climb of the estimate). Bounds about 2.5× and 3× that; truth
        # matched one scan off is 0.1 s × 1.5 m/s = 0.15 m away, a quaternion
        # read in the wrong order turns the whole path.
        assert float(found[3]) < 0.05
        assert float(found[4]) < 8.0
    else:
        assert "no ground truth in the recording: no error figures" in out
    assert figure.stat().st_size > 50_000
