/*
 * Carries out every socket operation of the server on one Asio I/O thread while connection threads
 * block on the results. A connection thread's Read or StartWrite posts a step to the socket's
 * strand, which starts an async operation and often a timer. The completion stores its error and
 * byte count under Impl::mu and wakes the waiting thread through cv. Timers, shutdown and watch
 * stops all end an operation by cancelling the socket, and the handlers tell these apart through
 * flags and generation counters. Listener::Impl owns the io_context, acceptor and thread that
 * every Socket's handlers run on.
 */
#include "internal/httpserver/socket.h"

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <exception>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "internal/base/asio_error.h"
#include "internal/base/log.h"
#include "internal/base/platform.h"

namespace linetally::httpserver {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// How long a client turned away or answered with an error gets to read the
// answer before its connection is closed.
constexpr std::chrono::seconds kLingerTime{2};
// Bytes read and dropped at most while such a client still sends.
constexpr size_t kLingerBytes = 256 * 1024;
// Pause before accepting again after the system refused an accept (out of
// descriptors or memory), so that the I/O thread does not spin.
constexpr std::chrono::milliseconds kAcceptRetry{50};

std::string endpointText(const Tcp::endpoint& endpoint) {
  asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  std::string host = address.to_string();
  if (address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

// These errors mean the client ended or dropped the connection; Failure reports them as kClosed,
// and the read and write handlers set peer_closed on them.
bool isPeerGone(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::connection_aborted || ec == asio::error::not_connected;
}

}  // namespace

// Everything below marked "strand" is touched only by handlers running on
// the socket's strand (the I/O thread).
struct Socket::Impl : std::enable_shared_from_this<Socket::Impl> {
  // Both timers use the socket's executor, the strand the acceptor created it on, so timer and I/O
  // handlers never run at the same time.
  Impl(Tcp::socket s, std::string peer_text)
      : socket(std::move(s)),
        read_timer(socket.get_executor()),
        write_timer(socket.get_executor()),
        peer(std::move(peer_text)) {}

  Tcp::socket socket;
  asio::steady_timer read_timer;
  asio::steady_timer write_timer;
  const std::string peer;

  // strand; written also under close_mu, so that the connection thread's
  // direct writes never use a closed (and perhaps reused) descriptor
  bool closed = false;
  // Close takes this lock while it sets closed, and Socket::Write holds it around its direct
  // write_some.
  std::mutex close_mu;
  bool lingering = false;
  bool read_pending = false;
  bool read_idle = false;
  bool read_timed_out = false;
  // Bumped by each StartRead; a timer handler carrying an older generation belongs to an earlier
  // read and must not cancel the current one.
  uint64_t read_generation = 0;
  bool write_pending = false;
  bool write_timed_out = false;
  uint64_t write_generation = 0;
  std::vector<asio::const_buffer> write_buffers;
  // Bounds each WriteStep, and the timer restarts after every partial write, so it limits time
  // without progress rather than the whole write.
  std::chrono::milliseconds stall_limit{0};
  std::function<void()> watch;
  bool watch_read_pending = false;
  // Scratch space for bytes that watch and linger reads drop.
  char discard[1024];
  size_t lingered_bytes = 0;

  // Atomic because PeerClosed and ShuttingDown read these from connection threads off the strand.
  std::atomic<bool> peer_closed{false};
  std::atomic<bool> shutting_down{false};

  // Results handed from the strand to the waiting connection thread.
  std::mutex mu;
  std::condition_variable cv;
  bool read_done = false;
  error_code read_ec;
  size_t read_n = 0;
  // Starts true so FinishWrite and WriteEndedWithin return at once when no background write was
  // ever started.
  bool write_done = true;
  error_code write_ec;

  template <class F>
  void Post(F&& f) {
    asio::post(socket.get_executor(), std::forward<F>(f));
  }

  IoFailure Failure(std::string_view op, const error_code& ec) const {
    IoEnd end = IoEnd::kFailed;
    if (ec == asio::error::timed_out) {
      end = IoEnd::kTimedOut;
    } else if (isPeerGone(ec)) {
      end = IoEnd::kClosed;
    } else if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
      end = shutting_down ? IoEnd::kShutdown : IoEnd::kFailed;
    }
    std::string text = std::string(op) + " tcp " + peer + ": ";
    text += end == IoEnd::kShutdown ? std::string("connection closed by server shutdown")
                                    : AsioErrorText(ec);
    return IoFailure{end, std::move(text)};
  }

  // read_done is the predicate Socket::Read waits on, so it is set under mu before notifying.
  void FinishRead(error_code ec, size_t n) {
    std::lock_guard lock(mu);
    read_ec = ec;
    read_n = n;
    read_done = true;
    cv.notify_all();
  }

  void FinishWrite(error_code ec) {
    std::lock_guard lock(mu);
    write_ec = ec;
    write_done = true;
    cv.notify_all();
  }

  // strand: starts a read bounded by `deadline`.
  void StartRead(char* data, size_t size, Clock::time_point deadline, bool idle) {
    // A closed socket, or an idle read once shutdown has begun, fails at once with
    // operation_aborted, which Failure turns into kShutdown when shutting_down is set.
    if (closed || (idle && shutting_down)) {
      FinishRead(asio::error::operation_aborted, 0);
      return;
    }
    read_pending = true;
    read_idle = idle;
    read_timed_out = false;
    uint64_t generation = ++read_generation;
    auto self = shared_from_this();
    // A deadline of time_point::max() means no timer: the read waits until data, an error or a
    // cancel.
    if (deadline != Clock::time_point::max()) {
      read_timer.expires_at(deadline);
      read_timer.async_wait([self, generation](error_code ec) {
        // Does nothing when the timer was cancelled, a newer read has started, or this read
        // already completed.
        if (ec || generation != self->read_generation || !self->read_pending) return;
        self->read_timed_out = true;
        error_code ignored;
        self->socket.cancel(ignored);
      });
    }
    socket.async_read_some(asio::buffer(data, size), [self](error_code ec, size_t n) {
      self->read_pending = false;
      self->read_timer.cancel();
      // The timer's cancel surfaced as operation_aborted; this reports it as timed_out instead.
      if (self->read_timed_out) ec = asio::error::timed_out;
      if (isPeerGone(ec)) self->peer_closed = true;
      self->FinishRead(ec, n);
    });
  }

  // strand: writes the rest of write_buffers, each step bounded by the
  // stall limit.
  void WriteStep() {
    while (!write_buffers.empty() && write_buffers.front().size() == 0) write_buffers.erase(write_buffers.begin());
    // Zero-length buffers are dropped first so a buffer emptied by a partial write is not taken as
    // bytes still pending.
    if (closed) {
      write_pending = false;
      FinishWrite(asio::error::operation_aborted);
      return;
    }
    if (write_buffers.empty()) {
      write_pending = false;
      FinishWrite({});
      return;
    }
    write_timed_out = false;
    uint64_t generation = ++write_generation;
    auto self = shared_from_this();
    // Restarted for every step, so stall_limit measures only the wait since the last progress.
    write_timer.expires_after(stall_limit);
    write_timer.async_wait([self, generation](error_code ec) {
      if (ec || generation != self->write_generation || !self->write_pending) return;
      self->write_timed_out = true;
      error_code ignored;
      self->socket.cancel(ignored);
    });
    socket.async_write_some(write_buffers, [self](error_code ec, size_t n) {
      self->write_timer.cancel();
      // Makes a timer handler already queued for this step see a stale generation and ignore its
      // firing.
      ++self->write_generation;
      if (self->write_timed_out) ec = asio::error::timed_out;
      if (ec) {
        if (isPeerGone(ec)) self->peer_closed = true;
        self->write_pending = false;
        self->FinishWrite(ec);
        return;
      }
      auto& buffers = self->write_buffers;
      size_t index = 0;
      // Consumes n bytes: buffers written whole are erased and the first partly written one is
      // advanced, e.g. sizes 10 and 20 with n=15 leave one buffer of the last 15 bytes.
      while (index < buffers.size() && n >= buffers[index].size()) {
        n -= buffers[index].size();
        ++index;
      }
      buffers.erase(buffers.begin(), buffers.begin() + static_cast<std::ptrdiff_t>(index));
      if (!buffers.empty()) buffers.front() += n;
      self->WriteStep();
    });
  }

  // strand: reads and drops bytes until the client closes, then calls the
  // watch.
  void WatchRead() {
    // Loops as long as reads succeed, dropping the data; the first error ends the loop, and a
    // cleared watch ends it without a call.
    watch_read_pending = true;
    auto self = shared_from_this();
    socket.async_read_some(asio::buffer(discard), [self](error_code ec, size_t) {
      self->watch_read_pending = false;
      if (!self->watch) return;
      if (!ec) {
        self->WatchRead();
        return;
      }
      // operation_aborted comes from a local cancel, not the client, so it does not mark the peer
      // closed, though the watch still runs.
      if (ec != asio::error::operation_aborted) self->peer_closed = true;
      self->CallWatch();
    });
  }

  // strand
  void CallWatch() {
    if (!watch) return;
    // Moving the function out and clearing it before the call keeps on_done to one run, even when
    // BeginShutdown, ForceClose and the read handler all reach here.
    std::function<void()> fn = std::move(watch);
    watch = nullptr;
    fn();
  }

  // strand
  void Close() {
    if (closed) return;
    // close_mu keeps a concurrent direct write in Socket::Write from using the descriptor while or
    // after it closes.
    std::lock_guard lock(close_mu);
    closed = true;
    error_code ignored;
    socket.cancel(ignored);
    socket.close(ignored);
    read_timer.cancel();
    write_timer.cancel();
  }

  // strand: stops sending, then drops what the client still sends until it
  // closes, kLingerBytes have come or kLingerTime has passed; then closes.
  void Linger(std::function<void()> on_closed) {
    if (closed) {
      if (on_closed) on_closed();
      return;
    }
    // Keeps Socket's destructor from closing the socket while the linger runs.
    lingering = true;
    error_code ignored;
    // Sending FIN ends the answer for the client while this side keeps reading.
    socket.shutdown(Tcp::socket::shutdown_send, ignored);
    auto self = shared_from_this();
    // Shared so each chained LingerRead handler can carry the one callback.
    auto finished = std::make_shared<std::function<void()>>(std::move(on_closed));
    // After kLingerTime the cancel makes the pending LingerRead fail, which closes the socket.
    read_timer.expires_after(kLingerTime);
    read_timer.async_wait([self](error_code ec) {
      if (ec) return;
      error_code ignored_too;
      self->socket.cancel(ignored_too);
    });
    LingerRead(finished);
  }

  void LingerRead(std::shared_ptr<std::function<void()>> finished) {
    auto self = shared_from_this();
    socket.async_read_some(asio::buffer(discard), [self, finished](error_code ec, size_t n) {
      self->lingered_bytes += n;
      // Keeps reading while the client sends, until it closes, an error occurs, 262144 bytes in
      // total were dropped, or the socket closed.
      if (!ec && self->lingered_bytes < kLingerBytes && !self->closed) {
        self->LingerRead(finished);
        return;
      }
      self->Close();
      if (*finished) (*finished)();
    });
  }

  // strand: writes `answer` (bounded by kLingerTime), then lingers.
  void AnswerAndClose(std::shared_ptr<std::string> answer, std::function<void()> on_closed) {
    auto self = shared_from_this();
    write_timer.expires_after(kLingerTime);
    write_timer.async_wait([self](error_code ec) {
      if (ec) return;
      error_code ignored;
      self->socket.cancel(ignored);
    });
    asio::async_write(socket, asio::buffer(*answer),
                      [self, answer, on_closed = std::move(on_closed)](error_code ec, size_t) mutable {
                        self->write_timer.cancel();
                        if (ec) {
                          self->Close();
                          if (on_closed) on_closed();
                          return;
                        }
                        self->Linger(std::move(on_closed));
                      });
  }
};

Socket::Socket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Close must run on the strand; the posted lambda's shared_ptr keeps Impl alive until then. A
// lingering socket is left for Linger to close.
Socket::~Socket() {
  if (!impl_) return;
  impl_->Post([impl = impl_] {
    if (!impl->lingering) impl->Close();
  });
}

const std::string& Socket::peer() const { return impl_->peer; }

// read_done is cleared before posting so the wait cannot see the previous read's result.
IoResult<size_t> Socket::Read(char* data, size_t size, Clock::time_point deadline, bool idle) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->read_done = false;
  }
  impl_->Post([impl = impl_, data, size, deadline, idle] { impl->StartRead(data, size, deadline, idle); });
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [this] { return impl_->read_done; });
  if (!impl_->read_ec) return impl_->read_n;
  return std::unexpected(impl_->Failure("read", impl_->read_ec));
}

