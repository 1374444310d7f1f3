#include "lib/sync_worker.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <exception>
#include <limits>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "imu/deskew.hpp"
#include "lib/imu_gathering.hpp"
#include "lib/lidar_lead.hpp"
#include "platform/log.hpp"
#include "tavrine_core/log_debouncer.hpp"
#include "tavrine_core/timing.hpp"

namespace brisel {
namespace {

namespace ch = platform::channel;
using tavrine_core::LidarVendor;

constexpr const char* kTarget = "brisel";
constexpr std::size_t kListReserve = 100;
// While no scan comes the worker looks at the IMU queue after kSilencePoll,
// and after twice as long each time the IMU clock stood still since the
// last look, up to kIdlePoll; once nothing at all came for a whole
// kIdlePoll it sleeps on the doorbell until something does: an idle Handle
// does nothing. It works through the queue once the IMU clock has moved
// kSilenceStride since it last did, or kSilenceWait has passed (a clock
// that stands still). Working through the queue goes over the samples held
// for the next scan, up to kMaxLidarLag of them, so it is not done for
// every few samples; the IMU queue holds 16 s at 1 kHz, and a replay
// feeding faster than real time fills it far sooner than a sensor.
constexpr auto kSilencePoll = std::chrono::milliseconds(10);
constexpr auto kIdlePoll = std::chrono::milliseconds(250);
constexpr double kSilenceStride = 0.5;  // s, on the IMU clock
constexpr auto kSilenceWait = std::chrono::milliseconds(100);
// A scan that ends this much before the first IMU sample after a jump of
// the clocks is still one of the new clock, seconds: one sweep of a 10 Hz
// LiDAR, which came up a moment before the IMU.
constexpr double kJumpSweepSlack = 0.1;
// The end of a span whose scan is not known yet.
constexpr double kNoEnd = std::numeric_limits<double>::infinity();
// A scan suspected of a stepped LiDAR clock waits for the clouds after it,
// looking every kLeadPoll, for at most kLeadWaitMax: a sensor hands over
// the witnesses within a few sweeps. It waits no longer once the IMU clock
// has stood still for kCrowdedWait (no sample comes to witness anything).
// It waits with lidar.as_sync as well: a few sweeps once at a step, where a
// scan taken on its stamps would find IMU samples seconds off its points
// (and be dropped, or deskewed and predicted on them).
constexpr auto kLeadPoll = std::chrono::milliseconds(5);
constexpr auto kLeadWaitMax = std::chrono::seconds(2);

// The time span of one scan on the sensors' clock, seconds.
struct ScanSpan {
  double own_start = 0.0;
  double first_point = 0.0;  ///< the earliest point time
  double end = 0.0;
};

// V is the header stamp, m and U the earliest and latest point times. Every
// vendor but Robosense gives its point times as offsets from V (LivoxMid360
// and Hesai after subtracting V from absolute times), so V is their origin:
// the deskew reads a point's time as seconds after the own start, and the
// pose predicted to own start + U is the pose at the latest point.
ScanSpan span_by_vendor(LidarVendor vendor, double v, double m, double u) {
  switch (vendor) {
    case LidarVendor::Robosense:  // absolute point times
      return {m, m, u};
    case LidarVendor::NoTimestamp: return {v, v, v};
    default: return {v, v + m, v + u};
  }
}

// The time the frame's pose refers to, the latest point time, as a stamp:
// the header stamp plus U for offset times, plus U − time base for absolute
// ones (exact: the two lie within a factor of two), the header stamp itself
// for NoTimestamp. Built from the header's integer stamp, so no nanosecond
// is lost to the rounding of V in double precision.
Stamp pose_stamp(LidarVendor vendor, const ScanPayload& payload) {
  const Stamp header{payload.stamp_sec, payload.stamp_nanosec};
  switch (vendor) {
    case LidarVendor::Robosense: return stamp_after(header, payload.max_time - payload.time_base);
    case LidarVendor::NoTimestamp: return stamp_after(header, 0.0);
    default: return stamp_after(header, payload.max_time);
  }
}

class SyncWorker {
 public:
  explicit SyncWorker(SyncWorkerContext& context)
      : c_(context), imu_(context.imu, context.as_sync, context.imu_clock) {
    if (c_.cloud_occupancy && c_.cloud_capacity > 0) {
      imu_.stop_waiting_when([this] {
        // More than three quarters full, as the intake warns; the count
        // stays far below 2^62.
        const std::uint64_t waiting = c_.cloud_occupancy->load(std::memory_order_relaxed);
        const bool crowded = waiting * 4 > std::uint64_t{c_.cloud_capacity} * 3;
        if (crowded && tavrine_core::should_log("imu_wait_crowded")) {
          platform::log::warn(kTarget,
                              "No IMU sample for the scan came while {} clouds wait: going on "
                              "with the samples there are",
                              waiting);
        }
        return crowded;
      });
    }
  }

