// The TCP side of the device link, on Boost.Asio: one io_context per open
// stream; the dial, and every write or read the socket cannot finish at
// once, is started asynchronously and run until its deadline, so each is
// bounded in time. A write or read that can finish at once is done
// directly on the non-blocking socket: a command and its answer are small,
// and on Windows every asynchronous operation costs a round through the
// completion port.

#include "plugins/lomadata/connection.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "internal/base/asio_error.h"
#include "internal/base/integer.h"
#include "internal/base/platform.h"
#include "plugins/lomadata/deadline.h"
#include "plugins/lomadata/framing.h"
#include "plugins/lomadata/protocol_internal.h"

namespace lomadata {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::chrono::nanoseconds kDefaultTimeout = std::chrono::seconds(30);
constexpr int kDefaultRetryCount = 3;
constexpr std::chrono::nanoseconds kDefaultRetryDelay = std::chrono::seconds(2);
constexpr int kDefaultBufferSize = 65536;

constexpr char kTimeoutText[] = "i/o timeout";

const char kAckByte[1] = {kACK};

std::error_code timeoutCode() { return std::make_error_code(std::errc::timed_out); }

std::string endpointText(const tcp::endpoint& endpoint) {
  std::string text;
  if (endpoint.address().is_v6()) {
    text = "[" + endpoint.address().to_string() + "]";
  } else {
    text = endpoint.address().to_string();
  }
  text += ":";
  text += std::to_string(endpoint.port());
  return text;
}

// Splits "host:port" or "[v6]:port".
linetally::Status splitHostPort(const std::string& address, std::string* host, uint16_t* port) {
  auto fail = [&](const char* why) {
    return linetally::Fail("dial tcp: address " + address + ": " + why);
  };
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address");
  std::string_view host_part(address.data(), colon);
  std::string_view port_part(address.data() + colon + 1, address.size() - colon - 1);
  if (!host_part.empty() && host_part.front() == '[') {
    if (host_part.back() != ']') return fail("missing ']' in address");
    host_part = host_part.substr(1, host_part.size() - 2);
  } else if (host_part.find(':') != std::string_view::npos) {
    return fail("too many colons in address");
  }
  std::expected<uint16_t, linetally::IntegerError> value =
      linetally::ParseInteger<uint16_t>(port_part);
  if (!value) return fail("invalid port");
  *host = std::string(host_part);
  *port = *value;
  return linetally::Ok();
}

// The outcome of a name lookup running on a helper thread. The thread keeps
// its own reference, so a caller that stops waiting at its deadline leaves
// nothing dangling; the thread ends when the system lookup returns.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  linetally::Result<std::vector<linetally::platform::HostAddress>> found =
      std::vector<linetally::platform::HostAddress>();
};

// The system lookup of `host`, run on a helper thread; the outcome goes to
// `lookup`.
void runLookup(const std::shared_ptr<Lookup>& lookup, const std::string& host) {
  auto found = linetally::platform::LookupHost(host);
  std::lock_guard<std::mutex> lock(lookup->mu);
  lookup->done = true;
  lookup->found = std::move(found);
  lookup->cv.notify_all();
}

linetally::Result<std::vector<tcp::endpoint>> resolve(const std::string& host, uint16_t port,
                                                      Clock::time_point deadline) {
  boost::system::error_code ec;
  asio::ip::address literal = asio::ip::make_address(host.empty() ? "127.0.0.1" : host, ec);
  if (!ec) return std::vector<tcp::endpoint>{tcp::endpoint(literal, port)};

  std::string context = "dial tcp: lookup " + host + ": ";
  auto lookup = std::make_shared<Lookup>();
  try {
    std::thread([lookup, host] {
      try {
        runLookup(lookup, host);
      } catch (const std::exception& e) {
        std::lock_guard<std::mutex> lock(lookup->mu);
        lookup->done = true;
        lookup->found = linetally::Fail(e.what());
        lookup->cv.notify_all();
      }
    }).detach();
  } catch (const std::system_error& e) {
    return linetally::Fail(linetally::Error(context + linetally::ErrorCodeText(e.code()), e.code()));
  }

  std::unique_lock<std::mutex> lock(lookup->mu);
  if (!lookup->cv.wait_until(lock, deadline, [&] { return lookup->done; })) {
    return linetally::Fail(linetally::Error(context + kTimeoutText, timeoutCode()));
  }
  if (!lookup->found) {
    return linetally::Fail(
        linetally::Error(context + lookup->found.error().message(), lookup->found.error().code()));
  }
  std::vector<tcp::endpoint> endpoints;
  for (const linetally::platform::HostAddress& address : *lookup->found) {
    if (address.bytes.size() == 4) {
      asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), address.bytes.data(), 4);
      endpoints.emplace_back(asio::ip::address_v4(bytes), port);
    } else if (address.bytes.size() == 16) {
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), address.bytes.data(), 16);
      endpoints.emplace_back(asio::ip::address_v6(bytes, address.scope_id), port);
    }
  }
  if (endpoints.empty()) return linetally::Fail(context + "no such host");
  return endpoints;
}

}  // namespace

