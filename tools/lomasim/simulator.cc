#include "tools/lomasim/simulator.h"


#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "internal/base/asio_error.h"
#include "internal/base/log.h"
#include "internal/base/platform.h"
#include "tools/lomasim/command_reader.h"
#include "tools/lomasim/device_model.h"
#include "tools/lomasim/framing.h"

namespace linetally::lomasim {
namespace {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;
using boost::system::error_code;

// How long a command frame may wait for its checksum byte after ETX before
// the checksum counts as missing.
constexpr auto kChecksumWait = std::chrono::milliseconds(250);
// Pause before accepting again after accept() failed (e.g. out of descriptors).
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
constexpr size_t kReadSize = 4096;
// Bytes a client may send ahead while an answer is still being written; a
// client that floods the device beyond this is cut off.
constexpr size_t kMaxBufferedInput = 1 << 20;
constexpr int kListenBacklog = 128;

std::string joinHostPort(const std::string& host, uint16_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

struct Device {
  Device(asio::io_context& io, DeviceType type, int index, const AnswerModes& modes)
      : acceptor(io), accept_retry(io), model(type, index, modes) {}

  Tcp::acceptor acceptor;
  asio::steady_timer accept_retry;
  DeviceModel model;
  std::string address;  // "127.0.0.1:10010", for the log and the counters
  uint16_t port = 0;
  DeviceCounters counters;
  uint64_t data_answers = 0;  // data frames sent, for --silent-after
  uint64_t next_connection_id = 1;
};

class Session;

// What every connection needs to know about the whole process.
struct Runtime {
  Options options;
  bool silent = false;        // toggled by SIGUSR1
  bool wrong_prefix = false;  // toggled by SIGUSR2
  // Connections not yet closed, so that a stop can take in their last bytes.
  std::unordered_set<Session*> open_sessions;
  // Set once a stop signal came: reads in progress are ended, and once the
  // last of them has handed over its bytes (reads_before_stop back at 0)
  // finish_stop runs.
  bool stopping = false;
  size_t reads_before_stop = 0;
  std::function<void()> finish_stop;

  void ReadEndedForStop() {
    if (reads_before_stop > 0 && --reads_before_stop == 0 && finish_stop) finish_stop();
  }

  bool IsSilent(const Device& device) const {
    return silent || (options.modes.silent_after >= 0 &&
                      device.data_answers >= static_cast<uint64_t>(options.modes.silent_after));
  }
};

// One client connection to one simulated device.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Tcp::socket socket, Device* device, Runtime* runtime, uint64_t id)
      : socket_(std::move(socket)),
        checksum_timer_(socket_.get_executor()),
        write_timer_(socket_.get_executor()),
        device_(device),
        runtime_(runtime),
        id_(id),
        reader_(runtime->options.modes.checksum) {}
  ~Session() { runtime_->open_sessions.erase(this); }

  void Start() {
    runtime_->open_sessions.insert(this);
    ++device_->counters.connections;
    if (!runtime_->options.quiet) {
      error_code ec;
      Tcp::endpoint peer = socket_.remote_endpoint(ec);
      log::Info("connection opened",
                {{"device", device_->address},
                 {"conn", id_},
                 {"peer", ec ? std::string("unknown")
                             : joinHostPort(peer.address().to_string(), peer.port())}});
    }
    read();
  }

 private:
  enum class Reply { kNone, kFrame, kSplitFrame, kPartialFrame, kNak };

  static const char* replyName(Reply reply) {
    switch (reply) {
      case Reply::kNone:
        return "none";
      case Reply::kFrame:
        return "frame";
      case Reply::kSplitFrame:
        return "split";
      case Reply::kPartialFrame:
        return "partial";
      case Reply::kNak:
        return "nak";
    }
    return "none";
  }

  void read() {
    reading_ = true;
    socket_.async_read_some(asio::buffer(read_buffer_),
                            [self = shared_from_this()](const error_code& ec, size_t n) {
                              self->onRead(ec, n);
                            });
  }

  void onRead(const error_code& ec, size_t n) {
    reading_ = false;
    takeRead(ec, n);
    if (read_ends_stop_) {
      read_ends_stop_ = false;
      runtime_->ReadEndedForStop();
    }
  }

  void takeRead(const error_code& ec, size_t n) {
    if (closed_) return;
    // Ended by the stop: the bytes still waiting are taken in by DrainBeforeStop.
    if (ec == asio::error::operation_aborted && runtime_->stopping) return;
    if (ec) {
      if (ec == asio::error::eof) {
        // The client may have closed only its sending side: finish what it
        // asked for, then close.
        peer_closed_ = true;
        process();
        if (!writing_) close("closed by client");
        return;
      }
      close("read failed: " + AsioErrorText(ec));
      return;
    }
    reader_.Append(std::string_view(read_buffer_.data(), n));
    checksum_wait_armed_ = false;  // new bytes settle any pending checksum
    process();
    if (reader_.buffered() > kMaxBufferedInput) {
      close("client sent too much ahead of the answers");
      return;
    }
    if (!closed_ && !runtime_->stopping) read();
  }

  // Handles complete items until one starts an answer or more bytes are needed.
  void process() {
    while (!closed_ && !writing_) {
      std::optional<Incoming> item = reader_.Next();
      if (!item) {
        if (reader_.AwaitingChecksum() && !peer_closed_) waitForChecksum();
        if (reader_.AwaitingChecksum() && peer_closed_) {
          reader_.GiveUpChecksum();
          continue;
        }
        return;
      }
      switch (item->kind) {
        case Incoming::Kind::kAck:
          handleAck();
          break;
        case Incoming::Kind::kStray:
          handleStray(item->bytes);
          break;
        case Incoming::Kind::kCommand:
          handleCommand(*item);
          break;
      }
    }
  }

  void waitForChecksum() {
    if (checksum_wait_armed_) return;
    checksum_wait_armed_ = true;
    uint64_t generation = ++checksum_wait_generation_;
    checksum_timer_.expires_after(kChecksumWait);
    checksum_timer_.async_wait([self = shared_from_this(), generation](const error_code& ec) {
      if (ec || self->closed_ || generation != self->checksum_wait_generation_) return;
      self->checksum_wait_armed_ = false;
      if (!self->reader_.AwaitingChecksum()) return;
      self->reader_.GiveUpChecksum();
      self->process();
    });
  }

  void handleAck() {
    if (ack_due_) {
      ack_due_ = false;
      ack_note_ = "ok";
      ++device_->counters.ack_ok;
      return;
    }
    if (!runtime_->options.quiet) {
      log::Info("unexpected ACK", {{"device", device_->address}, {"conn", id_}});
    }
  }

  void handleStray(const std::string& bytes) {
    device_->counters.stray_bytes += bytes.size();
    if (ack_due_) {
      ack_due_ = false;
      ack_note_ = "wrong";
      ++device_->counters.ack_wrong;
      if (runtime_->options.modes.expect_ack) {
        log::Warn("wrong byte where ACK was due",
                  {{"device", device_->address},
                   {"conn", id_},
                   {"byte", ByteText(static_cast<uint8_t>(bytes[0]))}});
      }
    }
    if (!runtime_->options.quiet) {
      log::Info("stray bytes", {{"device", device_->address},
                                {"conn", id_},
                                {"count", static_cast<uint64_t>(bytes.size())},
                                {"first", ByteText(static_cast<uint8_t>(bytes[0]))}});
    }
  }

  // Settles the ACK of the previous answer when a command arrives instead.
  void ackMissing(const char* when) {
    if (!ack_due_) return;
    ack_due_ = false;
    ack_note_ = "missing";
    ++device_->counters.ack_missing;
    if (runtime_->options.modes.expect_ack) {
      log::Warn("answer not acknowledged",
                {{"device", device_->address}, {"conn", id_}, {"before", when}});
    }
  }

  void handleCommand(const Incoming& item) {
    DeviceCounters& counters = device_->counters;
    ++counters.commands;
    ackMissing("next command");
    const char* prev_ack = ack_note_;
    ack_note_ = "none";

    bool checksum_failed =
        item.checksum == ChecksumState::kBad || item.checksum == ChecksumState::kMissing;
    if (checksum_failed) {
      ++counters.checksum_errors;
      if (item.checksum == ChecksumState::kBad) {
        log::Warn("command checksum wrong", {{"device", device_->address},
                                             {"conn", id_},
                                             {"command", item.bytes},
                                             {"got", ByteText(item.received_checksum)},
                                             {"want", ByteText(item.expected_checksum)}});
      } else {
        log::Warn("command checksum missing",
                  {{"device", device_->address}, {"conn", id_}, {"command", item.bytes}});
      }
    }

    const AnswerModes& modes = runtime_->options.modes;
    Reply reply = Reply::kNone;
    std::string bytes;
    if (runtime_->IsSilent(*device_)) {
      reply = Reply::kNone;
    } else if (checksum_failed) {
      reply = Reply::kNak;
    } else if (std::optional<std::string> payload =
                   modes.many_fields > 0
                       ? device_->model.ManyFieldsAnswer(item.bytes, modes.many_fields)
                       : device_->model.Answer(item.bytes, runtime_->wrong_prefix)) {
      bytes = FrameAnswer(*payload, modes.checksum);
      ++device_->data_answers;
      ++counters.answers;
      reply = modes.close_mid_answer ? Reply::kPartialFrame
              : modes.split          ? Reply::kSplitFrame
                                     : Reply::kFrame;
    } else {
      ++counters.unknown_commands;
      log::Warn("unknown command",
                {{"device", device_->address}, {"conn", id_}, {"command", item.bytes}});
      reply = Reply::kNak;
    }
    if (reply == Reply::kNak) {
      ++counters.naks;
      bytes.assign(1, kNak);
    }

    if (!runtime_->options.quiet) {
      log::Info("command", {{"device", device_->address},
                            {"conn", id_},
                            {"command", item.bytes},
                            {"checksum", ChecksumStateName(item.checksum)},
                            {"prev_ack", prev_ack},
                            {"answer", replyName(reply)}});
    }
    if (reply != Reply::kNone) send(std::move(bytes), reply);
  }

  // Writes an answer; reading of further commands waits until it is out.
  void send(std::string bytes, Reply reply) {
    writing_ = true;
    reply_ = reply;
    out_ = std::move(bytes);
    piece_ends_.clear();
    next_piece_ = 0;
    size_t size = out_.size();
    if (reply == Reply::kPartialFrame) {
      piece_ends_.push_back(size / 2 > 0 ? size / 2 : 1);
    } else if (reply == Reply::kSplitFrame) {
      size_t pieces = std::min<size_t>(static_cast<size_t>(runtime_->options.split_pieces), size);
      for (size_t i = 1; i <= pieces; ++i) piece_ends_.push_back(size * i / pieces);
    } else {
      piece_ends_.push_back(size);
    }
    writeNextPiece();
  }

  void writeNextPiece() {
    size_t begin = next_piece_ == 0 ? 0 : piece_ends_[next_piece_ - 1];
    size_t end = piece_ends_[next_piece_];
    asio::async_write(socket_, asio::buffer(out_.data() + begin, end - begin),
                      [self = shared_from_this()](const error_code& ec, size_t) {
                        self->onPieceWritten(ec);
                      });
  }

  void onPieceWritten(const error_code& ec) {
    if (closed_) return;
    if (ec == asio::error::operation_aborted && runtime_->stopping) return;
    if (ec) {
      close("write failed: " + AsioErrorText(ec));
      return;
    }
    ++next_piece_;
    if (reply_ == Reply::kPartialFrame) {
      close("closed mid-answer");
      return;
    }
    if (next_piece_ < piece_ends_.size()) {
      write_timer_.expires_after(std::chrono::milliseconds(runtime_->options.split_pause_ms));
      write_timer_.async_wait([self = shared_from_this()](const error_code& wait_ec) {
        if (wait_ec || self->closed_) return;
        self->writeNextPiece();
      });
      return;
    }
    writing_ = false;
    ack_due_ = true;
    ack_note_ = "pending";
    process();
    if (peer_closed_ && !writing_) close("closed by client");
  }

 public:
  // The first step of a stop: ends the read in progress, whose handler then
  // takes in the bytes it had already received (on Windows a read in
  // progress takes them from the socket before any other read could) and
  // tells the runtime. False when no read is in progress.
  bool EndReadForStop() {
    if (closed_ || !reading_) return false;
    error_code ignored;
    socket_.cancel(ignored);
    read_ends_stop_ = true;
    return true;
  }

  // Takes in what the client sent before the simulator was told to stop,
  // typically its last ACK and its close, so that the counters include it.
  void DrainBeforeStop() {
    if (closed_) return;
    // Reads without waiting: what is not there yet is not taken in.
    error_code ec;
    socket_.non_blocking(true, ec);
    while (!ec) {
      size_t n = socket_.read_some(asio::buffer(read_buffer_), ec);
      if (ec == asio::error::eof) peer_closed_ = true;
      if (ec || n == 0) break;
      reader_.Append(std::string_view(read_buffer_.data(), n));
    }
    process();
    if (peer_closed_) close("closed by client");
  }

 private:
  void close(const std::string& reason) {
    if (closed_) return;
    closed_ = true;
    runtime_->open_sessions.erase(this);
    ackMissing("end of connection");
    if (!runtime_->options.quiet) {
      log::Info("connection closed", {{"device", device_->address},
                                      {"conn", id_},
                                      {"reason", reason},
                                      {"last_ack", ack_note_}});
    }
    error_code ignored;
    checksum_timer_.cancel();
    write_timer_.cancel();
    socket_.shutdown(Tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  Tcp::socket socket_;
  asio::steady_timer checksum_timer_;
  asio::steady_timer write_timer_;
  Device* const device_;
  Runtime* const runtime_;
  const uint64_t id_;
  CommandReader reader_;
  std::array<char, kReadSize> read_buffer_;

  bool closed_ = false;
  bool peer_closed_ = false;
  bool writing_ = false;
  bool reading_ = false;         // a read is in progress
  bool read_ends_stop_ = false;  // its end is awaited by the stop
  bool checksum_wait_armed_ = false;
  uint64_t checksum_wait_generation_ = 0;

  // The answer being written, cut into pieces.
  std::string out_;
  Reply reply_ = Reply::kNone;
  std::vector<size_t> piece_ends_;
  size_t next_piece_ = 0;

  // Whether the last answer still waits for its ACK, and what became of the
  // ACK of the previous answer ("none", "pending", "ok", "missing", "wrong").
  bool ack_due_ = false;
  const char* ack_note_ = "none";
};

}  // namespace

struct Simulator::Impl {
  explicit Impl(const Options& options) : signals(io) {
    runtime.options = options;
    runtime.silent = options.modes.silent;
    runtime.wrong_prefix = options.modes.wrong_prefix;
  }

  void Accept(Device* device) {
    device->acceptor.async_accept([this, device](const error_code& ec, Tcp::socket socket) {
      if (ec == asio::error::operation_aborted) return;
      if (ec) {
        log::Warn("accept failed", {{"device", device->address}, {"error", AsioErrorText(ec)}});
        device->accept_retry.expires_after(kAcceptRetry);
        device->accept_retry.async_wait([this, device](const error_code& wait_ec) {
          if (!wait_ec) Accept(device);
        });
        return;
      }
      error_code ignored;
      // Each piece of a split answer must leave as its own segment.
      socket.set_option(Tcp::no_delay(true), ignored);
      auto session =
          std::make_shared<Session>(std::move(socket), device, &runtime, device->next_connection_id++);
      session->Start();
      Accept(device);
    });
  }

  void WaitForSignal() {
    signals.async_wait([this](const error_code& ec, int signal_number) {
      if (ec) return;
      const platform::SignalNumbers numbers = platform::Signals();
      if (signal_number == numbers.user1) {
        runtime.silent = !runtime.silent;
        log::Info("silent mode", {{"on", runtime.silent}});
      } else if (signal_number == numbers.user2) {
        runtime.wrong_prefix = !runtime.wrong_prefix;
        log::Info("wrong-prefix mode", {{"on", runtime.wrong_prefix}});
      } else {
        const char* name = signal_number == numbers.interrupt       ? "SIGINT"
                           : signal_number == numbers.console_break ? "SIGBREAK"
                                                                    : "SIGTERM";
        log::Info("stopping", {{"signal", name}});
        Stop();
        return;
      }
      WaitForSignal();
    });
  }

  // Ends the reads in progress, takes in what every client sent before the
  // stop, then stops the event loop. A read that does not end within a
  // second (it always should) does not hold the stop up.
  void Stop() {
    runtime.stopping = true;
    runtime.finish_stop = [this] { FinishStop(); };
    std::vector<Session*> open(runtime.open_sessions.begin(), runtime.open_sessions.end());
    for (Session* session : open) {
      if (session->EndReadForStop()) ++runtime.reads_before_stop;
    }
    if (runtime.reads_before_stop == 0) {
      FinishStop();
      return;
    }
    stop_timer.expires_after(std::chrono::seconds(1));
    stop_timer.async_wait([this](const error_code& ec) {
      if (!ec) FinishStop();
    });
  }

  void FinishStop() {
    if (stop_finished) return;
    stop_finished = true;
    stop_timer.cancel();
    std::vector<Session*> open(runtime.open_sessions.begin(), runtime.open_sessions.end());
    for (Session* session : open) session->DrainBeforeStop();
    io.stop();
  }

  // Sessions still open at exit are destroyed with the io_context; the
  // runtime they point to is declared first so that it outlives them.
  Runtime runtime;
  asio::io_context io;
  asio::signal_set signals;
  asio::steady_timer stop_timer{io};
  bool stop_finished = false;
  std::vector<std::unique_ptr<Device>> devices;
};

Simulator::Simulator(const Options& options) : impl_(std::make_unique<Impl>(options)) {}

Simulator::~Simulator() = default;

Status Simulator::Start() {
  const Options& options = impl_->runtime.options;
  error_code ec;
  asio::ip::address address = asio::ip::make_address(options.host, ec);
  if (ec) return Fail("listen: not an IP address: " + options.host);

  // Signals are caught before any device is announced, so a test may send
  // one as soon as it has read the "listening" lines.
  // The user signals toggle fault modes; Windows has none. A Ctrl+Break
  // typed into a Windows console stops it as Ctrl+C does, counters and
  // stats file included (without it the runtime would end the process).
  const platform::SignalNumbers numbers = platform::Signals();
  for (int signal_number : {numbers.interrupt, numbers.terminate, numbers.user1, numbers.user2,
                            numbers.console_break}) {
    if (signal_number < 0) continue;
    impl_->signals.add(signal_number, ec);
    if (ec) return Fail("catch signal " + std::to_string(signal_number) + ": " + AsioErrorText(ec));
  }
  // A test stopping the simulator on Windows: the request arrives as SIGTERM.
  platform::AcceptStopRequests();

  for (int i = 0; i < options.count; ++i) {
    uint16_t port = options.port == 0 ? 0 : static_cast<uint16_t>(options.port + i);
    auto device =
        std::make_unique<Device>(impl_->io, options.type, i, options.modes);
    Tcp::endpoint endpoint(address, port);
    std::string target = joinHostPort(options.host, port);
    Tcp::acceptor& acceptor = device->acceptor;
    if (acceptor.open(endpoint.protocol(), ec); ec) {
      return Fail(SystemError("listen tcp", target, ec.value()));
    }
    acceptor.set_option(Tcp::acceptor::reuse_address(true), ec);
    if (acceptor.bind(endpoint, ec); ec) return Fail(SystemError("listen tcp", target, ec.value()));
    if (acceptor.listen(kListenBacklog, ec); ec) {
      return Fail(SystemError("listen tcp", target, ec.value()));
    }
    device->port = acceptor.local_endpoint(ec).port();
    if (ec) return Fail(SystemError("listen tcp", target, ec.value()));
    device->address = joinHostPort(options.host, device->port);
    impl_->devices.push_back(std::move(device));
  }

  for (const auto& device : impl_->devices) {
    std::printf("listening %s %s\n", DeviceTypeName(options.type), device->address.c_str());
  }
  std::fflush(stdout);

  for (const auto& device : impl_->devices) impl_->Accept(device.get());
  impl_->WaitForSignal();
  return Ok();
}

Status Simulator::Run() {
  try {
    impl_->io.run();
  } catch (const std::exception& e) {
    return Fail(std::string("event loop: ") + e.what());
  }
  return Ok();
}

std::vector<DeviceReport> Simulator::Reports() const {
  std::vector<DeviceReport> reports;
  reports.reserve(impl_->devices.size());
  for (const auto& device : impl_->devices) {
    reports.push_back(DeviceReport{DeviceTypeName(impl_->runtime.options.type), device->address,
                                   device->port, device->counters});
  }
  return reports;
}

}  // namespace linetally::lomasim