  void run() {
    for (;;) {
      FilteredScan scan;
      if (!next_scan(scan)) return;
      // Judged once the scan is there: the wait for it may have started
      // afresh (a jump of the clocks found in the samples of a silence), and
      // then the scan seeds the new map.
      const bool going = seeded_ < c_.initial_scan_accumulate ? seed_one(scan) : sync_one(scan);
      if (!going) return;
    }
  }

 private:
  // One map-seeding frame, or a scan of the clock before a jump dropped;
  // false when the worker ends.
  bool seed_one(FilteredScan& scan) {
    take_timing(scan);
    ScanPayload& payload = scan.payload;
    const double v = Stamp{payload.stamp_sec, payload.stamp_nanosec}.seconds();
    const ScanSpan span = span_by_vendor(c_.vendor, v, payload.min_time, payload.max_time);
    if (before_jump(span)) {
      drop(scan.scan_number);
      return true;
    }
    scan_sent_ = true;
    if (imu_ran_between(previous_arrival_, scan.arrival)) lead_base_.add(scan.arrival.lead());
    previous_arrival_ = scan.arrival;
    if (c_.vendor == LidarVendor::NoTimestamp) previous_end_ = v;
    SyncedFrame frame;
    frame.points = std::move(payload.points);
    frame.frame_id = std::move(payload.frame_id);
    frame.timing = timing_;
    frame.full_cloud = std::move(payload.full_cloud);
    frame.scan_number = scan.scan_number;
    frame.seeding = true;
    frame.restart = std::exchange(restart_frame_, false);
    if (c_.frames.send(frame) != ch::SendStatus::Sent) return false;
    ++seeded_;
    return true;
  }

  // The next scan: one put back by a restart first. While the LiDAR is
  // silent, the IMU samples queued meanwhile are worked through, so that no
  // queue fills however long the silence: beyond a chain of spans they go
  // to the estimator in pieces, with their odometry; with no chain only the
  // newest are kept.
  bool next_scan(FilteredScan& scan) {
    if (again_) {
      scan = std::move(*again_);
      again_.reset();
      return true;
    }
    std::chrono::milliseconds poll = kSilencePoll;
    double looked_at = c_.imu_clock->now();
    for (;;) {
      // Read before the look: whatever is handed over later rings it.
      const std::uint64_t rings = c_.doorbell ? c_.doorbell->rings() : 0;
      const ch::RecvStatus status = c_.scans.recv_for(scan, poll);
      if (status == ch::RecvStatus::Received) return true;
      if (status != ch::RecvStatus::TimedOut) return false;
      // Nothing came for a whole idle poll: sleep until something does.
      if (poll == kIdlePoll && c_.doorbell && c_.doorbell->rings() == rings &&
          c_.imu_clock->now() == looked_at) {
        c_.doorbell->sleep(rings);
      }
      const double clock = c_.imu_clock->now();
      poll = clock == looked_at ? std::min(poll * 2, kIdlePoll) : kSilencePoll;
      looked_at = clock;
      const auto now = std::chrono::steady_clock::now();
      if (!(std::abs(clock - worked_clock_) >= kSilenceStride) && now - worked_at_ < kSilenceWait) {
        continue;
      }
      worked_clock_ = clock;
      worked_at_ = now;
      if (!work_through_silence()) return false;
    }
  }

  // Takes what the IMU and odometry queues hold while no scan waits; false
  // when the worker ends. A closed IMU queue shows at the next scan.
  bool work_through_silence() {
    Gathering gathered = Gathering::Filled;
    if (initialising_) {
      if (!initialise(false)) return false;
    } else if (previous_end_ > 0.0) {
      Piecewise pieces{*this, previous_end_, previous_end_, kNoEnd, false};
      gathered = imu_.advance(previous_end_, pieces.sink());
      if (pieces.ended) return false;
    } else {
      gathered = imu_.keep_recent();
    }
    if (!hold_queued_odometry()) return false;
    if (gathered == Gathering::Restarted) restart();
    return true;
  }

