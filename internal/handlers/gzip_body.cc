/*
 * Decides from a request's Accept-Encoding whether gzip may be sent, compresses a whole body in
 * one zlib call, and streams a body block by block. AcceptsGzip walks the comma list and reads
 * each element's q through quality; a gzip or x-gzip element decides at once, while "*" only sets
 * a fallback. WriteMaybeCompressed falls back to the plain body when zlib fails. BodyStream writes
 * status 200 in its constructor, so headers must be set before it; Write appends or deflates into
 * block_, sendIfFull hands full blocks to send_, and Close ends the gzip stream, sends the rest
 * and flushes. Once status_ holds a failure, nothing more is sent.
 */
#include "internal/handlers/gzip_body.h"

#include <zlib.h>

#include <cstdlib>
#include <utility>

namespace linetally::handlers {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The q value of one list element's parameters ("q=0.5"); 1 when absent.
double quality(std::string_view params) {
  while (!params.empty()) {
    size_t semi = params.find(';');
    std::string_view param = trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (param.size() >= 2 && lower(param[0]) == 'q' && param[1] == '=') {
      // Copied into a std::string because strtod needs a terminated string.
      std::string value(trim(param.substr(2)));
      char* end = nullptr;
      double q = std::strtod(value.c_str(), &end);
      // A q that does not start with a number, such as "q=abc", counts as 0 and so refuses the
      // coding.
      if (end == value.c_str()) return 0;
      return q;
    }
  }
  return 1;
}

}  // namespace

bool AcceptsGzip(std::string_view accept_encoding) {
  bool accepted = false;
  std::string_view list = accept_encoding;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    size_t semi = item.find(';');
    std::string_view coding = trim(item.substr(0, semi));
    double q = semi == std::string_view::npos ? 1 : quality(item.substr(semi + 1));
    // "gzip;q=0, *" returns false here: a named gzip element wins over any "*", before or after
    // it.
    if (EqualsIgnoreCase(coding, "gzip") || EqualsIgnoreCase(coding, "x-gzip")) return q > 0;  // named: that decides
    // With several "*" elements the last one counts.
    if (coding == "*") accepted = q > 0;
  }
  return accepted;
}

bool AcceptsGzip(const Request& r) {
  std::optional<std::string_view> value = r.Header("Accept-Encoding");
  return value && AcceptsGzip(*value);
}

std::optional<std::string> GzipCompress(std::string_view data) {
  z_stream zs{};
  // 15 window bits + 16: a gzip header and trailer instead of zlib's.
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::nullopt;
  }
  std::string out;
  // deflateBound is the worst-case output for the whole input, so the single Z_FINISH call below
  // can end the stream; 32 bytes spare.
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int result = deflate(&zs, Z_FINISH);
  // Read before deflateEnd, which frees the stream state.
  size_t written = zs.total_out;
  deflateEnd(&zs);
  if (result != Z_STREAM_END) return std::nullopt;
  out.resize(written);
  return out;
}

void WriteMaybeCompressed(ResponseWriter& w, const Request& r, std::string_view body) {
  w.SetHeader("Vary", "Accept-Encoding");
  if (AcceptsGzip(r)) {
    if (std::optional<std::string> packed = GzipCompress(body)) {
      w.SetHeader("Content-Encoding", "gzip");
      w.SetHeader("Content-Length", std::to_string(packed->size()));
      w.WriteHeader(200);
      (void)w.Write(*packed);  // a client that went away needs no answer
      return;
    }
  }
  w.SetHeader("Content-Length", std::to_string(body.size()));
  w.WriteHeader(200);
  (void)w.Write(body);
}

BodyStream::BodyStream(ResponseWriter& w, const Request& r, Send send)
    : w_(w), send_(std::move(send)) {
  // The default captures this; BodyStream cannot be copied, so the pointer stays valid.
  if (!send_) send_ = [this](std::string* block) { return w_.SendBlock(block); };
  w_.SetHeader("Vary", "Accept-Encoding");
  // The total length is unknown while blocks are still being made.
  w_.DelHeader("Content-Length");
  if (AcceptsGzip(r)) {
    auto zs = std::make_unique<z_stream>();
    // 15 window bits + 16: a gzip header and trailer instead of zlib's.
    if (deflateInit2(zs.get(), Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) ==
        Z_OK) {
      zs_ = std::move(zs);
      w_.SetHeader("Content-Encoding", "gzip");
    }
  }
  w_.WriteHeader(200);
  // deflateInto may grow a block almost full at 64 KiB by a further 16 KiB before it is sent,
  // hence the extra quarter.
  block_.reserve(kBodyBlockBytes + kBodyBlockBytes / 4);
}

BodyStream::~BodyStream() {
  if (zs_) deflateEnd(zs_.get());
}

void BodyStream::sendIfFull() {
  // Only blocks of 64 KiB or more go out here; a smaller tail waits for Close.
  if (block_.size() < kBodyBlockBytes || !status_) return;
  status_ = send_(&block_);
  block_.clear();
}

void BodyStream::deflateInto(std::string_view data, int flush) {
  zs_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs_->avail_in = static_cast<uInt>(data.size());
  for (;;) {
    // Room for the compressor's output at the block's end.
    const size_t used = block_.size();
    const size_t room = kBodyBlockBytes / 4;
    // Example: a block at 60 KiB grows to 76 KiB, deflate fills part of the room, and the resize
    // below trims the unused rest.
    block_.resize(used + room);
    zs_->next_out = reinterpret_cast<Bytef*>(block_.data() + used);
    zs_->avail_out = static_cast<uInt>(room);
    const int result = deflate(zs_.get(), flush);
    block_.resize(used + room - zs_->avail_out);
    if (result == Z_STREAM_ERROR) {
      status_ = Fail(Error("gzip: compression failed"));
      return;
    }
    sendIfFull();
    if (!status_) return;
    // Done when all input is taken and, for the end, the trailer is out.
    if (flush == Z_FINISH ? result == Z_STREAM_END : (zs_->avail_in == 0 && zs_->avail_out != 0))
      return;
  }
}

void BodyStream::Write(std::string_view data) {
  if (!status_ || data.empty()) return;
  if (zs_) {
    deflateInto(data, Z_NO_FLUSH);
    return;
  }
  block_.append(data);
  sendIfFull();
}

Status BodyStream::Close() {
  // Writes the compressor's remaining output and the gzip trailer.
  if (status_ && zs_) deflateInto({}, Z_FINISH);
  if (!status_) return status_;
  if (!block_.empty()) {
    status_ = send_(&block_);
    block_.clear();
    if (!status_) return status_;
  }
  return w_.Flush();
}

}  // namespace linetally::handlers
