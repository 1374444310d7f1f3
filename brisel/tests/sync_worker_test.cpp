#include "lib/sync_worker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <initializer_list>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "lib/imu_gathering.hpp"
#include "tavrine_core/log_debouncer.hpp"
#include "test_support.hpp"

namespace brisel {
namespace {

namespace ch = platform::channel;
using tavrine_core::LidarVendor;
using namespace std::chrono_literals;
using testing::imu_at;
using testing::LogCapture;
using testing::odom_at;
using testing::stamp_at;

// Long enough never to expire on a loaded machine: a hang fails instead of
// blocking ctest.
constexpr auto kLong = 10s;
// How far the fake estimator moves every point along x: a frame whose points
// were not handed to it keeps its raw coordinates.
constexpr float kShift = 100.0F;

// What the fake estimator saw in one call.
struct Call {
  std::vector<double> imu_times;
  std::vector<double> odom_times;
  double span_start = 0.0;
  double own_start = 0.0;
  double latest_point_time = 0.0;
  double point_time_offset = 0.0;
  bool has_full_cloud = false;
  bool leading = false;
  bool continued = false;
  bool restart = false;
};

class Recorder {
 public:
  bool record(const PredictionRequest& request) {
    Call call;
    for (const ImuMessage& m : request.imu) call.imu_times.push_back(m.stamp.seconds());
    for (const OdomMessage& m : request.odom) call.odom_times.push_back(m.stamp.seconds());
    call.span_start = request.span_start;
    call.own_start = request.own_start;
    call.latest_point_time = request.latest_point_time;
    call.point_time_offset = request.point_time_offset;
    call.has_full_cloud = request.full_cloud != nullptr;
    call.leading = request.leading;
    call.continued = request.continued;
    call.restart = request.restart;
    if (request.restart) {
      EXPECT_TRUE(request.odom.empty() && request.points == nullptr);
    } else if (request.points == nullptr) {
      EXPECT_TRUE(request.leading) << "only a leading piece comes without points";
    } else {
      for (ScanPoint& p : *request.points) p.x += kShift;
    }
    if (request.full_cloud) {
      for (ScanPoint& p : *request.full_cloud) p.x += kShift;
    }
    const std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    return true;
  }
  std::vector<Call> calls() const {
    const std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

struct ScanShape {
  double header = 0.0;  // V
  double min_time = 0.0;
  double max_time = 0.0;
  double time_base = 0.0;
  std::uint64_t number = 0;
  bool full_cloud = false;
};

FilteredScan make_scan(const ScanShape& shape) {
  FilteredScan scan;
  const Stamp stamp = stamp_at(shape.header);
  scan.payload.stamp_sec = stamp.sec;
  scan.payload.stamp_nanosec = stamp.nanosec;
  scan.payload.min_time = shape.min_time;
  scan.payload.max_time = shape.max_time;
  scan.payload.time_base = shape.time_base;
  scan.payload.frame_id = "lidar";
  scan.payload.points = {ScanPoint{1, 2, 3, 4, 0.0F}, ScanPoint{5, 6, 7, 8, 0.05F}};
  if (shape.full_cloud) scan.payload.full_cloud = std::vector<ScanPoint>{ScanPoint{9, 9, 9, 9, 0}};
  scan.scan_number = shape.number;
  return scan;
}

// The sync worker on a thread of its own, with the test holding the other
// end of every channel.
class Harness {
 public:
  struct Options {
    LidarVendor vendor = LidarVendor::Ouster;
    std::uint64_t seeding = 0;
    bool as_sync = false;
    bool throwing_callback = false;
    std::size_t odom_capacity = 64;
    std::size_t imu_capacity = 1024;
    // The intake's cloud queue as the worker sees it: 0 leaves the worker
    // waiting for as long as the IMU does.
    std::size_t cloud_capacity = 0;
  };

  explicit Harness(Options options) {
    tavrine_core::set_debounce(0.0);
    auto [scan_tx, scan_rx] = ch::bounded<FilteredScan>(8);
    auto [imu_tx, imu_rx] = ch::bounded<ImuMessage>(options.imu_capacity);
    auto [odom_tx, odom_rx] = ch::bounded<OdomMessage>(options.odom_capacity);
    auto [ready_tx, ready_rx] = ch::unbounded<ReadySignal>();
    auto [frame_tx, frame_rx] = ch::bounded<SyncedFrame>(8);
    scans = std::move(scan_tx);
    imu = std::move(imu_tx);
    odom = std::move(odom_tx);
    ready = std::move(ready_tx);
    frames = std::move(frame_rx);
    auto recorder = recorder_;
    PredictionCallback prediction = [recorder](const PredictionRequest& request) {
      return recorder->record(request);
    };
    if (options.throwing_callback) {
      prediction = [](const PredictionRequest&) -> bool {
        throw std::runtime_error("estimator failed");
      };
    }
    SyncWorkerContext context{std::move(scan_rx),    std::move(imu_rx),
                              std::move(odom_rx),    std::move(ready_rx),
                              std::move(frame_tx),   options.seeding,
                              std::move(prediction), options.as_sync,
                              options.vendor,        clock_};
    context.doorbell = doorbell;
    if (options.cloud_capacity > 0) {
      context.cloud_occupancy = clouds_waiting;
      context.cloud_capacity = options.cloud_capacity;
    }
    // Detached, as in the pipeline; the promise tells when the body returned.
    std::thread([context = std::move(context), done = std::move(done_)]() mutable {
      sync_worker(std::move(context));
      done.set_value();
    }).detach();
  }

  ~Harness() {
    scans.reset();
    doorbell->ring();  // as the filtering thread does when it ends
    imu.reset();
    odom.reset();
    ready.reset();
    frames.reset();
    EXPECT_TRUE(ended()) << "sync worker still running after every channel closed";
  }

  bool ended() { return ended_.wait_for(kLong) == std::future_status::ready; }

  void send_scan(const ScanShape& shape) {
    ASSERT_EQ(scans.send(make_scan(shape)), ch::SendStatus::Sent);
    doorbell->ring();
  }
  // Sends a scan with its arrival recorded against the IMU clock now, as
  // the intake records it.
  void send_arriving_scan(const ScanShape& shape) {
    FilteredScan scan = make_scan(shape);
    scan.arrival = clock_->cloud_came(shape.number, shape.header);
    ASSERT_EQ(scans.send(scan), ch::SendStatus::Sent);
    doorbell->ring();
  }
  // Sends 0.1 s sweeps with the given header stamps, numbered on from
  // `first`, each as it arrives.
  void send_arriving_sweeps(std::uint64_t first, std::initializer_list<double> headers) {
    for (const double header : headers) {
      send_arriving_scan({.header = header, .max_time = 0.1, .number = first++});
    }
  }
  // Sends a sample and moves the IMU clock with it, as the intake does.
  void send_imu(double t, std::array<double, 3> gyro = {0, 0, 0}) {
    clock_->add(t);
    ASSERT_EQ(imu.send(imu_at(t, gyro)), ch::SendStatus::Sent);
    doorbell->ring();
  }
  // Samples every `step` seconds from `first` while not past `last`.
  void send_imu_every(double step, double first, double last) {
    for (int i = 0; first + i * step <= last + 1e-9; ++i) send_imu(first + i * step);
  }
  void send_token() { ASSERT_EQ(ready.send(ReadySignal{}), ch::SendStatus::Sent); }
  // Sends a sample as a driver does, without waiting for ever: false when
  // the queue stays full for kLong.
  bool offer_imu(double t) {
    ImuMessage sample = imu_at(t, {0, 0, 0});
    clock_->add(t);
    return offer(imu, sample);
  }
  bool offer_odom(double t) {
    OdomMessage message = odom_at(t);
    return offer(odom, message);
  }

  SyncedFrame next_frame() {
    SyncedFrame frame;
    EXPECT_EQ(frames.recv_for(frame, kLong), ch::RecvStatus::Received);
    return frame;
  }

  std::vector<Call> calls() const { return recorder_->calls(); }

  ch::Sender<FilteredScan> scans;
  ch::Sender<ImuMessage> imu;
  ch::Sender<OdomMessage> odom;
  ch::Sender<ReadySignal> ready;
  ch::Receiver<SyncedFrame> frames;
  std::shared_ptr<std::atomic<std::uint64_t>> clouds_waiting =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  // Rung after every hand-over, as the intake and the filtering thread do.
  std::shared_ptr<Doorbell> doorbell = std::make_shared<Doorbell>();

 private:
  template <class T>
  bool offer(ch::Sender<T>& queue, T& item) {
    const auto deadline = std::chrono::steady_clock::now() + kLong;
    while (queue.try_send(item) == ch::SendStatus::Full) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(100us);
    }
    doorbell->ring();
    return true;
  }

  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::shared_ptr<SharedImuClock> clock_ = std::make_shared<SharedImuClock>();
  std::promise<void> done_;
  std::future<void> ended_ = done_.get_future();
};

std::vector<double> times(std::initializer_list<double> values) { return values; }

// Waits until `done()` holds, at most kLong.
template <class Predicate>
bool eventually(Predicate done) {
  const auto deadline = std::chrono::steady_clock::now() + kLong;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

void expect_times(const std::vector<double>& got, const std::vector<double>& expected) {
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_DOUBLE_EQ(got[i], expected[i]) << "index " << i;
  }
}

// Catches seeding frames that read IMU data, take a token, get deskewed, a
// stamp or a rate, or lose their full cloud.
TEST(SyncWorker, SeedingFramesPassUnchangedAndLeaveImuQueued) {
  LogCapture::install();
  Harness h({.seeding = 2});
  for (double t : {10.00, 10.05, 10.10, 10.15}) h.send_imu(t, {0, 0, 1});
  h.send_scan({.header = 9.0, .max_time = 0.1, .number = 1, .full_cloud = true});
  h.send_scan({.header = 9.5, .max_time = 0.1, .number = 2});
  for (std::uint64_t n : {1u, 2u}) {
    const SyncedFrame frame = h.next_frame();
    EXPECT_TRUE(frame.seeding);
    EXPECT_EQ(frame.scan_number, n);
    EXPECT_EQ(frame.stamp, Stamp{});
    EXPECT_EQ(frame.angular_velocity, (std::array<double, 3>{0, 0, 0}));
    EXPECT_EQ(frame.points, make_scan({}).payload.points);
    EXPECT_EQ(frame.frame_id, "lidar");
    EXPECT_EQ(frame.full_cloud.has_value(), n == 1);
  }
  // The third scan finds the samples queued during seeding.
  h.send_token();
  h.send_scan({.header = 10.0, .max_time = 0.1, .number = 3});
  const SyncedFrame frame = h.next_frame();
  EXPECT_FALSE(frame.seeding);
  EXPECT_EQ(frame.points[0].x, 1 + kShift);
  ASSERT_EQ(h.calls().size(), 1u);
  expect_times(h.calls()[0].imu_times, times({10.00, 10.05, 10.10}));
}

// Catches spans that do not chain, samples at the span's edges lost, the
// carried sample not used by the next scan, a frame rate not taken from the
// last sample in time order, or points not handed to the estimator.
TEST(SyncWorker, ConsecutiveScansChainTheirSpans) {
  LogCapture::install();
  Harness h({});
  // Out of order inside the first span: the frame's rate is that of 10.10.
  for (double t : {10.00, 10.10, 10.05}) h.send_imu(t, {0, 0, t == 10.10 ? 0.3 : 0.1});
  for (double t : {10.15, 10.20, 10.25}) h.send_imu(t, {0, 0, 0.5});
  h.send_token();
  h.send_token();
  h.send_scan({.header = 10.0, .max_time = 0.1, .number = 7, .full_cloud = true});
  h.send_scan({.header = 10.1, .max_time = 0.1, .number = 8});
  const SyncedFrame first = h.next_frame();
  const SyncedFrame second = h.next_frame();
  const std::vector<Call> calls = h.calls();
  ASSERT_EQ(calls.size(), 2u);

  expect_times(calls[0].imu_times, times({10.00, 10.05, 10.10}));
  EXPECT_DOUBLE_EQ(calls[0].span_start, 10.0);
  EXPECT_DOUBLE_EQ(calls[0].own_start, 10.0);
  EXPECT_EQ(calls[0].latest_point_time, 0.1);
  EXPECT_EQ(calls[0].point_time_offset, 0.0);
  EXPECT_TRUE(calls[0].has_full_cloud);
  EXPECT_EQ(first.stamp, stamp_at(10.10));
  EXPECT_EQ(first.angular_velocity, (std::array<double, 3>{0, 0, 0.3}));
  EXPECT_EQ(first.scan_number, 7u);
  EXPECT_FALSE(first.seeding);
  EXPECT_EQ(first.points[1].x, 5 + kShift);
  ASSERT_TRUE(first.full_cloud);
  EXPECT_EQ((*first.full_cloud)[0].x, 9 + kShift);
  EXPECT_NE(first.timing.find("deskew"), nullptr);

  // The second span starts at the first one's end; 10.15 was carried over.
  expect_times(calls[1].imu_times, times({10.15, 10.20}));
  EXPECT_DOUBLE_EQ(calls[1].span_start, 10.1);
  EXPECT_DOUBLE_EQ(calls[1].own_start, 10.1);
  EXPECT_FALSE(calls[1].has_full_cloud);
  EXPECT_FALSE(second.full_cloud);
  EXPECT_EQ(second.stamp, stamp_at(10.20));
}

// Catches a scan dropped because the IMU sent nothing for its span (samples
// lost while the LiDAR ran on), and the first sample after the gap lost or
// used twice: the scan goes to the estimator without samples, to be
// bridged, and the sample past it waits for the span that reaches it.
TEST(SyncWorker, ScanWithoutImuIsBridgedAndTheSampleAfterItKept) {
  LogCapture& log = LogCapture::install();
  Harness h({});
  h.send_imu(10.2);  // beyond the first scan's span: kept for the next
  h.send_imu(10.2);  // the same stamp from the queue
  h.send_imu(10.3);
  h.send_token();
  h.send_token();
  h.send_scan({.header = 10.0, .max_time = 0.1, .number = 1});
  h.send_scan({.header = 10.2, .max_time = 0.05, .number = 2});
  EXPECT_EQ(h.next_frame().scan_number, 1u);
  EXPECT_EQ(h.next_frame().scan_number, 2u);
  EXPECT_EQ(log.count("No imu data in span"), 0u);
  const std::vector<Call> calls = h.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].imu_times.empty());
  EXPECT_DOUBLE_EQ(calls[0].span_start, 10.0);
  expect_times(calls[1].imu_times, times({10.2, 10.2}));
  EXPECT_DOUBLE_EQ(calls[1].span_start, 10.1);
}

// Catches a worker that waits for IMU data with lidar.as_sync, or that uses
// samples queued only after the scan.
TEST(SyncWorker, AsSyncTakesOnlyQueuedSamples) {
  LogCapture& log = LogCapture::install();
  Harness h({.as_sync = true});
  h.send_token();
  h.send_scan({.header = 10.0, .max_time = 0.1, .number = 1});
  h.send_scan({.header = 10.1, .max_time = 0.1, .number = 2});
  // With nothing queued both scans are dropped without waiting; the third
  // finds its samples.
  ASSERT_TRUE(eventually([&] { return log.count("No imu data in span") == 2; }));
  h.send_imu(10.25);
  h.send_imu(10.28);
  h.send_scan({.header = 10.2, .max_time = 0.1, .number = 3});
  const SyncedFrame frame = h.next_frame();
  EXPECT_EQ(frame.scan_number, 3u);
  EXPECT_EQ(log.count("No imu data in span"), 2u);
  expect_times(h.calls().at(0).imu_times, times({10.25, 10.28}));
}

// Catches late odometry that is lost instead of held for the next frame,
// early odometry that is used, or held-back odometry that grows without bound.
TEST(SyncWorker, OdometryDrainHoldsBackLateMessagesBounded) {
  LogCapture& log = LogCapture::install();
  constexpr std::size_t kLate = kMaxHeldBackOdometry + 10;
  Harness h({.odom_capacity = kLate + 8});
  // The scan comes first and waits for the IMU, so that the worker finds the
  // odometry queued when it gathers, not while it waits for a scan.
  h.send_token();
  h.send_token();
  h.send_scan({.header = 10.0, .max_time = 0.1, .number = 1});
  ASSERT_EQ(h.odom.send(odom_at(9.0)), ch::SendStatus::Sent);     // too early
  ASSERT_EQ(h.odom.send(odom_at(10.05)), ch::SendStatus::Sent);   // inside
  ASSERT_EQ(h.odom.send(odom_at(10.105)), ch::SendStatus::Sent);  // 5 ms late
  for (std::size_t i = 0; i < kLate; ++i) {
    ASSERT_EQ(h.odom.send(odom_at(10.2 + 1e-5 * static_cast<double>(i))), ch::SendStatus::Sent);
  }
  for (double t : {10.0, 10.1, 10.3, 10.6, 10.7}) h.send_imu(t);
  h.next_frame();
  h.send_scan({.header = 10.1, .max_time = 0.5, .number = 2});
  h.next_frame();
  const std::vector<Call> calls = h.calls();
  ASSERT_EQ(calls.size(), 2u);
  expect_times(calls[0].odom_times, times({10.05}));
  // The oldest held-back messages (10.105 and the first ten at 10.2...)
  // made room for the newest.
  ASSERT_EQ(calls[1].odom_times.size(), kMaxHeldBackOdometry);
  EXPECT_DOUBLE_EQ(calls[1].odom_times.front(), 10.2 + 1e-5 * 10);
  EXPECT_DOUBLE_EQ(calls[1].odom_times.back(), 10.2 + 1e-5 * static_cast<double>(kLate - 1));
  EXPECT_GE(log.count("Odom msg too early, skipped."), 1u);
  EXPECT_GE(log.count("Odom msg too late, will be picked up in next frame."), 1u);
}

// Catches a held-back message that the next frame does not pick up first.
TEST(SyncWorker, LateOdometryGoesToTheNextFrame) {
  LogCapture::install();
  Harness h({});
  ASSERT_EQ(h.odom.send(odom_at(10.105)), ch::SendStatus::Sent);
  // 10.15 goes to the second frame (10.3 ends its gathering).
  for (double t : {10.0, 10.1, 10.15, 10.3}) h.send_imu(t);
  h.send_token();
  h.send_token();
  h.send_scan({.header = 10.0, .max_time = 0.1, .number = 1});
  h.next_frame();
  ASSERT_EQ(h.odom.send(odom_at(10.15)), ch::SendStatus::Sent);
  h.send_scan({.header = 10.1, .max_time = 0.1, .number = 2});
  h.next_frame();
  const std::vector<Call> calls = h.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].odom_times.empty());
  expect_times(calls[1].odom_times, times({10.105, 10.15}));
}

