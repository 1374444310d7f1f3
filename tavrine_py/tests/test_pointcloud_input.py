import array

import numpy as np
import pytest

from conftest import FEED_CONFIG, add_imu_at, cloud, cloud_dict, collect, synthetic_bytes

NO_KIND = "cloud must be a PointCloud2 dict, numpy array (Nx3/Nx4/Nx5), or list of points"
OUT_OF_RANGE = "out of range integral type conversion attempted"


def without(d, *keys):
    return {k: v for k, v in d.items() if k not in keys}


GOOD = cloud(4)
BIG_ENDIAN = GOOD.astype(">f4")
TOO_MANY = np.lib.stride_tricks.as_strided(np.zeros((1, 3), np.float32),
                                          shape=(214748365, 3), strides=(0, 4))

ERRORS = [
    # (cloud, timestamp_sec, timestamp_nanosec, exception, exact text or prefix)
    (GOOD.astype(np.float64), 1, 2, ValueError, NO_KIND),
    (GOOD[:, 0].copy(), 1, 2, ValueError, NO_KIND),
    (tuple(GOOD.tolist()), 1, 2, ValueError, NO_KIND),
    (BIG_ENDIAN, 1, 2, ValueError, NO_KIND),
    (GOOD, None, 2, ValueError, "timestamp_sec required for numpy array input"),
    (GOOD, 1, None, ValueError, "timestamp_nanosec required for numpy array input"),
    ([[1, 2, 3]], None, 2, ValueError, "timestamp_sec required for list input"),
    ([[1, 2, 3]], 1, None, ValueError, "timestamp_nanosec required for list input"),
    (GOOD[:, :2].copy(), 1, 2, ValueError,
     "Array must have 3, 4, or 5 columns: [x, y, z], [x, y, z, t], or [x, y, z, intensity, t]"),
    (TOO_MANY, 1, 2, ValueError, "cloud has 214748365 points"),
    ([], 1, 2, ValueError, "Point list cannot be empty"),
    ([[1, 2]], 1, 2, ValueError,
     "Each point must have 3, 4, or 5 values: [x, y, z], [x, y, z, t], or [x, y, z, intensity, t]"),
    ([[1, 2, 3, 4], [1, 2, 3, 4, 5]], 1, 2, ValueError, "All points must have the same number of fields"),
    ([(1, 2, 3)], 1, 2, TypeError, None),
    ([[1, 2, 3], (1, 2, 3)], 1, 2, TypeError, None),
    ([[1, 2, 3, "7"]], 1, 2, TypeError, None),
    (cloud_dict(GOOD), 1.5, None, TypeError, "argument 'timestamp_sec': "),
    (cloud_dict(GOOD), 2**31, None, OverflowError, OUT_OF_RANGE),
    (GOOD, 1, -1, OverflowError, OUT_OF_RANGE),
    (without(cloud_dict(GOOD), "header"), 1, 2, ValueError, "Missing 'header' field"),
    (without(cloud_dict(GOOD), "width", "fields", "data"), 1, 2, ValueError, "Missing 'width' field"),
    (without(cloud_dict(GOOD), "data"), 1, 2, ValueError, "Missing 'data' field"),
    (without(cloud_dict(GOOD), "is_dense"), 1, 2, ValueError, "Missing 'is_dense' field"),
    (cloud_dict(GOOD, header={"frame_id": ""}), 1, 2, KeyError, None),
    (cloud_dict(GOOD, fields=[{"name": "x", "offset": 0}]), 1, 2, KeyError, None),
    (cloud_dict(GOOD, fields=tuple(cloud_dict(GOOD)["fields"])), 1, 2, TypeError, None),
    (cloud_dict(GOOD, is_dense=1), 1, 2, TypeError, None),
    (cloud_dict(GOOD, height=-1), 1, 2, OverflowError, OUT_OF_RANGE),
    (cloud_dict(GOOD, data="abc"), 1, 2, TypeError, None),
    (cloud_dict(GOOD, data=[0, 256]), 1, 2, OverflowError, OUT_OF_RANGE),
    (cloud_dict(GOOD, data=[0, 1.0]), 1, 2, TypeError, None),
]


def test_cloud_errors(make_handle):
    # Catches a refusal with the wrong exception or text, checks in the wrong
    # order, a cloud read in the wrong byte order, and record counts that
    # overflow the 32-bit width or row step.
    handle = make_handle()
    for i, (value, sec, nanosec, error, text) in enumerate(ERRORS):
        with pytest.raises(error) as caught:
            handle.add_pointcloud(value, sec, nanosec)
        if text is not None:
            message = str(caught.value)
            assert message == text or (text.endswith(": ") or text.endswith("points")) and \
                message.startswith(text), (i, message)


