#pragma once

// The filtering thread: takes each queued point cloud, turns it into a
// filtered, downsampled scan and hands it to the sync worker.

#include <atomic>
#include <cstdint>
#include <memory>

#include "brisel/messages.hpp"
#include "lib/doorbell.hpp"
#include "platform/channel.hpp"
#include "tavrine_core/setting_enums.hpp"
#include "tavrine_core/settings.hpp"

namespace brisel {

/// Everything the filtering thread owns; moved into it at start.
struct FilterThreadContext {
  tavrine_core::PreprocessingSettings settings;
  platform::channel::Receiver<PointCloudItem> clouds;
  platform::channel::Sender<FilteredScan> scans;
  std::shared_ptr<std::atomic<std::uint64_t>> occupancy;
  tavrine_core::LidarVendor vendor;
  /// Rung after each scan sent and once the thread has let go of `scans`
  /// (the sync worker may sleep on it); may be null.
  std::shared_ptr<Doorbell> doorbell = nullptr;
};

/// The filtering thread's body: runs until its channels disconnect; never throws.
void filter_thread(FilterThreadContext context);

}  // namespace brisel
