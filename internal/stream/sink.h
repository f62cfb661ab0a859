// Sink is where a pipeline delivers its messages: the line outputs (standard
// output, a file) or an output plug-in such as "mqtt". Write gets the whole
// message, so a plug-in may use its metadata (the device id) as well as its
// body. Flush runs once at shutdown, after the last Write.
//
// A sink must accept Write from several reader threads at once.

#ifndef LINETALLY_INTERNAL_STREAM_SINK_H_
#define LINETALLY_INTERNAL_STREAM_SINK_H_

#include <cstdint>
#include <memory>

#include "internal/base/error.h"
#include "internal/stream/message.h"
#include "internal/stream/output.h"

namespace linetally::stream {

class Sink {
 public:
  virtual ~Sink() = default;
  // Delivers one message; an error stops the pipeline.
  virtual Status Write(const Message& message) = 0;
  // Puts what was written where it lasts; called once at shutdown.
  virtual Status Flush() = 0;
  // Messages written so far.
  virtual uint64_t written() const = 0;
};

// Writes each message's body as one line through `output`.
std::unique_ptr<Sink> NewLineSink(std::unique_ptr<Output> output);

}  // namespace linetally::stream

#endif  // LINETALLY_INTERNAL_STREAM_SINK_H_