// Empty pieces are skipped; the buffers point into the caller's bytes, which is why they must stay
// in place until FinishWrite.
void Socket::StartWrite(std::vector<std::string_view> pieces, std::chrono::milliseconds stall_limit) {
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(pieces.size());
  for (std::string_view piece : pieces) {
    if (!piece.empty()) buffers.emplace_back(piece.data(), piece.size());
  }
  {
    std::lock_guard lock(impl_->mu);
    impl_->write_done = false;
  }
  impl_->Post([impl = impl_, buffers = std::move(buffers), stall_limit]() mutable {
    impl->write_buffers = std::move(buffers);
    impl->stall_limit = stall_limit;
    impl->write_pending = true;
    impl->WriteStep();
  });
}

// Returns the predicate's value: true once the write is done, false when limit passed first.
bool Socket::WriteEndedWithin(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [this] { return impl_->write_done; });
}

IoResult<void> Socket::FinishWrite() {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [this] { return impl_->write_done; });
  if (!impl_->write_ec) return {};
  return std::unexpected(impl_->Failure("write", impl_->write_ec));
}

// Example: pieces of 100 and 50 bytes with write_some taking 120 leave rest holding the last 30
// bytes of the second piece.
IoResult<void> Socket::Write(const std::vector<std::string_view>& pieces, std::chrono::milliseconds stall_limit) {
  // What the socket takes at once is written right here (the socket does
  // not block), sparing the trip to the I/O thread and back for a small
  // answer or a stream's frame; only the rest waits there.
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(pieces.size());
  for (std::string_view piece : pieces) {
    if (!piece.empty()) buffers.emplace_back(piece.data(), piece.size());
  }
  size_t written = 0;
  {
    std::lock_guard lock(impl_->close_mu);
    if (!impl_->closed && !buffers.empty()) {
      error_code ec;
      written = impl_->socket.write_some(buffers, ec);
      // would_block and try_again mean the send buffer is full, which is not a failure; the
      // remainder goes to the I/O thread.
      if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
        if (isPeerGone(ec)) impl_->peer_closed = true;
        return std::unexpected(impl_->Failure("write", ec));
      }
    }
  }
  std::vector<std::string_view> rest;
  for (std::string_view piece : pieces) {
    if (written >= piece.size()) {
      written -= piece.size();
      continue;
    }
    rest.push_back(piece.substr(written));
    written = 0;
  }
  if (rest.empty()) return {};
  StartWrite(std::move(rest), stall_limit);
  return FinishWrite();
}

