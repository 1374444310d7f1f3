"""A generated scenario delivered as a sensor driver delivers it.

A delivery is a list of `Message` (kind, index into the scenario's arrays,
arrival time, stamp) in arrival order. `honest` gives the clean one: every
IMU sample and odometry reading arrives at its stamp, every cloud at the end
of its sweep. The transforms below change arrival times, stamps or which
messages arrive, the way real drivers and links do; `replay` feeds a
delivery to a Handle in arrival order.

Times are integer nanoseconds throughout, so that equal stamps stay equal.

Pacing. `replay` feeds every message in arrival order, never ahead of the
engine and never behind real time, without deadlock: while the engine
holds a scan that is not settled yet, the next message comes as soon as
every scan is settled, or at its arrival time after the previous one on
the wall clock, whichever is first (the engine at work, or waiting for IMU
held back or lost, a stopped clock, a stamp ahead: sensors run on in real
time and hand data over as a link would). While it holds none, messages
come up to SPEEDUP times faster than real time, and in real time within a
LiDAR silence (no cloud for SILENCE_NS): what the engine does with the IMU
meanwhile cannot be seen. Where the engine finishes each scan well within
real time, as it should, the replay is therefore deterministic: each scan
is settled before the next message comes. A
cloud fed while QUEUE_CLOUDS or more scans are in the engine is `crowded`:
it may be lost at the intake with no number in the record, so the replay
never waits for it (a later answer settles it); it is still required
(`expected` can let it go either way, for an engine that holds scans back
while it waits).

A scan is settled once it was answered, a later one was answered, or the
engine logged that it dropped it: its sync worker logs an Info record
"Dropped scan N" (target brisel) for every scan it drops, N the number
add_pointcloud gave. The replay reads the engine's log as it runs (a
`LogTap` on standard error) and hands its text back in `Replay.log`; the
process's first Handle must admit those records
(output.terminal.log_level = "warn,brisel=info"). When nothing settles for
`timeout` seconds after the last message though the engine holds a scan it
can finish, the replay says so in `Replay.stalled`, a failure. What the engine can
finish: without lidar.as_sync, a scan once an IMU sample stamped past its
span end was fed (the first `seeding` scans, which seed the map, at once,
after a jump once a sample of the new clock was fed); with lidar.as_sync,
every scan at once, with the samples already fed. (`quiet`, for engines
built before they logged their drops, brings back the old guess: a scan
not answered after that many seconds of quiet was dropped.)

Expectations. Every scan fed must register except those the rules drop:
- one whose span ends more than FAR_AHEAD_NS past the newest IMU sample of
  its clock (the IMU will not reach it): it must not register;
- one whose span ends before that of a scan already registered in its epoch
  (the filter has moved past it): it must not register;
- one whose span end no IMU sample of its clock ever passed (the old
  clock's last scans before a jump of both clocks, the last scans of a
  run): it may go either way;
- with lidar.as_sync, one fed before any sample of its span: dropped, or
  registered when the engine reaches it after more samples came.
A cloud whose LiDAR clock stepped alone, by less than FAR_AHEAD_NS either
way (`clock_step`), is judged by these rules at the time it was taken, on
the IMU's clock: the engine can follow such a step from the arrivals.
A gap in one stream while the other runs on (IMU samples lost, a frozen IMU
clock, a hold-up, a brown-out of both streams with their clocks running on)
drops nothing: the engine bridges it, keeping pose and map, and registers
the scans inside it. `Replay.expected()` names the scans that must register
and those that must not.

Epochs. A message noted "jump" (`clock_jump`) is the first after both
clocks jumped: the engine starts afresh when they jumped back, so the
replay's bookkeeping starts afresh too, and the first `seeding` scans after
it may seed a new map. An IMU sample
noted "absurd" (`absurd_stamp`) is fed but left out of the bookkeeping: it
says nothing of how far the IMU has come. Nor does any sample more than
STAMP_STEP_NS from the newest one until the next sample agrees with it.

Works with Python 3.8 and NumPy 1.x.
"""

import bisect
import os
import re
import sys
import tempfile
import time

import numpy as np

