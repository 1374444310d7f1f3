/*
 * Measures how long named spans run and keeps statistics on each. Time is charged in steps:
 * start(), stop() and merge() first call advance(), which adds the time since checkpoint_ to the
 * spans then running, so overlapping spans each get the full step. stop() hands the accumulated
 * time to record_run().
 */
#include "tavrine_core/timing.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace tavrine_core {
namespace {

using std::chrono::nanoseconds;

nanoseconds add_durations(nanoseconds a, nanoseconds b) {
  nanoseconds::rep sum = 0;
  if (__builtin_add_overflow(a.count(), b.count(), &sum)) {
    throw std::overflow_error("overflow when adding durations");
  }
  return nanoseconds(sum);
}

// Records one completed run of `run` in the moving average, the Welford
// mean and variance and the maximum.
void record_run(Evaluation& e, nanoseconds run) {
  e.count += 1;
  e.last_duration = run;
  e.total_duration = add_durations(e.total_duration, run);

  const auto sample = static_cast<double>(run.count() / 1000);  // whole microseconds

  e.samples.push_back(sample);
  if (static_cast<double>(e.samples.size()) > e.window) {
    // The new sample is already in the queue, so the front is the one leaving the window.
    e.average += (sample - e.samples.front()) / e.window;
    e.samples.pop_front();
  } else {
    // Divides by the full window even while it fills: with a window of 4, a first sample of 8 adds
    // 2.
    e.average += sample / e.window;
  }

  const auto n = static_cast<double>(e.count);
  const double old_mean = e.mean;
  const double new_mean = old_mean + (sample - old_mean) / n;
  // Needs both means: samples 2 then 4 move the mean from 2 to 3 and add (4 - 3) * (4 - 2) = 2.
  e.m2 += (sample - new_mean) * (sample - old_mean);
  e.mean = new_mean;

  if (e.count > 1 && run > e.max_duration) e.max_duration = run;
}

}  // namespace

Evaluation::Evaluation(std::string name) : span_name(std::move(name)) {}

TimingSet::TimingSet() : TimingSet(&steady_now) {}

TimingSet::TimingSet(MonotonicNow now) : now_(now), checkpoint_(now()) {}

void TimingSet::advance() {
  // A clock never runs back; should one, the step counts as no time.
  const nanoseconds elapsed = std::max(nanoseconds(0), now_() - checkpoint_);
  for (Evaluation& e : evaluations_) {
    if (e.running) e.accumulated = add_durations(e.accumulated, elapsed);
  }
}

void TimingSet::start(std::string_view name) {
  advance();
  bool found = false;
  for (Evaluation& e : evaluations_) {
    if (e.span_name == name) {
      e.running = true;
      // Restarting a running span discards the time it had gathered.
      e.accumulated = nanoseconds(0);
      found = true;
    }
  }
  if (!found) evaluations_.emplace_back(std::string(name));
  // A fresh reading, so the time spent in this call is charged to no span.
  checkpoint_ = now_();
}

platform::Status TimingSet::stop(std::string_view name) {
  advance();
  Evaluation* evaluation = nullptr;
  for (Evaluation& e : evaluations_) {
    if (e.span_name == name) {
      evaluation = &e;
      break;
    }
  }
  if (evaluation == nullptr) return platform::Error("Evaluation not found");
  evaluation->running = false;
  record_run(*evaluation, evaluation->accumulated);
  checkpoint_ = now_();
  return {};
}

void TimingSet::merge(const TimingSet& other) {
  if (&other == this) {
    // advance() would change `other` too; the copy keeps the accumulated times as they stood at
    // the call.
    const TimingSet copy = other;
    merge(copy);
    return;
  }
  advance();
  for (const Evaluation& o : other.evaluations_) {
    bool found = false;
    for (Evaluation& e : evaluations_) {
      if (e.span_name != o.span_name) continue;
      found = true;
      if (e.running) {
        // A running span gains only the other's time; its statistics stay its own.
        e.accumulated = add_durations(e.accumulated, o.accumulated);
      } else {
        e = o;  // same name; the statistics are taken over, not added
        e.running = false;
      }
    }
    // The copy keeps its running flag, so a running span goes on gathering time here from the new
    // checkpoint.
    if (!found) evaluations_.push_back(o);
  }
  checkpoint_ = now_();
}

const Evaluation* TimingSet::find(std::string_view name) const noexcept {
  for (const Evaluation& e : evaluations_) {
    if (e.span_name == name) return &e;
  }
  return nullptr;
}

}  // namespace tavrine_core
