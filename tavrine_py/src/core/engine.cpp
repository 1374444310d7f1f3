// Pass-through engine, standing in until registration is built: the
// prediction leaves the points as they are, the IMU window's batch goes
// nowhere, and every frame becomes a record with an identity pose and the
// frame's own points. It paces the sync worker exactly as the real
// estimator will (one ready token per frame that does not seed the map).

#include "engine.hpp"

#include <utility>

namespace tavrine_py {

struct FrameProcessor::Impl {};

FrameProcessor::FrameProcessor() = default;
FrameProcessor::FrameProcessor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FrameProcessor::FrameProcessor(FrameProcessor&&) noexcept = default;
FrameProcessor& FrameProcessor::operator=(FrameProcessor&&) noexcept = default;
FrameProcessor::~FrameProcessor() = default;

std::optional<tavrine_reg::OdometryRecord> FrameProcessor::process(
    brisel::SyncedFrame frame, platform::channel::Sender<brisel::ReadySignal>& ready) {
  tavrine_reg::OdometryRecord record;
  record.scan_id = frame.scan_number;
  record.stamp_sec = frame.stamp.sec;
  record.stamp_nanosec = frame.stamp.nanosec;
  record.angular_velocity = frame.angular_velocity;
  if (frame.seeding) return record;  // the state record: no points, no frame id
  ready.send(brisel::ReadySignal{});
  record.frame_id = std::move(frame.frame_id);
  record.points = frame.full_cloud ? std::move(*frame.full_cloud) : std::move(frame.points);
  return record;
}

platform::Result<EngineParts> start_engine(const tavrine_core::Settings& settings,
                                           platform::channel::Receiver<brisel::ReadySignal> ready) {
  const tavrine_core::PreprocessingSettings& pre = settings.preprocessing;
  brisel::CalibrationArgs calibration{pre.calibration_parameter_file, pre.calibration_samples,
                                      pre.calibration_gyroscope};
  brisel::PredictionCallback prediction = [](const brisel::PredictionRequest&) {};
  platform::Result<std::unique_ptr<brisel::Preprocessor>> started =
      brisel::start_preprocessor(pre.ahrs_method, std::move(calibration), pre,
                                 std::move(prediction), pre.gravity, pre.vendor, std::move(ready));
  if (!started.ok()) return std::move(started).error();
  EngineParts parts;
  parts.preprocessor = std::move(*started);
  parts.frames = brisel::take_frame_receiver(*parts.preprocessor);
  parts.imu_init_sink = [](const std::vector<brisel::ImuMessage>&) { return platform::Status(); };
  parts.processor = FrameProcessor(std::make_unique<FrameProcessor::Impl>());
  return parts;
}

}  // namespace tavrine_py
