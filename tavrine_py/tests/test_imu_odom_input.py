import time
from types import SimpleNamespace as NS

import numpy as np
import pytest

from conftest import rss_kib

OUT_OF_RANGE = "out of range integral type conversion attempted"
IMU_ARGS = dict(
    timestamp_sec=1,
    timestamp_nanosec=2,
    orientation=[1, 0, 0, 0],
    orientation_covariance=[0] * 9,
    angular_velocity=[0, 0, 0],
    angular_velocity_covariance=[0] * 9,
    linear_acceleration=[0, 0, 9.81],
    linear_acceleration_covariance=[0] * 9,
)
ODOM_ARGS = dict(timestamp_sec=1, timestamp_nanosec=2, twist_linear=[1, 0, 0],
                 twist_angular=(0, 0, 0), twist_covariance=np.zeros(36))


def test_plain_inputs_accept_sequences_and_index_types(make_handle):
    # Catches sequence conversions that want lists only, integer conversions
    # that refuse NumPy integers, and a nanosecond value of 1e9 or more.
    handle = make_handle()
    args = dict(IMU_ARGS, timestamp_sec=np.int32(-5), timestamp_nanosec=1_500_000_000,
                orientation=np.array([1.0, 0, 0, 0]), angular_velocity=(0.1, 0.2, 0.3))
    assert handle.add_imu(**args) is None
    assert handle.add_imu(*IMU_ARGS.values()) is None
    assert handle.add_odom(**ODOM_ARGS) is None


@pytest.mark.parametrize(
    "method,change,error,text",
    [
        ("add_imu", {"timestamp_sec": 1.5}, TypeError, "argument 'timestamp_sec': "),
        ("add_imu", {"timestamp_sec": 2**31}, OverflowError, OUT_OF_RANGE),
        ("add_imu", {"timestamp_nanosec": -1}, OverflowError, OUT_OF_RANGE),
        ("add_imu", {"timestamp_nanosec": 2**32}, OverflowError, OUT_OF_RANGE),
        ("add_imu", {"orientation": [1, 0, 0]}, ValueError, "expected a sequence of length 4 (got 3)"),
        ("add_imu", {"orientation": 5}, TypeError, "argument 'orientation': "),
        ("add_imu", {"linear_acceleration_covariance": ["a"] * 9}, TypeError,
         "argument 'linear_acceleration_covariance': "),
        ("add_odom", {"twist_covariance": [0] * 35}, ValueError,
         "expected a sequence of length 36 (got 35)"),
        ("add_odom", {"twist_angular": "xyz"}, TypeError, "argument 'twist_angular': "),
        ("add_odom", {"timestamp_sec": "1"}, TypeError, "argument 'timestamp_sec': "),
    ],
)
def test_plain_input_errors(make_handle, method, change, error, text):
    # Catches errors of the wrong type, without the parameter's name where it
    # belongs, or with it where it does not.
    handle = make_handle()
    args = dict(IMU_ARGS if method == "add_imu" else ODOM_ARGS, **change)
    with pytest.raises(error) as caught:
        getattr(handle, method)(**args)
    assert str(caught.value).startswith(text)
    if error is not TypeError:
        assert str(caught.value) == text
    with pytest.raises(TypeError):
        getattr(handle, method)(1, 2)


def ros_header(sec=1, nanosec=2, frame_id="imu"):
    return NS(stamp=NS(sec=sec, nanosec=nanosec), frame_id=frame_id)


def ros_imu(**change):
    fields = dict(
        header=ros_header(),
        orientation=NS(w=1.0, x=0.0, y=0.0, z=0.0),
        angular_velocity=NS(x=0.0, y=0.0, z=0.0),
        linear_acceleration=NS(x=0.0, y=0.0, z=9.81),
        orientation_covariance=[0.0] * 9,
        angular_velocity_covariance=[0.0] * 9,
        linear_acceleration_covariance=[0.0] * 9,
    )
    fields.update(change)
    return NS(**fields)


