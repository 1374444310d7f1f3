"""CPU time that idle Handles take: eight Handles fed nothing for ten
seconds, CPU time of the process from resource.getrusage, as a share of
one core.

    PYTHONPATH=<build>/tavrine_py python3 bench/idle_handles.py [--handles 8] [--seconds 10]
"""

import argparse
import pathlib
import resource
import tempfile
import time

import tavrine


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--handles", type=int, default=8)
    parser.add_argument("--seconds", type=float, default=10.0)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        config = pathlib.Path(tmp) / "idle.sel"
        config.write_text('output.terminal.log_level = "warn"\n')
        handles = [tavrine.Handle(str(config)) for _ in range(args.handles)]
        time.sleep(1.0)  # the Handles' threads settle
        before, started = cpu_seconds(), time.monotonic()
        time.sleep(args.seconds)
        used, wall = cpu_seconds() - before, time.monotonic() - started
        del handles
    print(f"{args.handles} idle Handles: {100.0 * used / wall:.3f} % of a core "
          f"({used * 1000.0:.1f} ms CPU in {wall:.1f} s)")


if __name__ == "__main__":
    main()
