// Message is one item an input hands to the engine: a body (for the
// lomadata input, one JSON text) and text metadata. AckFunc is what the
// engine calls once the message has been delivered (result Ok) or given up
// (result holds the reason).
//
// A Message is a plain value; it belongs to whoever holds it.

#ifndef LINETALLY_INTERNAL_STREAM_MESSAGE_H_
#define LINETALLY_INTERNAL_STREAM_MESSAGE_H_

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/stream/context.h"

namespace linetally::stream {

class Message {
 public:
  Message() = default;
  explicit Message(std::string body) : body_(std::move(body)) {}

  const std::string& body() const { return body_; }
  void set_body(std::string body) { body_ = std::move(body); }

  // Metadata value of `key`, or an empty text when unset.
  std::string_view Meta(const std::string& key) const;
  void SetMeta(std::string key, std::string value);
  const std::map<std::string, std::string>& metadata() const { return metadata_; }

 private:
  std::string body_;
  std::map<std::string, std::string> metadata_;
};

// Called by the engine once per message read: `result` is Ok after the
// message was delivered, an error when it was rejected.
using AckFunc = std::function<Status(const Context& ctx, const Status& result)>;

}  // namespace linetally::stream

#endif  // LINETALLY_INTERNAL_STREAM_MESSAGE_H_
