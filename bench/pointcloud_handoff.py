"""Hand-over of one 262,144-point cloud (about 8 MB) to a Handle.

Run after `pip install .`:  python3 bench/pointcloud_handoff.py

Times add_pointcloud2_ros with the point data in each form that ROS 2
readers give (rclpy: array.array('B'), rosbags: a uint8 NumPy array,
mcap-ros2-support: bytes) and add_pointcloud with an N×5 float32 array,
each beside a plain copy of the same bytes. Target: under 5 ms each on one
thread. Every call takes a scan number; clouds beyond the intake queue's
capacity are dropped after their hand-over, which is what is measured.
"""

import array
import statistics
import time
from types import SimpleNamespace as NS

import numpy as np

import tavrine

POINTS = 262_144
RUNS = 40


def median_ms(call):
    call()
    samples = []
    for _ in range(RUNS):
        start = time.perf_counter()
        call()
        samples.append((time.perf_counter() - start) * 1e3)
    return statistics.median(samples)


def main():
    handle = tavrine.Handle(None, False)
    rng = np.random.default_rng(0)
    points = rng.uniform(-50, 50, (POINTS, 5)).astype(np.float32)
    points[:, 4] = np.linspace(0, 1e8, POINTS)
    # 32-byte records, as a typical driver pads them: about 8 MB per cloud.
    records = np.zeros(POINTS, dtype=[("xyzi", "<f4", 4), ("t", "<u4"), ("pad", "V12")])
    records["xyzi"] = points[:, :4]
    records["t"] = points[:, 4].astype(np.uint32)
    raw = np.frombuffer(records.tobytes(), np.uint8)
    fields = [NS(name=n, offset=o, datatype=d, count=1)
              for n, o, d in [("x", 0, 7), ("y", 4, 7), ("z", 8, 7), ("intensity", 12, 7),
                              ("t", 16, 6)]]

    def ros_cloud(data):
        return NS(header=NS(stamp=NS(sec=1, nanosec=0), frame_id="lidar"), height=1,
                  width=POINTS, fields=fields, is_bigendian=False, point_step=32,
                  row_step=32 * POINTS, data=data, is_dense=True)

    print(f"{POINTS} points, {raw.nbytes / 1e6:.1f} MB, median of {RUNS} runs")
    print(f"  baseline: copy of the message bytes       {median_ms(lambda: raw.copy()):7.3f} ms")
    for name, data in [("uint8 array (rosbags)", raw), ("bytes (mcap)", raw.tobytes()),
                       ("array.array (rclpy)", array.array("B", raw.tobytes()))]:
        msg = ros_cloud(data)
        ms = median_ms(lambda: handle.add_pointcloud2_ros(msg))
        print(f"  add_pointcloud2_ros, {name:22s} {ms:7.3f} ms")
    ms = median_ms(lambda: handle.add_pointcloud(points, 1, 0))
    print(f"  add_pointcloud, N×5 float32 array       {ms:7.3f} ms")


if __name__ == "__main__":
    main()
