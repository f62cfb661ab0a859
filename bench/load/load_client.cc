// load_client: puts a running linetally under the mixed load that
// bench/load/run.sh describes, on 127.0.0.1 only, for a fixed time, and
// prints what the clients saw: /api/status latency, download throughput,
// live-stream frames, what happened to the slow clients, and the device's
// polls during the run (from the events the program recorded).
//
//   load_client --port P --session ID [--seconds 60] [--streams 300]
//               [--rate 300] [--downloads 20] [--slow 200]
//               [--stalled-downloads 0]
//
// Every loop is bounded by the run's end; the program stops by itself.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// Command-line settings filled by parseOptions; port and session are required by main, everything
// else has a default.
struct Options {
  int port = 0;
  std::string session;
  int seconds = 60;
  int streams = 300;
  int rate = 300;  // status and events requests per second, together
  int downloads = 20;
  // Number of slow clients; main spreads them evenly over four kinds.
  int slow = 200;
  int stalled_downloads = 0;  // besides those among the slow clients
  std::string
      attack;  // bigfield, tinyfields, stalled, idle, hold, streams, series, series-gzip, report
  // Number of extra clients of the --attack kind; zero adds none even when attack is set.
  int attackers = 0;
  int attack_from = 1;  // the attackers' source address, 127.0.0.N
};

// Every connection goes to the IPv4 loopback address; only the port varies.
tcp::endpoint server(int port) {
  return tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<uint16_t>(port));
}

// One blocking request on a keep-alive connection: the answer's status and
// body, or nothing when the connection failed.
struct Answer {
  int status = 0;
  std::string body;
};

// Sequential HTTP/1.1 client over one reused connection, meant to be owned by a single thread;
// bytes read past one answer stay in pending_ and start the next.
class KeepAlive {
 public:
  explicit KeepAlive(int port) : port_(port) {}

  std::optional<Answer> Get(const std::string& target) {
    // Two attempts: if the server closed an idle keep-alive connection, the first write or read
    // fails, the connection and leftover bytes are dropped, and the request goes out once more on
    // a new connection, so one request can reach the server twice.
    for (int attempt = 0; attempt < 2; ++attempt) {
      // A null socket_ means not connected; a failed connect gives up at once without using the
      // second attempt.
      if (!socket_ && !connect()) return std::nullopt;
      std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      error_code ec;
      asio::write(*socket_, asio::buffer(request), ec);
      if (!ec) {
        if (std::optional<Answer> answer = readAnswer()) return answer;
      }
      socket_.reset();
      // Clearing pending_ keeps partial bytes from the dead connection from being parsed as the
      // next answer's head.
      pending_.clear();
    }
    return std::nullopt;
  }

 private:
  // Each connect builds a fresh socket; on failure it is reset so socket_ stays null, the "not
  // connected" state Get checks.
  bool connect() {
    socket_ = std::make_unique<tcp::socket>(io_);
    error_code ec;
    socket_->connect(server(port_), ec);
    if (ec) socket_.reset();
    return socket_ != nullptr;
  }

  // Appends one read of up to 64 KiB; false on error or a zero-byte read ends the answer being
  // read.
  bool fill() {
    char buf[65536];
    error_code ec;
    size_t n = socket_->read_some(asio::buffer(buf), ec);
    if (ec || n == 0) return false;
    pending_.append(buf, n);
    return true;
  }

  // Answers with a Content-Length body (what status and events send).
  std::optional<Answer> readAnswer() {
    size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    Answer answer;
    // Offset 9 skips "HTTP/1.1 ", so atoi reads the code: "HTTP/1.1 200 OK" gives 200.
    answer.status = std::atoi(pending_.c_str() + 9);
    std::string head = pending_.substr(0, end);
    // Only a copy of the head is lowercased, so header names match whatever their case while the
    // body keeps its bytes.
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t length = 0;
    // 16 is the length of "content-length: "; without that header the body counts as empty, so a
    // chunked or close-delimited body would stay in pending_.
    if (size_t at = head.find("content-length: "); at != std::string::npos) length = std::strtoull(head.c_str() + at + 16, nullptr, 10);
    bool close = head.find("connection: close") != std::string::npos;
    // Waits until the head, the 4-byte blank line and length body bytes are all buffered.
    while (pending_.size() < end + 4 + length) {
      if (!fill()) return std::nullopt;
    }
    answer.body = pending_.substr(end + 4, length);
    pending_.erase(0, end + 4 + length);
    // After "Connection: close" the socket is dropped so the next Get reconnects.
    if (close) socket_.reset();
    return answer;
  }

