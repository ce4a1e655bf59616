#pragma once
// Page videos: a page of a context made with `recordVideo` is recorded from its
// screencast into a file through ffmpeg. The `Video` a page carries settles
// once the page has ended and ffmpeg has finished the file.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "error.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/watch.hpp"
#include "values/capture.hpp"

namespace kestrune {

class Page;
struct RecordVideoOptions;

// Pending (monostate) until the recording ends, then the finished file's path
// or the reason there is no usable file. Changes once.
struct VideoStatus {
  std::variant<std::monostate, std::string, CoreError> value;
};

// The video of one recorded page: a cheap shared handle on its status.
class Video {
 public:
  // A pending video and the side that publishes its outcome.
  static std::pair<Video, rt::watch::Sender<VideoStatus>> pending();

  // The finished file, waiting without a limit until the recording has ended.
  // TargetClosed "video recording was cancelled before finalisation" when the
  // recording went away without an outcome.
  rt::Task<Result<std::string>> path() const;
  // Copies the finished file to `destination` (its missing folders made first).
  rt::Task<Result<void>> save_as(std::string destination) const;
  // Removes the finished file; a file already gone counts as removed.
  rt::Task<Result<void>> delete_file() const;

 private:
  explicit Video(rt::watch::Receiver<VideoStatus> status) : status_(std::move(status)) {}
  rt::watch::Receiver<VideoStatus> status_;
};

// The running recording of one page, from its start to its stop.
class VideoRecorder {
 public:
  // Starts the page's screencast and the frame forwarder and encoder behind it.
  static rt::Task<Result<VideoRecorder>> start(Page page, std::string path, std::uint32_t width,
                                               std::uint32_t height);
  // Ends the screencast, lets the queued frames reach the encoder and waits for
  // the file: its path, or the encoder's failure.
  static rt::Task<Result<std::string>> stop(VideoRecorder recorder, Page page);

 private:
  std::string path_;
  rt::JoinHandle<void> forward_task_;
  rt::JoinHandle<Result<void>> encoder_task_;
  rt::oneshot::Sender<std::monostate> stop_signal_;
};

// Moves frames from the screencast's queue into the encoder's bounded queue,
// in order, until the screencast's queue ends or the encoder is gone.
rt::Task<void> forward_video_frames(rt::mpsc::Receiver<ScreencastFrame> frames,
                                    rt::mpsc::Sender<ScreencastFrame> encoder);

// The recording task of one page: starts the recording, waits until the page
// has ended, stops it and publishes the outcome.
rt::Task<void> record_video(Page page, std::string path, std::uint32_t width, std::uint32_t height,
                            rt::watch::Sender<VideoStatus> status);

// What a context made with `recordVideo` does for each page it opens: gives the
// page its pending `Video`, names the file in `dir` and starts `record_video`
// (or publishes the failure to make `dir`).
rt::Task<void> start_page_video(const Page& page, const RecordVideoOptions& options);

}  // namespace kestrune
