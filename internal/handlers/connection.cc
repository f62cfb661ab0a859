/*
 * Serves HTTP/1.x requests on one accepted non-blocking socket. Beast's request parser reads
 * through SocketReader, whose read_some calls recv and, when nothing is queued, polls the socket
 * together with the server's shutdown descriptors until the current deadline. Serve loops once per
 * request: it waits for the first bytes, reads the header within read_header_timeout, reads the
 * body with no deadline, builds a Request and hands a ResponseWriter to the router. The
 * flat_buffer lives across the loop, so bytes of a following request that were already read feed
 * the next parse. SendAll writes with sendmsg and waits for room until force-close fires.
 */
#include "internal/handlers/connection.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <optional>
#include <vector>

#include "internal/base/log.h"
#include "internal/handlers/request.h"
#include "internal/handlers/response_writer.h"

namespace linetally::handlers {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

// A zero-timeout poll, so it never blocks; it is used on the shutdown signal descriptors, which
// count as raised once they are readable.
bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

// Turns the deadline into a poll timeout: -1 (wait forever) when there is none, and 0 once it has
// passed. The time left is rounded up so a wait never ends before the deadline, e.g. 2.3 ms left
// gives 3.
int MillisUntil(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// What stops a wait for bytes from the client.
enum class WaitOutcome { kReady, kTimedOut, kShutdown, kFailed };

// The socket as Beast's synchronous read algorithms see it: each read waits
// for bytes until the deadline, and gives up when the server shuts down
// (only the force-close signal, unless `watch_begin` is set).
class SocketReader {
 public:
  SocketReader(int fd, int begin_fd, int force_fd)
      : fd_(fd), begin_fd_(begin_fd), force_fd_(force_fd) {}

  void set_deadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }
  void set_watch_begin(bool watch) { watch_begin_ = watch; }

  // Waits until the socket has bytes (or end of stream) to read.
  WaitOutcome WaitReadable() {
    for (;;) {
      // The begin-shutdown descriptor comes last, so a count of 2 in the poll below leaves it out.
      pollfd fds[3] = {{fd_, POLLIN, 0}, {force_fd_, POLLIN, 0}, {begin_fd_, POLLIN, 0}};
      int n = ::poll(fds, watch_begin_ ? 3 : 2, MillisUntil(deadline_));
      if (n < 0) {
        if (errno == EINTR) continue;
        return WaitOutcome::kFailed;
      }
      if (n == 0) return WaitOutcome::kTimedOut;
      // Force-close is checked before the socket, so shutdown wins even when bytes are waiting.
      if (fds[1].revents != 0) return WaitOutcome::kShutdown;
      if (watch_begin_ && fds[2].revents != 0) return WaitOutcome::kShutdown;
      if (fds[0].revents != 0) return WaitOutcome::kReady;
    }
  }

  // The stream interface Beast's synchronous reads call. Only the first non-empty buffer of the
  // sequence is filled, since one recv is enough for a read_some; a sequence with no room returns
  // 0 with no error.
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    boost::asio::mutable_buffer target;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b(*it);
      if (b.size() > 0) {
        target = b;
        break;
      }
    }
    if (target.size() == 0) return 0;
    for (;;) {
      ssize_t n = ::recv(fd_, target.data(), target.size(), 0);
      if (n > 0) return static_cast<std::size_t>(n);
      // recv returning 0 means the client closed its side; eof lets Beast tell a clean end of
      // stream from a partial message.
      if (n == 0) {
        ec = boost::asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = boost::system::error_code(errno, boost::system::system_category());
        return 0;
      }
      // The wait comes only after recv found nothing, so bytes already queued are read without a
      // poll.
      switch (WaitReadable()) {
        case WaitOutcome::kReady:
          break;
        case WaitOutcome::kTimedOut:
          ec = boost::asio::error::timed_out;
          return 0;
        case WaitOutcome::kShutdown:
          ec = boost::asio::error::operation_aborted;
          return 0;
        case WaitOutcome::kFailed:
          // errno still holds the failure of the poll inside WaitReadable.
          ec = boost::system::error_code(errno, boost::system::system_category());
          return 0;
      }
    }
  }

  // The throwing overload of the stream interface: the same read, with an error turned into a
  // system_error.
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  int fd_;
  int begin_fd_;
  int force_fd_;
  std::optional<Clock::time_point> deadline_;
  bool watch_begin_ = false;
};