FAR_AHEAD_NS = 10 * 10**9  # a span ending further past the newest IMU sample is dropped
# An IMU sample further than this from the newest one counts only once the
# next sample agrees with it: until then the engine cannot tell a wrong stamp
# from a jump of the clock.
STAMP_STEP_NS = 10**9
QUEUE_CLOUDS = 4  # a Handle's intake queue holds this many clouds
# How many times faster than real time a replay feeds while the engine holds
# no scan and the LiDAR is not silent. Its IMU queue, which the replay cannot
# see, is sized for real time: in a LiDAR silence of a minute at 1 kHz, fed
# 3 times faster, the engine fell behind and lost scans after the silence.
SPEEDUP = 3.0
SILENCE_NS = 10**9  # no cloud for longer than this: the LiDAR is silent
_RANK = {"imu": 0, "odom": 1, "cloud": 2}  # order of equal arrival times


class Message:
    """One delivered message: kind "imu", "odom" or "cloud", its index k in
    the scenario, and its arrival time and stamp [ns]. `value` replaces an
    odometry reading's velocity (vx, vy, vz) [m/s], `boost` is added to its
    forward speed [m/s]; `note` is "jump" or "absurd" (see the module
    text), or None. `honest` is the stamp a cloud would carry on the IMU's
    clock where its LiDAR's clock stepped alone by less than FAR_AHEAD_NS
    (an engine can follow such a step from the arrivals), else None."""

    __slots__ = ("kind", "k", "arrival", "stamp", "value", "note", "boost", "honest")

    def __init__(self, kind, k, arrival, stamp, value=None, note=None, boost=0.0, honest=None):
        self.kind, self.k, self.arrival, self.stamp = kind, k, arrival, stamp
        self.value, self.note, self.boost, self.honest = value, note, boost, honest

    def moved(self, arrival=None, stamp=None, **change):
        out = Message(self.kind, self.k, self.arrival if arrival is None else arrival,
                      self.stamp if stamp is None else stamp, self.value, self.note, self.boost,
                      self.honest)
        for name, value in change.items():
            setattr(out, name, value)
        return out


def arrival_order(messages):
    """`messages` sorted by arrival time; equal times keep IMU before
    odometry before clouds, and otherwise their order."""
    return sorted(messages, key=lambda m: (m.arrival, _RANK[m.kind]))


def _ns(seconds):
    return np.round(np.asarray(seconds, np.float64) * 1e9).astype(np.int64)


def honest(scenario):
    """The clean delivery of a scenario."""
    period = int(round(float(scenario.meta["lidar"]["period"]) * 1e9))
    out = [Message("imu", k, int(t), int(t)) for k, t in enumerate(_ns(scenario.imu[:, 0]))]
    if scenario.odom is not None:
        out += [Message("odom", k, int(t), int(t)) for k, t in enumerate(_ns(scenario.odom[:, 0]))]
    clouds = scenario._clouds
    for k in range(len(clouds)):
        stamp = int(clouds[k, 0]) * 10**9 + int(clouds[k, 1])
        out.append(Message("cloud", k, stamp + period, stamp))
    return arrival_order(out)


def without(delivery, kind):
    """The delivery less every message of one kind."""
    return [m for m in delivery if m.kind != kind]


def bursts(delivery, size, spacing_ns):
    """IMU samples handed over in batches of `size` by a driver that stamps
    at read time: a batch arrives when its last sample is measured, and its
    samples are stamped with that read time, `spacing_ns` apart (0: one
    stamp shared)."""
    imu = [m for m in delivery if m.kind == "imu"]
    out = [m for m in delivery if m.kind != "imu"]
    for first in range(0, len(imu), size):
        batch = imu[first:first + size]
        read = batch[-1].stamp
        out += [m.moved(arrival=read, stamp=read + j * spacing_ns) for j, m in enumerate(batch)]
    return arrival_order(out)


def hold_up(delivery, start_ns, length_ns):
    """IMU samples stamped within [start, start + length) held back and then
    delivered at once, in order, at start + length; none is lost."""
    end = start_ns + length_ns
    return arrival_order([
        m.moved(arrival=end) if m.kind == "imu" and start_ns <= m.stamp < end else m
        for m in delivery])