struct Connection::Stream {
  asio::io_context io;
  // The context never runs out of work, so it is never stopped (and woken)
  // between operations; RunUntil runs handlers until its own has run.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  tcp::socket socket{io};
  std::string peer;     // "local->remote" for error texts
  std::string buffer;   // response buffer, reused by every command

  // Runs the operation started by `start` until it completes or `deadline`
  // passes; on the deadline the operation is cancelled and timed_out
  // returned. `start` receives the completion handler to pass on.
  template <typename Start>
  boost::system::error_code RunUntil(Clock::time_point deadline, size_t* transferred,
                                     Start start) {
    bool finished = false;
    boost::system::error_code result;
    start([&](const boost::system::error_code& ec, size_t n) {
      finished = true;
      result = ec;
      if (transferred != nullptr) *transferred = n;
    });
    while (!finished && io.run_one_until(deadline) > 0) {
    }
    if (finished) return result;
    boost::system::error_code ignored;
    socket.cancel(ignored);
    while (!finished) io.run_one();  // the cancelled operation's handler
    if (result != asio::error::operation_aborted) return result;
    return asio::error::timed_out;
  }

  // Writes all of `bytes` before `deadline`: directly while the socket takes
  // them, the rest (if the socket is full) asynchronously.
  boost::system::error_code WriteAll(Clock::time_point deadline, std::string_view bytes) {
    boost::system::error_code ec;
    while (!bytes.empty()) {
      size_t n = socket.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
      if (ec) break;
      bytes.remove_prefix(n);
    }
    if (ec != asio::error::would_block) return ec;
    return RunUntil(deadline, nullptr, [&](auto handler) {
      asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), handler);
    });
  }

  // Reads what has arrived into `out` (at least one byte), waiting for it
  // until `deadline` when nothing is there yet.
  boost::system::error_code ReadSome(Clock::time_point deadline, asio::mutable_buffer out,
                                     size_t* transferred) {
    boost::system::error_code ec;
    *transferred = socket.read_some(out, ec);
    if (ec != asio::error::would_block) return ec;
    return RunUntil(deadline, transferred,
                    [&](auto handler) { socket.async_read_some(out, handler); });
  }

  // Reads whatever is already waiting on the socket and drops it: the tail
  // of an earlier answer must not be taken for the next one.
  void DiscardPending() {
    boost::system::error_code ec;
    char scratch[4096];
    while (socket.available(ec) > 0 && !ec) {
      socket.read_some(asio::buffer(scratch), ec);
      if (ec) break;
    }
  }

  linetally::Error SocketError(std::string_view context, std::string_view op,
                               const boost::system::error_code& ec) const {
    std::string message(context);
    message += op;
    message += " tcp ";
    message += peer;
    message += ": ";
    message += linetally::AsioErrorText(ec);
    std::error_code code =
        ec == asio::error::timed_out ? timeoutCode() : linetally::AsioErrorCode(ec);
    if (ec == asio::error::eof) return linetally::Error(std::move(message));
    return linetally::Error(std::move(message), code);
  }
};

Connection NewConnection(const ConnectionConfig& config) {
  Connection c;
  c.address_ = config.Address;
  c.timeout_ = config.Timeout == std::chrono::nanoseconds::zero() ? kDefaultTimeout : config.Timeout;
  c.retryDelay_ =
      config.RetryDelay == std::chrono::nanoseconds::zero() ? kDefaultRetryDelay : config.RetryDelay;
  c.retryCount_ = config.RetryCount == 0 ? kDefaultRetryCount : config.RetryCount;
  c.bufferSize_ = config.BufferSize == 0 ? kDefaultBufferSize : config.BufferSize;
  c.checksum_ = config.Checksum;
  c.sendACK_ = config.SendACK;
  return c;
}

Connection::Connection(Connection&& other) noexcept = default;
Connection& Connection::operator=(Connection&& other) noexcept = default;
Connection::~Connection() { Disconnect(); }

