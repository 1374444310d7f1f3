#include "filtering/filter_thread.hpp"

#include "platform/log.hpp"

namespace brisel {

// Placeholder until the conversion and filters land: takes every cloud off
// the intake queue and drops it, keeping the occupancy count honest.
void filter_thread(FilterThreadContext context) {
  try {
    PointCloudItem item;
    while (context.clouds.recv(item) == platform::channel::RecvStatus::Received) {
      std::uint64_t seen = context.occupancy->load();
      while (seen > 0 && !context.occupancy->compare_exchange_weak(seen, seen - 1)) {
      }
      item = PointCloudItem();
    }
  } catch (...) {
    platform::log::error("brisel", "Filtering thread stopped: unknown exception");
  }
}

}  // namespace brisel