  int port_;
  asio::io_context io_;
  std::unique_ptr<tcp::socket> socket_;
  std::string pending_;
};

// Takes the values by copy so the caller's vector stays unsorted; rounds to the nearest index: 100
// values at p 0.99 give 98.01 + 0.5, so index 98; p 1.0 gives the maximum and an empty vector
// gives 0.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t index = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

// Seconds of the day of an event's "timestamp" (UTC "...THH:MM:SS.f...Z").
std::optional<double> timeOfDay(const std::string& event) {
  // The date is ignored: "...T12:34:56.5Z" gives 12 × 3600 + 34 × 60 + 56.5 = 45,296.5 seconds.
  static const std::regex re("\"timestamp\":\"[0-9-]+T([0-9]{2}):([0-9]{2}):([0-9]{2}(\\.[0-9]+)?)");
  std::smatch m;
  if (!std::regex_search(event, m, re)) return std::nullopt;
  return std::stoi(m[1]) * 3600.0 + std::stoi(m[2]) * 60.0 + std::stod(m[3]);
}

// The events recorded after id `after`, one JSON object text each.
std::vector<std::string> eventsAfter(int port, long after) {
  KeepAlive client(port);
  // A single request for at most 8640 events; events after `after` that the answer does not hold
  // are not seen.
  std::optional<Answer> answer = client.Get("/api/events?limit=8640");
  std::vector<std::string> events;
  if (!answer) return events;
  static const std::regex id_re("^\\{\"id\":([0-9]+),");
  size_t pos = 0;
  const std::string& body = answer->body;
  // Splits the text instead of parsing JSON: an object runs from a {"id": up to the brace before
  // the next },{"id":, and the last object takes the rest of the body.
  while ((pos = body.find("{\"id\":", pos)) != std::string::npos) {
    size_t next = body.find("},{\"id\":", pos);
    // next + 1 - pos keeps the closing brace in the object's text.
    std::string event = body.substr(pos, next == std::string::npos ? std::string::npos : next + 1 - pos);
    std::smatch m;
    if (std::regex_search(event, m, id_re) && std::stol(m[1]) > after) events.push_back(event);
    if (next == std::string::npos) break;
    // next + 2 skips the "}," so the search resumes at the next object's brace.
    pos = next + 2;
  }
  return events;
}

// The first id in a one-event answer, or 0 when the request fails or finds none, in which case
// eventsAfter keeps every event it reads.
long lastEventId(int port) {
  KeepAlive client(port);
  std::optional<Answer> answer = client.Get("/api/events?limit=1");
  if (!answer) return 0;
  std::smatch m;
  static const std::regex re("\"id\":([0-9]+)");
  if (std::regex_search(answer->body, m, re)) return std::stol(m[1]);
  return 0;
}

// --- Asynchronous clients: live streams and slow or stalled clients -------

struct Counters {
  // Updated by the asynchronous clients on the I/O thread and read by main after the joins;
  // stream_frames counts "data: " markers seen.
  std::atomic<long> stream_frames{0};
  // Goes up when a stream request has been written and down when that stream's read fails, so the
  // final value is streams still open.
  std::atomic<long> streams_open{0};
  std::atomic<long> streams_ended{0};
  std::atomic<long> slow_answers_408{0};
  // Counts every connection ended through closed(), of any kind, including failed first writes.
  std::atomic<long> slow_closed{0};
  std::atomic<long> refused_503{0};
  std::atomic<long> answers_431{0};
  std::atomic<long> answers_200{0};
};

// One reconnecting client of one Kind; every pending handler holds a shared_ptr to the object, so
// it lives while any operation is pending, and all handlers run on the single I/O thread.
class AsyncClient : public std::enable_shared_from_this<AsyncClient> {
 public:
  enum class Kind {
    kStream,
    kStalledStream,
    kStalledDownload,
    kSlowHeader,
    kSlowBody,
    kBigField,     // a request with a 65,536-byte field, again and again
    kTinyFields,   // 1 MB of tiny header fields, again and again
    kIdleHeader,   // half a header, then nothing
    kSessionRead,  // a session's series or report, read whole, again and again
  };

