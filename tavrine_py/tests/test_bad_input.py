"""Bad input through Python, one row per input: each gives a clear exception
or a logged drop (or is taken as the engine's rules say), and the Handle goes
on producing sound results for the good input that follows."""

import os
import threading
from types import SimpleNamespace as NS

import numpy as np
import pytest

import tavrine
from conftest import (FEED_CONFIG, TIMEOUT, Feeder, cloud, cloud_dict, drops, pace,
                      synthetic_bytes)

NAN, INF = float("nan"), float("inf")
NO_KIND = "cloud must be a PointCloud2 dict, numpy array (Nx3/Nx4/Nx5), or list of points"
FILTERED = "Pointcloud was filtered out"
# A scan whose span ends before the filter's time: the filter has moved past it.
PASSED_BY = "Dropped scan"
DATA_LENGTH = "Error processing pointcloud: Data length "
NOT_FITTING = "Error processing pointcloud: Field \"t\" (4 bytes at offset "


class Raises:
    def __init__(self, error, text):
        self.error, self.text = error, text


class Dropped:
    """Taken and numbered, then dropped with this record."""

    def __init__(self, record):
        self.record = record


ACCEPTED = "accepted"  # taken and processed; a cloud gives a result of its own


def points_with(column, value, rows=64):
    points = cloud(rows, 99)
    points[:, column] = value
    return points


def half_bad(points):
    points[::4, 0] = NAN
    points[1::4, 1] = INF
    points[2::4, 2] = -INF
    return points


def stamped(feeder, cloud_value):
    """A dict cloud stamped as the feeder's next scan."""
    sec, nanosec = feeder.next_stamp()
    cloud_value["header"] = {"stamp": {"sec": sec, "nanosec": nanosec}}
    return cloud_value


def dict_with(**change):
    return lambda h, f: h.add_pointcloud(stamped(f, cloud_dict(cloud(64, 99), **change)))


def fields_with(**change):
    """The synthetic fields, the "t" entry changed."""
    fields = cloud_dict(cloud(1))["fields"]
    fields[4] = dict(fields[4], **change)
    return fields


def ros_cloud(f, **change):
    """A PointCloud2 message as an attribute tree, stamped as the next scan."""
    d = cloud_dict(cloud(64, 99))
    sec, nanosec = f.next_stamp()
    attributes = {k: v for k, v in d.items() if k not in ("header", "fields")}
    attributes["header"] = NS(stamp=NS(sec=sec, nanosec=nanosec), frame_id="lidar")
    attributes["fields"] = [NS(**field) for field in d["fields"]]
    attributes.update(change)
    return NS(**attributes)


def at_stamp(offset_ns, points=None):
    """A cloud stamped `offset_ns` from the last scan's stamp."""

    def submit(h, f):
        sec, nanosec = divmod(f.next_stamp_ns - 100_000_000 + offset_ns, 10**9)
        return h.add_pointcloud(cloud(64, 99) if points is None else points, sec, nanosec)

    return submit


def imu_sample(**change):
    args = dict(orientation=[1, 0, 0, 0], orientation_covariance=[0] * 9,
                angular_velocity=[0, 0, 0], angular_velocity_covariance=[0] * 9,
                linear_acceleration=[0, 0, 9.81], linear_acceleration_covariance=[0] * 9)
    args.update(change)

    def submit(h, f):
        # Between the IMU samples already fed, inside the next scan's span.
        sec, nanosec = divmod(f.next_imu_ns - 2_500_000, 10**9)
        return h.add_imu(sec, nanosec, **args)

    return submit


def infinite_times(h, f):
    # An infinite time saturates to the largest offset, 2^32 - 1 ns (4.29 s):
    # the scan waits until IMU data cover it, and the next scans come later.
    number = f.scan(points_with(4, INF))
    f.next_stamp_ns += 4_400_000_000
    f.imu_until(f.next_stamp_ns - 100_000_000)
    return number


