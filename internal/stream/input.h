// Input is the interface an input plug-in offers the engine. The engine
// calls, in this order: Connect once; Read repeatedly, each time delivering
// the message it returns and then calling its AckFunc; Close once. Read
// returns EndOfInput() once the input has nothing more to give.
//
// Read and Close may be called from different threads at the same time
// (Close wakes a waiting Read); Connect comes before both.

#ifndef LINETALLY_INTERNAL_STREAM_INPUT_H_
#define LINETALLY_INTERNAL_STREAM_INPUT_H_

#include "internal/base/error.h"
#include "internal/stream/context.h"
#include "internal/stream/message.h"

namespace linetally::stream {

struct ReadResult {
  Message message;
  AckFunc ack;
};

class Input {
 public:
  virtual ~Input() = default;

  // Starts producing messages.
  virtual Status Connect(const Context& ctx) = 0;
  // The next message, or EndOfInput(), or the context's error.
  virtual Result<ReadResult> Read(const Context& ctx) = 0;
  // Stops producing and releases what the input holds; waits at most until
  // `ctx` ends and then returns its error.
  virtual Status Close(const Context& ctx) = 0;
};

// The signal that an input has ended: "end of input".
Error EndOfInput();
bool IsEndOfInput(const Error& err);

}  // namespace linetally::stream

#endif  // LINETALLY_INTERNAL_STREAM_INPUT_H_
