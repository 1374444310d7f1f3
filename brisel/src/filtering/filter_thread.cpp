/*
 * Turns queued point clouds into scans, one at a time and in the order received. Each cloud passes
 * from the receive through process to the send, and then the doorbell rings. A cloud that fails or
 * yields no payload is logged and skipped, while a failed receive or send ends the loop; either
 * way filter_thread then lets go of the scans sender and rings once more.
 */
#include "filtering/filter_thread.hpp"

#include <exception>
#include <optional>
#include <utility>

#include "filtering/filter_downsample.hpp"
#include "platform/log.hpp"
#include "tavrine_core/timing.hpp"

namespace brisel {
namespace {

constexpr const char* kTarget = "brisel";

// One fewer queued cloud; never below 0.
void release_queue_slot(std::atomic<std::uint64_t>& occupancy) noexcept {
  std::uint64_t current = occupancy.load(std::memory_order_relaxed);
  // A failed exchange reloads `current`, so zero is tested again before each retry; a plain
  // decrement at 0 would wrap to 2^64 - 1.
  while (current != 0 &&
         !occupancy.compare_exchange_weak(current, current - 1, std::memory_order_relaxed)) {
  }
}

// The outcome of one cloud; a failure that escapes the conversion (such as
// memory running out) drops that cloud alone.
platform::Result<std::optional<ScanPayload>> process(const PointCloudItem& item,
                                                     const FilterThreadContext& context,
                                                     tavrine_core::TimingSet& timing,
                                                     FilterWork& work) {
  try {
    return filter_downsample(item.cloud, context.settings, context.vendor, timing, work);
  } catch (const std::exception& e) {
    // Anything not derived from std::exception passes through here and ends the thread in
    // filter_thread.
    return platform::Error(e.what());
  }
}

void run(FilterThreadContext& context) {
  tavrine_core::TimingSet timing;
  FilterWork work;
  for (;;) {
    PointCloudItem item;
    if (context.clouds.recv(item) != platform::channel::RecvStatus::Received) return;
    // Released before the conversion, so the count covers waiting clouds and not the one in work.
    if (context.occupancy) release_queue_slot(*context.occupancy);

    timing.start("filter_downsample");
    auto outcome = process(item, context, timing, work);
    // Cannot fail: the span was started just above.
    (void)timing.stop("filter_downsample");

    if (!outcome.ok()) {
      platform::log::error(kTarget, "Error processing pointcloud: {}", outcome.error().message());
      continue;
    }
    if (!outcome->has_value()) {
      platform::log::info(kTarget, "Pointcloud was filtered out");
      continue;
    }
    FilteredScan scan{std::move(**outcome), item.scan_number, timing, item.arrival};
    if (context.scans.send(scan) != platform::channel::SendStatus::Sent) {
      platform::log::info(kTarget, "Closing filtering Thread: {}", "sending on a closed channel");
      return;
    }
    if (context.doorbell) context.doorbell->ring();
  }
}

}  // namespace

void filter_thread(FilterThreadContext context) {
  try {
    run(context);
  } catch (const std::exception& e) {
    platform::log::error(kTarget, "Filtering thread failed: {}", e.what());
  } catch (...) {
    platform::log::error(kTarget, "Filtering thread failed");
  }
  // The sync worker, asleep, finds the scans channel closed.
  context.scans.reset();
  // Rung only after the reset: a worker woken earlier could find the channel still open and sleep
  // again.
  if (context.doorbell) context.doorbell->ring();
}

}  // namespace brisel
