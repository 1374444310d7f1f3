#pragma once

// The processing thread of a Handle: takes each synchronised frame, has the
// engine register it and delivers the result to the Python callback (as a
// dict, under the interpreter lock) or to the odometry channel.

#include <atomic>
#include <memory>

#include "brisel/messages.hpp"
#include "core/base_link.hpp"
#include "core/engine.hpp"
#include "handle.hpp"
#include "platform/channel.hpp"
#include "tavrine_core/settings.hpp"
#include "tavrine_reg/odometry_record.hpp"

namespace tavrine_py {

/// The state moved into the processing thread.
struct ProcessingContext {
  FrameProcessor processor;
  tavrine_core::Settings settings;
  BaseLinkTransforms transforms;
  platform::channel::Receiver<brisel::SyncedFrame> frames;
  platform::channel::Sender<tavrine_reg::OdometryRecord> odometry;
  platform::channel::Sender<brisel::ReadySignal> ready;
  std::shared_ptr<CallbackSlot> callback_slot;
  std::shared_ptr<std::atomic<bool>> closed_flag;
};

/// The thread's body: sends the first ready token, then processes frames
/// until the frame channel disconnects. A failure inside the engine ends the
/// loop with an Error record; nothing escapes but the unwinding with which
/// the interpreter ends threads at its shutdown.
void processing_loop(ProcessingContext context);

}  // namespace tavrine_py
