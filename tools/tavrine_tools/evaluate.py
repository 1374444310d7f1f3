"""Trajectory error against ground truth.

`umeyama` finds the rigid motion that best lays one set of positions over
another (least squares, no scale). `ape_rmse` is the root mean square of the
position errors after that alignment; `largest_excess_step` the worst jump
between consecutive poses beyond the truth's; `drift_percent` is the error of the
last position, with the first poses laid over each other, as a percentage of
the distance travelled."""

import numpy as np


def umeyama(source, target):
    """Rotation R and translation t minimising sum |R·source_i + t − target_i|²
    over the rows of two (N, 3) arrays."""
    source = np.asarray(source, np.float64)
    target = np.asarray(target, np.float64)
    if source.shape != target.shape or source.ndim != 2 or source.shape[1] != 3:
        raise ValueError("expected two (N, 3) arrays of the same shape")
    if len(source) < 3:
        raise ValueError("at least three positions are needed for an alignment")
    mu_s, mu_t = source.mean(axis=0), target.mean(axis=0)
    cov = (target - mu_t).T @ (source - mu_s) / len(source)
    u, _, vt = np.linalg.svd(cov)
    sign = np.eye(3)
    if np.linalg.det(u) * np.linalg.det(vt) < 0:
        sign[2, 2] = -1.0  # nearest proper rotation, not a reflection
    rotation = u @ sign @ vt
    return rotation, mu_t - rotation @ mu_s


def align(estimate, truth):
    """`estimate` (N, 3) moved onto `truth` by the best rigid motion."""
    rotation, translation = umeyama(estimate, truth)
    return np.asarray(estimate, np.float64) @ rotation.T + translation


def ape_rmse(estimate, truth):
    """Absolute position error (RMSE, metres) after Umeyama alignment."""
    errors = align(estimate, truth) - np.asarray(truth, np.float64)
    return float(np.sqrt(np.mean(np.sum(errors**2, axis=1))))


def largest_excess_step(estimate, truth):
    """The largest distance [m] between consecutive positions of `estimate`
    beyond what `truth` moved between the same two poses (two (N, 3)
    arrays, matched in order): how far the estimate jumped at worst."""
    moved = np.linalg.norm(np.diff(np.asarray(estimate, np.float64), axis=0), axis=1)
    truly = np.linalg.norm(np.diff(np.asarray(truth, np.float64), axis=0), axis=1)
    return float(np.max(moved - truly, initial=0.0))


def path_length(positions):
    positions = np.asarray(positions, np.float64)
    return float(np.sum(np.linalg.norm(np.diff(positions, axis=0), axis=1)))


def drift_percent(estimate_poses, truth_poses):
    """End-point drift in % of the distance travelled.

    Both arguments are sequences of 4×4 homogeneous poses (sensor → world),
    one per scan, matched in order. The estimate is moved so that its first
    pose coincides with the truth's first pose; the drift is then the
    distance between the last positions over the path length of the truth."""
    est = np.asarray(estimate_poses, np.float64)
    ref = np.asarray(truth_poses, np.float64)
    if est.shape != ref.shape or est.ndim != 3 or est.shape[1:] != (4, 4):
        raise ValueError("expected two (N, 4, 4) pose arrays of the same shape")
    correction = ref[0] @ np.linalg.inv(est[0])
    moved = correction @ est[-1]
    length = path_length(ref[:, :3, 3])
    if length <= 0.0:
        raise ValueError("the ground truth does not move")
    return float(100.0 * np.linalg.norm(moved[:3, 3] - ref[-1][:3, 3]) / length)


def pose_matrix(position, quaternion_xyzw):
    """4×4 pose from a position and a unit quaternion (x, y, z, w)."""
    x, y, z, w = quaternion_xyzw
    pose = np.eye(4)
    pose[:3, :3] = [
        [1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
        [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
        [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)],
    ]
    pose[:3, 3] = position
    return pose