  // One synchronised frame, or one scan dropped; false when the worker ends.
  bool sync_one(FilteredScan& scan) {
    ScanPayload& payload = scan.payload;
    // A scan put back by a restart was judged, and moved, already.
    if (scan.scan_number != judged_scan_) {
      judged_scan_ = scan.scan_number;
      lidar_stamp_.reset();
      const double shift = lidar_shift(scan.arrival);
      if (shift != 0.0) {
        lidar_stamp_ = pose_stamp(c_.vendor, payload);
        move_onto_imu_clock(payload, shift);
      }
    }
    const double v = Stamp{payload.stamp_sec, payload.stamp_nanosec}.seconds();
    const bool no_timestamp = c_.vendor == LidarVendor::NoTimestamp;
    const bool chained = previous_end_ > 0.0;
    const ScanSpan span = span_by_vendor(c_.vendor, v, payload.min_time, payload.max_time);
    if (before_jump(span)) {
      take_timing(scan);
      drop(scan.scan_number);
      return true;
    }
    // A scan that comes while the IMU clock may be jumping is judged on the
    // clock it belongs to: the scan itself or the samples queued tell. One
    // that would be dropped on the clock as it stands, or that comes while
    // the intake has seen the clock go back, looks at the samples queued
    // for the start of a jump: a scan of the new clock never goes into the
    // old start, however well its span fits the samples before the jump.
    const bool off_clock = !imu_.reachable(span.end) || (chained && span.end < previous_end_) ||
                           imu_.clock_went_back();
    const Gathering settled = imu_.settle_suspect(span.end, off_clock);
    if (settled == Gathering::Closed) return false;
    if (settled == Gathering::Restarted) {
      again_ = std::move(scan);
      restart();
      return true;
    }
    // Spans chain: each begins where the last frame sent ended.
    ImuSpan imu_span{chained ? previous_end_ : (no_timestamp ? 0.0 : span.own_start),
                     span.first_point, span.end};
    if (chained && span.end < imu_span.start) {
      // The filter has moved past the whole scan: no sample can lie in its
      // span. Either the LiDAR clock stepped back, and the IMU is left for
      // the scans that follow, or both clocks jumped back, which the
      // samples queued show.
      if (!work_through_silence()) return false;
      if (previous_end_ <= 0.0) {
        again_ = std::move(scan);  // a new start: the scan is judged afresh
        return true;
      }
      take_timing(scan);
      no_imu_data(scan.scan_number);
      return true;
    }
    take_timing(scan);
    // After a restart the filter starts from its window first; with
    // lidar.as_sync a window not full yet leaves the scan without IMU data.
    if (initialising_ && !initialise(!c_.as_sync)) return false;
    if (initialising_) {
      no_imu_data(scan.scan_number);
      return true;
    }

    Piecewise pieces{*this, imu_span.start, span.own_start, span.end, no_timestamp && !chained};
    std::vector<ImuMessage> imu;
    imu.reserve(kListReserve);
    // The scans of a step found while no IMU sample came do not wait for
    // one: the IMU may come again on another clock.
    const bool wait = !(step_ && step_->unseen && lidar_stamp_);
    const Gathering gathered = imu_.gather(imu_span, imu, pieces.sink(), wait);
    if (gathered == Gathering::Closed) {
      if (!pieces.ended) {
        if (c_.as_sync) {
          platform::log::error(kTarget, "Imu receiver closed");
        } else {
          platform::log::error(kTarget, "Imu receiver closed: {}", "receiving on a closed channel");
        }
      }
      return false;
    }
    // Pieces already handed on moved the filter: the chain goes on from them.
    if (span_begun_) previous_end_ = pieces.start;
    if (gathered == Gathering::Restarted) {
      again_ = std::move(scan);  // judged afresh once the engine has restarted
      restart();
      return true;
    }
    if (gathered == Gathering::Stalled && tavrine_core::should_log("scan_bridged_imu_stalled")) {
      platform::log::warn(kTarget,
                          "The IMU stamps stopped advancing before the span ending at {:.6f}: "
                          "the scan is bridged",
                          span.end);
    }
    if (gathered == Gathering::Unreachable) {
      if (tavrine_core::should_log("scan_dropped_far_ahead")) {
        platform::log::warn(kTarget,
                            "Scan dropped: its span ends at {:.6f}, more than {} s past the "
                            "newest IMU sample",
                            span.end, kMaxScanLead);
      }
      drop(scan.scan_number);
      return true;
    }
    // A span without samples (the IMU fell silent while the LiDAR ran on) is
    // bridged by the estimator, once the IMU has sent anything at all; one
    // that ends where the filter stands already (a repeated stamp) has
    // nothing to bridge.
    if (imu.empty() && (!imu_.started() || !(span.end > pieces.start))) {
      no_imu_data(scan.scan_number);
      return true;
    }
    sort_by_stamp(imu);
    double start = pieces.start;
    if (no_timestamp && !chained && !span_begun_ && !imu.empty()) {
      start = imu.front().stamp.seconds();
    }
    return send_synced(scan, span, pieces.start, start, std::move(imu));
  }