ROWS = [
    # Arrays and lists: wrong dtypes and shapes.
    ("int32 array", lambda h, f: f.scan(cloud(64).astype(np.int32)), Raises(ValueError, NO_KIND)),
    ("3-D array", lambda h, f: f.scan(cloud(64)[None]), Raises(ValueError, NO_KIND)),
    ("6 columns", lambda h, f: f.scan(np.zeros((64, 6), np.float32)),
     Raises(ValueError, "Array must have 3, 4, or 5 columns")),
    ("empty list", lambda h, f: f.scan([]), Raises(ValueError, "Point list cannot be empty")),
    ("point of strings", lambda h, f: f.scan([["1", "2", "3"]]), Raises(TypeError, "")),
    # NaN and infinite points and times.
    ("all x NaN", lambda h, f: f.scan(points_with(0, NAN)), Dropped(FILTERED)),
    ("all z infinite", lambda h, f: f.scan(points_with(2, -INF)), Dropped(FILTERED)),
    ("list of NaN points", lambda h, f: f.scan([[NAN, NAN, NAN, 5.0]] * 8), Dropped(FILTERED)),
    ("some points NaN or infinite", lambda h, f: f.scan(half_bad(cloud(256, 99))), ACCEPTED),
    ("all times NaN", lambda h, f: f.scan(points_with(4, NAN)), Dropped(FILTERED)),
    ("all times negative", lambda h, f: f.scan(points_with(4, -1e6)), Dropped(FILTERED)),
    ("all times infinite", infinite_times, ACCEPTED),
    # Stamps out of order and repeated.
    ("cloud stamp out of order", at_stamp(-250_000_000), Dropped(PASSED_BY)),
    ("cloud stamp repeated", at_stamp(0), Dropped(PASSED_BY)),
    ("IMU stamp out of order", imu_sample(), ACCEPTED),
    ("IMU stamp at the end of time",
     lambda h, f: h.add_imu(2**31 - 1, 999_999_999, [1, 0, 0, 0], [0] * 9, [0, 0, 0], [0] * 9,
                            [0, 0, 9.81], [0] * 9), ACCEPTED),
    ("IMU stamp at the start of time",
     lambda h, f: h.add_imu(-2**31, 0, [1, 0, 0, 0], [0] * 9, [0, 0, 0], [0] * 9, [0, 0, 9.81],
                            [0] * 9), ACCEPTED),
    ("IMU stamp repeated",
     lambda h, f: h.add_imu(*divmod(f.next_imu_ns - 5_000_000, 10**9), [1, 0, 0, 0], [0] * 9,
                            [0, 0, 0], [0] * 9, [0, 0, 9.81], [0] * 9), ACCEPTED),
    # Empty and very large clouds.
    ("empty array", lambda h, f: f.scan(np.zeros((0, 5), np.float32)), Dropped(FILTERED)),
    ("empty dict cloud", dict_with(width=0, row_step=0, data=b""), Dropped(FILTERED)),
    ("500000 points", lambda h, f: f.scan(cloud(500_000, 99)), ACCEPTED),
    # PointCloud2 dicts that lie about their sizes and offsets.
    ("width past the data", dict_with(width=65), Dropped(DATA_LENGTH)),
    ("height past the data", dict_with(height=2), Dropped(DATA_LENGTH)),
    ("point_step past the data", dict_with(point_step=24), Dropped(DATA_LENGTH)),
    ("point_step too small for the fields", dict_with(point_step=16, width=80),
     Dropped(NOT_FITTING + "16) does not fit in point_step 16")),
    ("field offset past point_step", dict_with(fields=fields_with(offset=100)),
     Dropped(NOT_FITTING + "100) does not fit in point_step 20")),
    ("field offset past 32 bits", dict_with(fields=fields_with(offset=2**32)),
     Raises(OverflowError, "out of range integral type conversion attempted")),
    ("sizes whose product overflows",
     dict_with(width=2**32 - 1, height=2**32 - 1, point_step=2**32 - 1), Dropped(DATA_LENGTH)),
    ("unknown datatype", dict_with(fields=fields_with(datatype=42)),
     Dropped('Error processing pointcloud: Field "t" has unknown datatype 42')),
    ("field missing", dict_with(fields=cloud_dict(cloud(1))["fields"][:4]),
     Dropped('Error processing pointcloud: Some fields are not found in the message: ["t"]')),
    ("row_step lying", dict_with(row_step=7), ACCEPTED),  # the reader does not use it
    ("counts lying", dict_with(fields=fields_with(count=1000)), ACCEPTED),  # count is always 1
    ("width a float", dict_with(width=64.0), Raises(TypeError, "")),
    ("data of wrong values", dict_with(data=[0, 1, 300]),
     Raises(OverflowError, "out of range integral type conversion attempted")),
    # A length past any address space: the copy cannot be made (and no
    # machine tries, whatever its overcommit setting).
    ("data longer than memory", dict_with(data=range(2**60)), Raises(MemoryError, "")),
    # Malformed ROS-like objects.
    ("ROS cloud without header", lambda h, f: h.add_pointcloud2_ros(ros_cloud(f, header=NS())),
     Raises(AttributeError, "stamp")),
    ("ROS cloud without fields",
     lambda h, f: h.add_pointcloud2_ros(NS(**{k: v for k, v in vars(ros_cloud(f)).items()
                                              if k != "fields"})),
     Raises(AttributeError, "fields")),
    ("ROS field without offset",
     lambda h, f: h.add_pointcloud2_ros(ros_cloud(f, fields=[NS(name="x", datatype=7)])),
     Raises(AttributeError, "offset")),
    ("ROS stamp of floats",
     lambda h, f: h.add_pointcloud2_ros(ros_cloud(f, header=NS(stamp=NS(sec=1.5, nanosec=0),
                                                                frame_id=""))),
     Raises(TypeError, "")),
    ("ROS fields a tuple",
     lambda h, f: h.add_pointcloud2_ros(ros_cloud(f, fields=tuple(ros_cloud(f).fields))),
     Raises(TypeError, "")),
    ("ROS data None", lambda h, f: h.add_pointcloud2_ros(ros_cloud(f, data=None)),
     Raises(TypeError, "")),
    ("ROS width past the data", lambda h, f: h.add_pointcloud2_ros(ros_cloud(f, width=100)),
     Dropped(DATA_LENGTH)),
    ("ROS IMU covariance longer than memory",
     lambda h, f: h.add_imu_ros(NS(
         header=NS(stamp=NS(sec=1, nanosec=0), frame_id="imu"),
         orientation=NS(w=1.0, x=0.0, y=0.0, z=0.0), angular_velocity=NS(x=0.0, y=0.0, z=0.0),
         linear_acceleration=NS(x=0.0, y=0.0, z=9.81), orientation_covariance=range(2**60),
         angular_velocity_covariance=[0.0] * 9, linear_acceleration_covariance=[0.0] * 9)),
     Raises(MemoryError, "")),
    ("ROS IMU without orientation",
     lambda h, f: h.add_imu_ros(NS(header=NS(stamp=NS(sec=1, nanosec=0), frame_id=""))),
     Raises(AttributeError, "orientation")),
    # IMU and odometry samples with NaN or infinite values.
    ("IMU angular velocity NaN", imu_sample(angular_velocity=[NAN, 0, 0]), ACCEPTED),
    ("IMU acceleration infinite", imu_sample(linear_acceleration=[0, INF, 9.81]), ACCEPTED),
    ("IMU orientation NaN", imu_sample(orientation=[NAN] * 4), ACCEPTED),
    ("IMU covariance NaN", imu_sample(angular_velocity_covariance=[NAN] * 9), ACCEPTED),
    ("ROS IMU with NaN",
     lambda h, f: h.add_imu_ros(NS(
         header=NS(stamp=NS(sec=(f.next_imu_ns - 2_500_000) // 10**9,
                            nanosec=(f.next_imu_ns - 2_500_000) % 10**9), frame_id="imu"),
         orientation=NS(w=NAN, x=0.0, y=0.0, z=0.0), angular_velocity=NS(x=NAN, y=0.0, z=0.0),
         linear_acceleration=NS(x=0.0, y=0.0, z=NAN), orientation_covariance=[0.0] * 9,
         angular_velocity_covariance=[0.0] * 9, linear_acceleration_covariance=[0.0] * 9)),
     ACCEPTED),
    ("odometry twist NaN",
     lambda h, f: h.add_odom(*divmod(f.next_imu_ns - 2_500_000, 10**9), [NAN, 0, 0],
                             [0, 0, INF], [0] * 36), ACCEPTED),
]


