"""Stress through Python: many Handles and threads at once, closing with scans
in flight, callbacks that raise, two consumers against the hold rules, and a
long run with a full map. Every wait is bounded; nothing here times the
engine."""

import _thread
import pathlib
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np

from conftest import (FEED_CONFIG, TIMEOUT, Feeder, collect, drops, pace, recv_waiting, rss_kib,
                      wait_until)

SCANS = 8


def test_handles_fed_concurrently_from_threads(make_handle):
    # Catches state shared between Handles, a scan counter that hands one
    # number out twice under concurrent calls, a hold left taken by one
    # thread that refuses another's call, and results lost or reordered when
    # several pipelines and callback deliveries run at once.
    handles = [make_handle(FEED_CONFIG, device_specific_pointcloud2=False) for _ in range(4)]
    delivered = [[] for _ in handles]
    for i in (2, 3):  # two in callback mode, two in queue mode
        handles[i].set_callback(delivered[i].append)
    numbers = [[] for _ in handles]
    errors = []

    def run(i):
        try:
            feeder = Feeder(handles[i])
            queue_mode = handles[i] if i < 2 else None
            for _ in range(SCANS):
                numbers[i].append(feeder.scan())
                pace(delivered[i], len(numbers[i]), queue_mode)
            pace(delivered[i], SCANS, queue_mode, in_flight=0)
        except BaseException as error:  # reported below, in the test's thread
            errors.append(error)

    # A fifth Handle fed from two threads at once, IMU on one and clouds on
    # the other, as a node with a multi-threaded executor does.
    shared = make_handle(FEED_CONFIG, device_specific_pointcloud2=False)
    shared_feeder = Feeder(shared)
    start_ns = shared_feeder.next_stamp_ns
    imu_front = [0]
    imu_done = threading.Event()
    shared_numbers = []
    shared_results = []

    def imu_thread():
        try:
            for k in range(SCANS):
                front = start_ns + k * 100_000_000 + 50_000_000
                shared_feeder.imu_until(front)
                imu_front[0] = front
        except BaseException as error:
            errors.append(error)
        finally:
            imu_done.set()

    def cloud_thread():
        try:
            for k in range(SCANS):
                stamp_ns = start_ns + k * 100_000_000
                # The cloud goes in once its IMU data has: no scan waits long
                # enough for the intake queue to overflow.
                wait_until(lambda: imu_front[0] >= stamp_ns + 50_000_000 or imu_done.is_set(),
                           what="IMU data")
                sec, nanosec = divmod(stamp_ns, 10**9)
                shared_numbers.append(shared.add_pointcloud(shared_feeder.make_cloud(64, k), sec,
                                                            nanosec))
                pace(shared_results, k + 1, shared)
            pace(shared_results, SCANS, shared, in_flight=0)
        except BaseException as error:
            errors.append(error)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(handles))]
    threads += [threading.Thread(target=imu_thread), threading.Thread(target=cloud_thread)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(TIMEOUT * 2)
        assert not thread.is_alive(), "a feeding thread hangs"
    assert not errors, errors
    for i in range(len(handles)):
        assert [r["scan_id"] for r in delivered[i]] == numbers[i], i
        assert all(len(r["points"]) > 0 for r in delivered[i][1:])
    assert [r["scan_id"] for r in shared_results] == shared_numbers
    everything = sum(numbers, []) + shared_numbers
    assert len(set(everything)) == len(everything)


def test_delivery_mode_switched_from_another_thread(make_handle):
    # Catches a result delivered twice (to a callback and the queue, or to
    # two callbacks) or to a callable already replaced and released, and a
    # lock-order deadlock between the processing thread's delivery and
    # set_callback / clear_callback / try_recv on another thread while scans
    # flow. Results may be lost only where switching to a callback discards
    # the queue.
    handle = make_handle(FEED_CONFIG, device_specific_pointcloud2=False)
    feeder = Feeder(handle)
    seen = []
    done = threading.Event()
    errors = []

    def switch():
        try:
            k = 0
            while not done.is_set():
                k += 1
                if k % 3 == 0:
                    handle.clear_callback()
                else:
                    # Drained first, so that hardly a result is discarded: only
                    # one routed to the queue in between.
                    result = handle.try_recv() if k % 3 == 1 else None
                    while result is not None:
                        seen.append(("queue", result["scan_id"]))
                        result = handle.try_recv()
                    handle.set_callback(lambda result, k=k: seen.append((k, result["scan_id"])))
                time.sleep(0.001)
        except BaseException as error:
            errors.append(error)

    switcher = threading.Thread(target=switch)
    switcher.start()
    numbers = []
    try:
        for _ in range(3 * SCANS):
            numbers.append(feeder.scan())
            # At most three scans in flight, judged by the latest result seen
            # (a result discarded by a switch never comes).
            wait_until(lambda: max([n for _, n in seen], default=0) >= numbers[-1] - 3,
                       what="deliveries to go on")
    finally:
        done.set()
        switcher.join(TIMEOUT)
    assert not switcher.is_alive() and not errors, errors
    # Every hold and lock is free again: queue mode works as before, up to a
    # scan fed after the switching.
    handle.clear_callback()
    numbers.append(feeder.scan())

    def last_in():
        result = handle.try_recv()
        while result is not None:
            seen.append(("queue", result["scan_id"]))
            result = handle.try_recv()
        return numbers[-1] in [n for _, n in seen]

    wait_until(last_in, what="the last result")
    delivered = [n for _, n in seen]
    assert len(set(delivered)) == len(delivered)
    assert set(delivered) <= set(numbers)


def test_two_consumers_against_the_hold_rules(make_handle):
    # Catches a result delivered twice or lost between recv on one thread and
    # try_recv on another, a try_recv let in while recv waits (it must fail
    # with "Already borrowed"), and a hold that outlives its call.
    handle = make_handle(FEED_CONFIG, device_specific_pointcloud2=False)
    feeder = Feeder(handle)
    numbers, got, refused = [], [], []
    for _ in range(4):
        # Three scans at a time, so that the intake queue (4) never overflows;
        # their results are raced for by the two consumers.
        numbers += [feeder.scan() for _ in range(3)]
        _race(handle, got, refused, len(numbers))
    assert sorted(n for _, n in got) == numbers
    assert set(refused) <= {"Already borrowed"}
    # Every hold is gone again.
    assert handle.try_recv() is None
    feeder.scan()
    assert len(collect(handle, 1)) == 1


def _race(handle, got, refused, expected):
    """recv on this thread against try_recv on another until `got` holds
    `expected` results; the poller then ends the recv, which has nothing left
    to wait for, with an interrupt while it holds the Handle."""
    lock = threading.Lock()

    def all_in():
        _take(handle, got, refused, lock)
        return len(got) >= expected

    def poll():
        try:
            wait_until(all_in, what="every result")
        finally:
            wait_until(lambda: recv_waiting(handle), what="recv to wait again")
            _thread.interrupt_main()

    poller = threading.Thread(target=poll)
    poller.start()
    try:
        while True:
            result = handle.recv()
            with lock:
                got.append(("recv", result["scan_id"]))
    except KeyboardInterrupt:
        pass
    poller.join(TIMEOUT)
    assert not poller.is_alive()


def _take(handle, got, refused, lock):
    try:
        result = handle.try_recv()
    except RuntimeError as error:
        refused.append(str(error))
        return False
    if result is not None:
        with lock:
            got.append(("try_recv", result["scan_id"]))
    return True


def test_raising_callbacks_are_reported_and_processing_goes_on(make_handle, capfd):
    # Catches a callback error that stops the processing thread, is reported
    # without its record or traceback, leaks into the next Python call, or
    # breaks the report when the exception cannot even be printed; and a
    # callback that changes its own Handle's delivery mode (allowed: no hold
    # is taken while it runs) and deadlocks on the callback slot.
    class Unprintable(Exception):
        def __str__(self):
            raise RuntimeError("no text")

    first = make_handle(FEED_CONFIG, device_specific_pointcloud2=False)
    second = make_handle(FEED_CONFIG, device_specific_pointcloud2=False)
    calls = {"first": [], "second": []}

    def raising(result):
        calls["first"].append(result["scan_id"])
        if len(calls["first"]) % 2:
            raise ValueError(f"boom {result['scan_id']}")
        raise Unprintable()

    def refusing(result):
        calls["second"].append(result["scan_id"])
        if len(calls["second"]) == SCANS:
            second.clear_callback()  # from here on results are queued
        second.try_recv()  # refused while the callback is set: RuntimeError

    first.set_callback(raising)
    second.set_callback(refusing)
    first_feeder, second_feeder = Feeder(first), Feeder(second)
    numbers = {"first": [], "second": []}
    for k in range(SCANS):
        numbers["first"].append(first_feeder.scan())
        numbers["second"].append(second_feeder.scan())
        pace(calls["first"], k + 1)
        pace(calls["second"], k + 1)
    pace(calls["first"], SCANS, in_flight=0)
    pace(calls["second"], SCANS, in_flight=0)
    assert calls == numbers
    later = second_feeder.scan()
    assert [r["scan_id"] for r in collect(second, 1)] == [later]
    err = capfd.readouterr().err
    for k, number in enumerate(numbers["first"]):
        text = f"ValueError: boom {number}" if k % 2 == 0 else "Unprintable: <unprintable>"
        assert f"odometry callback raised for #0: {text}" in err
    refused = ("odometry callback raised for #0: RuntimeError: Callback is set; try_recv() "
               "unavailable. Use callback API or clear_callback() first.")
    assert err.count(refused) == SCANS - 1  # the last call cleared the callback first
    # ... and is refused all the same: it runs on the thread that delivers the results.
    inside = ("odometry callback raised for #0: RuntimeError: try_recv() unavailable inside "
              "this Handle's callback")
    assert err.count(inside) == 1
    assert err.count("Traceback (most recent call last)") == 2 * SCANS


def wide_cloud(rows, seed):
    """Points 4 to 40 m away in every axis: each scan lands mostly in voxels
    of the map that no earlier scan touched."""
    rng = np.random.default_rng(seed)
    points = np.empty((rows, 5), np.float32)
    points[:, :3] = rng.uniform(4.0, 40.0, (rows, 3)) * rng.choice([-1.0, 1.0], (rows, 3))
    points[:, 3] = 100.0
    points[:, 4] = np.linspace(0, 9e6, rows)
    return points


def test_long_run_with_a_full_map_keeps_memory_flat(make_handle, capfd):
    # Catches memory that grows with every scan once the map is full (voxels
    # added past the capacity, records, clouds or result dicts never freed),
    # and scans that vanish without a result or a drop record.
    #
    # The map holds 4096 voxels; a scan of 2000 points spread over a 72 m
    # cube at 0.5 m resolution lands almost entirely in voxels it does not
    # hold, so the map is full from the third scan on and every later scan
    # replaces about 2000 voxels (fewer than the capacity, so none is refused
    # and nothing floods the log). A leak of a single cloud per scan (2000
    # points x 20 bytes) or of one result's points (2000 x 32 bytes) would add
    # at least 40 KB x 400 scans = 16 MB after the warm-up; the margin, 8 MB,
    # is half that and far above what allocator arenas and the interpreter
    # move once their pools have grown during the warm-up.
    config = FEED_CONFIG + "registration.map.capacity = 4096\n"
    handle = make_handle(config, device_specific_pointcloud2=False)
    feeder = Feeder(handle, rows=2000, make_cloud=wide_cloud)
    warm_up, measured, every_bad = 100, 400, 25
    fed = good_fed = 0
    results = [0]

    def take_results():
        while handle.try_recv() is not None:
            results[0] += 1
        return results[0]

    baseline = None
    for k in range(warm_up + measured):
        if k == warm_up:
            baseline = rss_kib()
        if k % every_bad == every_bad // 2:  # never the last scan
            # A cloud that no point survives: dropped with a record.
            bad = wide_cloud(100, k)
            bad[:, 0] = np.nan
            feeder.scan(bad)
        else:
            feeder.scan()
            good_fed += 1
        fed += 1

        # At most three scans in flight, so that the intake queue (4) never
        # overflows and every scan reaches the filter.
        wait_until(lambda: take_results() >= good_fed - 2, what="results to catch up")
    wait_until(lambda: take_results() >= good_fed, what="the last results")
    grown = rss_kib() - baseline
    err = capfd.readouterr().err
    dropped = drops(err)
    assert results[0] + len(dropped) == fed
    assert dropped == ["Pointcloud was filtered out"] * (fed - good_fed)
    assert "Replacing too many points" not in err
    assert grown < 8 * 1024, f"RSS grew by {grown} KiB after the warm-up"


def run_python(code, timeout=TIMEOUT * 3):
    return subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(code)],
                          capture_output=True, text=True, timeout=timeout,
                          cwd=str(pathlib.Path(__file__).parent))