  // Sends a scan on as a frame: the odometry stamped from `odom_from` to
  // its span's end, its samples (none for a span the estimator bridges) and
  // its points, deskewed by the estimator from `start` once the frame's
  // token is taken; `imu` ascending by stamp. False when the worker ends.
  bool send_synced(FilteredScan& scan, const ScanSpan& span, double odom_from, double start,
                   std::vector<ImuMessage> imu) {
    ScanPayload& payload = scan.payload;
    const bool no_timestamp = c_.vendor == LidarVendor::NoTimestamp;
    std::vector<OdomMessage> odom;
    odom.reserve(kListReserve);
    if (!take_odometry(odom_from, span.end, span.end, odom)) return false;
    sort_by_stamp(odom);
    const double latest_point_time = no_timestamp ? span.end : payload.max_time;

    // Odometry arriving from here on belongs to the next frame.
    if (!take_token()) return false;

    const Stamp stamp = pose_stamp(c_.vendor, payload);
    DeskewInput input;
    input.points = std::move(payload.points);
    input.imu = std::move(imu);
    input.odom = std::move(odom);
    input.full_cloud = std::move(payload.full_cloud);
    input.span_start = start;
    input.own_start = span.own_start;
    input.latest_point_time = latest_point_time;
    input.point_time_offset =
        c_.vendor == LidarVendor::Robosense ? payload.time_base - span.own_start : 0.0;
    input.continued = span_begun_;
    DeskewedFrame deskewed = deskew_frame(std::move(input), deskew_timing_, c_.prediction);
    timing_.merge(deskew_timing_);

    SyncedFrame frame;
    frame.points = std::move(deskewed.points);
    frame.frame_id = std::move(payload.frame_id);
    frame.timing = timing_;
    frame.full_cloud = std::move(deskewed.full_cloud);
    frame.scan_number = scan.scan_number;
    frame.stamp = stamp;
    frame.lidar_stamp = lidar_stamp_;
    frame.angular_velocity = deskewed.angular_velocity;
    frame.seeding = false;
    frame.restart = std::exchange(restart_frame_, false);
    has_token_ = false;
    span_begun_ = false;
    if (c_.frames.send(frame) != ch::SendStatus::Sent) return false;
    previous_end_ = span.end;
    scan_sent_ = true;
    return true;
  }

  // How far the scan's stamps lie ahead of the IMU clock because the
  // LiDAR's clock stepped alone (seconds, < 0 behind; 0: they stand as
  // they are).
  // A scan that keeps the lead of a step found (or, come while the IMU did
  // not run, whose stamps did not come right) is moved by it at once; a
  // suspect waits for the clouds after it to tell (judge_lead). While the
  // IMU does not run, stamps that leap ahead and come back by the leap
  // tell a step too, and a step back found so ends when the IMU comes again
  // with the clouds' stamps on its clock: both clocks went back.
  double lidar_shift(const CloudArrival& arrival) {
    const CloudArrival previous = std::exchange(previous_arrival_, arrival);
    if (arrival.scan_number > previous.scan_number) {
      const double period = (arrival.stamp - previous.stamp) /
                            static_cast<double>(arrival.scan_number - previous.scan_number);
      if (period > 0.0 && period < kLidarStepMin) lidar_period_ = period;
    }
    const bool seen = imu_ran_between(previous, arrival);
    if (step_) {
      // A cloud that came while no IMU sample did has a lead grown with the
      // IMU's lag, which tells nothing of the LiDAR's clock; its stamps may.
      const bool holds = seen ? std::abs(arrival.lead() - step_->lead) <= kLeadTolerance
                              : !came_right_unseen(step_->shift, lidar_period_, previous, arrival);
      const bool both_went_back =
          step_->unseen && on_imu_clock_again(step_->lead - step_->shift, arrival, seen);
      if (holds && !both_went_back) return step_->shift;
      const Step ended = *std::exchange(step_, std::nullopt);
      if (both_went_back) {
        // Both clocks went back while the IMU was away: the chain, carried
        // on with the scans moved onto the old clock, goes back by the step
        // onto the new one.
        if (chain_back_to(previous_end_ + ended.shift, arrival.stamp) &&
            tavrine_core::should_log("clocks_went_back_unseen")) {
          platform::log::warn(kTarget,
                              "Both clocks went {:.3f} s back while no IMU sample came: the "
                              "scans go on from {:.6f} s",
                              -ended.shift, previous_end_);
        }
        return 0.0;
      }
      // The stamps came right: they stand.
      if (!seen) return 0.0;
    }
    if (!seen) {
      // Stamps that leap ahead while no IMU sample comes are a LiDAR
      // silence, or a step of its clock: they stand, until they come back
      // by the leap, still unseen, after at least kLeadWitnessSpan of their
      // own. Then it was a step: the scans still to come of it are moved
      // back by it, and the chain, if it went on with the ones before, is
      // taken back to the IMU clock.
      const double leap = stamp_leap(lidar_period_, previous, arrival);
      if (leapt_unseen_ && std::abs(leap + leapt_unseen_->leap) <= kLeadTolerance) {
        const Leap stepped = *std::exchange(leapt_unseen_, std::nullopt);
        if (previous.stamp - stepped.stamp >= kLeadWitnessSpan) {
          (void)take_chain_back(stepped.leap, arrival.stamp);
        }
        return 0.0;
      }
      if (leap >= kLidarStepMin && leap < kMaxScanLead) leapt_unseen_ = Leap{leap, arrival.stamp};
      if (leapt_unseen_ && arrival.stamp - leapt_unseen_->stamp >= kLeadWitnessSpan &&
          comes_back_later(leapt_unseen_->leap, arrival) &&
          take_chain_back(leapt_unseen_->leap, arrival.stamp - leapt_unseen_->leap)) {
        const double shift = std::exchange(leapt_unseen_, std::nullopt)->leap;
        step_ = Step{lead_base_.lead() + shift, shift};
        warn_lidar_step(shift);
        return shift;
      }
      // Stamps that leap back while no IMU sample comes lie behind the
      // chain, where no sample is left for them. Clouds after them that go
      // on from their stamps tell a step of the LiDAR's clock: the scans of
      // it are moved onto the IMU clock rather than dropped. An IMU clock
      // that went back meanwhile went with them: a new start.
      if (leap <= -kLidarStepMin && leap > -kMaxScanLead &&
          !(arrival.imu_clock < previous.imu_clock) && goes_on_from(arrival, lead_base_.lead())) {
        step_ = Step{lead_base_.lead() + leap, leap, true};
        warn_lidar_step(leap);
        return leap;
      }
      return 0.0;
    }
    leapt_unseen_.reset();
    const double base = lead_base_.lead();
    LeadJudgement judged =
        judge_lead(base, previous, arrival, c_.imu_clock->latest_cloud(), c_.imu_clock->now());
    const auto began = std::chrono::steady_clock::now();
    auto moved_at = began;
    double clock = c_.imu_clock->now();
    while (judged.verdict == LeadVerdict::Wait) {
      std::this_thread::sleep_for(kLeadPoll);
      const auto now = std::chrono::steady_clock::now();
      const double newest = c_.imu_clock->now();
      if (newest != clock) {
        clock = newest;
        moved_at = now;
      }
      if (now - began >= kLeadWaitMax || now - moved_at >= kCrowdedWait) {
        judged = LeadJudgement{};
        break;
      }
      judged = judge_lead(base, previous, arrival, c_.imu_clock->latest_cloud(), newest);
    }
    if (judged.verdict == LeadVerdict::Stepped) {
      step_ = Step{arrival.lead(), judged.shift};
      warn_lidar_step(judged.shift);
      return judged.shift;
    }
    lead_base_.add(arrival.lead());
    return 0.0;
  }