  // source 1 means the default local address; target is only sent by kSessionRead.
  AsyncClient(asio::io_context& io, int port, Kind kind, std::string session, Counters* counters,
              Clock::time_point end, int source = 1, std::string target = "")
      : socket_(io),
        timer_(io),
        port_(port),
        kind_(kind),
        session_(std::move(session)),
        counters_(counters),
        end_(end),
        source_(source),
        target_(std::move(target)) {}

  void Start() {
    // Past the run's end no new connection is made; this is what ends every reconnect loop.
    if (Clock::now() >= end_) return;
    auto self = shared_from_this();
    // A fresh socket on the same executor, so a retry after a failed or closed connection starts
    // unopened.
    socket_ = tcp::socket(socket_.get_executor());
    if (source_ != 1) {
      // Another loopback address: a machine of its own to the server.
      error_code ec;
      socket_.open(tcp::v4(), ec);
      if (!ec)
        socket_.bind(tcp::endpoint(asio::ip::address_v4((127u << 24) | unsigned(source_)), 0), ec);
      // A failed open or bind is retried like a failed connect.
      if (ec) return retry();
    }
    socket_.async_connect(server(port_), [self](error_code ec) {
      if (ec) return self->retry();
      self->sendFirst();
    });
  }

 private:
  // Tries Start again after 500 ms; a cancelled wait, which sets ec, ends the loop instead.
  void retry() {
    if (Clock::now() >= end_) return;
    auto self = shared_from_this();
    timer_.expires_after(std::chrono::milliseconds(500));
    timer_.async_wait([self](error_code ec) {
      if (!ec) self->Start();
    });
  }

  void sendFirst() {
    switch (kind_) {
      case Kind::kStream:
      case Kind::kStalledStream:
        request_ = "GET /api/events/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        break;
      case Kind::kStalledDownload:
        request_ = "GET /api/devices/" + session_ + "/export/csv HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        break;
      case Kind::kSlowHeader:
        // No blank line ends this header, so the request stays unfinished while trickle adds one
        // line a second.
        request_ = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        break;
      case Kind::kSlowBody:
        // Declares 1000 body bytes but sends none yet; trickle then sends one space a second.
        request_ = "POST /api/device HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n";
        break;
      case Kind::kBigField:
        // One field value of 65,536 'a' characters.
        request_ = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: " + std::string(65536, 'a') + "\r\n\r\n";
        break;
      case Kind::kTinyFields:
        // Repeats 6-byte "X: y\r\n" lines until the request reaches 1 MiB (1 << 20 bytes), about
        // 174,000 fields, with no blank line ending it.
        request_ = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        while (request_.size() < (1 << 20)) request_ += "X: y\r\n";
        break;
      case Kind::kIdleHeader:
        // The same half header as kSlowHeader, but no trickle follows, so nothing more is ever
        // sent.
        request_ = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        break;
      case Kind::kSessionRead:
        // Connection: close makes the server end the connection after the answer, which readAnswer
        // sees as an error and turns into a reconnect.
        request_ = "GET " + target_ + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                   (gzip ? "Accept-Encoding: gzip\r\n" : "") + "\r\n";
        break;
    }
    auto self = shared_from_this();
    // request_ is a member so the buffer stays valid until the asynchronous write completes.
    asio::async_write(socket_, asio::buffer(request_), [self](error_code ec, size_t) {
      if (ec) return self->closed();
      if (self->kind_ == Kind::kStream) {
        ++self->counters_->streams_open;
        self->readStream();
      } else if (self->kind_ == Kind::kSlowHeader || self->kind_ == Kind::kSlowBody) {
        // Both run at once: trickle keeps sending bytes while readAnswer waits for the server's
        // answer or close.
        self->trickle();
        self->readAnswer();
      } else if (self->kind_ == Kind::kBigField || self->kind_ == Kind::kTinyFields ||
                 self->kind_ == Kind::kIdleHeader || self->kind_ == Kind::kSessionRead) {
        self->readAnswer();
      } else {
        // Stalled: reads nothing, only waits for the run's end.
        self->readNothing();
      }
    });
  }

  void readStream() {
    auto self = shared_from_this();
    socket_.async_read_some(asio::buffer(buf_), [self](error_code ec, size_t n) {
      if (ec) {
        // A failed stream read counts as ended and leaves the open count; the reconnect increments
        // it again once its request is written.
        ++self->counters_->streams_ended;
        --self->counters_->streams_open;
        return self->retry();
      }
      std::string_view got(self->buf_, n);
      // Counts "data: " in each read separately; a marker split across two reads is not counted.
      for (size_t pos = got.find("data: "); pos != std::string_view::npos; pos = got.find("data: ", pos + 1)) {
        ++self->counters_->stream_frames;
      }
      // Only the start of a read is checked, which is where the status line sits on a fresh
      // connection.
      if (got.starts_with("HTTP/1.1 503")) ++self->counters_->refused_503;
      self->readStream();
    });
  }

