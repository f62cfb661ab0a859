/*
 * Builds a pipeline, runs one reader thread per input into the single sink, and stops it. Start
 * connects inputs in order and counts each started thread in readers_running_. Each thread runs
 * readLoop: it reads with run_ctx_ until end, stop or error, closes its input under the shared
 * close context, drains what the input still returns, then counts itself out. RequestStop sets the
 * close deadline once and cancels run_ctx_. Wait wakes on a stop, the first write failure or the
 * last reader ending. Shutdown joins the threads, counts inputs that did not close and flushes the
 * sink.
 */
#include "internal/stream/pipeline.h"

#include <system_error>

#include "internal/base/log.h"
#include "internal/base/thread_entry.h"

namespace linetally::stream {

Result<std::unique_ptr<Pipeline>> Pipeline::Build(const Environment& env,
                                                  const PipelineConfig& config,
                                                  std::chrono::nanoseconds close_limit) {
  // Inputs are built in config order; the first failure returns at once, dropping the inputs
  // already built, none of them connected.
  std::vector<std::pair<std::string, std::unique_ptr<Input>>> inputs;
  for (const InputBlock& block : config.inputs) {
    Result<std::unique_ptr<Input>> input = env.NewInput(block.type, block.config, block.path);
    if (!input) return Fail(input.error());
    inputs.emplace_back(block.path, std::move(*input));
  }
  // A plug-in output is built by the environment and never goes through Output::Open; stdout and
  // file outputs are wrapped in a line sink by the other constructor.
  if (config.output.kind == OutputConfig::Kind::kPlugin) {
    Result<std::unique_ptr<Sink>> sink =
        env.NewOutput(config.output.type, config.output.config, "output." + config.output.type);
    if (!sink) return Fail(sink.error());
    return std::make_unique<Pipeline>(std::move(inputs), std::move(*sink), close_limit);
  }
  Result<std::unique_ptr<Output>> output = Output::Open(config.output);
  if (!output) {
    // A file failure is placed at output.file.path, a standard output failure at output.
    std::string where =
        config.output.kind == OutputConfig::Kind::kFile ? "output.file.path" : "output";
    return Fail(Wrap(where, output.error()));
  }
  return std::make_unique<Pipeline>(std::move(inputs), std::move(*output), close_limit);
}

Pipeline::Pipeline(std::vector<std::pair<std::string, std::unique_ptr<Input>>> inputs,
                   std::unique_ptr<Output> output, std::chrono::nanoseconds close_limit)
    : Pipeline(std::move(inputs), NewLineSink(std::move(output)), close_limit) {}

Pipeline::Pipeline(std::vector<std::pair<std::string, std::unique_ptr<Input>>> inputs,
                   std::unique_ptr<Sink> sink, std::chrono::nanoseconds close_limit)
    : sink_(std::move(sink)), close_limit_(close_limit) {
  entries_.reserve(inputs.size());
  for (auto& [path, input] : inputs) {
    Entry entry;
    entry.path = std::move(path);
    entry.input = std::move(input);
    entries_.push_back(std::move(entry));
  }
}

Pipeline::~Pipeline() {
  // A started pipeline that was not shut down is shut down here, so no reader thread is still
  // joinable when entries_ is destroyed.
  if (started_ && !shut_down_) {
    Status ignored = Shutdown();
    (void)ignored;
  }
  // An input still running its last cycle would block its destructor until
  // the cycle ends; the process is about to end, so it is let go instead.
  for (Entry& entry : entries_) {
    // release drops ownership without deleting, so that input's destructor never runs.
    if (entry.close_failed) (void)entry.input.release();
  }
}

Status Pipeline::Start() {
  started_ = true;
  // A local context that RequestStop does not cancel, unlike run_ctx_.
  Context connect_ctx;
  for (Entry& entry : entries_) {
    Status connected = entry.input->Connect(connect_ctx);
    if (!connected) {
      Error err = Wrap(entry.path, connected.error());
      RequestStop();
      Status ignored = Shutdown();
      (void)ignored;
      return Fail(std::move(err));
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Counted before the thread exists, so Wait cannot see zero readers before the thread runs;
      // each path that skips readLoop's own count-out undoes it.
      ++readers_running_;
    }
    try {
      // entry points into entries_, which is not resized after construction, so the reference
      // stays valid for the thread's life.
      entry.reader = std::thread([this, &entry] {
        if (!RunGuarded("stream reader " + entry.path, [&] { readLoop(&entry); })) {
          // The loop did not get to count itself out; the pipeline must not
          // wait for it.
          {
            std::lock_guard<std::mutex> lock(mu_);
            --readers_running_;
          }
          changed_.notify_all();
        }
      });
    } catch (const std::system_error& e) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        --readers_running_;
      }
      // The input was connected but gets no reader, so it is closed here within the close limit; a
      // failed close marks it for the destructor.
      Error err(entry.path + ": start reader: " + e.what(), e.code());
      Context close_now = Context::WithTimeout(close_limit_);
      entry.close_failed = !entry.input->Close(close_now).has_value();
      RequestStop();
      Status ignored = Shutdown();
      (void)ignored;
      return Fail(std::move(err));
    }
  }
  return Ok();
}

