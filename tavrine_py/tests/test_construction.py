import ctypes
import os
import pathlib
import re
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import tavrine
from conftest import TIMEOUT

LOAD = "Failed to load configuration: "


def test_construction_errors(tmp_path):
    # Catches a construction failure with the wrong exception type, a wrong
    # wrapping of the inner text, or a check made in the wrong order.
    missing = str(tmp_path / "missing.sel")
    broken = tmp_path / "broken.sel"
    broken.write_text("registration {\n")
    wrong_kind = tmp_path / "wrong_kind.sel"
    wrong_kind.write_text("registration.max_iter = 1.5\n")
    calibration = tmp_path / "calibration.sel"
    calibration.write_text(
        f'imu.calibration.parameter_file = "{tmp_path / "no_such_calibration.txt"}"\n'
    )
    # Settings that cannot work are configuration failures, refused at load.
    refused = {
        "registration.map.capacity = 0\n": "Expected a value above zero for 'capacity'",
        "registration.map.resolution = 1" + "0" * 39 + "m\n":
            "Expected a finite value for 'resolution'",
        "wheel.covariance = 0.0\n": "Expected a value above zero for 'covariance'",
        "imu.from_lidar_transform.rotation = [[0.0, 0.0, 0.0], [0.0, 0.0, 0.0], [0.0, 0.0, 0.0]]\n":
            "Expected a matrix with a nearest rotation for 'rotation': ",
    }
    refused_cases = []
    for i, (text, inner) in enumerate(refused.items()):
        path = tmp_path / f"refused_{i}.sel"
        path.write_text(text)
        refused_cases.append(
            ((str(path),), {}, RuntimeError,
             "^" + LOAD + "Failed to build configuration: " + re.escape(inner))
        )
    cases = refused_cases + [
        ((5,), {}, TypeError, r"^argument 'config_path': "),
        ((pathlib.Path(missing),), {}, TypeError, r"^argument 'config_path': "),
        ((None, 1), {}, TypeError, r"^argument 'device_specific_pointcloud2': "),
        ((None, True, 3), {}, TypeError, None),
        ((), {"path": missing}, TypeError, None),
        ((missing,), {}, RuntimeError, "^" + LOAD + "Configuration file not found: " + missing + "$"),
        # A NUL would cut the path short; the file cannot exist.
        (("/etc/hosts\0x",), {}, RuntimeError, LOAD + "Configuration file not found: /etc/hosts\0x$"),
        ((str(tmp_path),), {}, RuntimeError, "^" + LOAD + f"Failed to compile user config {tmp_path}: "),
        ((str(broken),), {}, RuntimeError,
         "^" + LOAD + f"Failed to compile user config {broken}: Could not parse selvarin code.$"),
        ((str(wrong_kind),), {}, RuntimeError, "^" + LOAD + "Failed to build configuration: .*max_iter"),
        ((str(calibration),), {}, RuntimeError, "^Failed to initialize Brisel: "),
    ]
    for args, kwargs, error, pattern in cases:
        with pytest.raises(error) as caught:
            tavrine.Handle(*args, **kwargs)
        if pattern is not None:
            assert re.search(pattern, str(caught.value), re.S), (args, str(caught.value))


def test_accepted_arguments(make_handle):
    # Catches a refusal of NumPy's bool or of keywords, or of an explicit None.
    make_handle()
    make_handle(None, config_path=None, device_specific_pointcloud2=False)
    make_handle("lidar.as_sync = true\n", device_specific_pointcloud2=np.bool_(True))


def run_python(code, timeout=60):
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
    )


def test_process_wide_pool_and_silent_defaults(tmp_path):
    # Catches a second pool sizing that goes unreported, and a failed user file
    # that makes the embedded defaults report their names as never read.
    other = tmp_path / "threads.sel"
    other.write_text("parallelism.num_threads = 5\n")
    broken = tmp_path / "broken.sel"
    broken.write_text("registration {\n")
    result = run_python(
        f"""
        import tavrine
        first = tavrine.Handle()
        second = tavrine.Handle({str(other)!r})
        try:
            tavrine.Handle({str(broken)!r})
        except RuntimeError:
            pass
        print("done")
        """
    )
    assert result.returncode == 0, result.stderr
    assert "done" in result.stdout
    assert "Failed to configure worker thread pool to 5 threads: " in result.stderr
    assert "was never used" not in result.stderr