PRELUDE = """
import os, re, tavrine, tempfile, threading, time
from conftest import Feeder, FEED_CONFIG, TIMEOUT, wait_until
descriptor, path = tempfile.mkstemp(suffix=".sel")
os.write(descriptor, (FEED_CONFIG + "parallelism.num_threads = 2\\n").encode())
os.close(descriptor)
def threads():
    with open("/proc/self/status") as status:
        return int(re.search(r"^Threads:\\s+(\\d+)", status.read(), re.M).group(1))
"""


def test_closing_with_scans_in_flight_ends_every_thread():
    # Catches a close that hangs with frames waiting in the channels, behind a
    # slow callback or with results never read, a callback that runs after
    # the close has returned, a close on a thread other than the one that
    # made the Handle, and Handle threads that outlive their Handle (each
    # Handle has three: the filtering thread, the sync worker and the
    # processing thread; a pool of 2 adds at most a few threads once, while
    # twelve leaked Handles would add 24 or more).
    result = run_python(
        """
        before = threads()
        late = []
        for round in range(12):
            handle = tavrine.Handle(path, False)
            closed = []
            if round % 3 == 1:
                def slow(result, closed=closed):
                    if closed:
                        late.append(result["scan_id"])
                    time.sleep(0.005)  # frames pile up behind it
                handle.set_callback(slow)
            feeder = Feeder(handle)
            for _ in range(10):
                feeder.scan()
            del feeder  # it refers to the Handle
            if round % 4 == 3:
                holder = [handle]
                del handle
                other = threading.Thread(target=holder.clear)
                other.start()
                other.join(TIMEOUT)
                assert not other.is_alive()
            else:
                del handle
            closed.append(True)
        wait_until(lambda: threads() <= before + 4, what="the threads of closed Handles to end")
        print("closed", len(late))
        """
    )
    assert result.returncode == 0, result.stderr
    assert "closed 0" in result.stdout


