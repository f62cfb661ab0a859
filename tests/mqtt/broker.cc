/*
 * Runs real brokers for MQTT tests inside a folder the caller provides. Mosquitto writes its
 * config when constructed, then starts, stops or kills one broker process, with a separate log for
 * each start. NatsCluster writes three route-linked nats-server configs with JetStream and MQTT
 * listeners, then starts all three. Subscriber runs mosquitto_sub, which writes each message as a
 * line to a file that Messages parses. Readiness everywhere is judged by polling log or output
 * files with WaitUntil.
 */
#include "tests/mqtt/broker.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "internal/base/platform.h"
#include "tests/common/files.h"
#include "tests/common/loopback.h"

namespace linetally::testing {
namespace {

constexpr char kMosquitto[] = "/usr/sbin/mosquitto";
constexpr char kMosquittoSub[] = "/usr/bin/mosquitto_sub";
constexpr char kMosquittoPub[] = "/usr/bin/mosquitto_pub";
constexpr char kNatsServer[] = "/usr/sbin/nats-server";

}  // namespace

// Password setups need mosquitto_passwd, and openssl is also required here before mosquitto tests
// run.
bool HaveMosquitto() {
  return IsExecutable(kMosquitto) && IsExecutable(kMosquittoSub) && IsExecutable(kMosquittoPub) &&
         IsExecutable("/usr/bin/mosquitto_passwd") && IsExecutable("/usr/bin/openssl");
}

// The NATS tests use mosquitto_sub as their MQTT client.
bool HaveNatsServer() { return IsExecutable(kNatsServer) && IsExecutable(kMosquittoSub); }

Mosquitto::Mosquitto(std::string dir, Settings settings)
    : dir_(std::move(dir)), settings_(settings), port_(PickFreePort()) {
  // The listener is bound to loopback only, on the port picked at construction.
  std::string config = "listener " + std::to_string(port_) + " 127.0.0.1\n";
  if (settings_.tls) {
    // ca.pem, server.pem and server.key are not created here; they must be in dir_ before Start.
    config += "cafile " + dir_ + "/ca.pem\ncertfile " + dir_ + "/server.pem\nkeyfile " + dir_ +
              "/server.key\n";
  }
  if (settings_.password) {
    // -c recreates the password file. The user and password are the same ones ClientArgs hands to
    // clients.
    RunShell(dir_, "mosquitto_passwd -b -c '" + dir_ + "/passwd' plant Pw-7f3a9");
    config += "allow_anonymous false\npassword_file " + dir_ + "/passwd\n";
  } else {
    config += "allow_anonymous true\n";
  }
  // Sessions and queued messages survive a restart, as on a plant's broker.
  config += "persistence true\npersistence_location " + dir_ + "/\n";
  // Everything is logged to stderr, which Start sends to the per-start log file it watches for "
  // running".
  config += "log_dest stderr\nlog_type all\n";
  // Started as root, mosquitto would switch to its own user and lose the
  // folder; it changes user only when started as root, so this line keeps
  // root there and means nothing otherwise.
  config += "user root\n";
  WriteFileOrDie(dir_ + "/mosquitto.conf", config);
}

Mosquitto::~Mosquitto() { Kill(); }

bool Mosquitto::Start() {
  // Each start gets its own numbered log, so a restart does not overwrite earlier output; Log
  // joins them in order.
  std::string log = dir_ + "/mosquitto-" + std::to_string(++starts_) + ".log";
  process_ = std::make_unique<Process>(
      std::vector<std::string>{kMosquitto, "-c", dir_ + "/mosquitto.conf"}, log, log);
  // The wait also ends when the process exits, so a broker that fails to start is reported without
  // waiting 20 s.
  bool up = WaitUntil([&] {
    return ReadFileOrEmpty(log).find(" running") != std::string::npos || !process_->running();
  }, std::chrono::seconds(20));
  // running() is checked again because the predicate also ends the wait when the process has
  // exited.
  if (up && process_->running()) return true;
  ADD_FAILURE() << "mosquitto did not start:\n" << ReadFileOrEmpty(log);
  return false;
}

void Mosquitto::Stop() {
  if (!process_) return;
  // Stop sends the terminate signal, which gives the broker a chance to shut down on its own,
  // where Kill uses the kill signal.
  process_->Signal(platform::Signals().terminate);
  process_->Wait(std::chrono::seconds(20));
  process_.reset();
}

void Mosquitto::Kill() {
  if (!process_) return;
  process_->Signal(platform::Signals().kill);
  process_->Wait(std::chrono::seconds(20));
  process_.reset();
}

std::string Mosquitto::url() const {
  return (settings_.tls ? "ssl://127.0.0.1:" : "tcp://127.0.0.1:") + std::to_string(port_);
}

std::string Mosquitto::Log() const {
  std::string all;
  // starts_ counts Start calls, so the logs are numbered 1 to starts_.
  for (int i = 1; i <= starts_; ++i) {
    all += ReadFileOrEmpty(dir_ + "/mosquitto-" + std::to_string(i) + ".log");
  }
  return all;
}

std::vector<std::string> Mosquitto::ClientArgs() const {
  std::vector<std::string> args;
  if (settings_.password) args = {"-u", "plant", "-P", "Pw-7f3a9"};
  if (settings_.tls) args.insert(args.end(), {"--cafile", dir_ + "/ca.pem"});
  return args;
}

NatsCluster::NatsCluster(std::string dir) : dir_(std::move(dir)) {
  // Nine ports are picked before any node binds one, so the system may hand
  // out a released port again: each must differ from the others, or a node
  // would route to another node's MQTT listener.
  std::set<int> taken;
  auto distinct_port = [&taken] {
    // Picks again until the port is not already taken by an earlier pick.
    int port = PickFreePort();
    while (!taken.insert(port).second) port = PickFreePort();
    return port;
  };
  for (int i = 0; i < 3; ++i) {
    client_ports_.push_back(distinct_port());
    cluster_ports_.push_back(distinct_port());
    mqtt_ports_.push_back(distinct_port());
  }
  for (int i = 0; i < 3; ++i) {
    std::string routes;
    // Each node routes to the other two nodes' cluster ports; node 1, for example, lists the ports
    // of nodes 0 and 2.
    for (int j = 0; j < 3; ++j) {
      if (j == i) continue;
      if (!routes.empty()) routes += ",";
      routes += " nats-route://127.0.0.1:" + std::to_string(cluster_ports_[j]);
    }
    std::string name = "n" + std::to_string(i);
    WriteFileOrDie(dir_ + "/" + name + ".conf",
                   "server_name: " + name + "\nlisten: 127.0.0.1:" +
                       std::to_string(client_ports_[i]) + "\njetstream {\n  store_dir: \"" +
                       dir_ + "/" + name + "\"\n}\ncluster {\n  name: linetally-test\n  listen: "
                       "127.0.0.1:" + std::to_string(cluster_ports_[i]) + "\n  routes: [" +
                       routes + " ]\n}\nmqtt {\n  listen: 127.0.0.1:" +
                       std::to_string(mqtt_ports_[i]) +
                       // Three copies of the MQTT state: one node may go.
                       "\n  stream_replicas: 3\n  consumer_replicas: 3\n}\n");
  }
}

NatsCluster::~NatsCluster() {
  // Kill skips nodes that were already killed.
  for (int i = 0; i < static_cast<int>(nodes_.size()); ++i) Kill(i);
}

bool NatsCluster::Start() {
  for (int i = 0; i < 3; ++i) {
    std::string name = "n" + std::to_string(i);
    nodes_.push_back(std::make_unique<Process>(
        std::vector<std::string>{kNatsServer, "-c", dir_ + "/" + name + ".conf"},
        dir_ + "/" + name + ".log", dir_ + "/" + name + ".log"));
  }
  // Ready once every node has a JetStream meta leader and its MQTT listener.
  for (int i = 0; i < 3; ++i) {
    // Either message means the cluster has a metadata leader, whether it is this node or another.
    bool up = WaitUntil([&] {
      std::string log = Log(i);
      return log.find("Listening for MQTT clients") != std::string::npos &&
             (log.find("JetStream cluster new metadata leader") != std::string::npos ||
              log.find("Self is new JetStream cluster metadata leader") != std::string::npos);
    }, std::chrono::seconds(60));
    if (!up) {
      ADD_FAILURE() << "nats-server n" << i << " did not come up:\n" << Log(i);
      return false;
    }
  }
  return true;
}

void NatsCluster::Kill(int node) {
  // Indexes past the started nodes, and nodes already killed, are ignored.
  if (node >= static_cast<int>(nodes_.size()) || !nodes_[node]) return;
  nodes_[node]->Signal(platform::Signals().kill);
  nodes_[node]->Wait(std::chrono::seconds(20));
  nodes_[node].reset();
}

std::string NatsCluster::MqttUrl(int node) const {
  return "tcp://127.0.0.1:" + std::to_string(mqtt_ports_[node]);
}

std::string NatsCluster::Log(int node) const {
  return ReadFileOrEmpty(dir_ + "/n" + std::to_string(node) + ".log");
}

Subscriber::Subscriber(const std::string& dir, const std::string& id, int port,
                       const std::string& filter, const std::vector<std::string>& login)
    : out_(dir + "/" + id + ".out") {
  // -c with a fixed id keeps a persistent QoS 1 session. -F prints the retained flag, the topic
  // and the payload, and the extra -t subscribes to this subscriber's own probe topic.
  std::vector<std::string> argv = {kMosquittoSub, "-h", "127.0.0.1", "-p", std::to_string(port),
                                   "-q", "1", "-c", "-i", id, "-t", filter, "-t",
                                   "probe/" + id, "-F", "%r %t %p"};
  argv.insert(argv.end(), login.begin(), login.end());
  process_ = std::make_unique<Process>(argv, out_, dir + "/" + id + ".err");
  // Ready once a probe of our own comes back: the subscription stands.
  std::string pub_out = dir + "/" + id + "-probe.out";
  // Each round publishes one probe and allows 500 ms for it to appear. Rounds repeat until the 30
  // s limit, since an early probe can arrive before the subscription stands.
  bool ready = WaitUntil([&] {
    std::vector<std::string> pub = {kMosquittoPub, "-h", "127.0.0.1", "-p", std::to_string(port),
                                    "-q", "1", "-t", "probe/" + id, "-m", "probe"};
    pub.insert(pub.end(), login.begin(), login.end());
    Process probe(pub, pub_out, pub_out);
    probe.Wait(std::chrono::seconds(10));
    // The leading space matches "probe/" only at the start of the topic field.
    return WaitUntil([&] { return ReadFileOrEmpty(out_).find(" probe/") != std::string::npos; },
                     std::chrono::milliseconds(500));
  }, std::chrono::seconds(30));
  if (!ready) ADD_FAILURE() << "subscriber " << id << " did not come up:\n"
                            << ReadFileOrEmpty(dir + "/" + id + ".err");
}

Subscriber::~Subscriber() {
  // process_ is always set by the constructor, so it is not checked here.
  process_->Signal(platform::Signals().kill);
  process_->Wait(std::chrono::seconds(10));
}

std::vector<Subscriber::Message> Subscriber::Messages() const {
  std::vector<Message> out;
  std::istringstream in(ReadFileOrEmpty(out_));
  std::string line;
  while (std::getline(in, line)) {
    size_t first = line.find(' ');
    // Lines without two spaces are skipped; the payload is everything after the second space,
    // spaces included.
    if (first == std::string::npos) continue;
    size_t second = line.find(' ', first + 1);
    if (second == std::string::npos) continue;
    Message message;
    // The retained field prints as "1" for retained messages.
    message.retained = line.substr(0, first) == "1";
    message.topic = line.substr(first + 1, second - first - 1);
    message.payload = line.substr(second + 1);
    // Probe messages are left out, so counts cover only the topics under test.
    if (message.topic.starts_with("probe/")) continue;
    out.push_back(std::move(message));
  }
  return out;
}

bool Subscriber::WaitForCount(size_t count, std::chrono::milliseconds limit) {
  // The output file is reread and parsed on every poll.
  return WaitUntil([&] { return Messages().size() >= count; }, limit);
}

BlackHole::BlackHole() {
  if (!listener_.listening()) ADD_FAILURE() << "black hole listener: cannot listen on 127.0.0.1";
}

int CountInFile(const std::string& path, const std::string& fragment) {
  std::string text = ReadFileOrEmpty(path);
  int count = 0;
  // The search restarts after each match, so matches never overlap: "aa" in "aaa" counts once.
  for (size_t at = text.find(fragment); at != std::string::npos;
       at = text.find(fragment, at + fragment.size())) {
    ++count;
  }
  return count;
}

}  // namespace linetally::testing
