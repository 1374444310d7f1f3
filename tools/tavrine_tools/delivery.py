"""A generated scenario delivered as a sensor driver delivers it.

A delivery is a list of `Message` (kind, index into the scenario's arrays,
arrival time, stamp) in arrival order. `honest` gives the clean one: every
IMU sample and odometry reading arrives at its stamp, every cloud at the end
of its sweep. The transforms below change arrival times, stamps or which
messages arrive, the way real drivers and links do; `replay` feeds a
delivery to a Handle in arrival order.

Times are integer nanoseconds throughout, so that equal stamps stay equal.

Pacing. `replay` feeds every message in arrival order, deterministically,
without deadlock and without running ahead of the engine as no sensor
does: after each message that lets the engine finish scans it waits for
their results, or until the engine has been quiet for `grace` seconds
(then it dropped them). What the engine can finish:
- without lidar.as_sync, a scan once an IMU sample stamped past its span
  end was fed (the first `seeding` scans, which seed the map, at once);
- with lidar.as_sync, every scan at once, with the samples already fed.
A scan is never answered when its span ends more than FAR_AHEAD_NS past
the newest IMU sample (the IMU will not reach it) or before the span of a
scan already registered (the filter has moved past it). A scan counts as
settled once it was answered, a later one was answered, it can never be
answered, or it is optional:
- fed while `in_flight` scans were in the engine and none could be
  finished: the engine waits for IMU, its queues may be full, and a Handle
  drops a cloud it has no room for (the clouds of an IMU hold-up);
- with lidar.as_sync, fed before any sample of its span (from the previous
  cloud's span end to its own): dropped, or registered when the engine
  reaches it after more samples came.
Before a cloud is fed, the replay waits for results while `in_flight`
scans may be in the engine and it can finish one of them; when no result
comes for `timeout` seconds, it stops and says so in `Replay.stalled`.
`Replay.expected()` then names the scans that must register and those that
must not.

Works with Python 3.8 and NumPy 1.x.
"""

import bisect
import time

import numpy as np

FAR_AHEAD_NS = 10 * 10**9  # a span ending further past the newest IMU sample is dropped
_RANK = {"imu": 0, "odom": 1, "cloud": 2}  # order of equal arrival times