def test_interpreter_exit_while_threads_wait_for_the_interpreter_lock():
    # Catches a process that aborts at exit when the interpreter ends threads
    # that wait to take its lock back (it unwinds them): a daemon thread
    # waiting in recv, and processing threads inside callbacks that let go of
    # the lock (sleeping, writing, raising and printing their traceback). The
    # unwinding must pass through the engine's frames, which then must
    # release neither the lock nor any reference.
    result = run_python(
        """
        from conftest import recv_waiting
        waiting = tavrine.Handle(path, False)
        Feeder(waiting).scan()
        waiter = threading.Thread(target=lambda: [waiting.recv() for _ in range(5)], daemon=True)
        waiter.start()
        wait_until(lambda: recv_waiting(waiting), what="recv to wait")
        running = []
        def sleepy(result):
            running.append(result["scan_id"])
            for _ in range(100):
                time.sleep(0.001)
        def noisy(result):
            running.append(result["scan_id"])
            for _ in range(100):
                print("result", result["scan_id"], flush=True)
            raise ValueError("at exit")
        kept = []
        for callback in (sleepy, noisy):
            handle = tavrine.Handle(path, False)
            handle.set_callback(callback)
            feeder = Feeder(handle)
            for _ in range(4):
                feeder.scan()
            kept.append(handle)
        wait_until(lambda: len(running) >= 2, what="both callbacks")
        print("exiting")
        """
    )
    assert result.returncode == 0, result.stderr[-2000:]
    assert "exiting" in result.stdout