void Socket::Watch(std::function<void()> on_done) {
  impl_->Post([impl = impl_, on_done = std::move(on_done)]() mutable {
    // A client already gone, a closed socket or a shutdown in progress calls on_done right away
    // instead of starting a read.
    if (impl->closed || impl->shutting_down || impl->peer_closed) {
      on_done();
      return;
    }
    impl->watch = std::move(on_done);
    impl->WatchRead();
  });
}

// Blocks on the promise until the strand has cleared watch; CallWatch also runs only on the
// strand, so on_done cannot be running once this returns.
void Socket::StopWatch() {
  auto stopped = std::make_shared<std::promise<void>>();
  std::future<void> done = stopped->get_future();
  impl_->Post([impl = impl_, stopped] {
    impl->watch = nullptr;
    // The watch's read is cancelled unless a write is under way (cancel
    // would end it too); the connection then closes after this answer.
    if (impl->watch_read_pending && !impl->write_pending) {
      error_code ignored;
      impl->socket.cancel(ignored);
    }
    stopped->set_value();
  });
  done.wait();
}

// Without a pending read, peeks one byte on the strand without consuming it; zero bytes, or any
// error other than would-block, counts as gone. With a read pending it only reports the flag.
bool Socket::PeerClosed() {
  if (impl_->peer_closed) return true;
  auto result = std::make_shared<std::promise<bool>>();
  std::future<bool> closed = result->get_future();
  impl_->Post([impl = impl_, result] {
    if (impl->closed) {
      result->set_value(true);
      return;
    }
    if (impl->read_pending || impl->watch_read_pending) {
      result->set_value(impl->peer_closed.load());
      return;
    }
    error_code ec;
    char byte;
    size_t n = impl->socket.receive(asio::buffer(&byte, 1), Tcp::socket::message_peek, ec);
    bool gone = (!ec && n == 0) || (ec && ec != asio::error::would_block && ec != asio::error::try_again);
    if (gone) impl->peer_closed = true;
    result->set_value(gone);
  });
  return closed.get();
}

