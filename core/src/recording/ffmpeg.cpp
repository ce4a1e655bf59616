// The ffmpeg encoder of page videos.
#include "recording/ffmpeg.hpp"

#include <sys/socket.h>

#include <cmath>
#include <optional>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "runtime/lock.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

namespace kestrune {

namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

// The text of the Unsupported error that probe_ffmpeg gives both when ffmpeg cannot be started and
// when it exits with a failure.
constexpr std::string_view kMissing =
    "ffmpeg not found. Install ffmpeg to enable video recording:\n"
    "  macOS:  brew install ffmpeg\n"
    "  Linux:  apt install ffmpeg\n"
    "  Windows: winget install ffmpeg";

// Clears the lowest bit, so 1281 becomes 1280. The yuv420p output halves the chroma planes in both
// directions, and libx264 refuses odd sizes for it.
std::uint32_t even(std::uint32_t v) { return v & ~1u; }

// The child's standard input is one end of a socket pair: writes to a child
// that died fail with EPIPE instead of raising SIGPIPE in this process.
struct Child {
  ChildProcess process;
  std::shared_ptr<Socket> input;  // none: no standard input
};

Result<Child> spawn_ffmpeg(const std::string& program, std::vector<std::string> args, bool with_input) {
  SpawnOptions options{.program = program, .args = std::move(args)};
  options.std_out = Stdio::null();
  options.std_err = Stdio::pipe();
  std::optional<std::pair<UniqueFd, UniqueFd>> pair;
  if (with_input) {
    auto made = make_socket_pair();
    if (!made) return std::unexpected(std::move(made.error()));
    pair = std::move(*made);
    // The second end becomes the child's input and the first stays here. `pair` keeps both open
    // until the spawn is over.
    options.std_in = Stdio::from_fd(pair->second.get());
  } else {
    options.std_in = Stdio::null();
  }
  auto process = spawn_process(options);
  if (!process) return std::unexpected(std::move(process.error()));
  Child child{std::move(*process), nullptr};
  if (pair) {
    // Left open here, this end would keep the connection alive after the child's death, and writes
    // would not fail.
    pair->second.reset();  // the child holds its own copy
    auto socket = std::make_shared<Socket>(rt::executor());
    boost::system::error_code ec;
    socket->assign(asio::local::stream_protocol(), pair->first.get(), ec);
    if (!ec) {
      // The socket owns the descriptor from here on; without the release it would be closed twice.
      // When assign fails, `input` stays empty and run_ffmpeg reports it.
      pair->first.release();
      child.input = std::move(socket);
    }
  }
  return child;
}

// Everything the descriptor gives until its end, as text (invalid UTF-8 replaced).
rt::Task<std::string> read_all(UniqueFd fd) {
  std::string out;
  if (!fd) co_return out;
  asio::posix::stream_descriptor sd(rt::executor());
  boost::system::error_code ec;
  sd.assign(fd.get(), ec);
  if (ec) co_return out;
  fd.release();
  std::array<char, 4096> chunk;
  for (;;) {
    const std::size_t n = co_await sd.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) out.append(chunk.data(), n);
    // The end of the stream arrives as an error code, so it ends the loop like a real read error
    // does; what was read until then is kept.
    if (ec || n == 0) break;
  }
  // Converted once over the whole text, since a character may be split between two chunks.
  co_return text::lossy_utf8(out);
}

// Runs a child to its end: its standard error and its exit status.
struct Finished {
  ExitStatus status;
  std::string error_text;
};

rt::Task<Result<Finished>> finish(Child child) {
  // The reader has to run before the wait: a child blocked on a full error pipe would never exit.
  auto err = rt::spawn(read_all(child.process.take_std_err()));
  child.input.reset();
  auto status = co_await child.process.async_wait();
  auto text = co_await err.join();
  if (!status) co_return std::unexpected(std::move(status.error()));
  co_return Finished{*status, text ? std::move(*text) : std::string()};
}

// Any encoder but "vpx" gets H.264. `stream` makes a difference for H.264 only, where it adds the
// fastdecode tuning.
std::vector<std::string> codec_args(const std::string& encoder, bool stream) {
  if (encoder == "vpx")
    return {"-c:v", "vp8",        "-qmin",  "0",      "-qmax", "50", "-crf",     "8",
            "-deadline", "realtime", "-speed", "8",   "-b:v",  "1M", "-threads", "1"};
  if (stream) return {"-c:v", "libx264", "-preset", "veryfast", "-crf", "23", "-tune", "fastdecode", "-threads", "1"};
  return {"-c:v", "libx264", "-preset", "veryfast", "-crf", "23", "-threads", "1"};
}

