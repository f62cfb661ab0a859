// Connection is one short-lived TCP link to one LOMA device, made for a
// single poll cycle: connected once with bounded retries and exponential
// back-off, used to send the cycle's commands one after another, closed at
// the end of the cycle. PollDeviceMulti runs a whole cycle.
//
// A Connection is owned by the one thread that runs the cycle; it has no
// lock and must not be used from two threads at once. It is movable.

#ifndef LINETALLY_PLUGINS_LOMADATA_CONNECTION_H_
#define LINETALLY_PLUGINS_LOMADATA_CONNECTION_H_

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "plugins/lomadata/commands.h"
#include "plugins/lomadata/poll_result.h"

namespace lomadata {

struct ConnectionConfig {
  // "host:port" (IPv4 address, "[IPv6]" or a name).
  std::string Address;
  // Dial timeout of each attempt (name resolution included) and the one
  // deadline of each command exchange. 0 means 30 s.
  std::chrono::nanoseconds Timeout{0};
  // Number of connection attempts. 0 means 3.
  int RetryCount = 0;
  // Initial back-off interval between attempts. 0 means 2 s.
  std::chrono::nanoseconds RetryDelay{0};
  // Size of the response buffer in bytes. 0 means 65536.
  int BufferSize = 0;
  // Append a checksum byte to each command; expect one after each answer.
  bool Checksum = false;
  // Send the ACK byte 0x06 after each answer has been read.
  bool SendACK = false;
};

class Connection;
Connection NewConnection(const ConnectionConfig& config);

class Connection {
 public:
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();  // closes the stream if open

  // Dials the address up to RetryCount times. Returns the number of
  // attempts made and, when every attempt failed,
  // "failed to connect after %d attempts: <last dial error>".
  std::pair<int, linetally::Status> Connect();

  // Closes the stream if one is open; harmless when not connected.
  void Disconnect();

  bool connected() const { return conn_ != nullptr; }

  // Sends `command` framed and returns the raw answer bytes. Reads until
  // the frame is complete (ETX after STX, plus the checksum byte when
  // checksums are on), the buffer is full, the device closes the stream or
  // the deadline passes; a partial frame is returned as received. Errors:
  // "not connected", "failed to send command: <cause>",
  // "failed to read response: <cause>" (nothing received), "failed to send ACK: <cause>".
  linetally::Result<std::string> SendCommand(std::string_view command);

  // Runs one poll cycle on this unconnected Connection: connects, sends
  // every command in order, disconnects. Never fails otherwise: failures
  // are the PollError inside the result.
  PollResult PollDeviceMulti(std::string_view device_id,
                             const std::vector<CommandConfig>& commands);

  // One command of a cycle: its field map, nothing (the empty-marker case),
  // or a PollError carrying `attempts` as its RetryCount.
  std::expected<std::optional<FieldMap>, PollError> executeCommand(int attempts,
                                                                   const CommandConfig& command);

  const std::string& address() const { return address_; }
  std::chrono::nanoseconds timeout() const { return timeout_; }
  std::chrono::nanoseconds retryDelay() const { return retryDelay_; }
  int retryCount() const { return retryCount_; }
  int bufferSize() const { return bufferSize_; }
  bool checksum() const { return checksum_; }
  bool sendACK() const { return sendACK_; }

 private:
  friend Connection NewConnection(const ConnectionConfig& config);
  Connection() = default;

  struct Stream;  // the open TCP stream and its I/O context

  // One connection attempt within `timeout`, name resolution included.
  static linetally::Result<std::unique_ptr<Stream>> dial(const std::string& address,
                                                         std::chrono::nanoseconds timeout);

  std::unique_ptr<Stream> conn_;  // null when not connected
  std::string address_;
  std::chrono::nanoseconds timeout_{0};
  std::chrono::nanoseconds retryDelay_{0};
  int retryCount_ = 0;
  int bufferSize_ = 0;
  bool checksum_ = false;
  bool sendACK_ = false;
  std::string frame_;  // reused for each outgoing frame
};

}  // namespace lomadata

#endif  // LINETALLY_PLUGINS_LOMADATA_CONNECTION_H_
