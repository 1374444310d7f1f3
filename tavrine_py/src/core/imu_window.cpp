/*
 * Sorts IMU samples into held, handed over as a batch, or forwarded. An engaged pending_ means a
 * window is still collecting; once it is reset, later pushes only forward. After a refused batch,
 * restart_after_refusal() engages pending_ again and, for a positive window, feeds the trigger
 * back through push().
 */
#include "imu_window.hpp"

#include <utility>

#include "tavrine_reg/initialisation_sample.hpp"

namespace tavrine_py {

ImuWindowStep ImuInitBuffer::push(const brisel::ImuMessage& sample) {
  ImuWindowStep step;
  if (pending_ && !tavrine_reg::usable_for_initialisation(sample)) {
    step.left_out = true;
    return step;
  }
  const double t = sample.stamp.seconds();
  if (!start_ || *start_ > t) {
    if (start_ && pending_) pending_->clear();
    start_ = t;
  }
  if (window_ <= 0.0) {
    if (pending_) {
      pending_->push_back(sample);
      step.batch = std::move(pending_);
      // A moved-from optional stays engaged, so it is this reset that ends collecting.
      pending_.reset();
    }
    step.forward = true;
    return step;
  }
  if (t - *start_ < window_) {
    if (pending_) {
      hold(sample);
      return step;
    }
    step.forward = true;
    return step;
  }
  if (pending_) {
    if (!pending_->empty()) step.batch = std::move(pending_);
    pending_.reset();
  }
  step.forward = true;
  return step;
}

void ImuInitBuffer::restart_after_refusal(const brisel::ImuMessage& trigger) {
  if (!pending_) {
    pending_.emplace();
    start_.reset();
  }
  // With start_ reset above, the trigger lies 0 s into the new window and is held, so the returned
  // step can be dropped.
  if (window_ > 0.0) (void)push(trigger);
}

void ImuInitBuffer::hold(const brisel::ImuMessage& sample) {
  if (pending_->size() < kMaxHeld) {
    pending_->push_back(sample);
  } else {
    // The newest sample stays last: the first prediction interval starts
    // from the batch's last sample.
    pending_->back() = sample;
  }
}

}  // namespace tavrine_py
