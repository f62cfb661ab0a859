// The runner's pipeline over scripted inputs: lines out, acknowledgement
// after the write, inputs side by side, the last message delivered after a
// stop, output failures.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "internal/stream/input.h"
#include "internal/stream/output.h"
#include "internal/stream/pipeline.h"
#include "internal/stream/wait_group.h"
#include "tests/common/files.h"
#include "tests/common/log_capture.h"
#include "tests/common/temp_dir.h"

namespace linetally::stream {
namespace {

using namespace std::chrono_literals;

// Hands out queued bodies; after Close it hands out `after_close` and then
// ends. Every ack records whether the body was already in the output file.
class ScriptedInput : public Input {
 public:
  // The bodies are queued in the given order, so Read hands them out first to last.
  ScriptedInput(std::vector<std::string> bodies, std::string after_close, std::string out_path)
      : after_close_(std::move(after_close)), out_path_(std::move(out_path)) {
    for (auto& body : bodies) queue_.push_back(std::move(body));
  }

  Status Connect(const Context&) override { return Ok(); }

  // Blocks until a body is queued or Close has run. The queue is checked before closed_, so a body
  // that Close pushed is still handed out before EndOfInput. If the wait ends some other way while
  // nothing is queued and Close has not run, the wait's error is returned instead.
  Result<ReadResult> Read(const Context& ctx) override {
    std::unique_lock<std::mutex> lock(mu_);
    Status waited = ctx.Wait(cv_, lock, [this] { return !queue_.empty() || closed_; });
    if (!queue_.empty()) {
      std::string body = std::move(queue_.front());
      queue_.pop_front();
      Message msg(body);
      // The ack keeps its own copy of body and reads the output file when it runs, not when the
      // message is read. It adds to acked_after_write only when result holds a value and the file
      // already has body followed by a line feed. An ack that comes before the write, or carries a
      // failure, adds only to acks.
      AckFunc ack = [this, body](const Context&, const Status& result) -> Status {
        std::string data = testing::ReadFileOrEmpty(out_path_);
        if (result.has_value() && data.find(body + "\n") != std::string::npos) ++acked_after_write;
        ++acks;
        return Ok();
      };
      return ReadResult{std::move(msg), std::move(ack)};
    }
    if (closed_) return Fail(EndOfInput());
    return Fail(waited.error());
  }

  Status Close(const Context&) override {
    std::lock_guard<std::mutex> lock(mu_);
    // The closed_ check keeps a second Close from queueing after_close_ again. An empty
    // after_close_ queues nothing, so that input ends as soon as its queue drains.
    if (!closed_ && !after_close_.empty()) queue_.push_back(after_close_);
    closed_ = true;
    cv_.notify_all();
    return Ok();
  }