  static void warn_lidar_step(double shift) {
    if (tavrine_core::should_log("lidar_clock_ahead")) {
      platform::log::warn(kTarget,
                          "The LiDAR clock runs {:.3f} s {} the IMU clock: its scans are "
                          "moved onto the IMU clock",
                          std::abs(shift), shift > 0.0 ? "ahead of" : "behind");
    }
  }

  // Whether a cloud later than `arrival` came back by `leap` from where
  // `arrival`'s stamp and the sweep period put it, with no IMU sample
  // coming since `arrival`.
  bool comes_back_later(double leap, const CloudArrival& arrival) const {
    const CloudArrival latest = c_.imu_clock->latest_cloud();
    return !imu_ran_between(arrival, latest) &&
           std::abs(stamp_leap(lidar_period_, arrival, latest) + leap) <= kLeadTolerance;
  }

  // Whether the IMU, come again after a step back found while it was away,
  // shows `arrival`'s own stamps on its clock: `arrival`, when it came with
  // the IMU running, or else the latest cloud, which came so and goes on
  // from `arrival`'s stamps at the sweep period, keeps `base`, the lead the
  // step was found against.
  bool on_imu_clock_again(double base, const CloudArrival& arrival, bool seen) const {
    if (seen) return std::abs(arrival.lead() - base) <= kLeadTolerance;
    const std::vector<CloudArrival> after = c_.imu_clock->clouds_after(arrival.scan_number);
    if (after.empty()) return false;
    const CloudArrival& latest = after.back();
    const CloudArrival& before = after.size() > 1 ? after[after.size() - 2] : arrival;
    return imu_ran_between(before, latest) && std::abs(latest.lead() - base) <= kLeadTolerance &&
           std::abs(stamp_leap(lidar_period_, arrival, latest)) <= kLeadTolerance;
  }

  // Moves the chain back to `back`, when that lies at the sweep before a
  // scan stamped `stamp` and no piece of a span has gone on from the chain.
  bool chain_back_to(double back, double stamp) {
    const double sweep = std::isfinite(lidar_period_) ? lidar_period_ : 0.0;
    if (span_begun_ || back > stamp + kLeadTolerance || back < stamp - sweep - kLeadTolerance) {
      return false;
    }
    previous_end_ = back;
    return true;
  }

  // Whether the clouds after `arrival` go on from its stamps at the sweep
  // period over kLeadWitnessSpan of their own, off the IMU clock; the first
  // that does not (come right again, or stamped elsewhere) says no, and so
  // does one that came with the IMU running and keeps the `base` lead: its
  // stamps went back with the IMU's, both clocks jumped. Waits for them,
  // looking every kLeadPoll, for at most kLeadWaitMax.
  bool goes_on_from(const CloudArrival& arrival, double base) const {
    const auto began = std::chrono::steady_clock::now();
    for (;;) {
      const std::vector<CloudArrival> after = c_.imu_clock->clouds_after(arrival.scan_number);
      const CloudArrival* before = &arrival;
      for (const CloudArrival& cloud : after) {
        if (!(std::abs(stamp_leap(lidar_period_, arrival, cloud)) <= kLeadTolerance)) return false;
        if (imu_ran_between(*before, cloud) && std::abs(cloud.lead() - base) <= kLeadTolerance) {
          return false;
        }
        if (cloud.stamp - arrival.stamp >= kLeadWitnessSpan) return true;
        before = &cloud;
      }
      if (std::chrono::steady_clock::now() - began >= kLeadWaitMax) return false;
      std::this_thread::sleep_for(kLeadPoll);
    }
  }