// ffmpeg reads a bare output argument as an option or a protocol when it looks
// like one ("-v:x", "http:..."): the file protocol names it plainly.
std::string output_arg(const std::string& path) { return "file:" + text::lossy_utf8(path); }

// True once every byte is sent, false on any error. The buffer refers to `bytes` without copying,
// so the caller must keep it and the socket alive until the task ends.
rt::Task<bool> write_all(Socket& socket, const Bytes& bytes) {
  boost::system::error_code ec;
  co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

}  // namespace

rt::Task<Result<std::string>> probe_ffmpeg() {
  static rt::Mutex<std::optional<Result<std::string>>> cell;
  // The lock is held throughout the probe, so concurrent callers wait for one result instead of
  // starting ffmpeg again. A failure is kept as well: ffmpeg installed later goes unnoticed while
  // this process runs.
  auto guard = co_await cell.lock();
  if (!*guard) {
    SpawnOptions options{.program = "ffmpeg", .args = {"-version"}};
    options.std_in = options.std_out = options.std_err = Stdio::null();
    auto child = spawn_process(options);
    Result<std::string> found = std::unexpected(CoreError::unsupported(std::string(kMissing)));
    if (child) {
      auto status = co_await child->async_wait();
      if (status && status->success()) found = std::string("ffmpeg");
    }
    *guard = std::move(found);
  }
  co_return **guard;
}

rt::Task<std::string> probe_ffmpeg_encoders() {
  static rt::Mutex<std::optional<std::string>> cell;
  auto guard = co_await cell.lock();
  if (!*guard) {
    SpawnOptions options{.program = "ffmpeg", .args = {"-hide_banner", "-encoders"}};
    options.std_in = options.std_err = Stdio::null();
    options.std_out = Stdio::pipe();
    auto child = spawn_process(options);
    std::string encoder = "h264";
    if (child) {
      // Read to the end before waiting, or a listing larger than the pipe would block the child.
      // If ffmpeg cannot start or does not list libvpx, the answer stays "h264".
      auto listing = co_await read_all(child->take_std_out());
      (void)co_await child->async_wait();
      if (listing.find("libvpx") != std::string::npos) encoder = "vpx";
    }
    *guard = std::move(encoder);
  }
  co_return **guard;
}

// Turns frames with uneven timestamps into a constant rate: gaps are filled by repeating the
// previous picture, and the new frame comes last. If the last frame was in slot 0 and this one
// falls in slot 3, the result is the old picture twice, for slots 1 and 2, then the new one.
// Repeats share one buffer.
std::vector<std::shared_ptr<const Bytes>> FrameSlots::feed(ScreencastFrame frame) {
  std::vector<std::shared_ptr<const Bytes>> out;
  if (!started_) {
    started_ = true;
    first_ = frame.timestamp;
  }
  const double at = std::floor((frame.timestamp - first_) * kVideoFps);
  std::int64_t slot = 0;
  // Converting a double outside the range of int64 is undefined, so a timestamp that is not finite
  // or lies too far off falls into slot 0.
  if (std::isfinite(at) && at >= -9.2e18 && at <= 9.2e18) slot = static_cast<std::int64_t>(at);
  if (previous_)
    while (last_slot_ + 1 < slot) {
      ++last_slot_;
      out.push_back(previous_);
    }
  previous_ = std::make_shared<const Bytes>(std::move(frame.data));
  out.push_back(previous_);
  last_slot_ = slot;
  return out;
}

std::vector<std::shared_ptr<const Bytes>> FrameSlots::finish() const {
  if (!previous_) return {};
  // Holds the last picture for kVideoFps more slots, one second of video; without frames there is
  // nothing to hold.
  return std::vector<std::shared_ptr<const Bytes>>(kVideoFps, previous_);
}

std::vector<std::string> ffmpeg_stream_args(const std::string& encoder, std::uint32_t width, std::uint32_t height,
                                            const std::string& path) {
  width = even(width);
  height = even(height);
  // Position matters to ffmpeg: options before `-i` describe the input, those after it the output.
  // So the first `-c:v` picks the JPEG decoder and the one from codec_args the encoder.
  std::vector<std::string> args = {"-loglevel", "error", "-f", "image2pipe", "-avioflags", "direct",
                                   "-fpsprobesize", "0", "-probesize", "32", "-analyzeduration", "0",
                                   "-c:v", "mjpeg", "-i", "pipe:0", "-y", "-an", "-r", "25"};
  for (auto& a : codec_args(encoder, true)) args.push_back(std::move(a));
  // Larger pictures are scaled down to fit first: padding cannot shrink them.
  args.push_back("-vf");
  // The quotes keep the comma inside min() from separating filters. For a 1280x720 video, a
  // 1600x720 picture shrinks to 1280x576 and gets gray below; an 800x600 one keeps its size in the
  // top left corner, with gray to the right and below.
  args.push_back(fmt::format("scale='min({0},iw)':'min({1},ih)':force_original_aspect_ratio=decrease,"
                             "pad={0}:{1}:0:0:gray,crop={0}:{1}:0:0",
                             width, height));
  // Players expect 4:2:0 chroma; screencast JPEGs may be 4:4:4.
  args.push_back("-pix_fmt");
  args.push_back("yuv420p");
  args.push_back(output_arg(path));
  return args;
}

