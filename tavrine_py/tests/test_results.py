import gc
import pathlib
import subprocess
import sys
import textwrap
import threading
import weakref

import numpy as np
import pytest

from conftest import FEED_CONFIG, TIMEOUT, collect, feed, wait_until

KEYS = [
    "timestamp_sec",
    "timestamp_nanosec",
    "timestamp",
    "frame_id",
    "position",
    "orientation",
    "pose_covariance",
    "linear_velocity",
    "angular_velocity",
    "twist_covariance",
    "points",
    "scan_id",
]


def test_results_arrive_in_order_as_complete_dicts(make_handle):
    # Catches keys out of order, lists of the wrong length, a points array
    # that borrows its storage or has the wrong shape, scan ids that are not
    # the numbers add_pointcloud returned, and a first result with points.
    handle = make_handle(FEED_CONFIG, device_specific_pointcloud2=False)
    assert handle.try_recv() is None
    numbers = feed(handle, 3)
    assert numbers == [numbers[0] + i for i in range(3)]
    results = collect(handle, 3)
    for result in results:
        assert list(result) == KEYS
        for key, length in [("position", 3), ("orientation", 4), ("pose_covariance", 36),
                            ("linear_velocity", 3), ("angular_velocity", 3),
                            ("twist_covariance", 36)]:
            assert len(result[key]) == length and all(isinstance(v, float) for v in result[key])
        points = result["points"]
        assert points.dtype == np.float64 and points.ndim == 2 and points.shape[1] == 4
        assert points.flags.owndata and points.flags.c_contiguous
        assert result["timestamp"] == result["timestamp_nanosec"] / 1e9 + result["timestamp_sec"]
    assert [r["scan_id"] for r in results] == numbers
    seed = results[0]
    assert seed["points"].shape == (0, 4)
    assert seed["frame_id"] == "" and seed["timestamp_sec"] == 0 and seed["timestamp"] == 0.0
    assert all(len(r["points"]) > 0 for r in results[1:])
    assert handle.try_recv() is None


def test_base_link_frame_id_pose_and_rates(make_handle):
    # Catches a configured base_link frame id that map-seeding results lack, a
    # base_link rotation applied the wrong way round or twice (the world frame
    # follows the base_link attitude at initialisation, so a platform at rest
    # starts with the identity attitude whatever the mounting), and an
    # angular velocity turned by the transpose of the base_link rotation: the
    # IMU's rate (1, 0, 0) comes out as R(q_b)·(1, 0, 0) = (0, 1, 0) for +90°
    # about z.
    config = (
        FEED_CONFIG
        + """
output.base_link.frame_id = "base"
output.base_link.from_lidar_transform.translation = [1m, 0m, 0m]
output.base_link.from_lidar_transform.rotation = [[0.0, -1.0, 0.0], [1.0, 0.0, 0.0], [0.0, 0.0, 1.0]]
"""
    )
    at_rest = make_handle(config, device_specific_pointcloud2=False)
    feed(at_rest, 3)
    results = collect(at_rest, 3)
    assert all(result["frame_id"] == "base" for result in results)
    # The map-seeding result reports the filter's state right after a still,
    # level initialisation: the base_link attitude is the identity.
    np.testing.assert_allclose(results[0]["orientation"], [1.0, 0.0, 0.0, 0.0], atol=1e-12)
    turning = make_handle(config, device_specific_pointcloud2=False)
    feed(turning, 3, angular_velocity=(1.0, 0.0, 0.0))
    for result in collect(turning, 3)[1:]:  # map-seeding results carry no rate
        np.testing.assert_allclose(result["angular_velocity"], [0.0, 1.0, 0.0], atol=1e-12)


def test_callback_mode(make_handle):
    # Catches a callback called on the caller's thread or not at all, queued
    # results that survive the switch to callback mode (or reach both ways),
    # recv/try_recv that still work in callback mode, and a refused callable
    # that replaces the one in place.
    handle = make_handle(FEED_CONFIG, device_specific_pointcloud2=False)
    numbers = feed(handle, 3)
    assert [r["scan_id"] for r in collect(handle, 1)] == numbers[:1]
    got = []

    def callback(result):
        got.append((threading.get_ident(), result["scan_id"]))

    handle.set_callback(callback)
    with pytest.raises(ValueError, match="^callback must be callable or None$"):
        handle.set_callback(5)
    for call, name in [(handle.try_recv, "try_recv"), (handle.recv, "recv")]:
        with pytest.raises(RuntimeError) as caught:
            call()
        assert str(caught.value) == (
            f"Callback is set; {name}() unavailable. Use callback API or clear_callback() first."
        )
    numbers += feed(handle, 1, first_seed=3)
    wait_until(lambda: got and got[-1][1] == numbers[-1], what="the callback")
    delivered = [n for _, n in got]
    assert delivered == numbers[len(numbers) - len(delivered):]
    assert all(ident != threading.get_ident() for ident, _ in got)
    assert handle.clear_callback() is None
    assert handle.try_recv() is None  # what was queued before the switch is gone
    assert handle.clear_callback() is None
    later = feed(handle, 1, first_seed=4)
    assert [r["scan_id"] for r in collect(handle, 1)] == later
    handle.set_callback(None)


def run_python(code, timeout=TIMEOUT * 3):
    return subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(code)],
                          capture_output=True,
                          text=True, timeout=timeout, cwd=str(pathlib.Path(__file__).parent))


