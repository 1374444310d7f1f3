"""Times far from the rest of their scan, as real streams produce them (a
cloud in another unit, a wrong byte order or field datatype, a stamp far
ahead): the far points or the far scan are dropped, and the Handle goes on
registering the good scans that follow, through every input kind."""

from types import SimpleNamespace as NS

import numpy as np
import pytest

from conftest import FEED_CONFIG, Feeder, cloud, cloud_dict, drops, pace

# Each vendor's fields after x, y, z, and its raw time field's value for a
# point `tau` seconds after a header stamp of `v` seconds.
VENDORS = {
    "velodyne": ([("intensity", "<f4"), ("time", "<f4")], lambda v, tau: tau),
    "sickmultiscan": ([("i", "<f4"), ("ts", "<f4")], lambda v, tau: tau),
    "hesai": ([("intensity", "<f4"), ("timestamp", "<f8")], lambda v, tau: v + tau),
    "robosense": ([("intensity", "u1"), ("timestamp", "<f8")], lambda v, tau: v + tau),
    "livoxmid360": ([("intensity", "<f4"), ("timestamp", "<f8")], lambda v, tau: (v + tau) * 1e9),
    "ouster": ([("intensity", "<f4"), ("t", "<u4")], lambda v, tau: tau * 1e9),
    "livox": ([("t", "<u4"), ("intensity", "<u4")], lambda v, tau: tau * 1e9),
    "blickfeld": ([("intensity", "<u4"), ("point_time_offset", "<u4")], lambda v, tau: tau * 1e9),
}
DATATYPE = {"f4": 7, "f8": 8, "u4": 6, "u1": 2}  # ROS 2 PointField codes
TIME_FIELDS = ("time", "ts", "timestamp", "t", "point_time_offset")

# One point's raw time, far from the others': seconds read where the field
# holds something else, or the largest integer offsets.
FAR_TIMES = [
    ("velodyne", 1e6),
    ("velodyne", -1e6),
    ("sickmultiscan", 1e6),
    ("hesai", 1e9),
    ("robosense", 1e9),
    ("robosense", 0.0),
    ("livoxmid360", 1e18),
    ("ouster", 2**32 - 1),
    ("livox", 3e9),
    ("blickfeld", 2e9),
]


def vendor_dict(vendor, points, stamp, far=None):
    """An N×5 cloud (x, y, z, intensity, t in ns) as a PointCloud2 dict in
    the vendor's layout, stamped `stamp` (sec, nanosec); the first point's
    time is `far` (raw) when given."""
    rest, raw_time = VENDORS[vendor]
    records = np.zeros(len(points), dtype=[("x", "<f4"), ("y", "<f4"), ("z", "<f4")] + rest)
    for k, name in enumerate("xyz"):
        records[name] = points[:, k]
    time_name = next(name for name, _ in rest if name in TIME_FIELDS)
    intensity_name = next(name for name, _ in rest if name != time_name)
    records[intensity_name] = points[:, 3]
    v = stamp[0] + stamp[1] / 1e9
    records[time_name] = raw_time(v, points[:, 4].astype(np.float64) * 1e-9)
    if far is not None:
        records[time_name][0] = far
    fields = [{"name": name, "offset": records.dtype.fields[name][1],
               "datatype": DATATYPE[records.dtype.fields[name][0].str[1:]]}
              for name in records.dtype.names]
    return {
        "header": {"stamp": {"sec": stamp[0], "nanosec": stamp[1]}},
        "height": 1, "width": len(points), "is_bigendian": False,
        "point_step": records.itemsize, "row_step": records.itemsize * len(points),
        "is_dense": True, "fields": fields, "data": records.tobytes(),
    }