// Resolves the address (unless it is a literal) and connects to each
// resolved endpoint in turn, all within `timeout`.
linetally::Result<std::unique_ptr<Connection::Stream>> Connection::dial(
    const std::string& address, std::chrono::nanoseconds timeout) {
  Clock::time_point deadline = DeadlineAfter(timeout);
  std::string host;
  uint16_t port = 0;
  if (auto status = splitHostPort(address, &host, &port); !status) {
    return std::unexpected(status.error());
  }
  auto endpoints = resolve(host, port, deadline);
  if (!endpoints) return std::unexpected(endpoints.error());

  std::optional<linetally::Error> last_error;
  for (const tcp::endpoint& endpoint : *endpoints) {
    std::string message = "dial tcp " + endpointText(endpoint) + ": ";
    // The I/O context needs descriptors of its own and throws when there
    // are none left.
    std::unique_ptr<Stream> stream;
    try {
      stream = std::make_unique<Stream>();
    } catch (const boost::system::system_error& e) {
      last_error = linetally::Error(message + "socket: " + linetally::AsioErrorText(e.code()),
                                    linetally::AsioErrorCode(e.code()));
      continue;
    }
    boost::system::error_code ec;
    if (Clock::now() >= deadline) {
      ec = asio::error::timed_out;
    } else {
      ec = stream->RunUntil(deadline, nullptr, [&](auto handler) {
        stream->socket.async_connect(endpoint, [handler](const boost::system::error_code& e) mutable {
          handler(e, 0);
        });
      });
    }
    if (!ec) {
      boost::system::error_code ignored;
      stream->socket.set_option(tcp::no_delay(true), ignored);
      stream->socket.non_blocking(true, ec);
    }
    if (!ec) {
      boost::system::error_code ignored;
      auto local = stream->socket.local_endpoint(ignored);
      stream->peer = endpointText(local) + "->" + endpointText(endpoint);
      return stream;
    }
    if (ec == asio::error::timed_out) {
      last_error = linetally::Error(message + kTimeoutText, timeoutCode());
    } else {
      last_error = linetally::Error(message + "connect: " + linetally::AsioErrorText(ec),
                                    linetally::AsioErrorCode(ec));
    }
  }
  return std::unexpected(*last_error);
}

std::pair<int, linetally::Status> Connection::Connect() {
  Disconnect();
  ConnectBackoff backoff = newConnectBackoff(retryDelay_);
  std::optional<linetally::Error> last_error;
  int attempts = 0;
  for (int i = 0; i < retryCount_; ++i) {
    ++attempts;
    auto stream = dial(address_, timeout_);
    if (stream) {
      conn_ = std::move(*stream);
      return {attempts, linetally::Ok()};
    }
    last_error = std::move(stream.error());
    if (i != retryCount_ - 1) std::this_thread::sleep_for(backoff.NextBackOff());
  }
  char prefix[64];
  std::snprintf(prefix, sizeof(prefix), "failed to connect after %d attempts", retryCount_);
  if (!last_error) {
    // A retry count below 1 makes no attempt at all.
    return {attempts, linetally::Fail(std::string(prefix) + ": no connection attempt made")};
  }
  return {attempts, linetally::Fail(linetally::Wrap(prefix, *last_error))};
}

void Connection::Disconnect() {
  if (conn_ == nullptr) return;
  boost::system::error_code ignored;
  conn_->socket.shutdown(tcp::socket::shutdown_both, ignored);
  conn_->socket.close(ignored);
  conn_.reset();
}

linetally::Result<std::string> Connection::SendCommand(std::string_view command) {
  if (conn_ == nullptr) return linetally::Fail("not connected");
  if (bufferSize_ < 1) {
    char message[80];
    std::snprintf(message, sizeof(message), "failed to read response: buffer size %d is too small",
                  bufferSize_);
    return linetally::Fail(message);
  }
  Stream& stream = *conn_;
  Clock::time_point deadline = DeadlineAfter(timeout_);

  stream.DiscardPending();

  frame_.clear();
  AppendCommandFrame(&frame_, command, checksum_);
  boost::system::error_code ec = stream.WriteAll(deadline, frame_);
  if (ec) return linetally::Fail(stream.SocketError("failed to send command: ", "write", ec));

  // Read until the frame is complete: the first ETX has arrived (with the
  // checksum byte after it when checksums are on, and the frame has an
  // STX), the buffer is full, the device closes the stream or the deadline
  // passes. A first ETX without an STX before it can never become a valid
  // frame, so reading stops there too, and so it does at a NAK that came
  // alone: the device refused the command and sends nothing more.
  std::string& buffer = stream.buffer;
  buffer.resize(static_cast<size_t>(bufferSize_));
  size_t received = 0;
  size_t etx = std::string::npos;
  while (received < buffer.size()) {
    size_t n = 0;
    ec = stream.ReadSome(deadline, asio::buffer(buffer.data() + received, buffer.size() - received), &n);
    if (ec) {
      if (received == 0) {
        return linetally::Fail(stream.SocketError("failed to read response: ", "read", ec));
      }
      break;  // a partial answer is returned as received
    }
    size_t scanned = received;
    received += n;
    if (received == 1 && buffer[0] == kNAK) break;
    if (etx == std::string::npos) {
      size_t found = std::string_view(buffer.data() + scanned, received - scanned).find(kETX);
      if (found != std::string_view::npos) etx = scanned + found;
    }
    if (etx != std::string::npos) {
      bool has_stx = std::string_view(buffer.data(), etx).find(kSTX) != std::string_view::npos;
      if (!has_stx || !checksum_ || received > etx + 1) break;
    }
  }
  std::string response(buffer.data(), received);

  if (sendACK_) {
    ec = stream.WriteAll(deadline, std::string_view(kAckByte, sizeof(kAckByte)));
    if (ec) return linetally::Fail(stream.SocketError("failed to send ACK: ", "write", ec));
  }
  return response;
}

}  // namespace lomadata