  // Both counters are atomic because the pipeline bumps them from inside acks while the test reads
  // them.
  std::atomic<int> acks{0};
  std::atomic<int> acked_after_write{0};

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::string> queue_;
  bool closed_ = false;
  std::string after_close_;
  std::string out_path_;
};

// Splits on line feeds and drops each feed, so "a\nb\n" gives {"a", "b"} and leaves start at 4,
// the size of the data.
std::vector<std::string> fileLines(const std::string& path) {
  std::vector<std::string> lines;
  std::string data = testing::ReadFileOrEmpty(path);
  size_t start = 0;
  for (size_t end; (end = data.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(data.substr(start, end - start));
  }
  // For "a\nb", start stops at 2 while the size is 3, so a trailing line with no feed fails here
  // and is left out of the result.
  EXPECT_EQ(start, data.size()) << "a line without its line feed";
  return lines;
}

TEST(PipelineTest, WritesEveryMessageAsALineBeforeAcknowledging) {
  testing::TempDir dir;
  std::string path = dir.Join("pipeline_lines");
  Result<std::unique_ptr<Output>> output =
      Output::Open(OutputConfig{OutputConfig::Kind::kFile, path, "", {}});
  ASSERT_TRUE(output.has_value()) << output.error().message();

  // The first input has two bodies plus one for after Close, and the second has one and nothing
  // after Close. So three lines can be written before the stop and four after it.
  auto* first = new ScriptedInput({"{\"n\":1}", "{\"n\":2}"}, "{\"n\":3,\"last\":true}", path);
  auto* second = new ScriptedInput({"{\"m\":1}"}, "", path);
  std::vector<std::pair<std::string, std::unique_ptr<Input>>> inputs;
  inputs.emplace_back("inputs[0].scripted", std::unique_ptr<Input>(first));
  inputs.emplace_back("inputs[1].scripted", std::unique_ptr<Input>(second));
  Pipeline pipeline(std::move(inputs), std::move(*output), 2s);
  ASSERT_TRUE(pipeline.Start().has_value());

  // Both inputs are read side by side before any stop.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // Polls every 5 ms for up to 5 s. Three lines before RequestStop means both inputs were read,
  // since neither queue alone holds three bodies.
  while (pipeline.lines_written() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(pipeline.lines_written(), 3u);
  pipeline.RequestStop();
  // Wait returns once the readers have finished; Shutdown then gives the pipeline's result.
  pipeline.Wait();
  ASSERT_TRUE(pipeline.Shutdown().has_value());

  // The message the first input handed out after Close is written too.
  std::vector<std::string> lines = fileLines(path);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "{\"n\":3,\"last\":true}"), lines.end());
  // Three acks for the first input, each finding its own line already in the file, show that every
  // ack followed its write, including the one for the message handed out after Close.
  EXPECT_EQ(first->acks, 3);
  EXPECT_EQ(first->acked_after_write, 3);
  EXPECT_EQ(second->acked_after_write, 1);
  EXPECT_EQ(pipeline.inputs_left_running(), 0);
}

TEST(PipelineTest, AnOutputFailureStopsThePipelineAndIsReported) {
  // Linux's /dev/full fails every write with "no space left on device".
  Result<platform::File> full = platform::File::OpenAppend("/dev/full", 0600);
  ASSERT_TRUE(full.has_value());
  // The ack reads a path that is never written, so acked_after_write stays 0 whatever happens.
  // What this test relies on is acks being 1: the message is still acknowledged after the failed
  // write.
  auto* input = new ScriptedInput({"{\"n\":1}"}, "", "/nonexistent");
  std::vector<std::pair<std::string, std::unique_ptr<Input>>> inputs;
  inputs.emplace_back("input.scripted", std::unique_ptr<Input>(input));
  Pipeline pipeline(std::move(inputs), Output::ForFile(std::move(*full), "/dev/full"), 2s);
  ASSERT_TRUE(pipeline.Start().has_value());
  pipeline.Wait();  // returns on the failure without any stop request
  Status result = pipeline.Shutdown();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "write /dev/full: no space left on device");
  EXPECT_EQ(input->acks, 1);
  EXPECT_EQ(input->acked_after_write, 0);
}

// An input whose Read throws: the reader thread logs it and ends; the other
// input goes on, and the pipeline still sees every reader finish.
class ThrowingInput : public Input {
 public:
  Status Connect(const Context&) override { return Ok(); }
  // Read never returns normally, so this input gives no messages and the exception leaves through
  // the pipeline's reader thread.
  Result<ReadResult> Read(const Context&) override { throw std::runtime_error("reader broke"); }
  Status Close(const Context&) override { return Ok(); }
};

TEST(PipelineTest, AReaderThatThrowsEndsOnlyItsOwnInput) {
  testing::LogCapture logs;
  testing::TempDir dir;
  std::string path = dir.Join("pipeline_lines");
  Result<std::unique_ptr<Output>> output =
      Output::Open(OutputConfig{OutputConfig::Kind::kFile, path, "", {}});
  ASSERT_TRUE(output.has_value()) << output.error().message();
  auto* healthy = new ScriptedInput({"{\"n\":1}"}, "", path);
  std::vector<std::pair<std::string, std::unique_ptr<Input>>> inputs;
  // The name given here is the one the expected log line carries in its thread field.
  inputs.emplace_back("inputs[0].broken", std::make_unique<ThrowingInput>());
  inputs.emplace_back("inputs[1].scripted", std::unique_ptr<Input>(healthy));
  Pipeline pipeline(std::move(inputs), std::move(*output), 2s);
  ASSERT_TRUE(pipeline.Start().has_value());

  auto deadline = std::chrono::steady_clock::now() + 5s;
  // Waits for both the healthy input's line and the exception log, since they come from different
  // reader threads in no fixed order.
  while ((pipeline.lines_written() < 1 || logs.Matching("thread ended by an exception").empty()) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(pipeline.lines_written(), 1u);
  std::vector<std::string> errors = logs.Matching("thread ended by an exception");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("level=ERROR"), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find("thread=\"stream reader inputs[0].broken\" error=\"reader broke\""), std::string::npos)
      << errors[0];
  // A successful Shutdown after the stop shows that the reader which threw counted as finished and
  // that its exception did not become the pipeline's result.
  pipeline.RequestStop();
  pipeline.Wait();
  EXPECT_TRUE(pipeline.Shutdown().has_value());
}

}  // namespace
}  // namespace linetally::stream
