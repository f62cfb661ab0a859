// Gzip for response bodies: whether a request's "Accept-Encoding" allows
// gzip, a whole body compressed at once (zlib; the page's files, compressed
// once at start), and BodyStream, which sends a body of any length block by
// block, compressed as it goes when the client accepts gzip (the chart's
// series), so that no answer is ever held whole.
// The functions are pure and thread-safe; a BodyStream belongs to the
// thread that serves its request.

#ifndef LINETALLY_INTERNAL_HANDLERS_GZIP_BODY_H_
#define LINETALLY_INTERNAL_HANDLERS_GZIP_BODY_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

#include "internal/handlers/http.h"

struct z_stream_s;  // zlib's compressor state

namespace linetally::handlers {

// True when the "Accept-Encoding" value names gzip (or "*") with a
// quality above 0.
bool AcceptsGzip(std::string_view accept_encoding);
bool AcceptsGzip(const Request& r);

// `data` as a gzip member; nothing when zlib fails.
std::optional<std::string> GzipCompress(std::string_view data);

// A response body sent as it is made: status 200 with the headers already
// set, "Vary: Accept-Encoding", and "Content-Encoding: gzip" when the
// client accepts it; the bytes given to Write are collected (compressed)
// into blocks of about kBodyBlockBytes, each handed to `send` as it is full
// (by default ResponseWriter::SendBlock; a session read passes its own,
// which follows the stall rules). Holds one block and, with gzip, one
// compressor (about 300 KiB).
class BodyStream {
 public:
  using Send = std::function<Status(std::string* block)>;
  static constexpr size_t kBodyBlockBytes = 64 * 1024;

  BodyStream(ResponseWriter& w, const Request& r, Send send = nullptr);
  ~BodyStream();
  BodyStream(const BodyStream&) = delete;
  BodyStream& operator=(const BodyStream&) = delete;

  bool compressed() const { return zs_ != nullptr; }
  // Adds body bytes. After a failure (the client is gone) it does nothing
  // more and Close reports the failure.
  void Write(std::string_view data);
  // Ends the body: what is left (and the compressor's end) goes out.
  Status Close();

 private:
  // Compresses `data` into the block with `flush` (Z_NO_FLUSH or Z_FINISH).
  void deflateInto(std::string_view data, int flush);
  void sendIfFull();

  ResponseWriter& w_;
  Send send_;
  std::unique_ptr<::z_stream_s> zs_;
  std::string block_;
  Status status_ = Ok();
};

// Sends `body` with status 200 and the headers already set, compressed
// when the client accepts gzip ("Content-Encoding: gzip"); always says
// "Vary: Accept-Encoding" so that caches keep the two apart.
void WriteMaybeCompressed(ResponseWriter& w, const Request& r, std::string_view body);

}  // namespace linetally::handlers

#endif  // LINETALLY_INTERNAL_HANDLERS_GZIP_BODY_H_