// A response the server sends on its own when a request cannot be served.
void SendPlainStatus(Connection* conn, int status) {
  // A body such as "431 ..." with Content-Length equal to its size, and Connection: close because
  // Serve returns right after every call. A failed send is ignored, since the connection ends
  // anyway.
  std::string text = std::to_string(status) + " " + std::string(StatusText(status));
  std::string response = "HTTP/1.1 " + text +
                         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                         "Content-Length: " +
                         std::to_string(text.size()) + "\r\n\r\n" + text;
  (void)conn->SendAll({response});
}

}  // namespace

Connection::Connection(int fd, std::string peer, int begin_shutdown_fd, int force_close_fd)
    : fd_(fd),
      peer_(std::move(peer)),
      begin_shutdown_fd_(begin_shutdown_fd),
      force_close_fd_(force_close_fd) {}

// The destructor closes the socket, so the Connection owns fd_ for its whole life.
Connection::~Connection() { ::close(fd_); }

void Connection::Serve(const Router& router, const ServerLimits& limits, Clock::time_point accepted) {
  boost::beast::flat_buffer buffer;
  SocketReader reader(fd_, begin_shutdown_fd_, force_close_fd_);
  bool first = true;

  for (;;) {
    // Wait for the next request. An idle connection has no time limit, but
    // it closes as soon as shutdown begins. The first request's header must
    // arrive within the limit counted from the accept.
    std::optional<Clock::time_point> deadline;
    if (first) deadline = accepted + limits.read_header_timeout;
    // The wait is skipped when the buffer still holds bytes from the last read, i.e. a pipelined
    // request, so its parse starts at once.
    if (buffer.size() == 0) {
      reader.set_deadline(deadline);
      reader.set_watch_begin(true);
      if (reader.WaitReadable() != WaitOutcome::kReady) return;
    }
    // For later requests the header clock starts once bytes are available, so idle time between
    // requests does not count against read_header_timeout.
    if (!first) deadline = Clock::now() + limits.read_header_timeout;
    first = false;

    reader.set_deadline(deadline);
    // Once a request has begun, only force-close interrupts it; the begin-shutdown signal lets it
    // finish.
    reader.set_watch_begin(false);
    // A fresh parser per request, bounded by the server's header and body limits; the buffer
    // carries over.
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.max_header_bytes));
    parser.body_limit(limits.max_body_bytes);

    boost::system::error_code ec;
    http::read_header(reader, buffer, parser, ec);
    if (ec) {
      // A malformed request gets an answer; a client that closed, a
      // request that took too long and a shutdown do not.
      const auto& http_category = http::make_error_code(http::error::end_of_stream).category();
      if (ec == http::error::header_limit) {
        SendPlainStatus(this, 431);
      } else if (ec == http::error::body_limit) {
        SendPlainStatus(this, 413);
      } else if (ec.category() == http_category && ec != http::error::end_of_stream &&
                 ec != http::error::partial_message) {
        SendPlainStatus(this, 400);
      }
      return;
    }

    const auto& header = parser.get();
    Request request;
    request.set_method(std::string(header.method_string().data(), header.method_string().size()));
    request.set_version(static_cast<int>(header.version()));
    request.set_remote_addr(peer_);
    for (const auto& field : header) {
      request.AddHeader(std::string(field.name_string().data(), field.name_string().size()),
                        std::string(field.value().data(), field.value().size()));
    }
    // Both a target that Request rejects and a version below HTTP/1.0 (10) get a 400.
    if (!request.SetTarget(std::string_view(header.target().data(), header.target().size())) ||
        header.version() < 10) {
      SendPlainStatus(this, 400);
      return;
    }

    // The body is read before the route runs, with no time limit of its own.
    if (!parser.is_done()) {
      // 100 Continue is sent only when the client asked for it, before the body is read; a failed
      // write ends the connection.
      auto expect = header.find(http::field::expect);
      if (expect != header.end() && EqualsIgnoreCase(std::string_view(expect->value().data(), expect->value().size()), "100-continue")) {
        if (!SendAll({"HTTP/1.1 100 Continue\r\n\r\n"})) return;
      }
      reader.set_deadline(std::nullopt);
      http::read(reader, buffer, parser, ec);
      if (ec) {
        if (ec == http::error::body_limit) SendPlainStatus(this, 413);
        return;
      }
    }
    // Keep-alive is honoured only from HTTP/1.1 on: a 1.0 client's connection is closed after one
    // response even if it asked to keep it.
    bool keep_alive = parser.get().keep_alive() && header.version() >= 11;
    request.set_body(std::move(parser.get().body()));

    bool head = request.method() == "HEAD";
    // A shutdown that has already begun makes the writer answer as for a closing connection.
    ResponseWriter writer(this, head, static_cast<int>(header.version()),
                          keep_alive && !ShuttingDown());
    try {
      router.Serve(writer, request);
    } catch (const std::exception& e) {
      log::Error("HTTP handler failed", {{"path", request.path()}, {"error", e.what()}});
      // A 500 is possible only before any header was sent; otherwise the half-written response is
      // cut off by returning, which closes the socket.
      if (!writer.wrote_header()) {
        SendPlainStatus(this, 500);
      }
      return;
    }
    // Finish reports whether the connection can carry another request; the loop ends if it cannot,
    // if keep-alive is off, or if shutdown began.
    bool reusable = writer.Finish();
    if (!reusable || !keep_alive || ShuttingDown()) return;
  }
}