  // Whether a scan stamped `stamp` on the IMU clock can go on after a step
  // of the LiDAR clock `step` seconds ahead found while no IMU sample came:
  // the chain lies before it, or the chain went on with scans of the step
  // bridged over seconds that never passed and is taken back by the step,
  // to the sweep before the scan.
  // Not taken back once the IMU has sent a sample past the chain's new end
  // (the samples of the seconds gone back over were spent or let go).
  bool take_chain_back(double step, double stamp) {
    if (!(previous_end_ > stamp + kLeadTolerance)) return true;
    const double back = previous_end_ - step;
    if (!(c_.imu_clock->now() <= back) || !chain_back_to(back, stamp)) return false;
    if (tavrine_core::should_log("lidar_clock_came_back")) {
      platform::log::warn(kTarget,
                          "The LiDAR clock ran {:.3f} s ahead of the IMU clock while no IMU "
                          "sample came: the scans go on from {:.6f} s",
                          step, back);
    }
    return true;
  }

  // Moves a scan's stamps `shift` seconds back (forward for shift < 0): the
  // header stamp, and the point times where they are absolute.
  void move_onto_imu_clock(ScanPayload& payload, double shift) const {
    const Stamp moved = stamp_after(Stamp{payload.stamp_sec, payload.stamp_nanosec}, -shift);
    payload.stamp_sec = moved.sec;
    payload.stamp_nanosec = moved.nanosec;
    if (c_.vendor == LidarVendor::Robosense) {
      payload.min_time -= shift;
      payload.max_time -= shift;
      payload.time_base -= shift;
    }
  }

  // The IMU clock jumped by more than the filter can bridge: the engine
  // starts afresh from the samples after the jump, as a new Handle would.
  // The chain and the odometry held back end, the next scans seed a new map
  // (the first frame sent says so), and the estimator is initialised anew
  // from a window of samples (initialise).
  void restart() {
    const ImuJump& jump = imu_.last_jump();
    if (tavrine_core::should_log("imu_clock_jumped")) {
      platform::log::warn(kTarget, "IMU clock jumped from {:.6f} s to {:.6f} s: starting afresh",
                          jump.from, jump.to);
    }
    jump_shift_ = jump.to - jump.from;
    jump_to_ = jump.to;
    sorting_scans_ = scan_sent_;
    previous_end_ = 0.0;
    span_begun_ = false;
    drop_old_odometry(jump);
    seeded_ = 0;
    restart_frame_ = true;
    initialising_ = true;
    window_.clear();
  }

  // Drops the odometry held back and the odometry queued that is stamped
  // nearer the clock before `jump` than the clock after it; readings of the
  // new clock that came meanwhile stay held back.
  void drop_old_odometry(const ImuJump& jump) {
    held_back_.clear();
    for (;;) {
      OdomMessage message;
      if (c_.odom.try_recv(message) != ch::RecvStatus::Received) return;
      const double t = message.stamp.seconds();
      if (std::abs(t - jump.to) < std::abs(t - jump.from)) hold_back(std::move(message));
    }
  }

  // Takes samples into the initialisation window after a restart, waiting
  // for each when `wait`, and has the estimator initialise from a full one
  // once the frames sent before have been corrected (their token). A window
  // that cannot start the filter (no gravity direction in it) is followed
  // by a fresh one, each sample offered once. False when the worker ends.
  bool initialise(bool wait) {
    while (initialising_) {
      const Gathering gathered = imu_.initialisation_window(c_.initial_setup, window_, wait);
      if (gathered == Gathering::Closed) return false;
      if (gathered == Gathering::Incomplete) return true;
      if (gathered == Gathering::Restarted) {
        restart();
        continue;
      }
      if (!take_token()) return false;
      PredictionRequest request;
      request.imu = window_;
      request.restart = true;
      initialising_ = !c_.prediction(request);
      window_.clear();
    }
    return true;
  }

  // Whether a scan is one of the clock from before the IMU clock jumped,
  // and has no place in the new start: one that ends before the first
  // sample after the jump (by more than kJumpSweepSlack), until the new
  // start's first frame is sent (the scans queued meanwhile, taken while
  // the IMU was silent or stamped wrongly); and, until the first scan of
  // the new clock, one that ends nearer the IMU clock as the old clock
  // tells it than the IMU clock itself. An IMU clock kMaxScanLead past the
  // jump ends the sorting as well (the LiDAR clock did not jump with it).
  bool before_jump(const ScanSpan& span) {
    if (restart_frame_ && span.end < jump_to_ - kJumpSweepSlack) return true;
    if (!sorting_scans_) return false;
    const double now = c_.imu_clock->now();
    if (now - jump_to_ <= kMaxScanLead &&
        std::abs(span.end - (now - jump_shift_)) < std::abs(span.end - now)) {
      return true;
    }
    sorting_scans_ = false;
    return false;
  }

