// The video encoder: pictures per time slot, and real ffmpeg runs on frames
// larger than the video, with 4:4:4 chroma, in both codecs.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "recording/ffmpeg.hpp"
#include "support/run_task.hpp"
#include "support/test_file_scope.hpp"
#include "util/process.hpp"

namespace KESTRUNE_TEST_FILE {

using namespace kestrune;
using test_support::run;
namespace fs = std::filesystem;

// A picture of a single byte is enough here, because the slot logic is checked by which picture is
// repeated and not by its content.
ScreencastFrame frame(char tag, double at) { return {Bytes{static_cast<std::uint8_t>(tag)}, at}; }

std::string tags(const std::vector<std::shared_ptr<const Bytes>>& pictures) {
  std::string out;
  for (const auto& p : pictures) out += static_cast<char>(p->at(0));
  return out;
}

TEST(VideoSlots, FramesOnTheirSlotsAndTheTail) {
  FrameSlots three;
  // Slots are 1/25 second, counted from the first frame. 0.125 s is 3.125 slots, so b lands on 3
  // and a fills 1 and 2; 0.25 s is 6.25, so c lands on 6 after b in 4 and 5. finish repeats the
  // last picture for one more second, 25 times.
  EXPECT_EQ(tags(three.feed(frame('a', 1000.0))), "a");
  EXPECT_EQ(tags(three.feed(frame('b', 1000.125))), "aab");  // slot 3
  EXPECT_EQ(tags(three.feed(frame('c', 1000.25))), "bbc");   // slot 6
  EXPECT_EQ(tags(three.finish()), std::string(25, 'c'));

  FrameSlots one;
  const std::string once = tags(one.feed(frame('a', 5)));
  EXPECT_EQ(once + tags(one.finish()), std::string(26, 'a'));
  EXPECT_TRUE(FrameSlots().finish().empty());

  // An earlier timestamp: a negative slot, still written; the next frame
  // repeats the previous picture from there on.
  FrameSlots back;
  back.feed(frame('a', 10));
  // -0.125 s is -3.125 slots, rounded down to -4 and not towards zero. The next frame at slot 3
  // then first fills -3 to 2 with six copies of b.
  EXPECT_EQ(tags(back.feed(frame('b', 9.875))), "b");         // slot -4
  EXPECT_EQ(tags(back.feed(frame('c', 10.125))), "bbbbbbc");  // slot 3
  EXPECT_EQ(tags(back.feed(frame('d', std::nan("")))), "d");  // not finite: slot 0
}

TEST(VideoSlots, Arguments) {
  // The odd size 801x451 is expected back as 800x450 in the filter below, since 4:2:0 video needs
  // even sides.
  const auto stream = ffmpeg_stream_args("vpx", 801, 451, "/v/-v:x/out.webm");
  ASSERT_GE(stream.size(), 20u);
  // Order matters to ffmpeg: options ahead of -i apply to the input, those after it to the output.
  EXPECT_EQ(std::vector<std::string>(stream.begin(), stream.begin() + 20),
            (std::vector<std::string>{"-loglevel", "error", "-f", "image2pipe", "-avioflags", "direct", "-fpsprobesize",
                                      "0", "-probesize", "32", "-analyzeduration", "0", "-c:v", "mjpeg", "-i", "pipe:0",
                                      "-y", "-an", "-r", "25"}));
  // The file: prefix keeps ffmpeg from reading text before a colon in the path as a protocol name.
  EXPECT_EQ(stream.back(), "file:/v/-v:x/out.webm");
  // The min() terms shrink but never enlarge. A 1366x682 frame becomes 800 wide and about 399
  // high, and gray fills the rest below it because the picture is placed at 0:0.
  EXPECT_NE(std::find(stream.begin(), stream.end(),
                      "scale='min(800,iw)':'min(450,ih)':force_original_aspect_ratio=decrease,"
                      "pad=800:450:0:0:gray,crop=800:450:0:0"),
            stream.end());
  const auto blank_h264 = ffmpeg_blank_args("h264", 800, 450, "o.mp4");
  EXPECT_EQ(std::find(blank_h264.begin(), blank_h264.end(), "-tune"), blank_h264.end());
  EXPECT_NE(std::find(blank_h264.begin(), blank_h264.end(), "color=c=white:s=800x450:d=1:r=25"), blank_h264.end());
  const auto stream_h264 = ffmpeg_stream_args("h264", 800, 450, "o.mp4");
  EXPECT_NE(std::find(stream_h264.begin(), stream_h264.end(), "fastdecode"), stream_h264.end());
}

// ffprobe's "codec,width,height,pix_fmt" of the first video stream.
std::string probe(const fs::path& file) {
  const fs::path out = file.string() + ".probe";
  SpawnOptions options{.program = "ffprobe",
                       .args = {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                "stream=codec_name,width,height,pix_fmt", "-of", "csv=p=0", file.string()}};
  UniqueFd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
  // The child writes straight into the file, which is read back only after wait, when the output
  // is complete.
  options.std_out = Stdio::from_fd(fd.get());
  auto child = spawn_process(options);
  if (!child || !child->wait()) return "ffprobe failed";
  std::ifstream in(out);
  std::string line;
  std::getline(in, line);
  return line;
}

TEST(VideoEncoding, LargeFullChromaFramesGiveTheVideoSize) {
  ASSERT_TRUE(run(probe_ffmpeg())) << "ffmpeg is part of the set-up";
  // The process id in the name keeps test processes running at the same time out of each other's
  // files.
  const fs::path dir = fs::temp_directory_path() / fs::path("kestrune-ffmpeg-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // A 1366x682 JPEG with 4:4:4 chroma, as Firefox's screencast gives.
  const fs::path jpeg = dir / "frame.jpg";
  SpawnOptions make{.program = "ffmpeg",
                    .args = {"-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=s=1366x682", "-frames:v", "1",
                             "-pix_fmt", "yuvj444p", jpeg.string()}};
  ASSERT_TRUE(spawn_process(make).value().wait().value().success());
  std::ifstream in(jpeg, std::ios::binary);
  const Bytes picture((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  // Through run_ffmpeg with the encoder this machine has.
  const fs::path video = dir / "-v:x.webm";
  // Room for 64 frames lets the five sends finish before anything receives. With less room than
  // frames, the feed run to its end below would wait for a reader that has not started.
  auto [tx, rx] = rt::mpsc::channel<ScreencastFrame>(64);
  // The sender is a by-value parameter, so it is destroyed with the coroutine. That closes the
  // channel and tells the encoder that no more frames come.
  auto feed = [](rt::mpsc::Sender<ScreencastFrame> tx, Bytes picture) -> rt::Task<void> {
    for (int i = 0; i < 5; ++i) (void)co_await tx.send(ScreencastFrame{picture, 100.0 + i * 0.1});
  };
  run(feed(std::move(tx), picture));
  auto encoded = run(run_ffmpeg(video.string(), std::move(rx), 801, 451));
  ASSERT_TRUE(encoded) << encoded.error().text();
  const std::string encoder = run(probe_ffmpeg_encoders());
  // The codec depends on which encoder this machine has, but size and pixel format do not: 4:4:4
  // input must come out as yuv420p.
  EXPECT_EQ(probe(video), (encoder == "vpx" ? "vp8" : "h264") + std::string(",800,450,yuv420p"));

  // The other codec's arguments, run directly on the same picture.
  const fs::path other = dir / "h264.mp4";
  SpawnOptions h264{.program = "ffmpeg", .args = ffmpeg_stream_args("h264", 800, 450, other.string())};
  // The JPEG file itself serves as standard input, which the arguments read as pipe:0; its end is
  // the end of the stream.
  UniqueFd input(::open(jpeg.c_str(), O_RDONLY));
  h264.std_in = Stdio::from_fd(input.get());
  auto status = spawn_process(h264).value().wait().value();
  EXPECT_TRUE(status.success()) << status.text();
  EXPECT_EQ(probe(other), "h264,800,450,yuv420p");

  // No frame: a second of white at the video size.
  const fs::path blank = dir / "blank.webm";
  // The sender is destroyed before the encoder starts, so the receiver finds a closed, empty
  // channel.
  auto [none_tx, none_rx] = rt::mpsc::channel<ScreencastFrame>(1);
  { auto drop = std::move(none_tx); }
  ASSERT_TRUE(run(run_ffmpeg(blank.string(), std::move(none_rx), 640, 360)));
  EXPECT_NE(probe(blank).find(",640,360,yuv420p"), std::string::npos) << probe(blank);
  fs::remove_all(dir);
}

}  // namespace KESTRUNE_TEST_FILE
