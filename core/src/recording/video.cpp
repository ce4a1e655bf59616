// Page videos: the recording pipeline of one page (screencast frames, a
// forwarder into the encoder's bounded queue, ffmpeg) and the operations on a
// finished video.
#include "recording/video.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "browser/browser_context.hpp"
#include "page/page.hpp"
#include "recording/ffmpeg.hpp"
#include "util/file_copy.hpp"
#include "util/text.hpp"

namespace kestrune {

namespace fs = std::filesystem;

namespace {

// Turns a page's screencast into a video file and lets callers wait for that file.
// start_page_video gives the page a pending Video, picks the file name and spawns record_video,
// which runs a VideoRecorder until the page has ended. Frames go from the screencast's queue
// through forward_video_frames into a bounded queue that run_ffmpeg reads. The outcome, a path or
// an error, travels over a watch channel whose sender belongs to the recording side.
// Video::save_as and Video::delete_file both go through Video::path, so neither touches the file
// before that outcome is published.
constexpr std::uint8_t kVideoQuality = 90;
constexpr std::size_t kEncoderQueue = 64;
constexpr auto kEndedPoll = std::chrono::milliseconds(50);
constexpr std::uint32_t kDefaultWidth = 800;
constexpr std::uint32_t kDefaultHeight = 450;

// Clears the lowest bit, so an odd size drops by one (451 becomes 450) and an even one stays. A
// size of 1 becomes 0.
std::uint32_t even_pixels(std::uint32_t v) { return v & ~1u; }

std::string system_text(const std::error_code& ec) { return text::os_error_text(ec.value()); }

std::string join_failure(const rt::TaskError& e) {
  return e.kind == rt::TaskError::Kind::Cancelled ? std::string("task was cancelled") : e.message;
}

// Grows by one for every recorded page of the process.
std::atomic<std::uint64_t> g_video_counter{0};

// A clock set before 1970 gives a negative count; it becomes 0 instead of wrapping to a huge
// unsigned number.
std::uint64_t wall_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

// ---- Video ----------------------------------------------------------------------------

std::pair<Video, rt::watch::Sender<VideoStatus>> Video::pending() {
  auto channel = rt::watch::channel(VideoStatus{});
  return {Video(std::move(channel.second)), std::move(channel.first)};
}

rt::Task<Result<std::string>> Video::path() const {
  // Each call waits on its own copy of the receiver, so this const method leaves status_
  // untouched.
  rt::watch::Receiver<VideoStatus> view = status_;
  auto settled = co_await view.wait_for(
      [](const VideoStatus& status) { return !std::holds_alternative<std::monostate>(status.value); });
  // The wait fails when the sender goes while the status is still pending.
  if (!settled) co_return std::unexpected(CoreError::target_closed("video recording was cancelled before finalisation"));
  if (const auto* path = std::get_if<std::string>(&settled->value)) co_return *path;
  // Pending and path are both ruled out by now, so the variant must hold the error.
  co_return std::unexpected(std::get<CoreError>(settled->value));
}

rt::Task<Result<void>> Video::save_as(std::string destination) const {
  auto source = co_await path();
  if (!source) co_return std::unexpected(std::move(source.error()));
  const fs::path target(destination);
  // A bare file name such as "out.webm" has no parent folder to create.
  if (target.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) {
      co_return std::unexpected(CoreError::backend(
          fmt::format("video.saveAs create parent {}: {}", target.parent_path().string(), system_text(ec))));
    }
  }
  auto copied = co_await copy_file_replacing(fs::path(*source), target);
  // Two failures are kept apart: not_run means the copy job itself did not run, error is what the
  // file system reported.
  if (copied.not_run) co_return std::unexpected(CoreError::backend(fmt::format("video.saveAs join: {}", *copied.not_run)));
  if (copied.error) {
    co_return std::unexpected(CoreError::backend(fmt::format("video.saveAs copy: {}", system_text(copied.error))));
  }
  co_return Result<void>{};
}

rt::Task<Result<void>> Video::delete_file() const {
  auto file = co_await path();
  if (!file) co_return std::unexpected(std::move(file.error()));
  auto removed = co_await remove_file_if_present(fs::path(*file));
  if (removed.not_run) co_return std::unexpected(CoreError::backend(fmt::format("video.delete join: {}", *removed.not_run)));
  if (removed.error) {
    co_return std::unexpected(
        CoreError::backend(fmt::format("video.delete remove {}: {}", *file, system_text(removed.error))));
  }
  co_return Result<void>{};
}

// ---- The recording pipeline ----------------------------------------------------------

rt::Task<void> forward_video_frames(rt::mpsc::Receiver<ScreencastFrame> frames,
                                    rt::mpsc::Sender<ScreencastFrame> encoder) {
  while (auto frame = co_await frames.recv()) {
    auto sent = co_await encoder.send(std::move(*frame));
    // Returning also destroys this task's encoder sender; as the sole sender, its end is how the
    // encoder learns that no more frames follow.
    if (!sent) co_return;  // the encoder is gone
  }
}

rt::Task<Result<VideoRecorder>> VideoRecorder::start(Page page, std::string path, std::uint32_t width,
                                                     std::uint32_t height) {
  auto encoder = rt::mpsc::channel<ScreencastFrame>(kEncoderQueue);
  auto stream = co_await page.start_screencast(kVideoQuality, width, height, Page::ScreencastUser::Recording);
  // Nothing has been spawned yet, so a failed screencast leaves no task to clean up.
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  VideoRecorder recorder;
  // Copied, because the original string is moved into run_ffmpeg below; stop() hands this copy
  // back.
  recorder.path_ = path;
  recorder.stop_signal_ = std::move(stream->stop);
  recorder.forward_task_ = rt::spawn(forward_video_frames(std::move(stream->frames), std::move(encoder.first)));
  recorder.encoder_task_ = rt::spawn(run_ffmpeg(std::move(path), std::move(encoder.second), width, height));
  co_return recorder;
}

rt::Task<Result<std::string>> VideoRecorder::stop(VideoRecorder recorder, Page page) {
  auto stopped = co_await page.stop_screencast(Page::ScreencastUser::Recording);
  (void)stopped;  // a page that went takes its screencast with it
  recorder.stop_signal_.send(std::monostate{});
  // The forwarder is joined first: once it has drained the screencast's queue and dropped its
  // sender, the encoder can reach the end of its input and finish.
  auto forwarded = co_await recorder.forward_task_.join();
  (void)forwarded;
  auto encoded = co_await recorder.encoder_task_.join();
  // The outer result tells whether the encoder task ran to its end, the inner one whether the
  // encoding succeeded.
  if (!encoded) co_return std::unexpected(CoreError::backend(fmt::format("encoder join: {}", join_failure(encoded.error()))));
  if (!*encoded) co_return std::unexpected(std::move(encoded->error()));
  co_return std::move(recorder.path_);
}

rt::Task<void> record_video(Page page, std::string path, std::uint32_t width, std::uint32_t height,
                            rt::watch::Sender<VideoStatus> status) {
  // Harmless for sizes start_page_video has already rounded, since rounding an even number changes
  // nothing.
  width = even_pixels(width);
  height = even_pixels(height);
  auto recorder = co_await VideoRecorder::start(page, std::move(path), width, height);
  if (!recorder) {
    status.send(VideoStatus{CoreError::backend(fmt::format("start_recording: {}", recorder.error().text()))});
    co_return;
  }
  // A page that closes, or whose target or browser goes, ends the recording.
  while (!page.backend().has_ended()) co_await rt::sleep(kEndedPoll);
  // Runs after the page has ended, so stop() must cope with a screencast that is already gone.
  auto finished = co_await VideoRecorder::stop(std::move(*recorder), page);
  if (finished) {
    status.send(VideoStatus{std::move(*finished)});
  } else {
    status.send(VideoStatus{CoreError::backend(fmt::format("stop recording: {}", finished.error().text()))});
  }
}

rt::Task<void> start_page_video(const Page& page, const RecordVideoOptions& options) {
  auto made = Video::pending();
  // Attached before the first co_await, so whoever asks the page for its video can already wait on
  // it while the encoders are probed.
  page.set_video(std::make_shared<const Video>(made.first));
  auto& status = made.second;
  std::uint32_t width = kDefaultWidth;
  std::uint32_t height = kDefaultHeight;
  if (options.size) {
    width = even_pixels(options.size->first);
    height = even_pixels(options.size->second);
  }
  // Any answer other than "vpx" gives mp4.
  const std::string extension = co_await probe_ffmpeg_encoders() == "vpx" ? "webm" : "mp4";
  // The counter keeps names apart when two pages start in the same millisecond. fetch_add returns
  // the old value, so the first name of a process ends in "-0".
  const std::string name = fmt::format("{}-{}.{}", wall_clock_ms(), g_video_counter.fetch_add(1), extension);
  const fs::path dir(options.dir);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    // record_video is not spawned on this path, so the failure has to be published here.
    status.send(VideoStatus{
        CoreError::backend(fmt::format("failed to create recordVideo.dir {}: {}", options.dir, system_text(ec)))});
    co_return;
  }
  // Nobody joins the detached task; its outcome is reported through status alone.
  rt::spawn(record_video(page, (dir / name).string(), width, height, std::move(status))).detach();
}

}  // namespace kestrune