  // Merges a scan's timing into the worker's, once: a scan put back after a
  // restart is judged again with nothing left to merge.
  void take_timing(FilteredScan& scan) {
    timing_.merge(scan.timing);
    scan.timing = tavrine_core::TimingSet();
  }

  // Records a scan dropped after it got its number.
  static void drop(std::uint64_t scan_number) {
    platform::log::info(kTarget, "Dropped scan {}", scan_number);
  }

  void no_imu_data(std::uint64_t scan_number) {
    if (tavrine_core::should_log("no_imu_data_in_span")) {
      platform::log::warn(kTarget, "No imu data in span");
    }
    drop(scan_number);
  }

  // The leading pieces of one scan's span, handed to the estimator as the
  // gatherer gives them, each with the odometry stamped after the last
  // piece's end up to its own last sample; the frame's token is taken
  // before the first.
  struct Piecewise {
    SyncWorker& worker;
    double start;  // the span's start, moved to the last sample of each piece handed
    double own_start;
    double end;                   // the span's end; kNoEnd before the scan is known
    bool starts_at_first_sample;  // NoTimestamp's first frame
    bool ended = false;           // the worker ends: a channel closed

    PieceSink sink() {
      return [this](std::vector<ImuMessage>& piece) {
        ended = !hand(piece);
        return !ended;
      };
    }

    bool hand(const std::vector<ImuMessage>& piece) {
      const double span_start =
          !worker.span_begun_ && starts_at_first_sample ? piece.front().stamp.seconds() : start;
      const double piece_end = piece.back().stamp.seconds();
      std::vector<OdomMessage> odom;
      if (!worker.take_odometry(start, piece_end, end, odom)) return false;
      sort_by_stamp(odom);
      if (!worker.take_token()) return false;
      PredictionRequest request;
      request.imu = piece;
      request.odom = odom;
      request.span_start = span_start;
      request.own_start = own_start;
      request.continued = worker.span_begun_;
      request.leading = true;
      worker.c_.prediction(request);
      worker.span_begun_ = true;
      start = piece_end;
      return true;
    }
  };

  // The frame's ready token, once: a frame dropped after its pieces took it
  // leaves it to the next.
  bool take_token() {
    if (has_token_) return true;
    ReadySignal token;
    if (c_.ready.recv(token) != ch::RecvStatus::Received) {
      platform::log::warn(kTarget, "Could not wait for next sync");
      return false;
    }
    has_token_ = true;
    return true;
  }

  // Moves the odometry stamped in [start, until] into `odom`, held-back
  // messages first, then the queued ones, without waiting. Earlier ones are
  // skipped, later ones held back (with a Warn when they lie past the span's
  // end: they belong to the next frame). False when the worker ends.
  bool take_odometry(double start, double until, double end, std::vector<OdomMessage>& odom) {
    std::deque<OdomMessage> held;
    held.swap(held_back_);
    for (OdomMessage& message : held) place_odometry(std::move(message), start, until, end, odom);
    for (;;) {
      OdomMessage message;
      const ch::RecvStatus status = c_.odom.try_recv(message);
      if (status == ch::RecvStatus::Empty) return true;
      if (status != ch::RecvStatus::Received) return false;
      place_odometry(std::move(message), start, until, end, odom);
    }
  }

  // Moves the queued odometry behind the held-back messages, without
  // waiting; false when the worker ends. With no chain of spans, messages
  // older than the IMU samples kept (keep_recent) are let go: no frame can
  // fuse them.
  bool hold_queued_odometry() {
    for (;;) {
      OdomMessage message;
      const ch::RecvStatus status = c_.odom.try_recv(message);
      if (status == ch::RecvStatus::Empty) break;
      if (status != ch::RecvStatus::Received) return false;
      hold_back(std::move(message));
    }
    if (previous_end_ <= 0.0) {
      const double cut = c_.imu_clock->now() - kMaxLidarLag;
      while (!held_back_.empty() && held_back_.front().stamp.seconds() < cut) {
        held_back_.pop_front();
      }
    }
    return true;
  }

  // Holds a message back within the bound; beyond it the oldest goes, with
  // a Warn.
  void hold_back(OdomMessage message) {
    if (held_back_.size() >= kMaxHeldBackOdometry) {
      if (tavrine_core::should_log("drop_odom_held_back_full")) {
        platform::log::warn(kTarget,
                            "Dropping odometry message stamped {:.6f}: {} messages held back "
                            "already",
                            held_back_.front().stamp.seconds(), kMaxHeldBackOdometry);
      }
      held_back_.pop_front();
    }
    held_back_.push_back(std::move(message));
  }

