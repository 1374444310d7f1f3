"""The generated scenarios against their own ground truth: what the accuracy
tests measure is only as good as the agreement checked here."""

import numpy as np


def rotation_exp(w):
    angle = np.linalg.norm(w)
    k = np.array([[0, -w[2], w[1]], [w[2], 0, -w[0]], [-w[1], w[0], 0]])
    if angle < 1e-12:
        return np.eye(3) + k
    return np.eye(3) + np.sin(angle) / angle * k + (1 - np.cos(angle)) / angle**2 * k @ k


# Catches clouds, IMU samples or poses written in the wrong frame, order or
# time: last-column ground returns placed by the ground truth must lie on the
# ground, the IMU integrated from the rest window must follow the truth, and
# every cloud must come after the IMU samples of its sweep and one past it.
def test_street_files_agree_with_truth(generate):
    s = generate("street")
    lidar_in_imu = np.array(s.meta["lidar_in_imu"])
    # The LiDAR starts 2 m above the road (the IMU at 1.8 m, the LiDAR 20 cm
    # above it) on y = 0, and truth's world frame is the LiDAR's at the start.
    for k in range(0, len(s.clouds), 7):
        points = s.points(k)
        assert abs(points[:, 3].max() + s.cloud_times[k] - s.truth_times[k]) < 1e-9
        # The last 4 ms of the sweep, within 30 m: the rig turns by less than
        # 0.2 mrad in that time, which moves those returns by under 6 mm.
        last = points[(points[:, 3] > points[:, 3].max() - 0.004)
                      & (np.linalg.norm(points[:, :3], axis=1) < 30.0), :3]
        world = last @ s.truth[k][:3, :3].T + s.truth[k][:3, 3]
        # Returns from the road (|y| < 3 m: crates and poles stand further out).
        ground = world[(world[:, 2] < -1.6) & (np.abs(world[:, 1]) < 3.0), 2]
        assert len(ground) >= 10
        # Range noise σ = 1 cm along rays at most 22° off the horizon.
        np.testing.assert_allclose(ground, -2.0, atol=0.03)

    # Strapdown integration from the rest window (the first 0.5 s): gravity
    # and gyroscope bias from its means, as the engine initialises.
    imu = s.imu
    rest = imu[:, 0] < imu[0, 0] + 0.5
    imu_pose0 = s.truth[0] @ np.linalg.inv(lidar_in_imu)
    rotation, position, velocity = imu_pose0[:3, :3], imu_pose0[:3, 3].copy(), np.zeros(3)
    gravity = -rotation @ imu[rest, 1:4].mean(axis=0)
    gyro_bias = imu[rest, 4:7].mean(axis=0)
    checked = 0
    k = 0
    for i in range(len(imu) - 1):
        dt = imu[i + 1, 0] - imu[i, 0]
        turned = rotation @ rotation_exp((imu[i, 4:7] + imu[i + 1, 4:7]) / 2 * dt - gyro_bias * dt)
        acceleration = (rotation @ imu[i, 1:4] + turned @ imu[i + 1, 1:4]) / 2 + gravity
        position += velocity * dt + acceleration * dt * dt / 2
        velocity += acceleration * dt
        rotation = turned
        while k < len(s.truth_times) and s.truth_times[k] <= imu[i + 1, 0]:
            if imu[i + 1, 0] - s.truth_times[k] < dt and s.truth_times[k] < imu[0, 0] + 4.0:
                truth_imu = s.truth[k] @ np.linalg.inv(lidar_in_imu)
                back = position - velocity * (imu[i + 1, 0] - s.truth_times[k])
                # After 3 s of driving (up to 10 m): the accelerometer's bias
                # seen as a gravity tilt, 0.002 rad, gives about 0.05 m.
                assert np.linalg.norm(truth_imu[:3, 3] - back) < 0.1
                angle = np.arccos(np.clip((np.trace(truth_imu[:3, :3].T @ rotation) - 1) / 2, -1, 1))
                assert angle < 0.005
                checked += 1
            k += 1
    assert checked > 30

    events = list(s.events())
    times = [s.imu[i, 0] if kind == "imu" else s.cloud_times[i] + 0.1 for kind, i in events]
    assert all(a <= b + 1e-9 for a, b in zip(times, times[1:]))
    delivered = 0
    for kind, i in events:
        if kind == "imu":
            delivered += 1
        else:
            assert s.imu[delivered - 1, 0] > s.truth_times[i]


# Catches wheel odometry in the wrong frame, at the wrong point or with the
# wrong sign: the car's base_link (rear axle) moves only along its own x axis
# at the speed the ground truth shows.
def test_wheel_odometry_agrees_with_truth(generate):
    s = generate("wheel_drive")
    noise = s.meta["odometry"]["noise"]
    assert s.odom is not None and len(s.odom) > 100
    np.testing.assert_allclose(s.odom[:, 2:4], 0.0, atol=5 * noise)
    positions = s.truth_base_link[:, :3, 3]
    middle = (s.truth_times[1:] + s.truth_times[:-1]) / 2
    speed = np.linalg.norm(np.diff(positions, axis=0), axis=1) / np.diff(s.truth_times)
    forward = np.interp(middle, s.odom[:, 0], s.odom[:, 1])
    assert speed.max() > 2.0
    # Chords of 0.1 s shorten the arc by far less than the noise.
    np.testing.assert_allclose(forward, speed, atol=5 * noise)
