/*
 * Runs the filtering thread on real bounded channels and checks its scans, log lines, occupancy
 * count and end. A test pushes hand-built two-point clouds into one channel, closes an end to
 * provoke the shutdown, then reads what came out. The log capture must be declared before the
 * harness: locals are destroyed in reverse order, so the thread is joined while the capture it
 * logs into still exists.
 */
#include "filtering/filter_thread.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "filter_test_support.hpp"
#include "platform/log.hpp"
#include "tavrine_core/log_debouncer.hpp"

namespace brisel {
namespace {

using namespace std::chrono_literals;
using platform::channel::RecvStatus;
using testing::make_cloud;
using testing::xyz_and;

constexpr auto kWait = 10s;

// Records of the `brisel` target, captured for the duration of a test.
class Records {
 public:
  Records() {
    platform::log::install_for_testing(
        "brisel=info", [this](platform::log::Level level, std::string_view, std::string_view text) {
          std::lock_guard lock(mutex_);
          const char* tag = level == platform::log::Level::Error  ? "E "
                            : level == platform::log::Level::Warn ? "W "
                                                                  : "I ";
          lines_.push_back(tag + std::string(text));
        });
  }
  ~Records() { platform::log::install_for_testing("off"); }
  std::vector<std::string> lines() {
    // Records arrive on the filtering thread while the test reads, so the copy is taken under the
    // lock.
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Two points 5 m and 6 m ahead, in different voxels at the 1 m leaf. The second carries `t_ns`;
// with 0 no point is later than the stamp and the cloud is dropped.
PointCloudItem ouster_item(std::uint64_t scan_number, std::uint32_t t_ns) {
  return PointCloudItem{
      make_cloud(xyz_and({{"intensity", PointField::kFloat32}, {"t", PointField::kUint32}}),
                 {{5, 0, 0, 10, 0}, {6, 0, 0, 10, static_cast<double>(t_ns)}}),
      scan_number, CloudArrival{}};
}

// A filtering thread on its own channels; `finished` is ready once it ends.
struct Harness {
  Harness() {
    auto [cloud_tx, cloud_rx] = platform::channel::bounded<PointCloudItem>(4);
    auto [scan_tx, scan_rx] = platform::channel::bounded<FilteredScan>(8);
    clouds = std::move(cloud_tx);
    scans = std::move(scan_rx);
    FilterThreadContext context{testing::open_settings(), std::move(cloud_rx), std::move(scan_tx),
                                occupancy, tavrine_core::LidarVendor::Ouster};
    // The task's future can be waited on with a time limit, which join() cannot.
    std::packaged_task<void()> task(
        [context = std::move(context)]() mutable { filter_thread(std::move(context)); });
    finished = task.get_future();
    thread = std::thread(std::move(task));
  }
  ~Harness() {
    // Both ends close before the join: a thread waiting for a cloud or for room in the scan queue
    // could otherwise never return.
    clouds.reset();
    scans.reset();
    if (thread.joinable()) thread.join();
  }

  platform::channel::Sender<PointCloudItem> clouds;
  platform::channel::Receiver<FilteredScan> scans;
  // Initialised before the constructor body runs, which shares it with the thread's context.
  std::shared_ptr<std::atomic<std::uint64_t>> occupancy =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::future<void> finished;
  std::thread thread;
};

// Catches scans sent for dropped clouds, lost scan numbers, a timing set not
// carried, an occupancy that wraps below 0, and a thread that does not end
// (silently) once its input disconnects.
TEST(FilterThread, ScansOutDropsLoggedAndEndsOnDisconnect) {
  tavrine_core::reset_debouncer_for_testing();  // the drop's Warn is debounced
  Records records;
  Harness h;
  // The clouds go straight into the channel, so nothing counts them up: 1 stands for three clouds,
  // and the final 0 shows that the count stops there.
  h.occupancy->store(1);
  PointCloudItem broken = ouster_item(2, 0);
  broken.cloud.fields.pop_back();                                                    // no "t"
  ASSERT_EQ(h.clouds.send(ouster_item(1, 0)), platform::channel::SendStatus::Sent);  // all t = 0
  ASSERT_EQ(h.clouds.send(std::move(broken)), platform::channel::SendStatus::Sent);
  ASSERT_EQ(h.clouds.send(ouster_item(3, 1000)), platform::channel::SendStatus::Sent);
  h.clouds.reset();

  FilteredScan scan;
  ASSERT_EQ(h.scans.recv_for(scan, kWait), RecvStatus::Received);
  EXPECT_EQ(scan.scan_number, 3u);
  EXPECT_EQ(scan.payload.points.size(), 2u);
  // 1000 ns is 1e-6 s, rounded to float before widening; the double 1e-6 would not compare equal.
  EXPECT_EQ(scan.payload.max_time, static_cast<double>(1e-6f));
  const tavrine_core::Evaluation* span = scan.timing.find("filter_downsample");
  ASSERT_NE(span, nullptr);
  // The two dropped clouds send no scan, so their spans arrive with the third: 1 + 1 + 1.
  EXPECT_EQ(span->count, 3u);
  EXPECT_EQ(h.scans.recv_for(scan, kWait), RecvStatus::Disconnected);
  // Once the thread has ended, no further record or count change can follow the checks below.
  ASSERT_EQ(h.finished.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(h.occupancy->load(), 0u);
  EXPECT_EQ(
      records.lines(),
      (std::vector<std::string>{
          "W Pointcloud dropped: no point time lies after the header stamp. The header is likely "
          "stamped at the end of the sweep, as some drivers do by default, so every point time "
          "lies at or before it; stamp it at the sweep's start.",
          "I Pointcloud was filtered out",
          "E Error processing pointcloud: Some fields are not found in the message: [\"t\"]"}));
}

// Catches a thread that keeps running (or logs nothing) once the sync worker
// has gone.
TEST(FilterThread, EndsWhenTheScanReceiverIsGone) {
  Records records;
  Harness h;
  h.scans.reset();
  // The nonzero time matters: with 0 the cloud would be dropped and no send attempted.
  ASSERT_EQ(h.clouds.send(ouster_item(1, 1000)), platform::channel::SendStatus::Sent);
  ASSERT_EQ(h.finished.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(records.lines(),
            std::vector<std::string>{"I Closing filtering Thread: sending on a closed channel"});
}

}  // namespace
}  // namespace brisel