  void place_odometry(OdomMessage message, double start, double until, double end,
                      std::vector<OdomMessage>& odom) {
    const double t = message.stamp.seconds();
    if (t < start) {
      if (tavrine_core::should_log("odom_msg_too_early")) {
        platform::log::warn(kTarget, "Odom msg too early, skipped.");
      }
    } else if (t > until) {
      if (t > end && tavrine_core::should_log("odom_msg_too_late")) {
        platform::log::warn(kTarget, "Odom msg too late, will be picked up in next frame.");
      }
      hold_back(std::move(message));
    } else {
      odom.push_back(std::move(message));
    }
  }

  SyncWorkerContext& c_;
  std::uint64_t seeded_ = 0;
  double previous_end_ = 0.0;
  ImuGatherer imu_;
  bool has_token_ = false;  ///< a token taken for a frame not sent yet
  /// Leading pieces of the next frame's span went to the estimator already:
  /// previous_end_ is the last sample handed, the filter's own time.
  bool span_begun_ = false;
  std::deque<OdomMessage> held_back_;
  tavrine_core::TimingSet timing_;
  tavrine_core::TimingSet deskew_timing_;
  /// A scan a restart put back, to be judged afresh.
  std::optional<FilteredScan> again_;
  /// The IMU clock and the time when the queue was last worked through
  /// while no scan came.
  double worked_clock_ = -std::numeric_limits<double>::infinity();
  std::chrono::steady_clock::time_point worked_at_{};
  /// The next frame sent is the first after a restart.
  bool restart_frame_ = false;
  /// After a restart, until the estimator is initialised from window_.
  bool initialising_ = false;
  std::vector<ImuMessage> window_;
  /// A scan was sent on as a frame: scans on the old clock may follow a jump.
  bool scan_sent_ = false;
  /// After a jump: scans are sorted into those of the clock before it and
  /// after it (before_jump).
  bool sorting_scans_ = false;
  double jump_shift_ = 0.0;  ///< the last jump, seconds
  double jump_to_ = 0.0;     ///< the IMU stamp after it
  /// The lead of the clouds whose stamps stood as they were, and the
  /// cloud before the scan (lidar_shift).
  LeadBase lead_base_;
  CloudArrival previous_arrival_;
  /// Seconds of LiDAR stamps from one scan number to the next, as the last
  /// clouds in a row showed it (NaN before).
  double lidar_period_ = std::numeric_limits<double>::quiet_NaN();
  /// A step of the LiDAR clock away from the IMU's: the lead its clouds
  /// keep and how far their stamps are moved back, seconds.
  struct Step {
    double lead = 0.0;
    double shift = 0.0;
    bool unseen = false;  ///< found while no IMU sample came
  };
  std::optional<Step> step_;
  /// How far the LiDAR's stamps last leapt ahead while no IMU sample came,
  /// and the stamp they leapt to (seconds), until a cloud the IMU came with.
  struct Leap {
    double leap = 0.0;
    double stamp = 0.0;
  };
  std::optional<Leap> leapt_unseen_;
  /// The last scan judged by lidar_shift (scan numbers start at 1), and its
  /// own pose stamp when it was moved onto the IMU clock.
  std::uint64_t judged_scan_ = 0;
  std::optional<Stamp> lidar_stamp_;
};

}  // namespace

Stamp stamp_after(Stamp base, double offset) noexcept {
  constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
  // |base| < 2.2e18 ns, so past ±5e18 ns every sum saturates anyway; the
  // bound keeps the conversion defined and the sum within 64 bits.
  constexpr double kMaxOffsetNanos = 5e18;
  std::int64_t offset_nanos = 0;
  if (!std::isnan(offset)) {
    offset_nanos = std::llround(std::clamp(offset * 1e9, -kMaxOffsetNanos, kMaxOffsetNanos));
  }
  const std::int64_t total =
      std::int64_t{base.sec} * kNanosPerSecond + std::int64_t{base.nanosec} + offset_nanos;
  // Floor division: the nanoseconds of a negative time count up from the
  // second below it.
  std::int64_t sec = total / kNanosPerSecond;
  std::int64_t nanos = total % kNanosPerSecond;
  if (nanos < 0) {
    sec -= 1;
    nanos += kNanosPerSecond;
  }
  constexpr std::int64_t kMinSec = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t kMaxSec = std::numeric_limits<std::int32_t>::max();
  if (sec < kMinSec) return Stamp{static_cast<std::int32_t>(kMinSec), 0};
  if (sec > kMaxSec) return Stamp{static_cast<std::int32_t>(kMaxSec), 999'999'999};
  return Stamp{static_cast<std::int32_t>(sec), static_cast<std::uint32_t>(nanos)};
}

void sync_worker(SyncWorkerContext context) noexcept {
  try {
    SyncWorker(context).run();
  } catch (const std::exception& e) {
    platform::log::error(kTarget, "Sync worker stopped: {}", e.what());
  } catch (...) {
    platform::log::error(kTarget, "Sync worker stopped: unknown exception");
  }
}

}  // namespace brisel
