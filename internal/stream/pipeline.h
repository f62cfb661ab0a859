// Pipeline runs configured inputs into one output: each input gets a reader
// thread that reads its messages, hands each to the output (a line output
// writes its body as one line; an output plug-in such as "mqtt" takes the
// whole message) and then acknowledges the message. Several inputs run side by side.
//
// Life: Build (every input checked and constructed, the output opened; no
// input started), Start (Connect every input, start the readers), Wait
// (until a stop is requested, an output write fails or every input ended),
// Shutdown (close every input within the close limit, deliver what the
// inputs still hold, flush the output).
//
// RequestStop may be called from any thread (a signal handler thread);
// the other methods belong to the thread that owns the pipeline.

#ifndef LINETALLY_INTERNAL_STREAM_PIPELINE_H_
#define LINETALLY_INTERNAL_STREAM_PIPELINE_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/stream/context.h"
#include "internal/stream/environment.h"
#include "internal/stream/input.h"
#include "internal/stream/output.h"
#include "internal/stream/pipeline_config.h"
#include "internal/stream/sink.h"

namespace linetally::stream {

class Pipeline {
 public:
  // Constructs every input of `config` (errors name the field, see
  // Environment::NewInput) and opens the output (an output plug-in is
  // checked against its spec and constructed the same way).
  static Result<std::unique_ptr<Pipeline>> Build(const Environment& env,
                                                 const PipelineConfig& config,
                                                 std::chrono::nanoseconds close_limit);
  // The same over inputs and an output made elsewhere (tests).
  Pipeline(std::vector<std::pair<std::string, std::unique_ptr<Input>>> inputs,
           std::unique_ptr<Output> output, std::chrono::nanoseconds close_limit);
  Pipeline(std::vector<std::pair<std::string, std::unique_ptr<Input>>> inputs,
           std::unique_ptr<Sink> sink, std::chrono::nanoseconds close_limit);
  ~Pipeline();

  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Connects every input and starts their readers. On a failed Connect the
  // inputs started so far are shut down again and the error returned.
  Status Start();

  // Asks the readers to stop; the close limit starts now. Idempotent.
  void RequestStop();

  // Blocks until a stop was requested, an output write failed or every
  // input has ended.
  void Wait();

  // Stops every input (Close with the close limit), writes the messages the
  // inputs still hand out before their end, flushes the output and joins the
  // readers. Returns the first output failure, if any. An input that did not
  // close within the limit is left running (its cycle ends on its own) and
  // counted in inputs_left_running().
  Status Shutdown();

  int inputs_left_running() const { return left_running_; }
  uint64_t lines_written() const { return sink_->written(); }

 private:
  struct Entry {
    std::string path;
    std::unique_ptr<Input> input;
    std::thread reader;
    bool close_failed = false;
  };

  void readLoop(Entry* entry);
  // Writes and acknowledges one message; false when the output failed.
  bool deliver(Entry* entry, ReadResult& result, const Context& ctx);
  Context closeContext();

  std::vector<Entry> entries_;
  std::unique_ptr<Sink> sink_;
  const std::chrono::nanoseconds close_limit_;
  Context run_ctx_;  // cancelled by RequestStop

  std::mutex mu_;
  std::condition_variable changed_;
  bool stop_requested_ = false;
  std::optional<Context> close_ctx_;  // set by RequestStop
  int readers_running_ = 0;
  std::optional<Error> failure_;
  bool started_ = false;
  bool shut_down_ = false;
  int left_running_ = 0;
};

}  // namespace linetally::stream

#endif  // LINETALLY_INTERNAL_STREAM_PIPELINE_H_