def silence(delivery, start_ns, length_ns):
    """No cloud stamped within [start, start + length) arrives: the LiDAR is
    silent; IMU and odometry go on."""
    end = start_ns + length_ns
    return [m for m in delivery if not (m.kind == "cloud" and start_ns <= m.stamp < end)]


def clock_step(delivery, start_ns, length_ns, step_ns):
    """Clouds stamped within [start, start + length) carry stamps `step_ns`
    off; they arrive when they would have. A step of less than FAR_AHEAD_NS
    either way keeps each cloud's own stamp as `honest`."""
    end = start_ns + length_ns
    followed = abs(step_ns) < FAR_AHEAD_NS
    return [m.moved(stamp=m.stamp + step_ns, honest=m.stamp if followed else None)
            if m.kind == "cloud" and start_ns <= m.stamp < end else m for m in delivery]


def late(delivery, kind, delay_ns):
    """Every message of one kind arrives `delay_ns` after its time."""
    return arrival_order([m.moved(arrival=m.arrival + delay_ns) if m.kind == kind else m
                          for m in delivery])


def restamp(delivery, clouds, stamp_ns):
    """The clouds of the scenario with the given indices stamped `stamp_ns`."""
    clouds = set(clouds)
    return [m.moved(stamp=stamp_ns) if m.kind == "cloud" and m.k in clouds else m
            for m in delivery]


def jitter(delivery, kind, amplitude_ns, seed=0):
    """Every message of one kind stamped up to `amplitude_ns` off its time,
    uniformly at random (seeded); arrivals stay."""
    rng = np.random.default_rng(seed)
    return [m.moved(stamp=m.stamp + int(rng.integers(-amplitude_ns, amplitude_ns + 1)))
            if m.kind == kind else m for m in delivery]


def out_of_order(delivery, at_ns):
    """The first IMU sample stamped at or after `at_ns` arrives just after
    the sample that follows it."""
    imu = [m for m in delivery if m.kind == "imu"]
    j = next(j for j, m in enumerate(imu) if m.stamp >= at_ns)
    late_one, successor = imu[j], imu[j + 1]
    return arrival_order([m.moved(arrival=successor.arrival + 1) if m is late_one else m
                          for m in delivery])