bool Socket::ShuttingDown() const { return impl_->shutting_down; }

// The flag is set before posting so that idle reads started later fail in StartRead; only an idle
// read in flight is cancelled, and a read mid-request runs on.
void Socket::BeginShutdown() {
  impl_->shutting_down = true;
  impl_->Post([impl = impl_] {
    if (impl->read_pending && impl->read_idle) {
      error_code ignored;
      impl->socket.cancel(ignored);
    }
    impl->CallWatch();
  });
}

// Sets the flag so later operations fail as kShutdown, then closes on the strand and runs any
// watch.
void Socket::ForceClose() {
  impl_->shutting_down = true;
  impl_->Post([impl = impl_] {
    impl->Close();
    impl->CallWatch();
  });
}

void Socket::CloseAfterAnswer() {
  impl_->Post([impl = impl_] { impl->Linger(nullptr); });
}

// ---------------------------------------------------------------------------

struct Listener::Impl {
  // The work guard keeps io.run() from returning while nothing is queued, until the destructor
  // resets it.
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  Tcp::acceptor acceptor{io};
  asio::steady_timer retry{io};
  std::thread thread;
  std::function<void(std::unique_ptr<Socket>)> on_accept;
  // Counts refused connections still lingering; Refuse raises it and a handler posted after each
  // close lowers it.
  size_t lingering = 0;        // I/O thread
  bool accept_failing = false;  // I/O thread

  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;

