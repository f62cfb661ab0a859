/*
 * Adapts an Output to the Sink interface, so stdout and file outputs take messages like a plug-in:
 * each body becomes one line, and Flush and the count pass straight through.
 */
#include "internal/stream/sink.h"

namespace linetally::stream {
namespace {

class LineSink final : public Sink {
 public:
  explicit LineSink(std::unique_ptr<Output> output) : output_(std::move(output)) {}
  Status Write(const Message& message) override { return output_->WriteLine(message.body()); }
  Status Flush() override { return output_->Flush(); }
  uint64_t written() const override { return output_->lines_written(); }

 private:
  std::unique_ptr<Output> output_;
};

}  // namespace

std::unique_ptr<Sink> NewLineSink(std::unique_ptr<Output> output) {
  return std::make_unique<LineSink>(std::move(output));
}

}  // namespace linetally::stream