  void readNothing() {
    auto self = shared_from_this();
    // The wait keeps a shared_ptr until the run's end, so the socket stays open and unread for the
    // whole run.
    timer_.expires_at(end_);
    timer_.async_wait([self](error_code) {});
  }

  // One byte of header or body a second.
  void trickle() {
    auto self = shared_from_this();
    timer_.expires_after(std::chrono::seconds(1));
    timer_.async_wait([self](error_code ec) {
      // closed() cancelling the timer sets ec; the run's end also stops the trickle.
      if (ec || Clock::now() >= self->end_) return;
      static const char k_header_line[] = "X-Slow: 1\r\n";
      static const char k_body_byte[] = " ";
      const char* piece = self->kind_ == Kind::kSlowHeader ? k_header_line : k_body_byte;
      asio::async_write(self->socket_, asio::buffer(piece, std::strlen(piece)),
                        [self](error_code write_ec, size_t) {
                          // The next piece waits for this write to finish; a failed write ends the
                          // trickle, and the read side notices the close.
                          if (!write_ec) self->trickle();
                        });
    });
  }

  void readAnswer() {
    auto self = shared_from_this();
    socket_.async_read_some(asio::buffer(buf_), [self](error_code ec, size_t n) {
      if (!ec) {
        std::string_view got(self->buf_, n);
        // Each read is classified by its first bytes only, so body bytes match nothing and each
        // answer counts once when its status line begins a read.
        if (got.starts_with("HTTP/1.1 408")) ++self->counters_->slow_answers_408;
        if (got.starts_with("HTTP/1.1 431")) ++self->counters_->answers_431;
        if (got.starts_with("HTTP/1.1 503")) ++self->counters_->refused_503;
        if (got.starts_with("HTTP/1.1 200")) ++self->counters_->answers_200;
        // Keeps reading until an error, EOF included, so whole answer bodies are read and
        // discarded.
        self->readAnswer();
        return;
      }
      self->closed();
    });
  }

  void closed() {
    ++counters_->slow_closed;
    // Cancelling ends any pending trickle or readNothing wait; retry then reuses the same timer
    // for the reconnect delay.
    timer_.cancel();
    error_code ignored;
    socket_.close(ignored);
    retry();
  }

  tcp::socket socket_;
  asio::steady_timer timer_;
  int port_;
  Kind kind_;
  std::string session_;
  Counters* counters_;
  Clock::time_point end_;
  int source_;
  std::string target_;
  std::string request_;
  // Shared by readStream and readAnswer; a client only has one read pending at a time.
  char buf_[16384];

 public:
  // Set before Start; only kSessionRead adds the gzip header.
  bool gzip = false;
};

