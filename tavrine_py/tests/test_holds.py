import _thread
import signal
import threading

import pytest

from conftest import TIMEOUT, recv_waiting, wait_until


def test_recv_holds_the_handle_until_interrupted(make_handle):
    # Catches a recv that lets other calls in while it waits, a hold taken
    # after the arguments are converted, a hold left behind by a refused
    # call, and a recv that a keyboard interrupt cannot end.
    handle = make_handle()
    outcomes = {}

    def probe():
        wait_until(lambda: recv_waiting(handle), what="recv to hold the handle")
        for name, call in [
            ("add_imu", lambda: handle.add_imu("bad", 0, [], [], [], [], [], [])),
            ("add_odom", lambda: handle.add_odom(0, 0, [0, 0, 0], [0, 0, 0], [0] * 36)),
            ("add_pointcloud", lambda: handle.add_pointcloud([[1, 2, 3]], 0, 0)),
            ("try_recv", handle.try_recv),
            ("set_callback", lambda: handle.set_callback(print)),
            ("clear_callback", handle.clear_callback),
        ]:
            try:
                call()
                outcomes[name] = "returned"
            except RuntimeError as error:
                outcomes[name] = str(error)
        outcomes["version"] = handle.version()
        _thread.interrupt_main()

    # A process started with SIGINT ignored (a background job of a shell
    # without job control) has no handler for interrupt_main to call: recv
    # would wait for ever.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        thread = threading.Thread(target=probe)
        thread.start()
        with pytest.raises(KeyboardInterrupt):
            handle.recv()
        thread.join(TIMEOUT)
    finally:
        signal.signal(signal.SIGINT, previous)
    assert outcomes == {
        "add_imu": "Already mutably borrowed",
        "add_odom": "Already mutably borrowed",
        "add_pointcloud": "Already borrowed",
        "try_recv": "Already borrowed",
        "set_callback": "Already borrowed",
        "clear_callback": "Already borrowed",
        "version": "0.0.5",
    }
    # Every hold is gone again.
    assert handle.try_recv() is None
    handle.add_odom(0, 0, [0, 0, 0], [0, 0, 0], [0] * 36)