def finite(result):
    return all(np.isfinite(result[key]).all()
               for key in ("position", "orientation", "pose_covariance", "linear_velocity",
                           "angular_velocity", "twist_covariance", "points"))


@pytest.mark.parametrize("submit,outcome", [row[1:] for row in ROWS], ids=[row[0] for row in ROWS])
def test_bad_input_then_good_input(make_handle, capfd, submit, outcome):
    # Catches bad input that crashes or stalls the engine, passes silently
    # where it must be refused, is refused with the wrong exception or an
    # unclear message, vanishes without a drop record, or poisons the filter
    # so that later results are not finite or stop coming.
    handle = make_handle(FEED_CONFIG, device_specific_pointcloud2=False)
    feeder = Feeder(handle)
    results, expected = [], []

    def good_scan():
        expected.append(feeder.scan())
        pace(results, len(expected), handle, in_flight=0)

    good_scan()
    good_scan()
    capfd.readouterr()
    if isinstance(outcome, Raises):
        with pytest.raises(outcome.error) as caught:
            submit(handle, feeder)
        assert outcome.text in str(caught.value)
    else:
        number = submit(handle, feeder)
        if outcome is ACCEPTED and number is not None:
            expected.append(number)
    good_scan()
    good_scan()
    assert [r["scan_id"] for r in results] == expected
    assert all(finite(r) for r in results)
    assert all(len(r["points"]) > 0 for r in results[1:])
    dropped = drops(capfd.readouterr().err)
    if isinstance(outcome, Dropped):
        assert len(dropped) == 1 and dropped[0].startswith(outcome.record), dropped
    else:
        assert dropped == []


