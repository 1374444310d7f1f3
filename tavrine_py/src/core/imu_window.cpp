#include "imu_window.hpp"

#include <utility>

namespace tavrine_py {

ImuWindowStep ImuInitBuffer::push(const brisel::ImuMessage& sample) {
  const double t = sample.stamp.seconds();
  if (!start_ || *start_ > t) {
    if (start_ && pending_) pending_->clear();
    start_ = t;
  }
  ImuWindowStep step;
  if (window_ <= 0.0) {
    if (pending_) {
      pending_->push_back(sample);
      step.batch = std::move(pending_);
      pending_.reset();
    }
    step.forward = true;
    return step;
  }
  if (t - *start_ < window_) {
    if (pending_) {
      pending_->push_back(sample);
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

void ImuInitBuffer::reopen(std::vector<brisel::ImuMessage> batch,
                           const brisel::ImuMessage& trigger) {
  if (window_ > 0.0) batch.push_back(trigger);
  if (pending_) {
    // Samples held meanwhile by an overlapping call come after the batch.
    batch.insert(batch.end(), pending_->begin(), pending_->end());
  }
  pending_ = std::move(batch);
}

}  // namespace tavrine_py