  void Accept() {
    // Each accepted socket gets a strand of its own on the one io_context.
    acceptor.async_accept(asio::make_strand(io), [this](error_code ec, Tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      if (ec) {
        // The client gave up before the accept completed; accepting again at once, with no
        // warning.
        if (ec == asio::error::connection_aborted) {
          Accept();
          return;
        }
        // Out of descriptors or memory, or worse: wait a little and try
        // again, saying so once per streak.
        if (!accept_failing) {
          log::Warn("HTTP server cannot accept", {{"error", "accept tcp: " + AsioErrorText(ec)}});
          accept_failing = true;
        }
        retry.expires_after(kAcceptRetry);
        retry.async_wait([this](error_code wait_ec) {
          if (!wait_ec && acceptor.is_open()) Accept();
        });
        return;
      }
      // Ends the failure streak so a later failure logs again.
      accept_failing = false;
      error_code option_ec;
      socket.set_option(Tcp::no_delay(true), option_ec);
      // Reads and writes the connection thread makes itself never block.
      socket.non_blocking(true, option_ec);
      error_code peer_ec;
      // remote_endpoint can fail when the client is already gone; the peer is then "unknown".
      Tcp::endpoint endpoint = socket.remote_endpoint(peer_ec);
      std::string peer = peer_ec ? std::string("unknown") : endpointText(endpoint);
      auto impl = std::make_shared<Socket::Impl>(std::move(socket), std::move(peer));
      on_accept(std::make_unique<Socket>(std::move(impl)));
      Accept();
    });
  }

  // An exception escaping a handler leaves run(); it is logged and run() resumed, so the loop ends
  // only when run() returns normally.
  void RunIo() {
    for (;;) {
      try {
        io.run();
        return;
      } catch (const std::exception& e) {
        log::Error("HTTP server I/O failed", {{"error", std::string(e.what())}});
      } catch (...) {
        log::Error("HTTP server I/O failed", {{"error", "unknown exception"}});
      }
    }
  }