def test_nan_imu_sample_before_initialisation(make_handle):
    # Catches a first IMU sample with NaN values that initialises the filter
    # with NaN, or ends the initialisation for ever so that no scan is ever
    # registered.
    handle = make_handle(FEED_CONFIG, device_specific_pointcloud2=False)
    handle.add_imu(99, 900_000_000, [1, 0, 0, 0], [0] * 9, [NAN, 0, 0], [0] * 9, [0, 0, 9.81],
                   [0] * 9)
    feeder = Feeder(handle)
    results, expected = [], []
    for _ in range(3):
        expected.append(feeder.scan())
        pace(results, len(expected), handle, in_flight=0)
    assert [r["scan_id"] for r in results] == expected
    assert all(finite(r) for r in results)


def fifo(tmp_path):
    path = tmp_path / "fifo.sel"
    os.mkfifo(str(path))
    return str(path)


def directory(tmp_path):
    return str(tmp_path)


def missing(tmp_path):
    return str(tmp_path / "missing.sel")


LOAD = "Failed to load configuration: "


@pytest.mark.parametrize("path,text", [
    (directory, LOAD + "Failed to compile user config {path}: File is a directory: {path}"),
    (missing, LOAD + "Configuration file not found: {path}"),
    (fifo, LOAD + "Configuration file is not a regular file: {path}"),
], ids=["directory", "missing", "FIFO"])
def test_config_paths_that_name_no_file(make_handle, tmp_path, path, text):
    # Catches a configuration path that is not a file (a directory, a FIFO
    # with no writer, nothing at all) that hangs the constructor, or gives
    # anything but a clear RuntimeError; and a process that cannot make a
    # working Handle afterwards.
    name = path(tmp_path)
    outcome = []

    def construct():
        try:
            tavrine.Handle(name)
        except Exception as error:  # reported below
            outcome.append(error)

    thread = threading.Thread(target=construct, daemon=True)
    thread.start()
    thread.join(TIMEOUT)
    if thread.is_alive():
        # Stuck opening a FIFO: a writer that comes and goes lets it go on.
        os.close(os.open(name, os.O_WRONLY | os.O_NONBLOCK))
        thread.join(TIMEOUT)
        pytest.fail("Handle construction hangs on " + name)
    assert len(outcome) == 1 and isinstance(outcome[0], RuntimeError), outcome
    assert str(outcome[0]) == text.format(path=name)
    handle = make_handle(FEED_CONFIG, device_specific_pointcloud2=False)
    feeder = Feeder(handle)
    results = []
    feeder.scan()
    feeder.scan()
    pace(results, 2, handle, in_flight=0)