std::vector<std::string> ffmpeg_blank_args(const std::string& encoder, std::uint32_t width, std::uint32_t height,
                                           const std::string& path) {
  // One second of white from ffmpeg's own colour source, so the child needs no input. The source
  // already has the even size, which makes scaling and padding needless.
  std::vector<std::string> args = {"-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                   fmt::format("color=c=white:s={}x{}:d=1:r={}", even(width), even(height), kVideoFps),
                                   "-an"};
  for (auto& a : codec_args(encoder, false)) args.push_back(std::move(a));
  args.push_back("-pix_fmt");
  args.push_back("yuv420p");
  args.push_back(output_arg(path));
  return args;
}

rt::Task<Result<void>> run_ffmpeg(std::string path, rt::mpsc::Receiver<ScreencastFrame> frames, std::uint32_t width,
                                  std::uint32_t height) {
  // Nothing is spawned until a frame arrives or the channel ends. A channel that ends without a
  // frame still leaves a video, the blank one.
  auto first = co_await frames.recv();
  auto program = co_await probe_ffmpeg();
  if (!program) co_return std::unexpected(std::move(program.error()));
  const std::string encoder = co_await probe_ffmpeg_encoders();

  if (!first) {
    auto child = spawn_ffmpeg(*program, ffmpeg_blank_args(encoder, width, height, path), false);
    if (!child) co_return std::unexpected(CoreError::backend(fmt::format("failed to spawn ffmpeg (blank): {}", child.error().text())));
    auto done = co_await finish(std::move(*child));
    if (!done) co_return std::unexpected(std::move(done.error()));
    if (!done->status.success())
      co_return std::unexpected(CoreError::backend(
          fmt::format("ffmpeg blank-encode exited with {}: {}", done->status.text(), done->error_text)));
    co_return Result<void>();
  }

  auto child = spawn_ffmpeg(*program, ffmpeg_stream_args(encoder, width, height, path), true);
  if (!child) co_return std::unexpected(CoreError::backend(fmt::format("failed to spawn ffmpeg: {}", child.error().text())));
  if (!child->input) co_return std::unexpected(CoreError::backend("failed to open ffmpeg stdin"));
  // Standard error is read all along: a child blocked on a full error pipe
  // would stop reading its input.
  auto err = rt::spawn(read_all(child->process.take_std_err()));
  Socket& input = *child->input;

  FrameSlots slots;
  bool writable = true;
  for (std::optional<ScreencastFrame> frame = std::move(first); frame && writable; frame = co_await frames.recv()) {
    auto pictures = slots.feed(std::move(*frame));
    // The new frame is the last entry, with the repeats before it. If the first of 4 pictures
    // fails, i is set to 2 and the increment moves it to 3, so the frame itself is still tried.
    for (std::size_t i = 0; i < pictures.size(); ++i) {
      if (!co_await write_all(input, *pictures[i])) {
        // A failed repeat ends the repeats; a failed frame ends the stream.
        if (i + 1 == pictures.size()) writable = false;
        else i = pictures.size() - 2;
      }
    }
  }
  // A failed write is not reported by itself: the exit status and the error text below decide the
  // result.
  if (writable)
    for (const auto& picture : slots.finish())
      if (!co_await write_all(input, *picture)) break;
  // The end of input tells ffmpeg to finish the file.
  boost::system::error_code ignored;
  // This has to come before the wait, since ffmpeg reads until its input ends and would not exit
  // otherwise. Errors are ignored because the child may already be gone.
  input.shutdown(Socket::shutdown_send, ignored);
  input.close(ignored);
  child->input.reset();
  auto status = co_await child->process.async_wait();
  auto error_text = co_await err.join();
  if (!status) co_return std::unexpected(CoreError::backend(fmt::format("ffmpeg wait: {}", status.error().text())));
  if (!status->success())
    co_return std::unexpected(CoreError::backend(
        fmt::format("ffmpeg exited with {}: {}", status->text(), error_text ? *error_text : std::string())));
  co_return Result<void>();
}

}  // namespace kestrune