// Catches a vendor's span computed on the wrong axis (LivoxMid360 one sweep
// early, an own start off the origin of the point times), or a point-time
// offset missing for absolute point times.
TEST(SyncWorker, SpansByVendor) {
  LogCapture::install();
  {
    Harness h({.vendor = LidarVendor::Robosense});
    for (double t : {100.0, 100.05, 100.1, 100.2}) h.send_imu(t);
    h.send_token();
    h.send_scan({.header = 100.05, .min_time = 100.0, .max_time = 100.1, .time_base = 100.05});
    h.next_frame();
    const Call call = h.calls().at(0);
    EXPECT_EQ(call.own_start, 100.0);
    EXPECT_EQ(call.span_start, 100.0);
    EXPECT_EQ(call.latest_point_time, 100.1);
    EXPECT_EQ(call.point_time_offset, 100.05 - 100.0);
    expect_times(call.imu_times, times({100.0, 100.05, 100.1}));
  }
  {
    // Point times run after the header stamp, as for Ouster.
    Harness h({.vendor = LidarVendor::LivoxMid360});
    for (double t : {49.9, 49.95, 50.0, 50.1, 50.2}) h.send_imu(t);
    h.send_token();
    h.send_scan({.header = 50.0, .min_time = 0.0, .max_time = 0.1});
    h.next_frame();
    const Call call = h.calls().at(0);
    EXPECT_DOUBLE_EQ(call.own_start, 50.0);
    EXPECT_EQ(call.latest_point_time, 0.1);
    EXPECT_EQ(call.point_time_offset, 0.0);
    expect_times(call.imu_times, times({50.0, 50.1}));
  }
  {
    // The earliest points filtered out: their times still count from V.
    Harness h({.vendor = LidarVendor::Ouster});
    for (double t : {10.0, 10.01, 10.05, 10.2}) h.send_imu(t);
    h.send_token();
    h.send_scan({.header = 10.0, .min_time = 0.02, .max_time = 0.1});
    h.next_frame();
    const Call call = h.calls().at(0);
    EXPECT_DOUBLE_EQ(call.own_start, 10.0);
    expect_times(call.imu_times, times({10.0, 10.01, 10.05}));
  }
}