PRELUDE = """
import os, tavrine, tempfile, threading, time
from conftest import feed, FEED_CONFIG, recv_waiting
descriptor, path = tempfile.mkstemp(suffix=".sel")
os.write(descriptor, FEED_CONFIG.encode())
os.close(descriptor)
"""


def test_callback_exceptions_are_reported_and_processing_goes_on():
    # Catches a raising callback that stops the processing thread, and a
    # SystemExit or KeyboardInterrupt in a callback that ends the interpreter
    # from that thread instead of being reported like any other exception.
    result = run_python(
        """
        handle = tavrine.Handle(path, False)
        raised = []
        def callback(result):
            errors = [ValueError("boom"), SystemExit(3), KeyboardInterrupt()]
            error = errors[len(raised)] if len(raised) < len(errors) else None
            raised.append(result["scan_id"])
            if error is not None:
                raise error
        handle.set_callback(callback)
        feed(handle, 4)
        deadline = time.monotonic() + 20
        while len(raised) < 4 and time.monotonic() < deadline:
            time.sleep(0.01)
        print("alive", len(raised))
        """
    )
    assert result.returncode == 0, result.stderr
    assert "alive 4" in result.stdout
    for text in ["ValueError: boom", "SystemExit: 3", "KeyboardInterrupt"]:
        assert f"odometry callback raised for #0: {text}" in result.stderr
    assert result.stderr.count("Traceback (most recent call last)") == 3


def test_handles_end_cleanly_with_scans_in_flight_and_at_exit():
    # Catches a close that hangs with clouds and results in flight, and
    # Handles still alive at interpreter exit (one with a callback) that crash
    # the process or keep it from ending.
    result = run_python(
        """
        for _ in range(3):
            handle = tavrine.Handle(path, False)
            feed(handle, 5)
            del handle
        kept = tavrine.Handle(path, False)
        kept.set_callback(lambda result: None)
        feed(kept, 5)
        queued = tavrine.Handle(path, False)
        feed(queued, 5)
        print("exiting")
        """
    )
    assert result.returncode == 0, result.stderr
    assert "exiting" in result.stdout


def test_release_from_inside_its_own_callback():
    # Catches a close run on the processing thread (the callback dropped the
    # last reference) that waits for that very thread.
    result = run_python(
        """
        holder = [tavrine.Handle(path, False)]
        done = threading.Event()
        def callback(result):
            if holder:
                holder.clear()
                done.set()
        holder[0].set_callback(callback)
        feed(holder[0], 3)
        assert done.wait(20)
        print("released")
        """
    )
    assert result.returncode == 0, result.stderr
    assert "released" in result.stdout


def test_recv_inside_its_own_callback_is_refused():
    # Catches a callback that clears itself and then waits in recv on its own
    # Handle, whose results only the thread running the callback can deliver:
    # it waited for ever (run in a child, so that the hang fails the test). A
    # callback may still take results of another Handle, and another thread
    # may still wait in recv while a callback runs.
    result = run_python(
        """
        handle = tavrine.Handle(path, False)
        other = tavrine.Handle(path, False)
        seen = []
        def callback(result):
            handle.clear_callback()
            for call in (handle.try_recv, handle.recv, other.try_recv):
                try:
                    seen.append(call())
                except RuntimeError as error:
                    seen.append(str(error))
        handle.set_callback(callback)
        feed(handle, 1)
        deadline = time.monotonic() + 20
        while len(seen) < 3 and time.monotonic() < deadline:
            time.sleep(0.01)
        print(seen)

        waited = tavrine.Handle(path, False)
        cleared = threading.Event()
        def wait_for_recv(result):
            waited.clear_callback()
            cleared.set()
            deadline = time.monotonic() + 20
            while not recv_waiting(waited) and time.monotonic() < deadline:
                time.sleep(0.01)
        waited.set_callback(wait_for_recv)
        numbers = feed(waited, 2)
        assert cleared.wait(20)
        print(waited.recv()["scan_id"] == numbers[1])
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        str([
            "try_recv() unavailable inside this Handle's callback: its results are delivered by "
            "the thread running the callback, so none can arrive until the callback returns.",
            "recv() unavailable inside this Handle's callback: the result it would wait for can "
            "only be delivered by the thread running the callback, so it would wait for ever.",
            None,
        ]),
        "True",
    ]


def test_two_handles_share_only_the_scan_counter(make_handle):
    # Catches Handles that share channels or threads, and a scan counter that
    # is not process-wide.
    first = make_handle(FEED_CONFIG, device_specific_pointcloud2=False)
    second = make_handle(FEED_CONFIG, device_specific_pointcloud2=False)
    a = feed(first, 2)
    b = feed(second, 2)
    assert b[0] > a[-1]
    assert [r["scan_id"] for r in collect(first, 2)] == a
    assert [r["scan_id"] for r in collect(second, 2)] == b


def test_collector_closes_a_handle_that_its_callback_refers_to(make_handle):
    # Catches a Handle (with its threads) kept alive for ever by a callback
    # that refers back to it, a cycle the collector cannot see unless the
    # Handle shows it its callback.
    class Node:
        def __init__(self):
            self.handle = make_handle(FEED_CONFIG, device_specific_pointcloud2=False)
            self.handle.set_callback(self.on_result)
            self.results = []

        def on_result(self, result):
            self.results.append(result)

    node = Node()
    feed(node.handle, 2)
    wait_until(lambda: len(node.results) == 2, what="two callbacks")
    alive = weakref.ref(node)
    del node
    gc.collect()
    assert alive() is None