class Message:
    """One delivered message: kind "imu", "odom" or "cloud", its index k in
    the scenario, and its arrival time and stamp [ns]."""

    __slots__ = ("kind", "k", "arrival", "stamp")

    def __init__(self, kind, k, arrival, stamp):
        self.kind, self.k, self.arrival, self.stamp = kind, k, arrival, stamp

    def moved(self, arrival=None, stamp=None):
        return Message(self.kind, self.k, self.arrival if arrival is None else arrival,
                       self.stamp if stamp is None else stamp)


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
    off; they arrive when they would have."""
    end = start_ns + length_ns
    return [m.moved(stamp=m.stamp + step_ns) if m.kind == "cloud" and start_ns <= m.stamp < end
            else m for m in delivery]


def late(delivery, kind, delay_ns):
    """Every message of one kind arrives `delay_ns` after its time."""
    return arrival_order([m.moved(arrival=m.arrival + delay_ns) if m.kind == kind else m
                          for m in delivery])


def restamp(delivery, clouds, stamp_ns):
    """The clouds of the scenario with the given indices stamped `stamp_ns`."""
    clouds = set(clouds)
    return [m.moved(stamp=stamp_ns) if m.kind == "cloud" and m.k in clouds else m
            for m in delivery]


def latest_offsets_ns(scenario):
    """Per cloud, its latest point time after the header stamp [ns]."""
    out = np.empty(len(scenario._clouds), np.int64)
    for k in range(len(out)):
        data = scenario.clouds[k]["data"]
        records = np.frombuffer(data, dtype=[("xyzi", "<f4", 4), ("t", "<u4")])
        out[k] = int(records["t"].max())
    return out


class Replay:
    """What a replay fed and got back. Per cloud fed, in feed order:
    `clouds` (scenario index), `ids` (scan number), `ends` (span end [ns]),
    `optional` (fed while the engine could be full, or with lidar.as_sync
    before any sample of its span). `results` in arrival order; `stalled`
    says why the replay stopped early, or is None."""

    def __init__(self, seeding):
        self.seeding = seeding
        self.clouds, self.ids, self.ends, self.optional = [], [], [], []
        self.results = []
        self.stalled = None
        self.last_imu = None  # the newest IMU stamp fed [ns]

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

    def expected(self):
        """(required, forbidden): feed positions of the scans that must
        register and of those that must not, by the rules of the module
        text; the scans in neither may go either way. A scan is behind when
        its span ends before that of a scan registered before it."""
        registered = set(self.registered())
        far = (self.last_imu if self.last_imu is not None else 0) + FAR_AHEAD_NS
        required, forbidden = [], []
        chain = None
        for i, end in enumerate(self.ends):
            if i < self.seeding:
                continue
            if end > far or (chain is not None and end < chain):
                forbidden.append(i)
            elif (not self.optional[i] and self.last_imu is not None and self.last_imu > end
                  and (chain is None or end > chain)):
                required.append(i)
            if i in registered:
                chain = end if chain is None else max(chain, end)
        return required, forbidden


def _stamp_parts(ns):
    return divmod(int(ns), 10**9)


class _Feeder:
    """The state of one replay; see `replay`."""

    def __init__(self, handle, scenario, delivery, as_sync, seeding, in_flight, timeout, grace,
                 pause):
        self.handle, self.scenario, self.as_sync = handle, scenario, as_sync
        self.in_flight, self.timeout, self.grace, self.pause = in_flight, timeout, grace, pause
        self.out = Replay(seeding)
        self.offsets = latest_offsets_ns(scenario)
        imu = [m.stamp for m in delivery if m.kind == "imu"]
        self.far_limit = (max(imu) if imu else 0) + FAR_AHEAD_NS
        self.fed_imu = []  # stamps fed, sorted
        self.by_id, self.answered = {}, set()
        self.lost = set()  # scans no longer in the engine that were not answered
        self.last_answered = -1  # feed position of the latest scan answered
        self.chain = None  # span end of the latest scan registered [ns]
        self.previous_end = None  # span end of the latest cloud fed, far ones aside
        self.last_result = time.monotonic()
        self.first_open = 0  # no scan before this feed position is open

    # The bookkeeping of the module text.
    def take_results(self):
        got = False
        while True:
            result = self.handle.try_recv()
            if result is None:
                return got
            got = True
            self.last_result = time.monotonic()
            self.out.results.append(result)
            i = self.by_id.get(result["scan_id"])
            if i is None:
                continue
            self.answered.add(i)
            self.last_answered = max(self.last_answered, i)
            if result["timestamp_sec"] != 0 or result["timestamp_nanosec"] != 0:
                end = self.out.ends[i]
                self.chain = end if self.chain is None else max(self.chain, end)

    def never(self, i):
        end = self.out.ends[i]
        return end > self.far_limit or (i >= self.out.seeding and self.chain is not None
                                        and end < self.chain)

    def settled(self, i):
        return (i in self.answered or i < self.last_answered or i in self.lost
                or self.never(i) or self.out.optional[i])

    def completable(self, i):
        return (i < self.out.seeding or self.as_sync
                or bool(self.fed_imu and self.fed_imu[-1] > self.out.ends[i]))

    def unanswered(self):
        first = max(self.first_open, self.last_answered + 1)
        self.first_open = first
        return [i for i in range(first, len(self.out.ids)) if i not in self.answered]

    def settle(self):
        """Waits until every open scan the engine can finish is answered, or
        the engine has been quiet for `grace` (it dropped them): as with
        sensors in real time, the engine is done with a message before the
        next one comes."""
        since = time.monotonic()
        while True:
            self.take_results()
            pending = [i for i in self.unanswered() if self.completable(i) and not self.settled(i)]
            if not pending:
                return
            if time.monotonic() - max(since, self.last_result) > self.grace:
                self.lost.update(pending)
                return
            time.sleep(0.0005)

    def room(self):
        """Waits for results while `in_flight` or more scans may be in the
        engine and it can make progress; False when it cannot."""
        deadline = time.monotonic() + self.timeout
        while True:
            if self.take_results():
                deadline = time.monotonic() + self.timeout
            waiting = self.unanswered()
            if sum(1 for i in waiting if i not in self.lost) < self.in_flight:
                return True
            if not any(self.completable(i) and not self.settled(i) for i in waiting):
                return False  # the engine waits for IMU and may be full
            if time.monotonic() > deadline:
                raise _Stall("no result for {:.0f} s; scans {} unanswered, {} clouds fed".format(
                    self.timeout, [self.out.ids[i] for i in waiting], len(self.out.ids)))
            time.sleep(0.0005)

    # Feeding.
    def cloud(self, m):
        blocked = not self.room()
        cloud = self.scenario.clouds[m.k]
        sec, nanosec = _stamp_parts(m.stamp)
        cloud["header"] = dict(cloud["header"], stamp={"sec": sec, "nanosec": nanosec})
        end = m.stamp + int(self.offsets[m.k])
        lo = (bisect.bisect_right(self.fed_imu, self.previous_end)
              if self.previous_end is not None else 0)
        no_sample = not lo < bisect.bisect_right(self.fed_imu, end)
        if end <= self.far_limit:
            self.previous_end = end
        out, i = self.out, len(self.out.ids)
        out.clouds.append(m.k)
        out.ends.append(end)
        out.optional.append(i >= out.seeding and (blocked or (self.as_sync and no_sample)))
        scan_id = self.handle.add_pointcloud(cloud)
        self.by_id[scan_id] = i
        out.ids.append(scan_id)
        if out.optional[i]:
            # The engine takes it (into its queue, or drops it) long before
            # the next message comes.
            time.sleep(self.pause)
            if not blocked:
                self.lost.add(i)  # lidar.as_sync: dropped at once, or answered
        elif self.completable(i):
            self.settle()

    def imu(self, m):
        row = self.scenario.imu[m.k]
        sec, nanosec = _stamp_parts(m.stamp)
        zeros9 = [0.0] * 9
        self.handle.add_imu(sec, nanosec, [1.0, 0.0, 0.0, 0.0], zeros9, row[4:7].tolist(),
                            zeros9, row[1:4].tolist(), zeros9)
        newest = self.fed_imu[-1] if self.fed_imu else None
        bisect.insort(self.fed_imu, m.stamp)
        self.out.last_imu = self.fed_imu[-1]
        if newest is not None and m.stamp > newest and not self.as_sync:
            # Scans waiting for this sample can now be finished.
            if any(newest <= self.out.ends[i] < m.stamp for i in self.unanswered()):
                self.settle()

    def odom(self, m):
        row = self.scenario.odom[m.k]
        sec, nanosec = _stamp_parts(m.stamp)
        covariance = [0.0] * 36
        covariance[0] = covariance[7] = covariance[14] = (
            float(self.scenario.meta["odometry"]["noise"]) ** 2)
        self.handle.add_odom(sec, nanosec, row[1:4].tolist(), [0.0, 0.0, 0.0], covariance)


class _Stall(Exception):
    pass


def replay(handle, scenario, delivery, as_sync=False, seeding=3, in_flight=3, timeout=20.0,
           grace=0.1, pause=0.01):
    """Feeds `delivery` to `handle` (queue mode) in arrival order, paced as
    the module text says; returns a Replay. `seeding` is the Handle's
    preprocessing.initial_scan_accumulate: those scans never wait for IMU.
    Seconds: `timeout` without a result while the engine can make progress
    stops the replay; `grace` of quiet and the engine has dropped what it
    did not answer; `pause` after a cloud fed that may be dropped."""
    feeder = _Feeder(handle, scenario, delivery, as_sync, seeding, in_flight, timeout, grace,
                     pause)
    try:
        for m in delivery:
            getattr(feeder, m.kind)(m)
        feeder.settle()
    except _Stall as stall:
        feeder.out.stalled = str(stall)
    feeder.take_results()
    return feeder.out