// One frame's scan, the samples queued before it, and what the frame must
// show: its span and the stamp of the time its pose refers to.
struct StampCase {
  const char* name = "";
  LidarVendor vendor = LidarVendor::Ouster;
  Stamp header;
  double min_time = 0.0;
  double max_time = 0.0;
  double time_base = 0.0;
  std::vector<Stamp> imu;
  double own_start = 0.0;
  std::vector<double> used;  // times of the samples handed to the estimator
  Stamp stamp;
};

// Catches a frame stamped with its last IMU sample instead of the time its
// pose is predicted to (the latest point time; the header for NoTimestamp),
// in any vendor's time convention, or a stamp that drifts in its nanoseconds
// or wraps past the 32-bit seconds.
TEST(SyncWorker, FrameStampIsTheLatestPointTime) {
  LogCapture::install();
  // 0.09375 and 0.03125 are exact in binary, so the expected nanoseconds are.
  const std::vector<StampCase> cases = {
      {.name = "ouster",
       .header = {10, 0},
       .max_time = 0.09375,
       .imu = {{10, 0}, {10, 50'000'000}, {10, 90'000'000}, {10, 200'000'000}},
       .own_start = 10.0,
       .used = {10.0, 10.05, 10.09},
       .stamp = {10, 93'750'000}},
      {.name = "livox_mid360",
       .vendor = LidarVendor::LivoxMid360,
       .header = {50, 0},
       .max_time = 0.09375,
       .imu = {{49, 950'000'000}, {50, 0}, {50, 50'000'000}, {50, 200'000'000}},
       .own_start = 50.0,
       .used = {50.0, 50.05},
       .stamp = {50, 93'750'000}},
      {.name = "robosense",
       .vendor = LidarVendor::Robosense,
       .header = {100, 50'000'000},
       .min_time = 100.05,
       .max_time = 100.05 + 0.03125,
       .time_base = 100.05,
       .imu = {{100, 50'000'000}, {100, 70'000'000}, {100, 200'000'000}},
       .own_start = 100.05,
       .used = {100.05, 100.07},
       .stamp = {100, 81'250'000}},
      {.name = "no_timestamp",
       .vendor = LidarVendor::NoTimestamp,
       .header = {20, 250'000'001},
       .imu = {{20, 100'000'000}, {20, 250'000'001}, {20, 300'000'000}},
       .own_start = 20.250000001,
       .used = {20.1, 20.250000001},
       .stamp = {20, 250'000'001}},
      // Past the last representable second the stamp saturates.
      {.name = "saturating",
       .header = {2147483647, 900'000'000},
       .max_time = 0.25,
       .imu = {{2147483647, 950'000'000}},
       .own_start = 2147483647.9,
       .used = {2147483647.95},
       .stamp = {2147483647, 999'999'999}},
  };
  for (const StampCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Every sample is queued before the scan: taking only those suffices.
    Harness h({.vendor = c.vendor, .as_sync = true});
    for (const Stamp& t : c.imu) {
      ImuMessage m = imu_at(0.0);
      m.stamp = t;
      ASSERT_EQ(h.imu.send(m), ch::SendStatus::Sent);
    }
    h.send_token();
    FilteredScan scan =
        make_scan({.min_time = c.min_time, .max_time = c.max_time, .time_base = c.time_base});
    scan.payload.stamp_sec = c.header.sec;
    scan.payload.stamp_nanosec = c.header.nanosec;
    ASSERT_EQ(h.scans.send(std::move(scan)), ch::SendStatus::Sent);
    const SyncedFrame frame = h.next_frame();
    const Call call = h.calls().at(0);
    EXPECT_DOUBLE_EQ(call.own_start, c.own_start);
    const bool no_timestamp = c.vendor == LidarVendor::NoTimestamp;
    EXPECT_DOUBLE_EQ(call.span_start, no_timestamp ? c.used.front() : c.own_start);
    expect_times(call.imu_times, c.used);
    EXPECT_EQ(frame.stamp, c.stamp);
  }
}

// Catches a frame rate copied from a last sample that the estimator skips as
// non-finite (in its rate or its acceleration) instead of the last one it used.
TEST(SyncWorker, FrameRateIsThatOfTheLastFiniteSample) {
  LogCapture::install();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::array<double, 3> last_gyro;
    std::array<double, 3> last_acc;
    bool earlier_finite;
    std::array<double, 3> expected;
  };
  const std::vector<Case> cases = {
      {"nan_rate", {0, 0, nan}, {0, 0, 9.81}, true, {0, 0, 0.3}},
      {"infinite_acceleration", {0, 0, 0.7}, {inf, 0, 9.81}, true, {0, 0, 0.3}},
      // No usable sample at all: no rate is known, zero is reported.
      {"none_finite", {nan, 0, 0}, {0, 0, 9.81}, false, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h({});
    ImuMessage early = imu_at(10.0, {0, 0, 0.1});
    ImuMessage middle = imu_at(10.05, {0, 0, 0.3});
    if (!c.earlier_finite) early.linear_acceleration[1] = nan;
    if (!c.earlier_finite) middle.angular_velocity[0] = -inf;
    ASSERT_EQ(h.imu.send(early), ch::SendStatus::Sent);
    ASSERT_EQ(h.imu.send(middle), ch::SendStatus::Sent);
    ASSERT_EQ(h.imu.send(imu_at(10.09, c.last_gyro, c.last_acc)), ch::SendStatus::Sent);
    h.send_imu(10.2);
    h.send_token();
    h.send_scan({.header = 10.0, .max_time = 0.1});
    EXPECT_EQ(h.next_frame().angular_velocity, c.expected);
  }
}

// Catches a NoTimestamp first frame that does not start at its first sample,
// a stamp not built from the header, or seeding that does not move the start.
TEST(SyncWorker, NoTimestampSpansEndAtTheHeaderStamp) {
  LogCapture::install();
  {
    Harness h({.vendor = LidarVendor::NoTimestamp});
    for (double t : {19.95, 19.97, 20.25, 20.3}) h.send_imu(t, {0, 0, t});
    h.send_token();
    h.send_scan({.header = 20.25});
    const SyncedFrame frame = h.next_frame();
    const Call call = h.calls().at(0);
    EXPECT_DOUBLE_EQ(call.span_start, 19.95);
    EXPECT_DOUBLE_EQ(call.own_start, 20.25);
    EXPECT_DOUBLE_EQ(call.latest_point_time, 20.25);
    expect_times(call.imu_times, times({19.95, 19.97, 20.25}));
    EXPECT_EQ(frame.stamp, (Stamp{20, 250'000'000u}));
  }
  {
    Harness h({.vendor = LidarVendor::NoTimestamp, .seeding = 1});
    for (double t : {19.95, 20.1, 20.25, 20.3}) h.send_imu(t);
    h.send_token();
    h.send_scan({.header = 20.0});
    EXPECT_TRUE(h.next_frame().seeding);
    h.send_scan({.header = 20.25});
    h.next_frame();
    const Call call = h.calls().at(0);
    EXPECT_DOUBLE_EQ(call.span_start, 20.0);
    expect_times(call.imu_times, times({20.1, 20.25}));
  }
}

