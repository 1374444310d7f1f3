#pragma once

// The time window of one scan: points whose time lies far from the rest of
// their scan (a cloud in another unit, a wrong byte order or field datatype)
// are dropped before they can stretch the scan's time span.

#include <vector>

#include "brisel/messages.hpp"

namespace brisel {

/// Longest time, seconds, that a scan's points may lie after the scan's own
/// start: ten sweeps of a 10 Hz sensor. No real sweep lasts that long, and a
/// span stretched further would make the sync worker wait for IMU data that
/// have nothing to do with the scan.
inline constexpr double kScanTimeWindow = 1.0;

/// Keeps, in their order, the points of `points` whose time lies within
/// kScanTimeWindow after the scan's own start and drops the others, as a
/// point with a time that is not finite is dropped. The own start is the
/// earliest time of the window [s, s + kScanTimeWindow] that holds the most
/// points, so that neither a far-future nor a far-past time moves it; among
/// windows holding as many, the one nearest time 0 (the header stamp) wins,
/// then the earliest. A scan whose times all fit changes in no way; only
/// then is no work list touched. `times` is working storage.
void keep_scan_time_window(std::vector<ScanPoint>& points, std::vector<float>& times);

}  // namespace brisel
