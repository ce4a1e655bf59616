#pragma once
// Encoding a page's screencast frames into a video file with the external
// ffmpeg program: 25 pictures a second, each frame placed on its 40 ms slot
// from its timestamp, the previous picture repeated where no frame arrived.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "error.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/runtime.hpp"
#include "values/capture.hpp"

namespace kestrune {

inline constexpr int kVideoFps = 25;

// "ffmpeg" when it runs, else Unsupported with the install hints. Checked
// once per process; the answer, a failure included, is kept.
rt::Task<Result<std::string>> probe_ffmpeg();
// "vpx" when ffmpeg lists libvpx among its encoders, else "h264". Checked once.
rt::Task<std::string> probe_ffmpeg_encoders();

// Which pictures go to the encoder for a stream of frames: each frame once, on
// the slot of its timestamp, the previous picture repeated into skipped slots,
// and the last picture 25 more times at the end.
class FrameSlots {
 public:
  // The pictures to write for this frame, in order (the repeats first).
  std::vector<std::shared_ptr<const Bytes>> feed(ScreencastFrame frame);
  // The tail after the last frame.
  std::vector<std::shared_ptr<const Bytes>> finish() const;

 private:
  bool started_ = false;
  double first_ = 0;
  std::int64_t last_slot_ = -1;
  std::shared_ptr<const Bytes> previous_;
};

// The ffmpeg arguments of a stream of JPEG pictures ("vpx" or "h264"), and of
// the one-second white video written when no frame came.
std::vector<std::string> ffmpeg_stream_args(const std::string& encoder, std::uint32_t width, std::uint32_t height,
                                            const std::string& path);
std::vector<std::string> ffmpeg_blank_args(const std::string& encoder, std::uint32_t width, std::uint32_t height,
                                           const std::string& path);

// Writes the frames of `frames` into an ffmpeg child until the channel ends,
// then waits for the file. Holds no thread while it waits.
rt::Task<Result<void>> run_ffmpeg(std::string path, rt::mpsc::Receiver<ScreencastFrame> frames, std::uint32_t width,
                                  std::uint32_t height);

}  // namespace kestrune