// Empty pieces are skipped because they add nothing to send. MSG_NOSIGNAL makes a closed peer give
// an error instead of SIGPIPE. At most IOV_MAX pieces go to each sendmsg call.
Status Connection::SendAll(std::initializer_list<std::string_view> pieces) {
  std::vector<iovec> iov;
  iov.reserve(pieces.size());
  for (std::string_view p : pieces) {
    if (!p.empty()) iov.push_back({const_cast<char*>(p.data()), p.size()});
  }
  size_t index = 0;
  while (index < iov.size()) {
    msghdr msg{};
    msg.msg_iov = iov.data() + index;
    msg.msg_iovlen = std::min<size_t>(iov.size() - index, IOV_MAX);
    ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return Fail(SystemError("write tcp", peer_, errno));
      }
      // The socket's send buffer is full: waits without a timeout for room, broken only by
      // force-close.
      pollfd fds[2] = {{fd_, POLLOUT, 0}, {force_close_fd_, POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      // An interrupted poll simply retries the send.
      if (r < 0 && errno != EINTR) return Fail(SystemError("poll tcp", peer_, errno));
      if (r > 0 && fds[1].revents != 0) {
        return Fail(Error("write tcp " + peer_ + ": connection closed by server shutdown"));
      }
      continue;
    }
    size_t sent = static_cast<size_t>(n);
    // Skips the pieces that were sent in full, then trims the piece that was sent in part. E.g.
    // pieces of 10 and 20 bytes with 15 sent: the first is dropped, sent becomes 5, and the second
    // restarts 5 bytes in with 15 left.
    while (index < iov.size() && sent >= iov[index].iov_len) {
      sent -= iov[index].iov_len;
      ++index;
    }
    if (index < iov.size()) {
      iov[index].iov_base = static_cast<char*>(iov[index].iov_base) + sent;
      iov[index].iov_len -= sent;
    }
  }
  return Ok();
}

bool Connection::PeerClosed() const {
  // POLLRDHUP reports the client's half-close; HUP and ERR are reported whether asked for or not.
  pollfd p{fd_, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

bool Connection::ShuttingDown() const { return Readable(begin_shutdown_fd_) || Readable(force_close_fd_); }

// Blocks with no timeout. stop_fd is checked first, so a stop returns false even when the client
// closed at the same moment; a failed poll counts as done.
bool Connection::WaitDone(int stop_fd) const {
  for (;;) {
    pollfd fds[4] = {{fd_, POLLRDHUP, 0},
                     {begin_shutdown_fd_, POLLIN, 0},
                     {force_close_fd_, POLLIN, 0},
                     {stop_fd, POLLIN, 0}};
    int n = ::poll(fds, 4, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return true;
    }
    if (fds[3].revents != 0) return false;
    if ((fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return true;
    if (fds[1].revents != 0 || fds[2].revents != 0) return true;
  }
}

// shutdown, not close: the descriptor stays owned by the destructor, while reads, writes and polls
// blocked on another thread wake with end of stream or an error.
void Connection::ForceClose() { ::shutdown(fd_, SHUT_RDWR); }

}  // namespace linetally::handlers