void Pipeline::RequestStop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Only the first call sets the close deadline; later calls return without notifying or
    // cancelling.
    if (stop_requested_) return;
    stop_requested_ = true;
    // Every reader shares this one deadline, counted from the first stop request, however late it
    // reaches its Close.
    close_ctx_ = Context::WithTimeout(close_limit_);
  }
  changed_.notify_all();
  run_ctx_.Cancel();
}

void Pipeline::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait(lock, [this] {
    return stop_requested_ || failure_.has_value() || readers_running_ == 0;
  });
}

Context Pipeline::closeContext() {
  std::lock_guard<std::mutex> lock(mu_);
  // A reader whose input ended before any stop request gets its own deadline starting now;
  // close_ctx_ stays unset.
  return close_ctx_.value_or(Context::WithTimeout(close_limit_));
}

bool Pipeline::deliver(Entry* entry, ReadResult& result, const Context& ctx) {
  // The acknowledgment gets the write status and runs even when the write failed.
  Status written = sink_->Write(result.message);
  if (result.ack) {
    Status acked = result.ack(ctx, written);
    if (!acked) {
      log::Warn("acknowledge message failed", {{"input", entry->path}, {"error", acked.error()}});
    }
  }
  if (written) return true;
  log::Error("write output failed", {{"input", entry->path}, {"error", written.error()}});
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Only the first write failure is kept; Shutdown returns it.
    if (!failure_) failure_ = written.error();
  }
  changed_.notify_all();
  // A write failure stops every reader, not only this one.
  RequestStop();
  return false;
}

void Pipeline::readLoop(Entry* entry) {
  bool output_ok = true;
  while (output_ok) {
    Result<ReadResult> next = entry->input->Read(run_ctx_);
    if (next) {
      output_ok = deliver(entry, *next, run_ctx_);
      continue;
    }
    // End of input, cancellation and other read errors end only this input's loop; the other
    // readers keep running.
    if (IsEndOfInput(next.error())) break;
    if (IsContextError(next.error())) break;  // stop requested
    log::Error("read input failed", {{"input", entry->path}, {"error", next.error()}});
    break;
  }

  // Close within the limit, then hand on what the input still holds (the
  // result of a cycle that was running at the stop) until its end.
  Context close_ctx = closeContext();
  Status closed = entry->input->Close(close_ctx);
  if (!closed) {
    entry->close_failed = true;
    log::Warn("input did not stop in time",
              {{"input", entry->path}, {"error", closed.error()}});
  }
  // Skipped once the output failed; otherwise reads under close_ctx until the input returns any
  // error, including its end.
  while (output_ok) {
    Result<ReadResult> next = entry->input->Read(close_ctx);
    if (!next) break;
    output_ok = deliver(entry, *next, close_ctx);
  }

  {
    std::lock_guard<std::mutex> lock(mu_);
    --readers_running_;
  }
  changed_.notify_all();
}

Status Pipeline::Shutdown() {
  // Set before the joins, so the destructor does not shut down a second time.
  shut_down_ = true;
  RequestStop();
  for (Entry& entry : entries_) {
    if (entry.reader.joinable()) entry.reader.join();
  }
  left_running_ = 0;
  // Counted after the joins, once every reader has set close_failed.
  for (const Entry& entry : entries_) left_running_ += entry.close_failed ? 1 : 0;
  // The sink is flushed even after a write failure, which then takes precedence over a flush
  // error.
  Status flushed = sink_->Flush();
  std::lock_guard<std::mutex> lock(mu_);
  if (failure_) return Fail(*failure_);
  if (!flushed) return flushed;
  return Ok();
}

}  // namespace linetally::stream
