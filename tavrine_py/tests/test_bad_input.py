"""Bad input through Python, one row per input: each gives a clear exception
or a logged drop (or is taken as the engine's rules say), and the Handle goes
on producing sound results for the good input that follows."""

import os
import threading

import pytest

import tavrine
from conftest import FEED_CONFIG, TIMEOUT, Feeder, pace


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