Options parseOptions(int argc, char** argv) {
  Options o;
  // Options come in name/value pairs; unknown names are ignored and atoi turns non-numbers into 0.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    std::string value = argv[i + 1];
    if (name == "--port") o.port = std::atoi(value.c_str());
    else if (name == "--session") o.session = value;
    else if (name == "--seconds") o.seconds = std::atoi(value.c_str());
    else if (name == "--streams") o.streams = std::atoi(value.c_str());
    else if (name == "--rate") o.rate = std::atoi(value.c_str());
    else if (name == "--downloads") o.downloads = std::atoi(value.c_str());
    else if (name == "--slow") o.slow = std::atoi(value.c_str());
    else if (name == "--stalled-downloads") o.stalled_downloads = std::atoi(value.c_str());
    else if (name == "--attack") o.attack = value;
    else if (name == "--attackers") o.attackers = std::atoi(value.c_str());
    else if (name == "--attack-from")
      o.attack_from = std::atoi(value.c_str());
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parseOptions(argc, argv);
  // Missing port or session prints usage and exits with 2.
  if (o.port == 0 || o.session.empty()) {
    std::fprintf(stderr, "usage: load_client --port P --session ID [--seconds S] [--streams N] [--rate R] "
                         "[--downloads N] [--slow N]\n");
    return 2;
  }
  // Read only when status and events workers run; otherwise it stays 0 and the poll figures below
  // take every event the later request returns.
  const long first_id = o.rate > 0 ? lastEventId(o.port) : 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(o.seconds);

  // Streams and slow clients, on one I/O thread.
  asio::io_context io;
  Counters counters;
  std::vector<std::shared_ptr<AsyncClient>> clients;
  for (int i = 0; i < o.streams; ++i) {
    clients.push_back(std::make_shared<AsyncClient>(io, o.port, AsyncClient::Kind::kStream, o.session, &counters, end));
  }
  const AsyncClient::Kind slow_kinds[] = {AsyncClient::Kind::kSlowHeader, AsyncClient::Kind::kSlowBody,
                                          AsyncClient::Kind::kStalledDownload, AsyncClient::Kind::kStalledStream};
  for (int i = 0; i < o.slow; ++i) {
    // i % 4 rotates the four kinds, so slow=200 gives 50 of each.
    clients.push_back(std::make_shared<AsyncClient>(io, o.port, slow_kinds[i % 4], o.session, &counters, end));
  }
  for (int i = 0; i < o.stalled_downloads; ++i) {
    clients.push_back(
        std::make_shared<AsyncClient>(io, o.port, AsyncClient::Kind::kStalledDownload, o.session, &counters, end));
  }
  if (!o.attack.empty()) {
    const bool reads = o.attack == "series" || o.attack == "series-gzip" || o.attack == "report";
    // Any name not matched here, such as idle or hold, falls back to kIdleHeader.
    AsyncClient::Kind kind = o.attack == "bigfield"     ? AsyncClient::Kind::kBigField
                             : o.attack == "tinyfields" ? AsyncClient::Kind::kTinyFields
                             : o.attack == "stalled"    ? AsyncClient::Kind::kStalledDownload
                             : o.attack == "streams"    ? AsyncClient::Kind::kStream
                             : reads                    ? AsyncClient::Kind::kSessionRead
                                                        : AsyncClient::Kind::kIdleHeader;
    const std::string target =
        "/api/devices/" + o.session + (o.attack == "report" ? "/report" : "/series");
    for (int i = 0; i < o.attackers; ++i) {
      // Only these extra clients get the chosen source address; the others connect from the
      // default one.
      auto client = std::make_shared<AsyncClient>(io, o.port, kind, o.session, &counters, end,
                                                  o.attack_from, target);
      client->gzip = o.attack == "series-gzip";
      clients.push_back(client);
    }
  }
  // Start only queues connects; nothing runs until the I/O thread calls run_for.
  for (auto& c : clients) c->Start();
  std::thread io_thread([&] {
    while (Clock::now() < end) {
      // Runs in 200 ms slices until the end; when the context stops for lack of work it is
      // restarted so the next slice can run.
      io.run_for(std::chrono::milliseconds(200));
      if (io.stopped()) io.restart();
    }
  });

  // Downloads: each thread downloads the session again and again.
  std::atomic<long long> download_bytes{0};
  std::atomic<int> downloads_done{0};
  std::atomic<int> downloads_failed{0};
  std::vector<std::thread> downloaders;
  for (int i = 0; i < o.downloads; ++i) {
    // Captures by reference: the threads share the options and the atomics declared just above.
    downloaders.emplace_back([&] {
      asio::io_context local;
      while (Clock::now() < end) {
        tcp::socket socket(local);
        error_code ec;
        socket.connect(server(o.port), ec);
        if (ec) {
          ++downloads_failed;
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          continue;
        }
        std::string request = "GET /api/devices/" + o.session + "/export/csv HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        asio::write(socket, asio::buffer(request), ec);
        std::vector<char> buf(256 * 1024);
        bool ok = false;
        // Reads until an error or the run's end; EOF means the server finished the answer and
        // counts as a whole download, while a transfer cut off by the end still adds its bytes,
        // headers included.
        while (!ec && Clock::now() < end) {
          size_t n = socket.read_some(asio::buffer(buf), ec);
          download_bytes += static_cast<long long>(n);
          if (ec == asio::error::eof) ok = true;
        }
        if (ok) ++downloads_done;
      }
    });
  }

  // Status and events requests, paced, on a few keep-alive connections.
  const int k_workers = o.rate > 0 ? 8 : 0;
  std::mutex mu;
  std::vector<double> status_ms;
  std::vector<double> events_ms;
  std::atomic<long> request_failures{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < k_workers; ++w) {
    workers.emplace_back([&, w] {
      KeepAlive client(o.port);
      // Each worker's period is 1e6 × 8 / rate µs: rate 300 gives 26,666 µs, so the eight together
      // send about 300 requests a second.
      auto period = std::chrono::microseconds(1'000'000LL * k_workers / o.rate);
      // Offsets of w/8 of a period stagger the workers evenly instead of sending in bursts of
      // eight.
      auto next = Clock::now() + std::chrono::microseconds(period.count() * w / k_workers);
      std::vector<double> mine_status;
      std::vector<double> mine_events;
      for (long n = 0; Clock::now() < end; ++n) {
        std::this_thread::sleep_until(next);
        // The schedule advances by a fixed period, not from the answer's finish, so slow answers
        // do not lower the rate; a worker behind schedule sends back to back until it catches up.
        next += period;
        // Even n asks for status and odd n for events, so each path gets about half the rate.
        bool status = n % 2 == 0;
        auto t0 = Clock::now();
        std::optional<Answer> answer = client.Get(status ? "/api/status" : "/api/events?limit=100");
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        // A failed or non-200 request counts as a failure and its time is not recorded.
        if (!answer || answer->status != 200) {
          ++request_failures;
          continue;
        }
        (status ? mine_status : mine_events).push_back(ms);
      }
      // Each worker merges its samples once, under mu, after its loop ends.
      std::lock_guard lock(mu);
      status_ms.insert(status_ms.end(), mine_status.begin(), mine_status.end());
      events_ms.insert(events_ms.end(), mine_events.begin(), mine_events.end());
    });
  }

  // Every loop is bounded by end, so these joins return shortly after it.
  for (auto& t : workers) t.join();
  for (auto& t : downloaders) t.join();
  io_thread.join();
  // Measured after the joins, so it includes the tail past end; it is the divisor for download
  // throughput.
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  // The device's polls during the run: events recorded since the start,
  // grouped into polls by the gaps between their times.
  std::vector<std::string> events = eventsAfter(o.port, first_id);
  std::vector<double> times;
  long failed_events = 0;
  for (const std::string& e : events) {
    if (auto t = timeOfDay(e)) times.push_back(*t);
    if (e.find("\"success\":false") != std::string::npos) ++failed_events;
  }
  std::sort(times.begin(), times.end());
  int polls = times.empty() ? 0 : 1;
  double max_gap = 0;
  for (size_t i = 1; i < times.size(); ++i) {
    double gap = times[i] - times[i - 1];
    // A gap over 3 s between consecutive event times starts a new poll: times 0, 0.2, 10.1, 10.3
    // give 2 polls and a largest gap of 9.9 s; max_gap only records such gaps.
    if (gap > 3) {
      ++polls;
      max_gap = std::max(max_gap, gap);
    }
  }
  // One poll is expected per 10 s of run: 60 s gives 6.
  const int expected = o.seconds / 10;
  // Missing polls, plus one when any event failed, however many failed.
  const int lost = std::max(0, expected - polls) + static_cast<int>(failed_events > 0 ? 1 : 0);

  std::printf("run: %.1f s\n", elapsed);
  std::printf("polls: %d seen, %d expected, largest gap %.1f s, %ld failed events; polls lost: %d\n", polls,
              expected, max_gap, failed_events, lost);
  std::printf("/api/status: %zu answers, p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", status_ms.size(),
              percentile(status_ms, 0.5), percentile(status_ms, 0.99), percentile(status_ms, 1.0));
  std::printf("/api/events?limit=100: %zu answers, p50 %.2f ms, p99 %.2f ms\n", events_ms.size(),
              percentile(events_ms, 0.5), percentile(events_ms, 0.99));
  std::printf("status/events failures: %ld\n", request_failures.load());
  std::printf("downloads: %d whole, %d failed to connect, %.1f MB/s together (%lld bytes)\n", downloads_done.load(),
              downloads_failed.load(), static_cast<double>(download_bytes.load()) / elapsed / 1e6,
              download_bytes.load());
  std::printf("live streams: %ld frames received, %ld ended early\n", counters.stream_frames.load(),
              counters.streams_ended.load());
  // streams_open at the end includes streams still open when the I/O thread stopped.
  std::printf(
      "slow clients and attackers: %ld answered 408, %ld answered 431, %ld answered 200, %ld "
      "closed by "
      "the server, %ld turned away with 503, %ld streams open at the end\n",
      counters.slow_answers_408.load(), counters.answers_431.load(), counters.answers_200.load(),
      counters.slow_closed.load(), counters.refused_503.load(), counters.streams_open.load());
  return 0;
}
