// The engine behind a Handle: the registration pipeline, which starts the
// preprocessing with its prediction, the IMU initialisation sink over the
// same state, and the processing side that registers each frame.

#include "engine.hpp"

#include <utility>

#include "tavrine_reg/pipeline.hpp"

namespace tavrine_py {

struct FrameProcessor::Impl {
  tavrine_reg::RegistrationPipeline pipeline;
};

FrameProcessor::FrameProcessor() = default;
FrameProcessor::FrameProcessor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FrameProcessor::FrameProcessor(FrameProcessor&&) noexcept = default;
FrameProcessor& FrameProcessor::operator=(FrameProcessor&&) noexcept = default;
FrameProcessor::~FrameProcessor() = default;

std::optional<tavrine_reg::OdometryRecord> FrameProcessor::process(
    brisel::SyncedFrame frame, platform::channel::Sender<brisel::ReadySignal>& ready) {
  // A seeding frame gives no record of its own: report the filter's state
  // with the frame's number, stamp and rate, read after the map took it in.
  const std::uint64_t scan_id = frame.scan_number;
  const brisel::Stamp stamp = frame.stamp;
  const std::array<double, 3> rate = frame.angular_velocity;
  std::optional<tavrine_reg::OdometryRecord> record =
      tavrine_reg::process_frame(impl_->pipeline, std::move(frame), &ready);
  if (record) return record;
  return tavrine_reg::state_record(impl_->pipeline, scan_id, stamp, rate);
}

platform::Result<EngineParts> start_engine(const tavrine_core::Settings& settings,
                                           platform::channel::Receiver<brisel::ReadySignal> ready) {
  platform::Result<tavrine_reg::RegistrationPipeline> pipeline =
      tavrine_reg::RegistrationPipeline::create(settings);
  if (!pipeline.ok()) return std::move(pipeline).error();
  tavrine_reg::ImuInitSink sink = tavrine_reg::make_imu_init_sink(*pipeline);
  platform::Result<tavrine_reg::AttachedPreprocessor> attached =
      tavrine_reg::attach_preprocessor(*pipeline, std::move(ready));
  if (!attached.ok()) return std::move(attached).error();

  EngineParts parts;
  parts.preprocessor = std::move(attached->preprocessor);
  parts.frames = std::move(attached->frames);
  parts.imu_init_sink = [sink = std::move(sink)](const std::vector<brisel::ImuMessage>& samples) {
    return sink(samples);
  };
  parts.processor = FrameProcessor(
      std::make_unique<FrameProcessor::Impl>(FrameProcessor::Impl{std::move(*pipeline)}));
  return parts;
}

}  // namespace tavrine_py
