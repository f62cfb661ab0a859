// Brokers and subscribers for the MQTT tests, all on 127.0.0.1 with ports
// picked free: Debian's mosquitto with a configuration of its own in a
// temporary folder (optionally a password file made with mosquitto_passwd and
// a TLS listener with certificates made by openssl), a three-node nats-server
// cluster with JetStream and its MQTT listener, and mosquitto_sub as a
// subscriber whose session outlives broker restarts. Not thread-safe: one
// test thread drives them.

#ifndef LINETALLY_TESTS_MQTT_BROKER_H_
#define LINETALLY_TESTS_MQTT_BROKER_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/common/certificates.h"
#include "tests/common/loopback.h"
#include "tests/common/process.h"

namespace linetally::testing {

// True when the programs the broker tests start are installed.
bool HaveMosquitto();
bool HaveNatsServer();

class Mosquitto {
 public:
  struct Settings {
    bool password = false;  // user "plant", password "Pw-7f3a9"; no anonymous
    bool tls = false;       // the listener speaks TLS (certificates in dir)
  };
  Mosquitto(std::string dir, Settings settings);
  ~Mosquitto();

  // Starts (again) on the same port; false when it does not come up.
  bool Start();
  // SIGTERM and wait: the broker saves its sessions for the next Start.
  void Stop();
  // SIGKILL.
  void Kill();

  int port() const { return port_; }
  std::string url() const;
  std::string Log() const;
  // mosquitto_sub arguments that log in to this broker.
  std::vector<std::string> ClientArgs() const;

 private:
  std::string dir_;
  Settings settings_;
  int port_ = 0;
  int starts_ = 0;
  std::unique_ptr<Process> process_;
};

class NatsCluster {
 public:
  explicit NatsCluster(std::string dir);
  ~NatsCluster();
  bool Start();
  void Kill(int node);
  // The MQTT URL of one node.
  std::string MqttUrl(int node) const;
  int mqtt_port(int node) const { return mqtt_ports_[node]; }
  std::string Log(int node) const;

 private:
  std::string dir_;
  std::vector<int> client_ports_, cluster_ports_, mqtt_ports_;
  std::vector<std::unique_ptr<Process>> nodes_;
};

// mosquitto_sub -q 1 with a persistent session (-c, fixed id), printing
// "<retain flag> <topic> <payload>" per message.
class Subscriber {
 public:
  struct Message {
    bool retained = false;
    std::string topic;
    std::string payload;
  };
  Subscriber(const std::string& dir, const std::string& id, int port, const std::string& filter,
             const std::vector<std::string>& login = {});
  ~Subscriber();
  // Waits until `count` messages have come; false after `limit`.
  bool WaitForCount(size_t count, std::chrono::milliseconds limit);
  std::vector<Message> Messages() const;

 private:
  std::string out_;
  std::unique_ptr<Process> process_;
};

// A TCP listener on 127.0.0.1 that never accepts: a connection is made
// (the system's backlog takes it) and then nothing ever answers, as with a
// broker that hangs.
class BlackHole {
 public:
  BlackHole();
  int port() const { return listener_.port(); }

 private:
  LoopbackListener listener_;
};

// The count of `fragment` in the file at `path`.
int CountInFile(const std::string& path, const std::string& fragment);

}  // namespace linetally::testing

#endif  // LINETALLY_TESTS_MQTT_BROKER_H_
