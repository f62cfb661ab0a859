// Publisher sends messages to one MQTT broker without ever making its caller
// wait for the broker. Publish() appends the message to the on-disk spool
// (see spool.h) and returns; a sender thread of its own connects, keeps the
// connection up (reconnecting with back-off from 1 s to 30 s), and
// publishes the spooled messages in order, at most kWindow unacknowledged at
// a time. With QoS 1 a message leaves the spool only when the broker has
// acknowledged it, so a broker outage or a restart of the program loses
// nothing (a message whose acknowledgement was lost goes again: at least
// once). When the spool is full the oldest message is dropped, counted and
// logged at warn level.
//
// The status topic, when set, holds a retained "online" while connected and
// "offline" after a clean Close; the broker sets "offline" through the last
// will when the connection dies.
//
// The password is never logged. Built without an MQTT library, Start fails
// with "not built with MQTT support".
//
// Thread-safe: Publish and stats may be called from any thread; Close once.

#ifndef LINETALLY_INTERNAL_MQTT_PUBLISHER_H_
#define LINETALLY_INTERNAL_MQTT_PUBLISHER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace linetally::mqtt {

// Messages sent and not yet acknowledged at one time: enough to keep a
// loopback or plant-network link busy, small enough that a lost connection
// sends little twice.
inline constexpr int kWindow = 128;
// How often the fill level of the spool is logged while the broker is away.
inline constexpr std::chrono::seconds kFillLogPeriod{60};
inline constexpr uint64_t kDefaultBufferMessages = 100000;
// Retained topics one publisher keeps a value for: the program publishes a
// handful of states.
inline constexpr size_t kMaxRetainedTopics = 64;

struct Options {
  // tcp://host:port or ssl://host:port; several, separated by commas, are
  // the nodes of one cluster, tried in turn.
  std::string url;
  std::string client_id;
  std::string username;   // empty: none
  std::string password;   // the secret itself, read from a file or the environment
  std::string ca_file;    // ssl:// only; empty: the system's trusted CAs
  std::string cert_file;  // client certificate (with key_file)
  std::string key_file;
  std::chrono::seconds keep_alive{30};
  int qos = 1;            // 0 or 1
  std::string status_topic;  // empty: no status topic, no last will
  std::string buffer_dir;
  uint64_t buffer_max = kDefaultBufferMessages;
};

// The URLs of `url`, split at commas, blanks trimmed.
std::vector<std::string> SplitUrls(std::string_view url);

// Checks the settings that need no broker: the URLs' form, QoS, TLS files
// readable and in PEM form. Errors: "url must start with tcp:// or ssl://",
// "url has no host", "urls of one broker use one scheme", "qos must be 0 or 1", "TLS files need an ssl:// url",
// "TLS CA file <path>: <why>" (and the same for the client certificate and
// key), "TLS client certificate and key go together".
Status CheckOptions(const Options& options);

// Reads a password: from `file` (its first line, without the line end) or
// from the environment variable `env`; neither set gives an empty password.
// Errors: "read password file: <cause>", "password file <path> is empty",
// "environment variable <name> is not set".
Result<std::string> ReadPassword(const std::string& file, const std::string& env);

struct PublisherStats {
  uint64_t published = 0;  // accepted by Publish
  uint64_t delivered = 0;  // acknowledged by the broker (QoS 0: sent)
  uint64_t dropped = 0;    // oldest dropped for a full spool
  uint64_t buffered = 0;   // waiting in the spool
  bool connected = false;
};

class Publisher {
 public:
  // Checks the options, opens the spool and starts the sender thread, which
  // connects in the background. Errors: those of CheckOptions, the spool's,
  // "not built with MQTT support". `before_flush`, when set, runs on the
  // syncing thread before each flush of the spool, with no lock of the
  // publisher held: tests make the disk slow with it.
  static Result<std::unique_ptr<Publisher>> Start(const Options& options,
                                                  std::function<void()> before_flush = {});

  virtual ~Publisher() = default;

  // Spools one message. Never waits for the broker. Error: the spool's.
  virtual Status Publish(std::string_view topic, std::string_view payload) = 0;

  // Keeps `payload` as the value of `topic` that the broker retains (a
  // state, where only the newest value counts): sent with QoS 1 and the
  // retain flag as soon as the publisher is connected, and again after every
  // reconnect. Not spooled: a value replaced before it was sent is never
  // sent. Error: "too many retained topics" (kMaxRetainedTopics).
  virtual Status PublishRetained(std::string_view topic, std::string_view payload) = 0;

  // Puts every message spooled so far on the disk with one flush: the
  // caller publishes a poll's messages, then syncs once. The flush holds up
  // neither Publish nor the sender; a Sync that comes while another's flush
  // runs waits for it, and flushes again only for what it did not cover.
  // Error: the spool's.
  virtual Status Sync() = 0;

  // Waits up to `drain` for the spool to empty, sets the status "offline",
  // disconnects and ends the sender thread. What is still spooled stays for
  // the next run. Idempotent.
  virtual void Close(std::chrono::milliseconds drain) = 0;

  virtual PublisherStats stats() const = 0;
};

}  // namespace linetally::mqtt

#endif  // LINETALLY_INTERNAL_MQTT_PUBLISHER_H_
