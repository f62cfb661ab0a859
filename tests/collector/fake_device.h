// FakeDevice is a tiny LomaData device for tests: it listens on 127.0.0.1 at
// a port the system picks, reads framed commands (STX command ETX) and
// answers each with the frame its answer function returns. An answer
// function may block (to simulate a slow device) or return nothing, which
// closes the connection without an answer.
//
// The answer function runs on the device's own thread.

#ifndef LINETALLY_TESTS_COLLECTOR_FAKE_DEVICE_H_
#define LINETALLY_TESTS_COLLECTOR_FAKE_DEVICE_H_

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace linetally::testing {

class FakeDevice {
 public:
  // Returns the payload to send inside STX/ETX, or nothing to hang up.
  using AnswerFunc = std::function<std::optional<std::string>(const std::string& command)>;

  explicit FakeDevice(AnswerFunc answer);
  ~FakeDevice();

  int port() const { return port_; }
  // Number of commands received so far.
  int commands() const { return commands_.load(); }
  // Number of connections accepted so far.
  int connections() const { return connections_.load(); }

 private:
  struct Sockets;     // the listening socket (Boost.Asio, in the .cc file)
  struct Connection;  // one accepted connection

  void serve();
  void serveConnection(Connection& connection);

  AnswerFunc answer_;
  std::unique_ptr<Sockets> sockets_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> commands_{0};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// Joins fields with the 0x1F separator.
std::string JoinFields(const std::vector<std::string>& fields);

// A valid IQ4 "general" payload (36 fields, protocol 1.6) and
// "contaminants" payload.
std::string IQ4GeneralPayload();
std::string IQ4ContaminantsPayload();

// An IQ4 that answers "general" (10C) and "contaminants" (105) with the
// payloads above and hangs up on any other command.
FakeDevice::AnswerFunc IQ4Answers();

}  // namespace linetally::testing

#endif  // LINETALLY_TESTS_COLLECTOR_FAKE_DEVICE_H_