def early_imu(delivery, lead_ns, rest_ns=100 * 10**6):
    """The IMU started `lead_ns` before the first message, the rig at rest:
    the samples of the first `rest_ns` repeated back in time at the IMU's
    period. Every message moves `lead_ns` later, so that no stamp becomes
    negative."""
    out = [m.moved(arrival=m.arrival + lead_ns, stamp=m.stamp + lead_ns) for m in delivery]
    imu = [m for m in out if m.kind == "imu"]
    period = imu[1].stamp - imu[0].stamp
    rest = [m.k for m in imu if m.stamp < imu[0].stamp + rest_ns]
    first = imu[0].stamp
    for j in range(1, lead_ns // period + 1):
        t = first - j * period
        out.append(Message("imu", rest[j % len(rest)], t, t))
    return arrival_order(out)


def clock_jump(delivery, at_ns, step_ns):
    """Both clocks jump: every message arriving at or after `at_ns` is
    stamped `step_ns` off (a recording played again from its start, a
    simulator reset). The first of them is noted "jump"."""
    out, noted = [], False
    for m in delivery:
        if m.arrival >= at_ns:
            m = m.moved(stamp=m.stamp + step_ns, note=None if noted else "jump")
            noted = True
        out.append(m)
    return out


def absurd_stamp(delivery, at_ns, stamp_ns, count=1):
    """The first `count` IMU samples stamped at or after `at_ns` all stamped
    `stamp_ns` instead (noted "absurd": a burst stamped at a bad read time);
    they arrive when they would have."""
    targets = [m for m in delivery if m.kind == "imu" and m.stamp >= at_ns][:count]
    chosen = {id(m) for m in targets}
    return [m.moved(stamp=stamp_ns, note="absurd") if id(m) in chosen else m for m in delivery]


def frozen_clock(delivery, start_ns, length_ns):
    """The IMU driver's clock stops at `start_ns` for `length_ns`: the
    samples of that time keep coming, all stamped `start_ns`; then it
    recovers. To the engine this is a gap in the IMU stream while the LiDAR
    runs on, which it bridges."""
    end = start_ns + length_ns
    return [m.moved(stamp=start_ns) if m.kind == "imu" and start_ns <= m.stamp < end else m
            for m in delivery]


def imu_lost(delivery, start_ns, length_ns):
    """No IMU sample stamped within [start, start + length) arrives (a USB
    hiccup, a busy driver): the LiDAR and the wheels go on."""
    end = start_ns + length_ns
    return [m for m in delivery if not (m.kind == "imu" and start_ns <= m.stamp < end)]


def brownout(delivery, start_ns, length_ns):
    """No message of any stream stamped within [start, start + length)
    arrives (a power brown-out, a shared link down); the clocks run on."""
    end = start_ns + length_ns
    return [m for m in delivery if not start_ns <= m.stamp < end]


def start_at(delivery, at_ns):
    """The delivery from `at_ns` on: the engine started then, moving unless
    the rig still rests."""
    return [m for m in delivery if m.stamp >= at_ns]


def lose_clouds(delivery, after, count):
    """The `count` clouds that follow the first `after` ones are lost (e.g.
    just after the scans that seed the map)."""
    clouds = sorted(m.k for m in delivery if m.kind == "cloud")
    lost = set(clouds[after:after + count])
    return [m for m in delivery if not (m.kind == "cloud" and m.k in lost)]


def wheel_stuck(delivery, start_ns, length_ns, speed):
    """Odometry readings stamped within [start, start + length) report
    `speed` [m/s] straight ahead, whatever the wheels do."""
    end = start_ns + length_ns
    return [m.moved(value=(float(speed), 0.0, 0.0))
            if m.kind == "odom" and start_ns <= m.stamp < end else m for m in delivery]


def wheel_slip(delivery, start_ns, length_ns, gain):
    """A slipping wheel: odometry readings stamped within [start, start +
    length) report the true speed plus a forward excess climbing linearly
    from 0 to `gain` [m/s]; then the wheel grips again."""
    end = start_ns + length_ns
    out = []
    for m in delivery:
        if m.kind == "odom" and start_ns <= m.stamp < end:
            excess = gain * (m.stamp - start_ns) / length_ns
            m = m.moved(boost=excess)
        out.append(m)
    return out


def wheel_spikes(delivery, start_ns, gap_ns, count, speed):
    """No odometry for `gap_ns` from `start_ns`, then `count` readings of
    `speed` [m/s] straight ahead."""
    end = start_ns + gap_ns
    out, left = [], count
    for m in delivery:
        if m.kind == "odom" and start_ns <= m.stamp < end:
            continue
        if m.kind == "odom" and m.stamp >= end and left > 0:
            m, left = m.moved(value=(float(speed), 0.0, 0.0)), left - 1
        out.append(m)
    return out


def latest_offsets_ns(scenario):
    """Per cloud, its latest point time after the header stamp [ns]."""
    out = np.empty(len(scenario._clouds), np.int64)
    for k in range(len(out)):
        data = scenario.clouds[k]["data"]
        records = np.frombuffer(data, dtype=[("xyzi", "<f4", 4), ("t", "<u4")])
        out[k] = int(records["t"].max())
    return out


class LogTap:
    """Standard error (file descriptor 2) caught in a temporary file while
    the tap is open, where the engine's logger writes from its threads:
    `read()` gives the text added since the last call, `text` all of it.
    On closing, fd 2 is restored (also when pytest's capfd holds it) and,
    with `echo`, the text is written on to it."""

    def __init__(self, echo=True):
        self.echo = echo
        self.text = ""
        self._file = self._saved = None
        self._offset = 0

    def __enter__(self):
        sys.stderr.flush()
        self._file = tempfile.TemporaryFile()
        self._saved = os.dup(2)
        os.dup2(self._file.fileno(), 2)
        return self

    def read(self):
        chunks = []
        while True:
            chunk = os.pread(self._file.fileno(), 1 << 20, self._offset)
            if not chunk:
                break
            self._offset += len(chunk)
            chunks.append(chunk)
        added = b"".join(chunks).decode("utf-8", "replace")
        self.text += added
        return added

    def __exit__(self, *exc):
        sys.stderr.flush()
        self.read()
        os.dup2(self._saved, 2)
        os.close(self._saved)
        self._file.close()
        if self.echo and self.text:
            os.write(2, self.text.encode("utf-8"))
        return False


DROPPED = re.compile(r"\] Dropped scan (\d+)$", re.M)


class Replay:
    """What a replay fed and got back. Per cloud fed, in feed order:
    `clouds` (scenario index), `ids` (scan number), `ends` (span end [ns]),
    `optional` (with lidar.as_sync, fed before any sample of its span),
    `crowded` (fed while QUEUE_CLOUDS or more scans the engine could not
    finish were in it: it may have been lost at the intake); `results` in
    arrival order; `dropped` the scan numbers whose drop record was read;
    `log` the engine's log
    over the replay; `stalled` says why the replay stopped early, or is
    None. `starts` holds the feed position at which each epoch begins and
    `last_imus` the newest IMU stamp fed in each [ns] (None before any),
    `imu_stamps` the IMU stamps that count in each, sorted [ns]."""

    def __init__(self, seeding):
        self.seeding = seeding
        self.clouds, self.ids, self.ends, self.optional = [], [], [], []
        self.crowded = []
        self.results, self.dropped = [], set()
        self.log = ""
        self.stalled = None
        self.starts, self.last_imus = [0], [None]
        self.imu_stamps = [[]]

    @property
    def last_imu(self):
        """The newest IMU stamp fed in the last epoch [ns]."""
        return self.last_imus[-1]

    def epoch(self, i):
        return bisect.bisect_right(self.starts, i) - 1

    def seeds(self, i):
        """Whether the scan at feed position i seeds the map of its epoch."""
        return i - self.starts[self.epoch(i)] < self.seeding

    def registered(self):
        """Feed positions of the scans registered (not map-seeding)."""
        index = {scan_id: i for i, scan_id in enumerate(self.ids)}
        return sorted(index[r["scan_id"]] for r in self.results
                      if r["timestamp_sec"] != 0 or r["timestamp_nanosec"] != 0)

    def match(self, scenario):
        """(scenario cloud indices, estimated base_link → world poses) of the
        registered results, as Scenario.match gives them."""
        positions, poses = scenario.match(self.ids, self.results)
        return np.asarray(self.clouds, np.int64)[positions], poses

    def expected(self, crowded_may_drop=False):
        """(required, forbidden): feed positions of the scans that must
        register and of those that must not, by the rules of the module
        text; the scans in neither may go either way. A scan is behind when
        its span ends before that of a scan registered before it in its
        epoch. With `crowded_may_drop`, a scan fed while the engine's queues
        could be full (`crowded`) may go either way too: what an engine
        that holds scans back while it waits for IMU may lose."""
        registered = set(self.registered())
        required, forbidden = [], []
        chain = None
        for i, end in enumerate(self.ends):
            epoch = self.epoch(i)
            if i == self.starts[epoch]:
                chain = None
            if self.seeds(i):
                continue
            last = self.last_imus[epoch]
            if end > (last if last is not None else 0) + FAR_AHEAD_NS or (
                    chain is not None and end < chain):
                forbidden.append(i)
            elif (not self.optional[i] and not (crowded_may_drop and self.crowded[i])
                  and last is not None and end <= last
                  and (chain is None or end > chain)):
                required.append(i)
            if i in registered:
                chain = end if chain is None else max(chain, end)
        return required, forbidden


def _stamp_parts(ns):
    return divmod(int(ns), 10**9)


class _Feeder:
    """The state of one replay; see `replay`."""

    def __init__(self, handle, scenario, delivery, as_sync, seeding, timeout, quiet, tap):
        self.handle, self.scenario, self.as_sync = handle, scenario, as_sync
        self.timeout, self.quiet, self.tap = timeout, quiet, tap
        self.out = Replay(seeding)
        self.offsets = latest_offsets_ns(scenario)
        imu = [m.stamp for m in delivery if m.kind == "imu" and m.note != "absurd"]
        self.far_limit = (max(imu) if imu else 0) + FAR_AHEAD_NS
        self.fed_imu = self.out.imu_stamps[0]  # stamps fed in this epoch that count, sorted
        self.suspect = None  # a stamp far from the newest, until the next sample
        self.by_id, self.answered = {}, set()
        self.blocked = set()  # crowded: not waited for
        self.lost = set()  # taken for dropped after a quiet period (`quiet`)
        self.last_answered = -1  # feed position of the latest scan answered
        self.previous_end = None  # span end of the latest cloud fed, far ones aside
        self.last_progress = time.monotonic()
        self.first_open = 0  # no scan before this feed position is open
        # The pace: the wall time and arrival time [ns] it counts from, and
        # seconds of wall time per second of arrival time.
        self.anchor, self.factor = (time.monotonic(), delivery[0].arrival if delivery else 0), 0.0
        self.fed = self.anchor  # wall time and arrival time of the latest message fed
        self.last_cloud = None  # arrival time of the latest cloud fed [ns]

    # The bookkeeping of the module text.
    def take_results(self):
        """Takes the results and drop records there are; whether any."""
        got = False
        for number in DROPPED.findall(self.tap.read()):
            self.out.dropped.add(int(number))
            got = True
        while True:
            result = self.handle.try_recv()
            if result is None:
                break
            got = True
            self.out.results.append(result)
            i = self.by_id.get(result["scan_id"])
            if i is None:
                continue
            self.answered.add(i)
            self.last_answered = max(self.last_answered, i)
        if got:
            self.last_progress = time.monotonic()
        return got

    def settled(self, i):
        return (i in self.answered or i < self.last_answered or i in self.lost
                or self.out.ids[i] in self.out.dropped)

    def completable(self, i):
        epoch = self.out.epoch(i)
        if epoch != len(self.out.starts) - 1:
            return False  # what the engine does with them is its own affair
        if self.out.seeds(i):
            # After a jump the engine learns of the new clock from its first
            # sample, not from a cloud alone.
            return epoch == 0 or bool(self.fed_imu) or self.suspect is not None
        return self.as_sync or bool(self.fed_imu and self.fed_imu[-1] > self.out.ends[i])

    def awaited(self, i):
        return i not in self.blocked and self.completable(i) and not self.settled(i)

    def in_engine(self):
        """Feed positions of the scans that may be in the engine."""
        return [i for i in self.unanswered() if not self.settled(i)]

    def pace(self, m):
        """Waits until message `m` is due (see the module text)."""
        silent = (self.last_cloud is not None and m.arrival - self.last_cloud > SILENCE_NS)
        while True:
            self.take_results()
            factor = 1.0 if silent or self.in_engine() else 1.0 / SPEEDUP
            if factor != self.factor:
                self.anchor, self.factor = self.fed, factor
            now = time.monotonic()
            due = self.anchor[0] + (m.arrival - self.anchor[1]) / 1e9 * factor
            if now >= due:
                break
            time.sleep(min(0.002, due - now))
        self.fed = (time.monotonic(), m.arrival)
        if m.kind == "cloud":
            self.last_cloud = m.arrival

    def unanswered(self):
        first = max(self.first_open, self.last_answered + 1)
        self.first_open = first
        return [i for i in range(first, len(self.out.ids)) if i not in self.answered]

    def quiet_for(self, since):
        """Whether the engine has been quiet for `quiet` seconds since `since`
        (only with the fallback for engines that do not log their drops)."""
        return time.monotonic() - max(since, self.last_progress) > self.quiet

    def _stall(self, waiting):
        return _Stall("nothing settled for {:.0f} s; scans {} unanswered, {} clouds fed".format(
            self.timeout, [self.out.ids[i] for i in waiting], len(self.out.ids)))

    def settle(self):
        """Waits until every scan the engine holds and can finish is
        settled (at the end of a replay)."""
        since = time.monotonic()
        deadline = since + self.timeout
        while True:
            if self.take_results():
                deadline = time.monotonic() + self.timeout
            pending = [i for i in self.unanswered() if self.awaited(i)]
            if not pending:
                return
            if self.quiet is not None and self.quiet_for(since):
                self.lost.update(pending)
                return
            if time.monotonic() > deadline:
                raise self._stall(pending)
            time.sleep(0.0005)

    def new_epoch(self):
        out = self.out
        out.starts.append(len(out.ids))
        out.last_imus.append(None)
        self.fed_imu, self.previous_end = [], None
        out.imu_stamps.append(self.fed_imu)
        self.suspect = None

    # Feeding.
    def cloud(self, m):
        cloud = self.scenario.clouds[m.k]
        sec, nanosec = _stamp_parts(m.stamp)
        cloud["header"] = dict(cloud["header"], stamp={"sec": sec, "nanosec": nanosec})
        # Judged on the IMU's clock: a LiDAR clock that stepped alone is
        # followed.
        end = (m.stamp if m.honest is None else m.honest) + int(self.offsets[m.k])
        lo = (bisect.bisect_right(self.fed_imu, self.previous_end)
              if self.previous_end is not None else 0)
        no_sample = not lo < bisect.bisect_right(self.fed_imu, end)
        if end <= self.far_limit:
            self.previous_end = end
        out, i = self.out, len(self.out.ids)
        in_engine = len(self.in_engine())
        out.clouds.append(m.k)
        out.ends.append(end)
        out.optional.append(not out.seeds(i) and self.as_sync and no_sample)
        out.crowded.append(in_engine >= QUEUE_CLOUDS)
        if out.crowded[-1]:
            self.blocked.add(i)
        scan_id = self.handle.add_pointcloud(cloud)
        self.by_id[scan_id] = i
        out.ids.append(scan_id)

    def imu(self, m):
        row = self.scenario.imu[m.k]
        sec, nanosec = _stamp_parts(m.stamp)
        zeros9 = [0.0] * 9
        self.handle.add_imu(sec, nanosec, [1.0, 0.0, 0.0, 0.0], zeros9, row[4:7].tolist(),
                            zeros9, row[1:4].tolist(), zeros9)
        if m.note == "absurd":
            return
        newest = self.fed_imu[-1] if self.fed_imu else None
        counted = []
        if self.suspect is not None and abs(m.stamp - self.suspect) <= STAMP_STEP_NS:
            counted.append(self.suspect)
        if counted or newest is None or abs(m.stamp - newest) <= STAMP_STEP_NS:
            counted.append(m.stamp)
            self.suspect = None
        else:
            self.suspect = m.stamp
        for stamp in counted:
            bisect.insort(self.fed_imu, stamp)
        if not counted:
            return
        self.out.last_imus[-1] = self.fed_imu[-1]

    def odom(self, m):
        row = self.scenario.odom[m.k]
        velocity = list(m.value) if m.value is not None else row[1:4].tolist()
        velocity[0] += m.boost
        sec, nanosec = _stamp_parts(m.stamp)
        covariance = [0.0] * 36
        covariance[0] = covariance[7] = covariance[14] = (
            float(self.scenario.meta["odometry"]["noise"]) ** 2)
        self.handle.add_odom(sec, nanosec, velocity, [0.0, 0.0, 0.0], covariance)


class _Stall(Exception):
    pass


def replay(handle, scenario, delivery, as_sync=False, seeding=3, timeout=60.0, quiet=None,
           echo_log=True):
    """Feeds `delivery` to `handle` (queue mode) in arrival order, paced as
    the module text says, reading the engine's log meanwhile; returns a
    Replay. `seeding` is the Handle's preprocessing.initial_scan_accumulate:
    those scans never wait for IMU. Seconds: `timeout` with nothing settled
    while the engine can make progress stops the replay (a stall). `quiet`
    (None: off) is only for benchmarking engines that do not log their
    drops: that many seconds with no result and the engine is taken to
    have dropped what it did not answer. `echo_log` writes the log on to
    standard error once the replay is done."""
    with LogTap(echo=echo_log) as tap:
        feeder = _Feeder(handle, scenario, delivery, as_sync, seeding, timeout, quiet, tap)
        try:
            for m in delivery:
                feeder.pace(m)
                if m.note == "jump":
                    feeder.new_epoch()
                getattr(feeder, m.kind)(m)
            feeder.settle()
        except _Stall as stall:
            feeder.out.stalled = str(stall)
        feeder.take_results()
    feeder.out.log = tap.text
    return feeder.out