def test_scan_numbers_and_accepted_forms(make_handle):
    # Catches a scan counter that skips or repeats, an empty array that is
    # refused, a dict refused for a numpy bool flag, and timestamps that a
    # dict does not ignore.
    handle = make_handle()
    numbers = [
        handle.add_pointcloud(np.zeros((0, 3), np.float32), 1, 2),
        handle.add_pointcloud(cloud_dict(GOOD, is_dense=np.True_), 5),
        handle.add_pointcloud([[1, 2, 3, 12.7], [1, 2, 3, -5]], timestamp_sec=1, timestamp_nanosec=2),
        handle.add_pointcloud(np.asfortranarray(GOOD), 1, 2),
        handle.add_pointcloud(cloud=GOOD[::-1, :4], timestamp_sec=1, timestamp_nanosec=2),
    ]
    assert numbers == list(range(numbers[0], numbers[0] + 5))


def results_for(make_handle, submit, scans=3):
    """The points of every non-seeding result when `submit(handle, k, stamp)`
    adds scan k (k = 0 seeds the map)."""
    handle = make_handle(FEED_CONFIG, device_specific_pointcloud2=False)
    t = 99.95
    for k in range(scans):
        stamp = 100.0 + 0.1 * k
        while t <= stamp + 0.05:
            add_imu_at(handle, t)
            t += 0.005
        submit(handle, k, stamp)
    return [r["points"] for r in collect(handle, scans)[1:]]


def ros_readers():
    """The two real readers, or none where their packages are not installed
    (rosbags needs a newer Python than the oldest one supported)."""
    try:
        from ros_sources import from_mcap, from_rosbag
    except ImportError:
        return ()
    return from_rosbag, from_mcap


def test_every_data_form_gives_the_same_cloud(make_handle, tmp_path):
    # Catches a one-piece copy of bytes-like data (bytes, bytearray,
    # array.array, a NumPy byte array, a memoryview, as rclpy, rosbags and
    # mcap give them) that differs from the element-by-element rule, and
    # messages from real ROS 2 readers that do not convert.
    def dict_with(convert):
        def submit(handle, k, stamp):
            points = cloud(32, k)
            raw = synthetic_bytes(points)
            header = {"stamp": {"sec": int(stamp), "nanosec": int(round((stamp % 1) * 1e9))}}
            handle.add_pointcloud(cloud_dict(points, header=header, data=convert(raw)))
        return submit

    def from_array(handle, k, stamp):
        handle.add_pointcloud(cloud(32, k), int(stamp), int(round((stamp % 1) * 1e9)))

    def from_reader(read):
        def submit(handle, k, stamp):
            stamp_pair = (int(stamp), int(round((stamp % 1) * 1e9)))
            imu, odom, msg = read(tmp_path / f"{read.__name__}{k}", cloud(32, k), stamp_pair)
            handle.add_pointcloud2_ros(msg)
        return submit

    for k in range(3):
        (tmp_path / f"from_rosbag{k}").mkdir()
        (tmp_path / f"from_mcap{k}").mkdir()
    expected = results_for(make_handle, from_array)
    assert all(len(p) > 0 for p in expected)
    forms = {
        "list": lambda raw: raw.tolist(),
        "bytes": lambda raw: raw.tobytes(),
        "bytearray": lambda raw: bytearray(raw.tobytes()),
        "array.array": lambda raw: array.array("B", raw.tobytes()),
        "uint8 array": lambda raw: raw,
        "strided uint8 array": lambda raw: np.repeat(raw, 2)[::2],
        "memoryview": lambda raw: memoryview(raw.tobytes()),
        "int64 array": lambda raw: raw.astype(np.int64),
    }
    for name, convert in forms.items():
        got = results_for(make_handle, dict_with(convert))
        assert all(np.array_equal(a, b) for a, b in zip(got, expected)) and len(got) == len(expected), name
    for read in ros_readers():
        got = results_for(make_handle, from_reader(read))
        assert all(np.array_equal(a, b) for a, b in zip(got, expected)), read.__name__


def test_ros_messages_from_real_readers(make_handle, tmp_path):
    # Catches ROS readers that only work on hand-made attribute trees.
    if not ros_readers():
        pytest.skip("rosbags or mcap-ros2-support is not installed")
    handle = make_handle()
    for read in ros_readers():
        imu, odom, msg = read(tmp_path, cloud(16), (100, 5))
        assert handle.add_imu_ros(imu) is None
        assert handle.add_odom_ros(odom) is None
        assert isinstance(handle.add_pointcloud2_ros(msg), int)
    msg.data = "abc"
    with pytest.raises(TypeError):
        handle.add_pointcloud2_ros(msg)
