#pragma once

// The filtering thread: converts each cloud by vendor, filters and
// downsamples it into a FilteredScan for the sync worker.

#include <atomic>
#include <cstdint>
#include <memory>

#include "brisel/messages.hpp"
#include "platform/channel.hpp"
#include "tavrine_core/setting_enums.hpp"
#include "tavrine_core/settings.hpp"

namespace brisel {

/// What the filtering thread owns for its whole life.
struct FilterThreadContext {
  tavrine_core::PreprocessingSettings settings;
  platform::channel::Receiver<PointCloudItem> clouds;
  platform::channel::Sender<FilteredScan> scans;
  std::shared_ptr<std::atomic<std::uint64_t>> occupancy;
  tavrine_core::LidarVendor vendor;
};

/// The filtering thread's body: runs until its channels disconnect; never throws.
void filter_thread(FilterThreadContext context);

}  // namespace brisel