def ros_odom(**change):
    twist = NS(linear=NS(x=1.0, y=0.0, z=0.0), angular=NS(x=0.0, y=0.0, z=0.0))
    fields = dict(header=ros_header(), twist=NS(twist=twist, covariance=[0.0] * 36))
    fields.update(change)
    return NS(**fields)


@pytest.mark.parametrize(
    "method,message,error,text",
    [
        ("add_imu_ros", ros_imu(orientation_covariance=[0.0] * 8,
                                angular_velocity_covariance=[0.0] * 10), ValueError,
         "orientation_covariance must have 9 elements"),
        ("add_imu_ros", ros_imu(linear_acceleration_covariance=np.zeros(10)), ValueError,
         "linear_acceleration_covariance must have 9 elements"),
        ("add_imu_ros", ros_imu(orientation_covariance="123456789"), TypeError, None),
        ("add_imu_ros", ros_imu(header=ros_header(frame_id=b"imu")), TypeError, None),
        ("add_imu_ros", ros_imu(header=ros_header(sec=2**31)), OverflowError, OUT_OF_RANGE),
        ("add_imu_ros", ros_imu(orientation=NS(w=1.0, x=0.0, y=0.0)), AttributeError, None),
        ("add_odom_ros", ros_odom(header=NS(stamp=NS(sec=1, nanosec=2))), AttributeError, None),
        ("add_odom_ros", ros_odom(twist=NS(twist=ros_odom().twist.twist, covariance=[0.0] * 35)),
         ValueError, "twist.covariance must have 36 elements"),
        ("add_odom_ros", ros_odom(header=ros_header(nanosec=-1)), OverflowError, OUT_OF_RANGE),
    ],
)
def test_ros_input_errors(make_handle, method, message, error, text):
    # Catches ROS readers that skip a check, check in another order, or
    # report a missing attribute as anything but AttributeError.
    handle = make_handle()
    with pytest.raises(error) as caught:
        getattr(handle, method)(message)
    if text is not None:
        assert str(caught.value) == text
    assert not str(caught.value).startswith("argument ")


def test_ros_inputs_accept_attribute_trees(make_handle):
    # Catches ROS readers that need a particular message class.
    handle = make_handle()
    assert handle.add_imu_ros(ros_imu()) is None
    assert handle.add_imu_ros(imu=ros_imu(header=ros_header(sec=2))) is None
    assert handle.add_odom_ros(ros_odom()) is None


def test_zero_readings_at_start_up_cost_flat_time_memory_and_log(make_handle, capfd):
    # Catches an initialisation window that keeps zero readings and hands
    # its whole growing contents to the initialisation with every sample:
    # time per call grows with the samples held (quadratic in all), memory by
    # about 300 B a sample, and every call writes an Error and a Warn record.
    handle = make_handle("output.terminal.warning_debounce = 60s\n")
    chunk, chunks = 1000, 30  # 30,000 samples at 200 Hz
    seconds = []
    for c in range(chunks):
        start = time.perf_counter()
        for k in range(c * chunk, (c + 1) * chunk):
            sec, nanosec = divmod(100 * 10**9 + 5_000_000 * k, 10**9)
            handle.add_imu(sec, nanosec, [1, 0, 0, 0], [0] * 9, [0, 0, 0], [0] * 9, [0, 0, 0],
                           [0] * 9)
        seconds.append(time.perf_counter() - start)
        if c == 9:
            rss_early = rss_kib()
    # The fastest of the last chunks against the fastest of the first: a
    # factor 4 leaves room for a loaded machine; the quadratic window
    # measured well over 10× by the last chunks.
    assert min(seconds[-5:]) < 4 * min(seconds[:5]), seconds
    # 20,000 samples held would add about 6 MB.
    assert rss_kib() - rss_early < 3 * 1024
    # With a 60 s debounce each record's key passes at most once.
    lines = [line for line in capfd.readouterr().err.splitlines() if "initialisation" in line]
    assert len(lines) <= 3, lines[:6]
