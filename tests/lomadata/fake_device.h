// FakeDevice is a scripted LomaData device for tests: a thread listening on
// 127.0.0.1 at a port the system picks, answering each command frame with
// the bytes scripted for that command, optionally in pieces with pauses,
// or staying silent, or closing the connection. It serves one connection
// at a time and records every byte it receives.
//
// Script it before the connection under test is made; the accessors are
// safe to call from the test thread at any time.

#ifndef LINETALLY_TESTS_LOMADATA_FAKE_DEVICE_H_
#define LINETALLY_TESTS_LOMADATA_FAKE_DEVICE_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lomadata_test {

// STX, payload, ETX, and the checksum byte when `checksum` is set.
std::string Frame(const std::string& payload, bool checksum = false);
// prefix + fields joined by 0x1F ("machine=" "A" "B" -> "machine=A\x1fB").
std::string Payload(const std::string& prefix, const std::vector<std::string>& fields);

struct Piece {
  std::string bytes;
  std::chrono::milliseconds pause_before{0};
};

struct Reply {
  std::vector<Piece> pieces;  // nothing at all: the device stays silent
  bool close_after = false;   // close the connection once the pieces are out

  static Reply Bytes(std::string bytes) { return Reply{{Piece{std::move(bytes)}}, false}; }
};

// A loopback listener that never accepts, with the smallest accept queue:
// once the queue is full, further dials to it can only end by their own
// deadline.
class IdleListener {
 public:
  IdleListener();
  ~IdleListener();

  IdleListener(const IdleListener&) = delete;
  IdleListener& operator=(const IdleListener&) = delete;

  std::string address() const { return address_; }

 private:
  struct Sockets;
  std::unique_ptr<Sockets> sockets_;
  std::string address_;
};

class FakeDevice {
 public:
  // `checksum`: command frames carry a checksum byte after ETX.
  explicit FakeDevice(bool checksum = false);
  ~FakeDevice();

  FakeDevice(const FakeDevice&) = delete;
  FakeDevice& operator=(const FakeDevice&) = delete;

  // The reply to `command` (the bytes between STX and ETX). Unscripted
  // commands get no answer.
  void On(const std::string& command, Reply reply);

  std::string address() const { return address_; }

  // Every byte received, all connections in order.
  std::string received() const;
  int connections() const { return connections_.load(); }
  // Waits until `n` replies have been written out completely.
  bool WaitForReplies(int n, std::chrono::milliseconds limit);
  // Waits until at least `n` bytes have been received in all.
  bool WaitForReceived(size_t n, std::chrono::milliseconds limit);

 private:
  void serve();
  struct Sockets;     // the listening socket (Boost.Asio, in the .cc file)
  struct Connection;  // one accepted connection
  void serveConnection(Connection& connection);
  bool stopping() const { return stop_.load(); }

  bool checksum_;
  std::string address_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::unique_ptr<Sockets> sockets_;

  mutable std::mutex mu_;
  std::condition_variable replies_cv_;
  std::map<std::string, Reply> script_;
  std::string received_;
  int replies_sent_ = 0;

  std::thread thread_;
};

// A 127.0.0.1 address on which nothing listens: a port that was bound and
// released again.
std::string RefusingAddress();

}  // namespace lomadata_test

#endif  // LINETALLY_TESTS_LOMADATA_FAKE_DEVICE_H_