  // Closing the acceptor aborts the pending accept and cancelling retry stops a queued re-accept;
  // the closed flag then wakes Close.
  void CloseAcceptor() {
    error_code ignored;
    acceptor.close(ignored);
    retry.cancel();
    std::lock_guard lock(mu);
    closed = true;
    cv.notify_all();
  }
};

// The range check comes before the cast to uint16_t, which would otherwise turn 70000 into port
// 4464.
Result<std::unique_ptr<Listener>> Listener::Listen(int64_t port) {
  std::string address = ":" + std::to_string(port);
  if (port < 0 || port > 65535) {
    return Fail(Error("listen tcp: address " + std::to_string(port) + ": invalid port",
                      std::make_error_code(std::errc::invalid_argument)));
  }
  auto impl = std::make_unique<Impl>();
  error_code ec;
  auto fail = [&](std::string_view step) {
    return Fail(Error("listen tcp " + address + ": " + std::string(step) + ": " + AsioErrorText(ec),
                      AsioErrorCode(ec)));
  };
  Tcp::endpoint endpoint(Tcp::v6(), static_cast<uint16_t>(port));
  // IPv6 with v6_only off accepts IPv4 too; where no IPv6 socket opens, an IPv4 one is used
  // instead.
  impl->acceptor.open(Tcp::v6(), ec);
  if (ec) {
    endpoint = Tcp::endpoint(Tcp::v4(), static_cast<uint16_t>(port));
    impl->acceptor.open(Tcp::v4(), ec);
    if (ec) return fail("socket");
  } else {
    error_code ignored;
    impl->acceptor.set_option(asio::ip::v6_only(false), ignored);
  }
  if (platform::ListenReusesAddress())
    impl->acceptor.set_option(Tcp::acceptor::reuse_address(true), ec);
  impl->acceptor.bind(endpoint, ec);
  if (ec) return fail("bind");
  impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  // Gives the port the system chose when port was 0.
  int bound = impl->acceptor.local_endpoint(ec).port();
  return std::unique_ptr<Listener>(new Listener(std::move(impl), bound));
}

Listener::Listener(std::unique_ptr<Impl> impl, int port) : impl_(std::move(impl)), port_(port) {}

// Stops accepting first, then lets run() return and joins the I/O thread.
Listener::~Listener() {
  Close();
  impl_->work.reset();
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

// Accept is queued before the thread starts; when no thread can start, the acceptor is closed
// directly since nothing runs the io_context.
Status Listener::Start(std::function<void(std::unique_ptr<Socket>)> on_accept) {
  impl_->on_accept = std::move(on_accept);
  impl_->Accept();
  try {
    impl_->thread = std::thread([impl = impl_.get()] { impl->RunIo(); });
  } catch (const std::system_error& e) {
    impl_->CloseAcceptor();
    return Fail(Error("start thread: " + ErrorCodeText(e.code()), e.code()));
  }
  return Ok();
}

// With no I/O thread the acceptor is closed here; otherwise closing runs on the I/O thread, which
// uses the acceptor, and this waits for it.
void Listener::Close() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return;
  }
  if (!impl_->thread.joinable()) {
    impl_->CloseAcceptor();
    return;
  }
  asio::post(impl_->io, [impl = impl_.get()] { impl->CloseAcceptor(); });
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [this] { return impl_->closed; });
}

void Listener::Refuse(std::unique_ptr<Socket> socket, std::string answer) {
  // Beyond the cap, returning destroys the Socket, whose destructor posts its Close.
  if (impl_->lingering >= kMaxRefusedLingering) return;  // the socket closes with its object
  ++impl_->lingering;
  std::shared_ptr<Socket::Impl> socket_impl = socket->impl_;
  socket_impl->lingering = true;  // still on the I/O thread: nothing else uses it yet
  socket.reset();
  auto text = std::make_shared<std::string>(std::move(answer));
  socket_impl->Post([socket_impl, text, impl = impl_.get()] {
    // The count is lowered by a handler posted back to the io_context once the answer and linger
    // end.
    socket_impl->AnswerAndClose(text, [impl] { asio::post(impl->io, [impl] { --impl->lingering; }); });
  });
}

}  // namespace linetally::httpserver
