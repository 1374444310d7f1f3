#include "lib/sync_worker.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "imu/deskew.hpp"
#include "platform/log.hpp"
#include "tavrine_core/log_debouncer.hpp"
#include "tavrine_core/timing.hpp"

namespace brisel {
namespace {

namespace ch = platform::channel;
using tavrine_core::LidarVendor;

constexpr const char* kTarget = "brisel";
constexpr std::size_t kListReserve = 100;

// The time span of one scan on the sensors' clock, seconds.
struct ScanSpan {
  double own_start = 0.0;
  double end = 0.0;
};

// V is the header stamp, m and U the earliest and latest point times.
ScanSpan span_by_vendor(LidarVendor vendor, double v, double m, double u) {
  switch (vendor) {
    case LidarVendor::LivoxMid360: return {v - u, v};
    case LidarVendor::Robosense:  // absolute point times
      return {m, u};
    case LidarVendor::NoTimestamp: return {v, v};
    default: return {v + m, v + u};
  }
}

// Ascending by time value; equal stamps keep their arrival order.
template <class Message>
void sort_by_stamp(std::vector<Message>& list) {
  std::stable_sort(list.begin(), list.end(), [](const Message& a, const Message& b) {
    return a.stamp.seconds() < b.stamp.seconds();
  });
}

class SyncWorker {
 public:
  explicit SyncWorker(SyncWorkerContext& context) : c_(context) {}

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

  // One synchronised frame, or one scan dropped; false when the worker ends.
  bool sync_one() {
    FilteredScan scan;
    if (c_.scans.recv(scan) != ch::RecvStatus::Received) return false;
    timing_.merge(scan.timing);
    ScanPayload& payload = scan.payload;
    const double v = Stamp{payload.stamp_sec, payload.stamp_nanosec}.seconds();
    const bool no_timestamp = c_.vendor == LidarVendor::NoTimestamp;
    const ScanSpan span = span_by_vendor(c_.vendor, v, payload.min_time, payload.max_time);
    // Spans chain: each begins where the last frame sent ended.
    double start = previous_end_ > 0.0 ? previous_end_ : (no_timestamp ? 0.0 : span.own_start);

    std::vector<ImuMessage> imu;
    imu.reserve(kListReserve);
    if (!gather_imu(start, span.end, imu)) return false;
    if (imu.empty()) {
      platform::log::warn(kTarget, "No imu data in span");
      return true;
    }
    std::vector<OdomMessage> odom;
    odom.reserve(kListReserve);
    if (!drain_odometry(start, span.end, odom)) return false;
    sort_by_stamp(imu);
    sort_by_stamp(odom);
    if (no_timestamp && previous_end_ <= 0.0) start = imu.front().stamp.seconds();
    const double latest_point_time = no_timestamp ? span.end : payload.max_time;

    // Odometry arriving from here on belongs to the next frame.
    ReadySignal token;
    if (c_.ready.recv(token) != ch::RecvStatus::Received) {
      platform::log::warn(kTarget, "Could not wait for next sync");
      return false;
    }

    const Stamp stamp = no_timestamp ? stamp_of_seconds(v) : imu.back().stamp;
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
    if (c_.frames.send(frame) != ch::SendStatus::Sent) return false;
    previous_end_ = span.end;
    return true;
  }

  // Collects the samples in [start, end] (the carried one only strictly
  // inside); false when the worker ends.
  bool gather_imu(double start, double end, std::vector<ImuMessage>& imu) {
    if (carried_) {
      const double t = carried_->stamp.seconds();
      if (start < t && t < end) imu.push_back(std::move(*carried_));
      carried_.reset();
    }
    for (;;) {
      ImuMessage sample;
      if (c_.as_sync) {
        const ch::RecvStatus status = c_.imu.try_recv(sample);
        if (status == ch::RecvStatus::Empty) return true;
        if (status != ch::RecvStatus::Received) {
          platform::log::error(kTarget, "Imu receiver closed");
          return false;
        }
      } else if (c_.imu.recv(sample) != ch::RecvStatus::Received) {
        platform::log::error(kTarget, "Imu receiver closed: {}", "receiving on a closed channel");
        return false;
      }
      const double t = sample.stamp.seconds();
      if (t < start) continue;
      if (t > end) {
        carried_ = std::move(sample);
        return true;
      }
      imu.push_back(std::move(sample));
    }
  }

  // Held-back messages first, then the queued ones, without waiting; false
  // when the worker ends.
  bool drain_odometry(double start, double end, std::vector<OdomMessage>& odom) {
    std::deque<OdomMessage> held;
    held.swap(held_back_);
    for (OdomMessage& message : held) place_odometry(std::move(message), start, end, odom);
    for (;;) {
      OdomMessage message;
      const ch::RecvStatus status = c_.odom.try_recv(message);
      if (status == ch::RecvStatus::Empty) return true;
      if (status != ch::RecvStatus::Received) return false;
      place_odometry(std::move(message), start, end, odom);
    }
  }

  void place_odometry(OdomMessage message, double start, double end,
                      std::vector<OdomMessage>& odom) {
    const double t = message.stamp.seconds();
    if (t < start) {
      if (tavrine_core::should_log("odom_msg_too_early")) {
        platform::log::warn(kTarget, "Odom msg too early, skipped.");
      }
    } else if (t > end) {
      if (tavrine_core::should_log("odom_msg_too_late")) {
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
  std::optional<ImuMessage> carried_;
  std::deque<OdomMessage> held_back_;
  tavrine_core::TimingSet timing_;
  tavrine_core::TimingSet deskew_timing_;
};

}  // namespace

Stamp stamp_of_seconds(double seconds) noexcept {
  constexpr double kMinSec = -2147483648.0;
  constexpr double kMaxSec = 2147483647.0;
  if (std::isnan(seconds)) return Stamp{};
  const double whole = std::trunc(seconds);
  const double sec = std::clamp(whole, kMinSec, kMaxSec);
  const double nanos = std::trunc((seconds - sec) * 1e9);
  Stamp stamp;
  stamp.sec = static_cast<std::int32_t>(sec);
  stamp.nanosec = static_cast<std::uint32_t>(std::clamp(nanos, 0.0, 4294967295.0));
  return stamp;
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