def test_includes_that_are_not_regular_files_are_refused(tmp_path):
    # Catches an include of a FIFO that froze the interpreter (Handle() waited
    # in open for a writer with the interpreter lock held; run in a child, so
    # that a freeze fails the test instead of stopping it), and a device read
    # as if it were a configuration file.
    os.mkfifo(tmp_path / "pipe")
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "inner.sel").write_text("= ./../pipe\n")
    cases = {
        "= ./pipe": f"{tmp_path}/./pipe",
        "= /dev/null": "/dev/null",
        "imu {\n= ./sub/inner.sel\n}": f"{tmp_path}/./sub/./../pipe",
    }
    configs = []
    for k, include in enumerate(cases):
        configs.append(str(tmp_path / f"main_{k}.sel"))
        pathlib.Path(configs[-1]).write_text(include + "\n")
    result = run_python(
        f"""
        import tavrine
        for path in {configs!r}:
            try:
                tavrine.Handle(path)
            except RuntimeError as error:
                print(error)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        f"{LOAD}Failed to compile user config {config}: File is not a regular file: {named}"
        for config, named in zip(configs, cases.values())
    ]


def test_construction_reads_files_without_the_interpreter_lock(tmp_path):
    # Catches a Handle() that holds the interpreter lock while it reads its
    # files, so that one slow to come stops every other Python thread. The
    # calibration file is a FIFO: the constructing thread waits in open until
    # the main thread, which must keep running meanwhile, comes to write it.
    # Run in a child, so that a frozen interpreter fails the test.
    fifo = tmp_path / "calibration"
    os.mkfifo(fifo)
    config = tmp_path / "calibrated.sel"
    config.write_text(f'imu.calibration.parameter_file = "{fifo}"\n')
    result = run_python(
        f"""
        import errno, os, threading, time
        import tavrine
        outcome = []
        def construct():
            try:
                outcome.append(tavrine.Handle({str(config)!r}))
            except Exception as error:
                outcome.append(error)
        worker = threading.Thread(target=construct, daemon=True)
        worker.start()
        # A writer that does not wait gets in only once a reader has the FIFO
        # open: then the constructing thread is inside its file work.
        deadline = time.monotonic() + 20
        while True:
            try:
                writer = os.open({str(fifo)!r}, os.O_WRONLY | os.O_NONBLOCK)
                break
            except OSError as error:
                assert error.errno == errno.ENXIO and time.monotonic() < deadline, error
                time.sleep(0.005)
        assert worker.is_alive()
        os.write(writer, b"SM = [1, 0, 0, 0, 1, 0, 0, 0, 1, ]\\nbias = [0, 0, 0, ]\\n")
        os.close(writer)
        worker.join(20)
        print(type(outcome[0]).__name__ if outcome else "still constructing")
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["Handle"]


def test_log_filter_written_while_other_threads_use_the_environment(tmp_path, monkeypatch):
    # Catches a construction that no longer writes output.terminal.log_level
    # into the process environment, writes it changed, skips it when loading
    # fails after the key or writes it when loading fails before the key, and
    # one that stalls or fails while other threads read and write the
    # environment.
    getenv = ctypes.PyDLL(None).getenv  # a PyDLL call keeps the interpreter lock
    getenv.restype = ctypes.c_char_p
    configs = {}
    for name, text in {
        "good": 'output.terminal.log_level = "wArN"\n',
        # preprocessing is read after output: the filter is written first.
        "fails_after": 'output.terminal.log_level = "wArN"\n'
                       "preprocessing.initial_scan_accumulate = -1\n",
        # imu is read before output: nothing is written.
        "fails_before": 'output.terminal.log_level = "error"\nimu.gravity = 0.0\n',
    }.items():
        configs[name] = tmp_path / f"{name}.sel"
        configs[name].write_text(text)

    def construct(name):
        """Whether Handle() succeeds or fails as `name` says it should."""
        try:
            tavrine.Handle(str(configs[name]))
            return name == "good"
        except RuntimeError:
            return name != "good"

    for name, after in [("fails_before", b"before"), ("fails_after", b"wArN"), ("good", b"wArN")]:
        monkeypatch.setenv("TAVRINE_LOG", "before")
        assert construct(name), name
        assert getenv(b"TAVRINE_LOG") == after, name

    # Constructions on four threads while four others read the environment
    # (time.localtime reads the time zone) and write it, as Python programs do.
    monkeypatch.setenv("TAVRINE_LOG", "before")
    stop = threading.Event()
    outcomes = []

    def use_environment(k):
        key = f"TAVRINE_TEST_PROBE_{k}"
        n = 0
        while not stop.is_set():
            time.localtime()
            os.environ[key] = str(n)
            outcomes.append(getenv(key.encode()) == str(n).encode())
            n += 1
        del os.environ[key]

    def build(k):
        names = list(configs)
        outcomes.extend(construct(names[(k + i) % 3]) for i in range(6))

    users = [threading.Thread(target=use_environment, args=(k,)) for k in range(4)]
    builders = [threading.Thread(target=build, args=(k,)) for k in range(4)]
    for thread in users + builders:
        thread.start()
    for thread in builders:
        thread.join(TIMEOUT)
    stop.set()
    for thread in users:
        thread.join(TIMEOUT)
    assert not any(thread.is_alive() for thread in users + builders)
    assert len(outcomes) > 24 and all(outcomes)
    assert getenv(b"TAVRINE_LOG") == b"wArN"
