#include "lib/sync_worker.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <exception>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "imu/deskew.hpp"
#include "lib/imu_gathering.hpp"
#include "platform/log.hpp"
#include "tavrine_core/log_debouncer.hpp"
#include "tavrine_core/timing.hpp"

namespace brisel {
namespace {

namespace ch = platform::channel;
using tavrine_core::LidarVendor;

constexpr const char* kTarget = "brisel";
constexpr std::size_t kListReserve = 100;
// How long the worker waits for a scan before it works through the IMU
// samples queued meanwhile: the IMU queue holds 16 s at 1 kHz.
constexpr auto kSilencePoll = std::chrono::milliseconds(100);
// The end of a span whose scan is not known yet.
constexpr double kNoEnd = std::numeric_limits<double>::infinity();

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
      : c_(context), imu_(context.imu, context.as_sync, context.imu_clock) {}

  void run() {
    while (seeded_ < c_.initial_scan_accumulate) {
      if (!seed_one()) return;
    }
    while (sync_one()) {
    }
  }

 private:
  // One map-seeding frame; false when the worker ends.
  bool seed_one() {
    FilteredScan scan;
    if (c_.scans.recv(scan) != ch::RecvStatus::Received) return false;
    timing_.merge(scan.timing);
    ScanPayload& payload = scan.payload;
    if (c_.vendor == LidarVendor::NoTimestamp) {
      previous_end_ = Stamp{payload.stamp_sec, payload.stamp_nanosec}.seconds();
    }
    SyncedFrame frame;
    frame.points = std::move(payload.points);
    frame.frame_id = std::move(payload.frame_id);
    frame.timing = timing_;
    frame.full_cloud = std::move(payload.full_cloud);
    frame.scan_number = scan.scan_number;
    frame.seeding = true;
    if (c_.frames.send(frame) != ch::SendStatus::Sent) return false;
    ++seeded_;
    return true;
  }

  // Waits for the next scan. While the LiDAR is silent, the IMU samples
  // queued meanwhile beyond the chain go to the estimator in pieces, with
  // their odometry, so that no queue fills however long the silence.
  bool next_scan(FilteredScan& scan) {
    for (;;) {
      const ch::RecvStatus status = c_.scans.recv_for(scan, kSilencePoll);
      if (status == ch::RecvStatus::Received) return true;
      if (status != ch::RecvStatus::TimedOut) return false;
      if (previous_end_ <= 0.0) continue;  // no chain to go on with
      Piecewise pieces{*this, previous_end_, previous_end_, kNoEnd, false};
      (void)imu_.advance(previous_end_, pieces.sink());  // a closed queue shows at the scan
      if (pieces.ended || !hold_queued_odometry()) return false;
    }
  }

  // One synchronised frame, or one scan dropped; false when the worker ends.
  bool sync_one() {
    FilteredScan scan;
    if (!next_scan(scan)) return false;
    timing_.merge(scan.timing);
    ScanPayload& payload = scan.payload;
    const double v = Stamp{payload.stamp_sec, payload.stamp_nanosec}.seconds();
    const bool no_timestamp = c_.vendor == LidarVendor::NoTimestamp;
    const bool chained = previous_end_ > 0.0;
    const ScanSpan span = span_by_vendor(c_.vendor, v, payload.min_time, payload.max_time);
    // Spans chain: each begins where the last frame sent ended.
    ImuSpan imu_span{chained ? previous_end_ : (no_timestamp ? 0.0 : span.own_start),
                     span.first_point, span.end};
    if (chained && span.end < imu_span.start) {
      // The filter has moved past the whole scan (its clock stepped back):
      // no sample can lie in its span, and the IMU is left alone, carried
      // sample included, for the scans that follow.
      platform::log::warn(kTarget, "No imu data in span");
      return true;
    }

    Piecewise pieces{*this, imu_span.start, span.own_start, span.end, no_timestamp && !chained};
    std::vector<ImuMessage> imu;
    imu.reserve(kListReserve);
    const Gathering gathered = imu_.gather(imu_span, imu, pieces.sink());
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
    if (span_begun_) previous_end_ = imu_span.start;
    if (gathered == Gathering::Unreachable) {
      if (tavrine_core::should_log("scan_dropped_far_ahead")) {
        platform::log::warn(kTarget,
                            "Scan dropped: its span ends at {:.6f}, more than {} s past the "
                            "newest IMU sample",
                            span.end, kMaxScanLead);
      }
      return true;
    }
    if (imu.empty()) {
      platform::log::warn(kTarget, "No imu data in span");
      return true;
    }
    std::vector<OdomMessage> odom;
    odom.reserve(kListReserve);
    if (!take_odometry(imu_span.start, span.end, span.end, odom)) return false;
    sort_by_stamp(imu);
    sort_by_stamp(odom);
    double start = imu_span.start;
    if (no_timestamp && !chained && !span_begun_) start = imu.front().stamp.seconds();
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
    frame.angular_velocity = deskewed.angular_velocity;
    frame.seeding = false;
    has_token_ = false;
    span_begun_ = false;
    if (c_.frames.send(frame) != ch::SendStatus::Sent) return false;
    previous_end_ = span.end;
    return true;
  }

  // The leading pieces of one scan's span, handed to the estimator as the
  // gatherer gives them, each with the odometry stamped up to its last
  // sample; the frame's token is taken before the first.
  struct Piecewise {
    SyncWorker& worker;
    const double& start;  // the span's start, moved to the last sample of each piece handed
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
      std::vector<OdomMessage> odom;
      if (!worker.take_odometry(start, piece.back().stamp.seconds(), end, odom)) return false;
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
  // waiting and within their bound; false when the worker ends.
  bool hold_queued_odometry() {
    for (;;) {
      OdomMessage message;
      const ch::RecvStatus status = c_.odom.try_recv(message);
      if (status == ch::RecvStatus::Empty) return true;
      if (status != ch::RecvStatus::Received) return false;
      if (held_back_.size() >= kMaxHeldBackOdometry) held_back_.pop_front();
      held_back_.push_back(std::move(message));
    }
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
      if (held_back_.size() >= kMaxHeldBackOdometry) held_back_.pop_front();
      held_back_.push_back(std::move(message));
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