def settled(result):
    """Finite everywhere, and near a platform at rest: the random clouds
    register loosely, but within metres, not the thousands of kilometres of
    a span stretched to a far time."""
    return (all(np.isfinite(result[key]).all()
                for key in ("position", "orientation", "linear_velocity", "points"))
            and np.abs(result["position"]).max() < 100.0
            and np.abs(result["linear_velocity"]).max() < 100.0)


def config(as_sync, vendor=None):
    # Each row looks for its own drop record, which a debounce would hide.
    text = FEED_CONFIG + "output.terminal.warning_debounce = 0s\n"
    text += f"lidar.as_sync = {'true' if as_sync else 'false'}\n"
    return text + (f'lidar.vendor = "{vendor}"\n' if vendor else "")


def far_point(vendor, far):
    """A cloud in the vendor's layout whose first point's raw time is `far`:
    the far point is dropped, the scan gives a result."""
    return lambda h, f: h.add_pointcloud(vendor_dict(vendor, cloud(64, 99), f.next_stamp(), far))


def far_ahead(kind):
    """A cloud stamped at the end of the signed 32-bit seconds, as one input
    kind in the synthetic layout: the scan is dropped."""
    points = cloud(64, 99)
    sec = 2**31 - 1
    d = cloud_dict(points, header={"stamp": {"sec": sec, "nanosec": 0}})
    ros = NS(**{k: v for k, v in d.items() if k not in ("header", "fields")},
             header=NS(stamp=NS(sec=sec, nanosec=0), frame_id="lidar"),
             fields=[NS(**field) for field in d["fields"]])
    return {
        "array": lambda h, f: h.add_pointcloud(points, sec, 0),
        "list": lambda h, f: h.add_pointcloud(points.tolist(), sec, 0),
        "dict": lambda h, f: h.add_pointcloud(d),
        "ros": lambda h, f: h.add_pointcloud2_ros(ros),
    }[kind]


# (name, vendor or None for the synthetic layout, the bad scan, whether it
# gives a result)
ROWS = [(f"{vendor} time {far:g}", vendor, far_point(vendor, far), True)
        for vendor, far in FAR_TIMES]
ROWS += [(f"stamp far ahead, {kind}", None, far_ahead(kind), False)
         for kind in ("array", "list", "dict", "ros")]


@pytest.mark.parametrize("as_sync", [False, True], ids=["waiting", "as_sync"])
@pytest.mark.parametrize("vendor,submit,has_result", [row[1:] for row in ROWS],
                         ids=[row[0] for row in ROWS])
def test_far_time_then_good_scans(make_handle, capfd, vendor, submit, has_result, as_sync):
    # Catches a finite time far from the rest of its scan, or a scan stamped
    # far ahead, that stalls the Handle for good (the sync worker waiting for
    # and holding IMU data up to an absurd span end, so that no later scan
    # gets a result) or, with lidar.as_sync, is registered thousands of
    # kilometres away, after which every scan is dropped; and a far scan
    # dropped without a record that names its span.
    handle = make_handle(config(as_sync, vendor), device_specific_pointcloud2=vendor is not None)
    feeder = Feeder(handle)
    results, expected = [], []

    def good_scan():
        if vendor is None:
            expected.append(feeder.scan())
        else:
            points = cloud(64, feeder.seed)
            feeder.seed += 1
            expected.append(handle.add_pointcloud(vendor_dict(vendor, points, feeder.next_stamp())))
        pace(results, len(expected), handle, in_flight=0)

    good_scan()
    good_scan()
    capfd.readouterr()
    number = submit(handle, feeder)
    if has_result:
        expected.append(number)
    good_scan()
    good_scan()
    assert [r["scan_id"] for r in results] == expected
    assert all(settled(r) for r in results)
    assert all(len(r["points"]) > 0 for r in results[1:])
    err = capfd.readouterr().err
    dropped = drops(err)
    if has_result:
        assert dropped == []
    else:
        assert dropped == [f"Dropped scan {number}"], dropped
        assert "Scan dropped: its span ends at 2147483647.0" in err