// Catches a stamp conversion that drifts in its nanoseconds, wraps past the
// 32-bit seconds, keeps NaN, or leaves nanoseconds negative or above 1e9.
TEST(SyncWorker, StampAfterCountsWholeNanosecondsAndSaturates) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  struct Case {
    Stamp base;
    double offset;
    Stamp expected;
  };
  const std::vector<Case> cases = {
      {{11, 0}, 0.5, {11, 500'000'000}},
      {{11, 900'000'000}, 0.2, {12, 100'000'000}},
      // A header stamp far from zero keeps every nanosecond of the offset.
      {{1'700'000'000, 123'456'789}, 0.0999999, {1'700'000'000, 223'456'689}},
      {{0, 0}, 4e-10, {0, 0}},
      {{0, 0}, 6e-10, {0, 1}},
      {{0, 0}, -0.25, {-1, 750'000'000}},
      {{-1, 0}, 0.25, {-1, 250'000'000}},
      {{5, 3'000'000'000u}, 0.0, {8, 0}},  // nanoseconds past a second, normalised
      {{20, 250'000'001}, nan, {20, 250'000'001}},
      {{kMax, 900'000'000}, 0.25, {kMax, 999'999'999}},
      {{kMax, 4'294'967'295u}, 0.0, {kMax, 999'999'999}},
      {{kMin, 0}, -1e-9, {kMin, 0}},
      {{kMin, 0}, 1e300, {kMax, 999'999'999}},
      {{kMax, 0}, -1e300, {kMin, 0}},
      {{0, 0}, inf, {kMax, 999'999'999}},
      {{0, 0}, -inf, {kMin, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.base.sec << " s " << c.base.nanosec << " ns + " << c.offset << " s");
    EXPECT_EQ(stamp_after(c.base, c.offset), c.expected);
  }
}

// Catches a frame deskewed without a token: propagation must never run more
// than one frame ahead of the correction.
TEST(SyncWorker, EachFrameWaitsForOneToken) {
  LogCapture::install();
  Harness h({});
  for (double t : {10.0, 10.1, 10.15, 10.3}) h.send_imu(t);
  h.send_scan({.header = 10.0, .max_time = 0.1});
  h.send_scan({.header = 10.1, .max_time = 0.1});
  SyncedFrame frame;
  EXPECT_EQ(h.frames.recv_for(frame, 50ms), ch::RecvStatus::TimedOut);
  h.send_token();
  h.next_frame();
  EXPECT_EQ(h.frames.recv_for(frame, 50ms), ch::RecvStatus::TimedOut);
  EXPECT_EQ(h.calls().size(), 1u);
  h.send_token();
  h.next_frame();
}

// Catches a worker that hangs or ends silently where a log line is due, for
// each way its channels can close under it.
TEST(SyncWorker, EveryEnding) {
  LogCapture& log = LogCapture::install();
  {
    // Closed while waiting for IMU data beyond the span.
    Harness h({});
    h.send_imu(10.05);
    h.send_scan({.header = 10.0, .max_time = 0.1});
    h.imu.reset();
    EXPECT_TRUE(h.ended());
    EXPECT_EQ(log.count("Imu receiver closed: receiving on a closed channel"), 1u);
  }
  {
    Harness h({.as_sync = true});
    h.imu.reset();
    h.send_scan({.header = 10.0, .max_time = 0.1});
    EXPECT_TRUE(h.ended());
    EXPECT_EQ(log.count("Imu receiver closed"), 1u);
  }
  {
    // The processing thread ended: no token will come.
    Harness h({});
    for (double t : {10.05, 10.2}) h.send_imu(t);
    h.ready.reset();
    h.send_scan({.header = 10.0, .max_time = 0.1});
    EXPECT_TRUE(h.ended());
    EXPECT_EQ(log.count("Could not wait for next sync"), 1u);
    EXPECT_TRUE(h.calls().empty());
  }
  log.clear();
  {
    // Odometry closed: ends quietly at the drain, before taking a token.
    Harness h({});
    for (double t : {10.05, 10.2}) h.send_imu(t);
    h.odom.reset();
    h.send_token();
    h.send_scan({.header = 10.0, .max_time = 0.1});
    EXPECT_TRUE(h.ended());
    EXPECT_TRUE(h.calls().empty());
  }
  {
    // Nobody takes frames any more.
    Harness h({.seeding = 1});
    h.frames.reset();
    h.send_scan({.header = 10.0, .max_time = 0.1});
    EXPECT_TRUE(h.ended());
  }
  {
    // The filtering thread ended.
    Harness h({});
    h.scans.reset();
    EXPECT_TRUE(h.ended());
  }
  EXPECT_TRUE(log.messages().empty());
  {
    // An estimator that throws ends the worker with an error record.
    Harness h({.throwing_callback = true});
    for (double t : {10.05, 10.2}) h.send_imu(t);
    h.send_token();
    h.send_scan({.header = 10.0, .max_time = 0.1});
    EXPECT_TRUE(h.ended());
    SyncedFrame frame;
    EXPECT_EQ(h.frames.recv_for(frame, kLong), ch::RecvStatus::Disconnected);
    EXPECT_EQ(log.count("Sync worker stopped: estimator failed"), 1u);
  }
}

// Catches a worker left waiting for IMU data when, on closing, samples beyond
// the span are still queued: it must finish the gathering and end at the
// odometry drain.
TEST(SyncWorker, ClosingWithSamplesBeyondTheSpanEndsQuietly) {
  LogCapture& log = LogCapture::install();
  Harness h({});
  for (double t : {10.05, 10.2}) h.send_imu(t);
  h.imu.reset();
  h.odom.reset();
  h.send_scan({.header = 10.0, .max_time = 0.1});
  EXPECT_TRUE(h.ended());
  EXPECT_TRUE(log.messages().empty());
}

// How many records begin with `prefix`.
std::size_t count_starting(const LogCapture& log, const std::string& prefix) {
  std::size_t n = 0;
  for (const std::string& m : log.messages()) n += m.rfind(prefix, 0) == 0 ? 1u : 0u;
  return n;
}

// Catches a scan stamped far ahead that stalls the worker (waiting for, and
// holding, every IMU sample until its end) or, with lidar.as_sync, is
// registered with an absurd end; a drop that moves the span chain or loses
// the samples it read.
TEST(SyncWorker, ScanStampedFarAheadIsDroppedAndTheNextOneGetsItsSamples) {
  for (const bool as_sync : {false, true}) {
    SCOPED_TRACE(as_sync ? "as_sync" : "waiting");
    LogCapture& log = LogCapture::install();
    Harness h({.as_sync = as_sync});
    h.send_imu_every(0.005, 10.0, 10.3);
    h.send_token();
    h.send_token();
    h.send_scan({.header = 10.0, .max_time = 0.1, .number = 1});
    EXPECT_EQ(h.next_frame().scan_number, 1u);
    h.send_scan({.header = 2147483647.0, .max_time = 0.1, .number = 2});
    h.send_scan({.header = 10.0 + kMaxScanLead + 0.3, .max_time = 0.1, .number = 3});
    h.send_scan({.header = 10.1, .max_time = 0.1, .number = 4});
    EXPECT_EQ(h.next_frame().scan_number, 4u);
    const std::vector<Call> calls = h.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_DOUBLE_EQ(calls[1].span_start, 10.1);
    // 10.105 was carried: all of them, in order.
    ASSERT_EQ(calls[1].imu_times.size(), 20u);
    for (std::size_t i = 0; i < 20; ++i) {
      EXPECT_NEAR(calls[1].imu_times[i], 10.105 + 0.005 * static_cast<double>(i), 1e-9);
    }
    EXPECT_EQ(count_starting(log, "Scan dropped: its span ends at 2147483647.1"), 1u);
    EXPECT_EQ(count_starting(log, "Scan dropped: its span ends at 20.4"), 1u);
  }
}

// Catches a reachability judged from the pace of a few stamps: IMU data that
// drivers hand over in bursts, stamped alike or microseconds apart, cover
// every span and every scan must come out as a frame with all its samples.
TEST(SyncWorker, SamplesInBurstsFillTheirSpans) {
  for (const double apart : {0.0, 1e-6}) {
    for (const int burst : {2, 5, 10}) {
      SCOPED_TRACE(::testing::Message() << burst << " samples " << apart << " s apart");
      LogCapture& log = LogCapture::install();
      Harness h({.imu_capacity = 4096});
      // 200 Hz, handed over `burst` at a time, stamped when read.
      const double period = 0.005 * burst;
      for (int b = 0; b * period <= 1.25; ++b) {
        for (int i = 0; i < burst; ++i) h.send_imu(10.0 + b * period + i * apart);
      }
      constexpr int kScans = 10;
      for (int k = 0; k < kScans; ++k) {
        h.send_token();
        h.send_scan(
            {.header = 10.0 + 0.1 * k, .max_time = 0.1, .number = static_cast<std::uint64_t>(k)});
      }
      for (int k = 0; k < kScans; ++k) EXPECT_EQ(h.next_frame().scan_number, std::uint64_t(k));
      std::size_t taken = 0;
      for (const Call& call : h.calls()) taken += call.imu_times.size();
      // Every sample in [10.0, 11.0] was handed on, each once.
      std::size_t expected = 0;
      for (int b = 0; b * period <= 1.25; ++b) {
        for (int i = 0; i < burst; ++i) expected += 10.0 + b * period + i * apart <= 11.0 ? 1 : 0;
      }
      EXPECT_EQ(taken, expected);
      EXPECT_EQ(count_starting(log, "Scan dropped"), 0u);
    }
  }
}

// Catches a span longer than the samples held at once that is cut short or
// started anew at the scan: after a LiDAR silence every sample and every
// odometry message of the span reach the estimator once, in time order, in
// leading pieces of bounded size, and the scan is deskewed over its own part.
TEST(SyncWorker, LongSpanGoesToTheEstimatorInPieces) {
  for (const bool as_sync : {false, true}) {
    SCOPED_TRACE(as_sync ? "as_sync" : "waiting");
    LogCapture& log = LogCapture::install();
    Harness h({.as_sync = as_sync, .odom_capacity = 1024, .imu_capacity = 4096});
    h.send_imu_every(0.005, 10.0, 10.1);
    for (int i = 0; i < 3; ++i) h.send_token();
    h.send_scan({.header = 10.0, .max_time = 0.1, .number = 1});
    // 11.4 s of silence at 200 Hz, wheel odometry at 50 Hz going on.
    h.send_imu_every(0.005, 10.105, 21.75);
    h.next_frame();
    for (int i = 0; i * 0.02 <= 11.5; ++i) {
      ASSERT_EQ(h.odom.send(odom_at(10.11 + 0.02 * i)), ch::SendStatus::Sent);
    }
    h.send_scan({.header = 21.5, .min_time = 0.01, .max_time = 0.1, .number = 2});
    EXPECT_EQ(h.next_frame().scan_number, 2u);
    h.send_scan({.header = 21.6, .max_time = 0.1, .number = 3});
    EXPECT_EQ(h.next_frame().scan_number, 3u);

    const std::vector<Call> calls = h.calls();
    ASSERT_GE(calls.size(), 4u);
    std::vector<double> imu;
    std::vector<double> odom;
    const Call& last = calls[calls.size() - 2];  // scan 2's closing piece
    for (std::size_t c = 1; c + 1 < calls.size(); ++c) {
      const Call& call = calls[c];
      EXPECT_EQ(call.leading, c + 2 < calls.size());
      EXPECT_EQ(call.continued, c > 1);
      EXPECT_LE(call.imu_times.size(), kImuPieceSamples);
      EXPECT_DOUBLE_EQ(call.own_start, 21.5);
      if (call.leading) {
        // Only samples before the scan's first point, odometry up to the last.
        EXPECT_LT(call.imu_times.back(), 21.51);
        for (double t : call.odom_times) EXPECT_LE(t, call.imu_times.back());
      }
      imu.insert(imu.end(), call.imu_times.begin(), call.imu_times.end());
      odom.insert(odom.end(), call.odom_times.begin(), call.odom_times.end());
    }
    EXPECT_DOUBLE_EQ(calls[1].span_start, 10.1);
    EXPECT_LE(last.imu_times.front(), 21.51);
    EXPECT_GE(last.imu_times.back(), 21.595);
    // 10.105 to 21.6, each once and in order: 2300 samples.
    ASSERT_EQ(imu.size(), 2300u);
    for (std::size_t i = 0; i < imu.size(); ++i) {
      EXPECT_NEAR(imu[i], 10.105 + 0.005 * static_cast<double>(i), 1e-9);
    }
    // 10.11 to 21.59, each once and in order.
    ASSERT_EQ(odom.size(), 575u);
    for (std::size_t i = 0; i < odom.size(); ++i) {
      EXPECT_NEAR(odom[i], 10.11 + 0.02 * static_cast<double>(i), 1e-9);
    }
    EXPECT_DOUBLE_EQ(calls.back().span_start, 21.6);
    EXPECT_EQ(count_starting(log, "Scan dropped"), 0u);
    EXPECT_EQ(log.count("Odom msg too early, skipped."), 0u);
  }
}

// Catches a LiDAR silence longer than the IMU queue holds that fills it, so
// that the samples and odometry past it are lost at the intake: while no
// scan comes the worker works through what is queued, and the scan after the
// silence gets the rest of its span; every sample and message reaches the
// estimator once, in time order.
TEST(SyncWorker, SilenceLongerThanTheQueuesHoldIsWorkedThrough) {
  for (const bool as_sync : {false, true}) {
    SCOPED_TRACE(as_sync ? "as_sync" : "waiting");
    LogCapture::install();
    Harness h({.as_sync = as_sync, .odom_capacity = 256, .imu_capacity = 2048});
    h.send_token();
    h.send_token();
    // 14 s at 1 kHz with odometry at 50 Hz: seven times what the IMU queue
    // holds, almost three times what the odometry queue holds, and longer
    // than a scan may lag the IMU.
    int odom_sent = 0;
    const auto deliver = [&](int i) {
      if (!h.offer_imu(10.0 + 0.001 * i)) return false;
      if (i % 20 != 10 || i >= 14000) return true;
      ++odom_sent;
      return h.offer_odom(10.0 + 0.001 * i);
    };
    // The first scan's span and a sample past it come first: with
    // lidar.as_sync the scan takes only what is queued.
    constexpr int kFirstSpan = 60;
    for (int i = 0; i <= kFirstSpan; ++i) ASSERT_TRUE(deliver(i));
    h.send_scan({.header = 10.0, .max_time = 0.05, .number = 1});
    for (int i = kFirstSpan + 1; i <= 14010; ++i) ASSERT_TRUE(deliver(i)) << "queue full at " << i;
    h.send_scan({.header = 23.9, .max_time = 0.1, .number = 2});
    EXPECT_EQ(h.next_frame().scan_number, 1u);
    EXPECT_EQ(h.next_frame().scan_number, 2u);

    std::vector<double> imu;
    std::vector<double> odom;
    const std::vector<Call> calls = h.calls();
    ASSERT_GT(calls.size(), 3u);
    EXPECT_FALSE(calls.front().leading);
    EXPECT_FALSE(calls.back().leading);
    for (const Call& call : calls) {
      EXPECT_LE(call.imu_times.size(), kImuPieceSamples);
      imu.insert(imu.end(), call.imu_times.begin(), call.imu_times.end());
      odom.insert(odom.end(), call.odom_times.begin(), call.odom_times.end());
    }
    // 10.0 to 24.0, each once and in order.
    ASSERT_EQ(imu.size(), 14001u);
    for (std::size_t i = 0; i < imu.size(); ++i) {
      EXPECT_NEAR(imu[i], 10.0 + 0.001 * static_cast<double>(i), 1e-9);
    }
    ASSERT_EQ(odom.size(), static_cast<std::size_t>(odom_sent));
    for (std::size_t i = 0; i < odom.size(); ++i) {
      EXPECT_NEAR(odom[i], 10.01 + 0.02 * static_cast<double>(i), 1e-9);
    }
  }
}

// Catches a LiDAR clock stepping ahead and back that stalls the Handle for
// good: scans stamped ahead are waited for, those stamped behind the chain
// afterwards are dropped without taking any IMU sample (the carried one
// included), and the first scan past the chain gets every sample from where
// it ended.
TEST(SyncWorker, ClockSteppingAheadAndBackNeverStalls) {
  LogCapture& log = LogCapture::install();
  Harness h({.imu_capacity = 8192});
  for (int i = 0; i < 8; ++i) h.send_token();
  h.send_imu_every(0.001, 10.0, 10.2);
  h.send_scan({.header = 10.0, .max_time = 0.1, .number = 1});
  EXPECT_EQ(h.next_frame().scan_number, 1u);
  // Two scans 2.02 s ahead: the worker waits for the IMU to reach them.
  h.send_scan({.header = 12.12, .max_time = 0.1, .number = 2});
  h.send_scan({.header = 12.22, .max_time = 0.1, .number = 3});
  h.send_imu_every(0.001, 10.201, 12.4);
  EXPECT_EQ(h.next_frame().scan_number, 2u);
  EXPECT_EQ(h.next_frame().scan_number, 3u);
  // Back on time: behind the chain (12.32) until the clock passes it.
  h.send_scan({.header = 10.3, .max_time = 0.1, .number = 4});
  h.send_scan({.header = 10.4, .max_time = 0.1, .number = 5});
  h.send_imu_every(0.001, 12.401, 12.6);
  h.send_scan({.header = 12.35, .max_time = 0.1, .number = 6});
  EXPECT_EQ(h.next_frame().scan_number, 6u);
  std::vector<Call> closing;  // 2.02 s at 1 kHz came in leading pieces
  for (const Call& call : h.calls()) {
    if (!call.leading) closing.push_back(call);
  }
  ASSERT_EQ(closing.size(), 4u);
  EXPECT_DOUBLE_EQ(closing[3].span_start, 12.32);
  ASSERT_FALSE(closing[3].imu_times.empty());
  EXPECT_NEAR(closing[3].imu_times.front(), 12.321, 1e-9);
  EXPECT_EQ(closing[3].imu_times.size(), 130u);
  EXPECT_EQ(log.count("No imu data in span"), 2u);
}

// Catches an IMU started long before the LiDAR that fills the IMU queue
// before the first scan (every later sample refused, the clock frozen at the
// last one queued, every scan then dropped as out of the IMU's reach): while
// no scan comes, only the newest samples are kept.
TEST(SyncWorker, ImuLongBeforeTheFirstScanKeepsTheNewest) {
  for (bool as_sync : {false, true}) {
    SCOPED_TRACE(as_sync ? "as_sync" : "waiting");
    LogCapture& log = LogCapture::install();
    Harness h({.seeding = 1, .as_sync = as_sync, .imu_capacity = 2048});
    h.send_token();
    // 30 s at 1 kHz: fifteen times what the queue holds.
    for (int i = 0; i <= 30000; ++i) ASSERT_TRUE(h.offer_imu(0.001 * i)) << "queue full at " << i;
    h.send_scan({.header = 29.8, .max_time = 0.1, .number = 1});
    h.send_scan({.header = 29.9, .max_time = 0.05, .number = 2});
    EXPECT_TRUE(h.next_frame().seeding);
    EXPECT_EQ(h.next_frame().scan_number, 2u);
    const std::vector<Call> calls = h.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NEAR(calls[0].imu_times.front(), 29.9, 1e-9);
    EXPECT_NEAR(calls[0].imu_times.back(), 29.95, 1e-9);
    EXPECT_EQ(count_starting(log, "Scan dropped"), 0u);
  }
}

// Catches one IMU sample with an absurd stamp that stops the draining (the
// samples after it discarded, the queue full for good), cuts a span short
// or restarts the engine: it is dropped alone, with a Warn, in a LiDAR
// silence and in the middle of a span.
TEST(SyncWorker, OneSampleStampedFarOffIsDroppedAlone) {
  constexpr double kInt32Max = 2147483647.0;
  for (double glitch : {kInt32Max, 1e6 + 20.0, 0.0}) {
    for (bool in_silence : {true, false}) {
      SCOPED_TRACE(::testing::Message() << glitch << (in_silence ? " in a silence" : " in a span"));
      LogCapture& log = LogCapture::install();
      Harness h({.imu_capacity = 2048});
      h.send_token();
      h.send_token();
      h.send_imu_every(0.001, 10.0, 10.11);
      h.send_scan({.header = 10.0, .max_time = 0.1, .number = 1});
      EXPECT_EQ(h.next_frame().scan_number, 1u);
      // A 12 s silence at 1 kHz, or one 0.1 s span, with the glitch in the middle.
      const double last = in_silence ? 22.0 : 10.25;
      const double at = in_silence ? 16.0 : 10.15;
      for (int i = 0; 10.111 + 0.001 * i <= last + 1e-9; ++i) {
        const double t = 10.111 + 0.001 * i;
        ASSERT_TRUE(h.offer_imu(t)) << "queue full at " << t;
        if (std::abs(t - at) < 1e-9) {
          ASSERT_TRUE(h.offer_imu(glitch));
        }
      }
      h.send_scan({.header = last - 0.15, .max_time = 0.1, .number = 2});
      EXPECT_EQ(h.next_frame().scan_number, 2u);
      std::vector<double> imu;
      for (const Call& call : h.calls()) {
        EXPECT_FALSE(call.restart);
        imu.insert(imu.end(), call.imu_times.begin(), call.imu_times.end());
      }
      // Every honest sample from the first span to the second's end, once.
      ASSERT_EQ(imu.size(),
                static_cast<std::size_t>(std::lround((last - 0.05 - 10.0) / 0.001)) + 1);
      for (std::size_t i = 0; i < imu.size(); ++i) {
        EXPECT_NEAR(imu[i], 10.0 + 0.001 * static_cast<double>(i), 1e-9);
      }
      EXPECT_EQ(count_starting(log, "Dropping IMU samples stamped"), 1u);
      EXPECT_EQ(count_starting(log, "IMU clock jumped"), 0u);
    }
  }
}

// Catches a driver clock that stops while samples keep coming, which held
// every sample in one span (50,061 in one request) while the scans behind it
// filled the queues, or a scan dropped for it: once the stamps stood still
// for longer than a driver's read (kMaxStampStand at the stream's rate, the
// fastest before it is known) further samples are dropped with a Warn, the
// scan waiting meanwhile is bridged, and the next one gets the samples once
// the stamps move.
TEST(SyncWorker, FrozenImuStampsAreBoundedAndTheStreamRecovers) {
  LogCapture& log = LogCapture::install();
  Harness h({.imu_capacity = 2048});
  h.send_token();
  h.send_token();
  h.send_token();
  h.send_imu_every(0.001, 10.0, 10.11);
  h.send_scan({.header = 10.0, .max_time = 0.1, .number = 1});
  EXPECT_EQ(h.next_frame().scan_number, 1u);
  h.send_scan({.header = 10.1, .max_time = 0.1, .number = 2});
  // 20,000 samples stamped 10.15, then the clock moves on.
  for (int i = 0; i < 20000; ++i) ASSERT_TRUE(h.offer_imu(10.15)) << "queue full at " << i;
  EXPECT_EQ(h.next_frame().scan_number, 2u);
  for (int i = 1; i <= 300; ++i) ASSERT_TRUE(h.offer_imu(10.15 + 0.001 * i));
  h.send_scan({.header = 10.2, .max_time = 0.1005, .number = 3});
  EXPECT_EQ(h.next_frame().scan_number, 3u);
  const std::vector<Call> calls = h.calls();
  ASSERT_EQ(calls.size(), 3u);
  std::size_t frozen = 0;
  for (const Call& call : calls) {
    frozen += static_cast<std::size_t>(std::count_if(call.imu_times.begin(), call.imu_times.end(),
                                                     [](double t) { return t == 10.15; }));
  }
  // The first 10.15 and the repeats of half a second at 2 kHz.
  EXPECT_EQ(frozen, 1u + static_cast<std::size_t>(kMaxStampStand * kFastestImuRate));
  EXPECT_NEAR(calls[2].imu_times.back(), 10.3, 1e-9);
  EXPECT_EQ(count_starting(log, "Dropping IMU samples: their stamps stopped advancing at 10.15"),
            1u);
  EXPECT_EQ(count_starting(log, "Dropped scan"), 0u);
}

// Catches clocks that jump together (a recording replayed from its start, a
// simulator reset, a rebooted sensor) and stall the Handle for good (every
// scan behind the chain) or have the filter integrate across the hole, and a
// step forward within reach that starts afresh: a clock that went back, or
// ran further ahead than kMaxScanLead, starts the engine afresh from the
// samples after the jump, with one Warn, an initialisation window and the
// map seeded anew (the first frame says so); a step of a few seconds ahead
// is a gap, bridged, and every scan goes on.
TEST(SyncWorker, BothClocksJumpingStartAfresh) {
  for (double jump : {-30.0, 30.0, -3.0, 3.0}) {
    for (bool as_sync : {false, true}) {
      SCOPED_TRACE(::testing::Message() << jump << (as_sync ? " as_sync" : " waiting"));
      const bool afresh = jump < 0.0 || jump > kMaxScanLead;
      LogCapture& log = LogCapture::install();
      Harness h({.seeding = 1, .as_sync = as_sync, .imu_capacity = 8192});
      for (int i = 0; i < 5; ++i) h.send_token();
      h.send_imu_every(0.005, 50.0, 50.3);
      h.send_scan({.header = 50.0, .max_time = 0.1, .number = 1});
      h.send_scan({.header = 50.1, .max_time = 0.1, .number = 2});
      EXPECT_TRUE(h.next_frame().seeding);
      EXPECT_EQ(h.next_frame().scan_number, 2u);
      // A scan of the old clock on its way, then both clocks jump.
      h.send_scan({.header = 50.2, .max_time = 0.1, .number = 3});
      const double t0 = 50.3 + jump;
      h.send_imu_every(0.005, t0 + 0.005, t0 + 0.5);
      for (std::uint64_t n = 4; n <= 6; ++n) {
        h.send_scan(
            {.header = t0 + 0.1 * static_cast<double>(n - 4), .max_time = 0.1, .number = n});
      }
      // Scan 3 registers when its samples are taken before the jump shows,
      // and is dropped otherwise (never across a gap).
      SyncedFrame first = h.next_frame();
      if (first.scan_number == 3) first = h.next_frame();
      EXPECT_EQ(first.seeding, afresh);
      EXPECT_EQ(first.restart, afresh);
      EXPECT_EQ(first.scan_number, 4u);
      for (std::uint64_t n : {5u, 6u}) {
        const SyncedFrame frame = h.next_frame();
        EXPECT_EQ(frame.scan_number, n);
        EXPECT_FALSE(frame.seeding || frame.restart);
      }
      const std::vector<Call> calls = h.calls();
      ASSERT_GE(calls.size(), 3u);
      const auto restart =
          std::find_if(calls.begin(), calls.end(), [](const Call& call) { return call.restart; });
      ASSERT_EQ(restart != calls.end(), afresh);
      // The harness's window of 0 s: the first sample after the jump alone.
      if (afresh) expect_times(restart->imu_times, {t0 + 0.005});
      for (const Call& call : calls) {
        for (double t : call.imu_times) EXPECT_TRUE(call.restart || t <= 50.3 + 1e-9 || t > t0);
      }
      EXPECT_NEAR(calls.back().imu_times.back(), t0 + 0.3, 1e-9);
      EXPECT_EQ(count_starting(log, "IMU clock jumped from 50.3"), afresh ? 1u : 0u);
      EXPECT_EQ(count_starting(log, "No IMU samples from 50.3"), afresh ? 0u : 1u);
    }
  }
}

// Catches a scan on the new clock that waits for a second sample after a
// jump (a seed needs none), or is dropped as out of reach or behind the
// chain while the one sample queued shows where the clock went: the scan
// agrees with that sample, so both clocks jumped. The sample may be judged
// before the scan comes or after.
TEST(SyncWorker, AScanConfirmsAJumpThatOneSampleShows) {
  for (double jump : {-30.0, 30.0, -3.0, 3.0}) {
    for (bool as_sync : {false, true}) {
      SCOPED_TRACE(::testing::Message() << jump << (as_sync ? " as_sync" : " waiting"));
      LogCapture& log = LogCapture::install();
      Harness h({.seeding = 1, .as_sync = as_sync, .imu_capacity = 8192});
      for (int i = 0; i < 4; ++i) h.send_token();
      h.send_imu_every(0.005, 50.0, 50.3);
      h.send_scan({.header = 50.0, .max_time = 0.1, .number = 1});
      h.send_scan({.header = 50.1, .max_time = 0.1, .number = 2});
      EXPECT_TRUE(h.next_frame().seeding);
      EXPECT_EQ(h.next_frame().scan_number, 2u);
      const double t0 = 50.3 + jump;
      h.send_imu(t0);
      // Ends 0.2 ms before the sample: the LiDAR sent it first.
      h.send_scan({.header = t0 - 0.1, .max_time = 0.0998, .number = 3});
      // A step ahead within reach is a gap: the scan is bridged.
      const bool afresh = jump < 0.0 || jump > kMaxScanLead;
      const SyncedFrame frame = h.next_frame();
      EXPECT_EQ(frame.seeding, afresh);
      EXPECT_EQ(frame.restart, afresh);
      EXPECT_EQ(frame.scan_number, 3u);
      EXPECT_EQ(count_starting(log, "IMU clock jumped from 50.3"), afresh ? 1u : 0u);
      EXPECT_EQ(count_starting(log, "Dropped scan"), 0u);
    }
  }
}

// Catches a scan of the new clock registered in the old start: the LiDAR
// fell silent while the IMU ran on, both clocks went back, and the worker
// found the jump in the samples of the silence while it waited for the next
// scan. That scan seeds the new start.
TEST(SyncWorker, ScanAfterASilenceWithAJumpBackStartsAfresh) {
  for (bool as_sync : {false, true}) {
    SCOPED_TRACE(as_sync ? "as_sync" : "waiting");
    LogCapture& log = LogCapture::install();
    Harness h({.seeding = 1, .as_sync = as_sync, .imu_capacity = 8192});
    for (int i = 0; i < 3; ++i) h.send_token();
    h.send_imu_every(0.005, 50.0, 50.3);
    h.send_scan({.header = 50.0, .max_time = 0.1, .number = 1});
    h.send_scan({.header = 50.1, .max_time = 0.1, .number = 2});
    EXPECT_TRUE(h.next_frame().seeding);
    EXPECT_EQ(h.next_frame().scan_number, 2u);
    // The old clock runs on to 53 s, then both go back 2.5 s; the new
    // clock's stamps fall between the old ones.
    h.send_imu_every(0.005, 50.305, 53.0);
    h.send_imu_every(0.005, 50.5025, 51.5025);
    ASSERT_TRUE(eventually([&] {
      const std::vector<Call> calls = h.calls();
      return std::any_of(calls.begin(), calls.end(), [](const Call& c) { return c.restart; });
    }));
    h.send_scan({.header = 51.2, .max_time = 0.1, .number = 3});
    h.send_scan({.header = 51.3, .max_time = 0.1, .number = 4});
    const SyncedFrame first = h.next_frame();
    EXPECT_EQ(first.scan_number, 3u);
    EXPECT_TRUE(first.seeding && first.restart);
    const SyncedFrame next = h.next_frame();
    EXPECT_EQ(next.scan_number, 4u);
    EXPECT_FALSE(next.seeding || next.restart);
    EXPECT_EQ(count_starting(log, "IMU clock jumped from 53.0"), 1u);
    EXPECT_EQ(count_starting(log, "Dropped scan"), 0u);
    // Past frame 2's span only the new clock's samples are used.
    for (const Call& call : h.calls()) {
      for (double t : call.imu_times) {
        EXPECT_TRUE(t <= 50.205 + 1e-9 || std::abs(std::fmod(t * 1000.0, 5.0) - 2.5) < 1e-6) << t;
      }
    }
  }
}

// An ImuGatherer (not as_sync) fed from the test's thread, gathering on a
// thread of its own; its intake is crowded when `crowded_` says so, and
// `asked_` counts the questions. A failed check may leave a gathering
// waiting: the queue closes first, so that it ends.
class CrowdedIntake : public ::testing::Test {
 protected:
  ~CrowdedIntake() override { imu_tx_.reset(); }
  void SetUp() override {
    gatherer_.stop_waiting_when([this] {
      ++asked_;
      return crowded_.load();
    });
  }

  void send(double t) {
    clock_->add(t);
    ASSERT_EQ(imu_tx_.send(imu_at(t)), ch::SendStatus::Sent);
  }
  void gather_on_thread(ImuSpan span) {
    waiting_ = std::async(std::launch::async, [this, span]() mutable {
      return gatherer_.gather(span, imu_, no_pieces_);
    });
  }
  std::vector<double> gathered() const {
    std::vector<double> got;
    for (const ImuMessage& m : imu_) got.push_back(m.stamp.seconds());
    return got;
  }

  std::atomic<bool> crowded_{false};
  std::atomic<int> asked_{0};
  std::shared_ptr<SharedImuClock> clock_ = std::make_shared<SharedImuClock>();
  std::pair<ch::Sender<ImuMessage>, ch::Receiver<ImuMessage>> channel_ =
      ch::bounded<ImuMessage>(64);
  ch::Sender<ImuMessage>& imu_tx_ = channel_.first;
  ImuGatherer gatherer_{channel_.second, false, clock_};
  const PieceSink no_pieces_ = [](std::vector<ImuMessage>&) { return true; };
  std::vector<ImuMessage> imu_;
  std::future<Gathering> waiting_;
};

// Catches a scan that waits on a silent IMU while the clouds behind it fill
// the intake (which then drops clouds), one that gives up the wait while
// the intake has room, and one that goes on without samples that are
// there. The gatherer asks whether the intake is crowded only once no
// sample came for kCrowdedWait (or one came from behind the span); the
// test waits on those questions, never on the clock.
TEST_F(CrowdedIntake, EndsTheWaitForASilentImu) {
  // The IMU falls silent inside the span, the intake has room: the wait
  // goes on through every question, and ends with the next sample.
  for (double t : {10.00, 10.01, 10.02}) send(t);
  gather_on_thread({9.995, 10.0, 10.05});
  ASSERT_TRUE(eventually([&] { return asked_ >= 2; }));
  EXPECT_NE(waiting_.wait_for(0s), std::future_status::ready) << "gave up with room in the intake";
  send(10.06);
  ASSERT_EQ(waiting_.wait_for(kLong), std::future_status::ready);
  EXPECT_EQ(waiting_.get(), Gathering::Filled);
  EXPECT_EQ(imu_.size(), 3u);

  // Silent again while the clouds crowd the intake: the span goes on with
  // the samples there are.
  crowded_ = true;
  asked_ = 0;
  send(10.07);
  gather_on_thread({10.05, 10.05, 10.10});
  ASSERT_EQ(waiting_.wait_for(kLong), std::future_status::ready);
  EXPECT_EQ(waiting_.get(), Gathering::Filled);
  EXPECT_GE(asked_.load(), 1);
  expect_times(gathered(), {10.06, 10.07});

  // Still crowded, the wait given up: samples that came meanwhile are all
  // taken, up to the first past the span.
  for (double t : {10.08, 10.09, 10.10, 10.11}) send(t);
  gather_on_thread({10.095, 10.095, 10.15});
  ASSERT_EQ(waiting_.wait_for(kLong), std::future_status::ready);
  EXPECT_EQ(waiting_.get(), Gathering::Filled);
  expect_times(gathered(), {10.10, 10.11});
}

// Catches a scan held up by samples that only come in behind its span (an
// IMU come again on a clock behind the scans) while the clouds crowd the
// intake, where they were turned away; and one that no longer waits for a
// late IMU to catch up while the intake has room.
TEST_F(CrowdedIntake, HoldsAScanForSamplesBehindItsSpanOnlyWhileThereIsRoom) {
  // The chain runs 0.1 s ahead of the IMU: with room in the intake the
  // scan waits while the samples catch up, and takes those of its span.
  send(10.00);
  gather_on_thread({10.10, 10.10, 10.15});
  for (double t : {10.05, 10.08}) send(t);
  ASSERT_TRUE(eventually([&] { return asked_ >= 1; }));
  EXPECT_NE(waiting_.wait_for(0s), std::future_status::ready) << "gave up with room in the intake";
  for (double t : {10.12, 10.14, 10.16}) send(t);
  ASSERT_EQ(waiting_.wait_for(kLong), std::future_status::ready);
  EXPECT_EQ(waiting_.get(), Gathering::Filled);
  expect_times(gathered(), {10.12, 10.14});

  // Samples behind the span keep coming while the clouds crowd the intake:
  // the span goes on with what is queued, without waiting for them to
  // catch up. They come a few milliseconds apart (never leaving the IMU
  // silent for a whole question) until the gathering ends: only a wait
  // that they keep alive lasts until kLong.
  crowded_ = true;
  gather_on_thread({11.00, 11.00, 11.10});
  const auto give_up = std::chrono::steady_clock::now() + kLong;
  for (int n = 0; waiting_.wait_for(5ms) != std::future_status::ready; ++n) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up)
        << "waited while the samples came in behind the span";
    send(10.18 + 1e-4 * n);
  }
  EXPECT_EQ(waiting_.get(), Gathering::Filled);
  EXPECT_TRUE(imu_.empty());
}

// Catches a worker that ignores the intake's cloud count, or warns without
// saying how many clouds wait: a silent IMU holds the scan until the queue
// crowds, then the scan is bridged past its last sample.
TEST(SyncWorker, SilentImuGoesOnOnceTheCloudsCrowd) {
  LogCapture& log = LogCapture::install();
  Harness h({.cloud_capacity = 8});
  h.send_token();
  h.send_imu_every(0.005, 50.0, 50.05);
  h.clouds_waiting->store(7);  // more than three quarters
  h.send_scan({.header = 50.0, .max_time = 0.1, .number = 1});
  const SyncedFrame frame = h.next_frame();
  EXPECT_EQ(frame.scan_number, 1u);
  EXPECT_EQ(count_starting(log, "No IMU sample for the scan came while 7 clouds wait"), 1u);
  const std::vector<Call> calls = h.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NEAR(calls.back().imu_times.back(), 50.05, 1e-9);
}

// Catches an idle worker that keeps waking (it should sleep once nothing
// came for a while), one that sleeps through a scan, samples, or the end
// of its channels, and a scan lost across the sleep.
TEST(SyncWorker, IdleWorkerSleepsUntilSomethingComes) {
  Harness h({});
  for (int i = 0; i < 2; ++i) h.send_token();
  const auto asleep = [&] { return eventually([&] { return h.doorbell->sleepers() == 1; }); };
  ASSERT_TRUE(asleep());
  h.send_imu_every(0.005, 50.0, 50.15);
  ASSERT_TRUE(asleep());
  h.send_scan({.header = 50.0, .max_time = 0.1, .number = 1});
  EXPECT_EQ(h.next_frame().scan_number, 1u);
  ASSERT_TRUE(asleep());
  h.send_imu_every(0.005, 50.155, 50.25);
  h.send_scan({.header = 50.1, .max_time = 0.1, .number = 2});
  EXPECT_EQ(h.next_frame().scan_number, 2u);
  ASSERT_TRUE(asleep());
  // The harness's end closes the channels and rings: the worker ends.
}

// Catches a judgement of the IMU stream that costs the user more than the
// fault does: every state's answer to every event, with its cost (nothing,
// a moment in doubt, a dropped sample, a bridged gap, a new start).
TEST(StreamJudgement, EveryTransition) {
  using enum StampEvent;
  using S = StreamState;
  using A = StampAction;
  struct Row {
    S state;
    StampEvent event;
    StampVerdict verdict;
  };
  const std::vector<Row> rows = {
      // Following on: honest steps, a read's shared stamp, out of order.
      {S::Following, Advances, {S::Following, A::Take}},
      {S::Following, Stands, {S::Following, A::Take}},
      {S::Following, StandsTooLong, {S::Stopped, A::Drop}},
      {S::Following, FarAhead, {S::InDoubt, A::Hold}},
      {S::Following, FarBehind, {S::InDoubt, A::Hold}},
      // In doubt: the next sample tells.
      {S::InDoubt, Advances, {S::Following, A::Take}},  // a wrong stamp, dropped alone
      {S::InDoubt, Stands, {S::Following, A::Take}},
      {S::InDoubt, StandsTooLong, {S::Stopped, A::Drop}},
      {S::InDoubt, FarAhead, {S::InDoubt, A::Hold}},  // another glitch replaces it
      {S::InDoubt, FarBehind, {S::InDoubt, A::Hold}},
      {S::InDoubt, SharesHeld, {S::InDoubt, A::HoldToo}},  // a burst on one bad stamp
      {S::InDoubt, GoesOnAhead, {S::Following, A::BridgeGap}},
      {S::InDoubt, GoesOnBehind, {S::Following, A::StartAfresh}},
      {S::InDoubt, GoesOnFarAhead, {S::Following, A::StartAfresh}},
      // Stopped: standing samples go until the stamps move.
      {S::Stopped, Advances, {S::Following, A::Take}},
      {S::Stopped, Stands, {S::Stopped, A::Drop}},
      {S::Stopped, StandsTooLong, {S::Stopped, A::Drop}},
      {S::Stopped, FarAhead, {S::InDoubt, A::Hold}},  // a frozen clock resuming
      {S::Stopped, FarBehind, {S::InDoubt, A::Hold}},
  };
  for (const Row& row : rows) {
    const StampVerdict got = judge_stamp(row.state, row.event);
    EXPECT_EQ(got, row.verdict) << static_cast<int>(row.state) << " × "
                                << static_cast<int>(row.event);
  }
}

// Catches an IMU clock that one sample stamped far off moves (every scan
// would then be dropped, or waited for without end), or that does not follow
// a clock that really jumped.
TEST(ImuClock, IsTheMedianOfTheLastThreeStamps) {
  struct Case {
    const char* name;
    std::vector<double> stamps;
    double clock;
  };
  const Case cases[] = {
      {"first sample", {10.0}, 10.0},
      {"steady", {10.0, 10.001, 10.002, 10.003}, 10.002},
      {"one at the start of time", {10.0, 10.001, -2147483648.0}, 10.0},
      {"one at the end of time", {10.0, 10.001, 2147483647.0}, 10.001},
      {"glitch passed", {10.0, 10.001, 2147483647.0, 10.003}, 10.003},
      {"jump back, first sample", {10.0, 10.001, 1.0}, 10.0},
      {"jump back, second sample", {10.0, 10.001, 1.0, 1.001}, 1.001},
      {"bursts of one stamp", {10.0, 10.0, 10.0, 10.005}, 10.0},
  };
  for (const Case& c : cases) {
    ImuClock clock;
    double value = 0.0;
    for (double t : c.stamps) value = clock.add(t);
    EXPECT_EQ(value, c.clock) << c.name;
  }
}

// Catches a scan of a LiDAR clock stepped ahead alone deskewed on the IMU
// samples of the time its stamp says, or reported at the IMU clock's time
// rather than its own: after one scan in time, the clock runs 2 s ahead
// while the IMU goes on, and the clouds after it keep that lead.
TEST(SyncWorker, ScansOfALidarClockSteppedAheadMoveOntoTheImuClock) {
  // lidar.as_sync judges the clock the same way: a scan taken on its stamps
  // would find no IMU sample of its time.
  for (const bool as_sync : {false, true}) {
    SCOPED_TRACE(as_sync ? "as_sync" : "waiting");
    LogCapture& log = LogCapture::install();
    Harness h({.as_sync = as_sync});
    h.send_imu_every(0.05, 10.00, 10.10);
    h.send_arriving_scan({.header = 10.0, .max_time = 0.1, .number = 1});
    h.send_imu_every(0.05, 10.15, 10.20);
    h.send_arriving_scan({.header = 12.1, .max_time = 0.1, .number = 2});
    for (int k = 1; k <= 3; ++k) {
      h.send_imu_every(0.05, 10.15 + 0.1 * k, 10.20 + 0.1 * k);
      h.send_arriving_scan(
          {.header = 12.1 + 0.1 * k, .max_time = 0.1, .number = static_cast<std::uint64_t>(2 + k)});
    }
    // The worker holds the first scan until a token comes: every cloud has
    // come by the time it judges the second.
    h.send_token();
    h.send_token();
    const SyncedFrame first = h.next_frame();
    EXPECT_EQ(first.stamp, stamp_at(10.1));
    EXPECT_FALSE(first.lidar_stamp);
    const SyncedFrame second = h.next_frame();
    EXPECT_EQ(second.scan_number, 2u);
    EXPECT_EQ(second.stamp, stamp_at(10.2));
    ASSERT_TRUE(second.lidar_stamp);
    EXPECT_EQ(*second.lidar_stamp, stamp_at(12.2));
    const std::vector<Call> calls = h.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_DOUBLE_EQ(calls[1].span_start, 10.1);
    expect_times(calls[1].imu_times, times({10.15, 10.20}));
    EXPECT_EQ(log.count("The LiDAR clock runs 2.000 s ahead of the IMU clock: its scans are moved "
                        "onto the IMU clock"),
              1u);
  }
}

// Catches a step kept for the clouds that came while the IMU was held up
// after the LiDAR's clock came right: their stamps went back by the step
// from one sweep to the next, and stand as they are.
TEST(SyncWorker, ALidarClockThatComesRightWhileTheImuIsHeldIsNoLongerMoved) {
  LogCapture::install();
  Harness h({});
  h.send_imu_every(0.05, 10.00, 10.10);
  h.send_arriving_scan({.header = 10.0, .max_time = 0.1, .number = 1});
  for (int k = 0; k < 4; ++k) {
    h.send_imu_every(0.05, 10.15 + 0.1 * k, 10.20 + 0.1 * k);
    h.send_arriving_scan(
        {.header = 12.1 + 0.1 * k, .max_time = 0.1, .number = static_cast<std::uint64_t>(2 + k)});
  }
  // The IMU is held up; the next sweep comes on the right clock.
  h.send_arriving_scan({.header = 10.5, .max_time = 0.1, .number = 6});
  h.send_imu_every(0.05, 10.55, 10.80);
  // Tokens only now: every cloud has come before the second is judged.
  for (int i = 0; i < 6; ++i) h.send_token();
  for (std::uint64_t number = 1; number <= 5; ++number) {
    EXPECT_EQ(h.next_frame().scan_number, number);
  }
  const SyncedFrame frame = h.next_frame();
  EXPECT_EQ(frame.scan_number, 6u);
  EXPECT_EQ(frame.stamp, stamp_at(10.6));
  EXPECT_FALSE(frame.lidar_stamp);
}

// Catches a step of the LiDAR clock that begins and ends while the IMU is
// held up: the scans of the step went into the chain bridged over seconds
// that never passed, and the scans after it, on the right clock, would lie
// behind the chain and be dropped. Once the stamps come back by the leap,
// the chain is taken back by it, at the scan that came back or, where it
// came before the step's last scan was judged, at that scan, moved back
// with it; the IMU, held throughout, has spent nothing since.
TEST(SyncWorker, AStepWhollyInsideAnImuHoldUpIsTakenBackWhenTheStampsComeBack) {
  for (const bool came_back_first : {false, true}) {
    SCOPED_TRACE(came_back_first);
    LogCapture& log = LogCapture::install();
    Harness h({.as_sync = true});
    h.send_imu_every(0.05, 10.00, 10.10);
    // The IMU is held up from here; the LiDAR's clock leaps 2 s at scan 4,
    // which is sent as stamped: a LiDAR silence as far as anyone can tell.
    h.send_arriving_sweeps(1, {10.0, 10.1, 10.2, 12.3, 12.4, 12.5});
    for (int i = 0; i < 5; ++i) h.send_token();
    for (std::uint64_t number = 1; number <= 5; ++number) {
      EXPECT_EQ(h.next_frame().scan_number, number);
    }
    // Scan 7 is judged after scan 8 came back by the leap, or before.
    h.send_arriving_sweeps(7, {12.6});
    if (!came_back_first) {
      h.send_token();
      h.send_token();
      EXPECT_EQ(h.next_frame().stamp, stamp_at(12.6));
      EXPECT_EQ(h.next_frame().stamp, stamp_at(12.7));
    }
    h.send_arriving_sweeps(8, {10.7, 10.8});
    for (int i = came_back_first ? 0 : 2; i < 4; ++i) h.send_token();
    if (came_back_first) {
      EXPECT_EQ(h.next_frame().stamp, stamp_at(12.6));
      const SyncedFrame moved = h.next_frame();
      EXPECT_EQ(moved.scan_number, 7u);
      EXPECT_EQ(moved.stamp, stamp_at(10.7));
      EXPECT_EQ(moved.lidar_stamp, stamp_at(12.7));
    }
    for (std::uint64_t number = 8; number <= 9; ++number) {
      const SyncedFrame frame = h.next_frame();
      EXPECT_EQ(frame.scan_number, number);
      EXPECT_FALSE(frame.lidar_stamp);
    }
    const std::vector<Call> calls = h.calls();
    ASSERT_EQ(calls.size(), 9u);
    EXPECT_NEAR(calls[3].span_start, 10.3, 1e-9);  // bridged over the leap
    EXPECT_NEAR(calls[6].span_start, came_back_first ? 10.6 : 12.6, 1e-9);
    EXPECT_NEAR(calls[7].span_start, 10.7, 1e-9);  // taken back at the latest
    EXPECT_EQ(log.count("No imu data in span"), 0u);
  }
}

// Catches the scans of a LiDAR clock stepped back while the IMU is held up
// dropped for lying behind the chain: the clouds after the leap go on from
// its stamps, which tells a step, and its scans move onto the IMU clock;
// those after it came right stand as they are. A leap back that the next
// sweep does not go on from is no step, and its scan stays behind.
TEST(SyncWorker, AStepBackWhileTheImuIsHeldUpMovesOntoTheImuClock) {
  {
    LogCapture& log = LogCapture::install();
    Harness h({.as_sync = true});
    h.send_imu_every(0.05, 10.00, 10.10);
    // The IMU is held up from here; the LiDAR's clock steps 2 s back at
    // scan 4 and comes right at scan 8.
    h.send_arriving_sweeps(1, {10.0, 10.1, 10.2, 8.3, 8.4, 8.5, 8.6, 10.7, 10.8});
    for (int i = 0; i < 9; ++i) h.send_token();
    for (std::uint64_t number = 1; number <= 9; ++number) {
      const SyncedFrame frame = h.next_frame();
      ASSERT_EQ(frame.scan_number, number);
      EXPECT_EQ(frame.stamp, stamp_at(10.0 + 0.1 * static_cast<double>(number)));
      EXPECT_EQ(frame.lidar_stamp.has_value(), number >= 4 && number <= 7) << number;
    }
    EXPECT_EQ(log.count("The LiDAR clock runs 2.000 s behind the IMU clock: its scans are moved "
                        "onto the IMU clock"),
              1u);
    EXPECT_EQ(log.count("No imu data in span"), 0u);
  }
  {
    LogCapture& log = LogCapture::install();
    Harness h({.as_sync = true});
    h.send_imu_every(0.05, 10.00, 10.10);
    h.send_arriving_sweeps(1, {10.0, 10.1, 10.2, 8.3, 10.4, 10.5, 10.6});
    for (int i = 0; i < 6; ++i) h.send_token();
    for (const std::uint64_t number : {1u, 2u, 3u, 5u, 6u, 7u}) {
      const SyncedFrame frame = h.next_frame();
      EXPECT_EQ(frame.scan_number, number);
      EXPECT_FALSE(frame.lidar_stamp);
    }
    EXPECT_EQ(log.count("No imu data in span"), 1u);
  }
}

// Catches a chain left on the old clock after both clocks went back while
// the IMU was lost: the LiDAR's leap back reads as a step of its own clock
// until the IMU comes again with the clouds' stamps on its clock, and the
// scans after it would lie behind the chain, dropped until their stamps
// caught up with it. The chain goes back by the step instead.
TEST(SyncWorker, BothClocksGoingBackWhileTheImuIsLostTakeTheChainBack) {
  LogCapture& log = LogCapture::install();
  Harness h({.as_sync = true});
  h.send_imu_every(0.05, 10.00, 10.10);
  // The IMU is lost from here; both clocks go 0.5 s back at scan 4.
  h.send_arriving_sweeps(1, {10.0, 10.1, 10.2, 9.8, 9.9, 10.0, 10.1});
  for (int i = 0; i < 7; ++i) h.send_token();
  for (std::uint64_t number = 1; number <= 7; ++number) {
    const SyncedFrame frame = h.next_frame();
    ASSERT_EQ(frame.scan_number, number);
    EXPECT_EQ(frame.lidar_stamp.has_value(), number >= 4) << number;
  }
  // The IMU comes again, its stamps past its last sample.
  h.send_imu_every(0.05, 10.15, 10.25);
  h.send_arriving_sweeps(8, {10.2, 10.3});
  for (int i = 0; i < 2; ++i) h.send_token();
  for (std::uint64_t number = 8; number <= 9; ++number) {
    const SyncedFrame frame = h.next_frame();
    ASSERT_EQ(frame.scan_number, number);
    EXPECT_FALSE(frame.lidar_stamp) << number;
  }
  const std::vector<Call> calls = h.calls();
  ASSERT_EQ(calls.size(), 9u);
  EXPECT_NEAR(calls[6].span_start, 10.6, 1e-9);
  EXPECT_NEAR(calls[7].span_start, 10.2, 1e-9);
  expect_times(calls[7].imu_times, times({10.25}));
  EXPECT_EQ(log.count("Both clocks went 0.500 s back while no IMU sample came: the scans go on "
                      "from 10.200000 s"),
            1u);
  EXPECT_EQ(log.count("No imu data in span"), 0u);
}

// Catches sweeps a driver held back during an IMU hold-up and handed over
// after a newer one taken for the end of a step: their stamps fall back onto
// the sweeps' cadence as a step's would, but a single sweep ahead of them is
// no step, and the chain stays where it is.
TEST(SyncWorker, ASweepHandedOverLateIsNotTakenForTheEndOfAStep) {
  LogCapture& log = LogCapture::install();
  Harness h({.as_sync = true});
  h.send_imu_every(0.05, 10.00, 10.10);
  h.send_arriving_sweeps(1, {10.0, 10.1, 10.2, 10.7, 10.4, 10.8});
  for (int i = 0; i < 5; ++i) h.send_token();
  for (const std::uint64_t number : {1u, 2u, 3u, 4u, 6u}) {
    EXPECT_EQ(h.next_frame().scan_number, number);
  }
  const std::vector<Call> calls = h.calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_NEAR(calls[4].span_start, 10.8, 1e-9);
  EXPECT_EQ(log.count("No imu data in span"), 1u);
}

}  // namespace
}  // namespace brisel
