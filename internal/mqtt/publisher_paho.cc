// Publisher over the Eclipse Paho MQTT C client (asynchronous API). Paho
// does the protocol, TLS and keep-alive; the spool, the order, the
// reconnection and the acknowledgement bookkeeping are ours, so that what is
// kept on disk and what is dropped is decided in one place.
//
// Locks: mu_ guards the spool and the connection state. Paho runs its
// callbacks with its own lock held, and they take mu_; so mu_ is never held
// while calling into Paho, nor while the disk flushes (a slow disk would
// stall Paho's thread): Sync takes the spool's flush under mu_ and runs it
// without, one flush at a time (flushing_). Each message sent carries a SendContext of its
// own (its spool number), registered before the call, so a callback that
// comes before the call has returned still finds it. The TLS error text
// collected during a handshake has its own lock.

#include <MQTTAsync.h>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <vector>
#include <condition_variable>
#include <functional>
#include <set>
#include <map>
#include <mutex>
#include <thread>

#include "internal/base/log.h"
#include "internal/base/thread_entry.h"
#include "internal/mqtt/publisher.h"
#include "internal/mqtt/spool.h"

namespace linetally::mqtt {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kFirstRetry{1};
constexpr std::chrono::seconds kMaxRetry{30};
constexpr std::chrono::milliseconds kHeadSavePeriod{500};
constexpr std::chrono::seconds kDropLogPeriod{10};
constexpr int kConnectTimeoutSeconds = 10;
// After Paho refused a message (its queue full), the next try waits this long.
constexpr std::chrono::milliseconds kSendRetryPause{20};
constexpr std::chrono::seconds kGoodbyeLimit{2};
constexpr char kOnline[] = "online";
constexpr char kOffline[] = "offline";

// MQTT 3.1.1 CONNACK refusals.
std::string refusalText(int code) {
  switch (code) {
    case 1: return "broker refused the connection: unacceptable protocol version";
    case 2: return "broker refused the connection: client id rejected";
    case 3: return "broker refused the connection: server unavailable";
    case 4: return "broker refused the connection: bad user name or password";
    case 5: return "broker refused the connection: not authorised (check the user name and password)";
    default: return "";
  }
}

// The reason part of an OpenSSL error line
// ("<thread>:error:0A000086:SSL routines:fn:certificate verify failed:file:line:").
std::string openSslReason(const std::string& line) {
  size_t at = line.find("error:");
  if (at == std::string::npos) return line;
  std::vector<std::string> parts;
  size_t start = at;
  while (start <= line.size()) {
    size_t colon = line.find(':', start);
    if (colon == std::string::npos) colon = line.size();
    parts.push_back(line.substr(start, colon - start));
    start = colon + 1;
  }
  if (parts.size() >= 5) return parts[4];
  return line;
}

class PahoPublisher;

// What a sent message's callback needs: whose it is and its spool number.
struct SendContext {
  PahoPublisher* self;
  uint64_t seq;
};

class PahoPublisher final : public Publisher {
 public:
  PahoPublisher(Options options, std::unique_ptr<Spool> spool, std::function<void()> before_flush)
      : options_(std::move(options)),
        spool_(std::move(spool)),
        urls_(SplitUrls(options_.url)),
        before_flush_(std::move(before_flush)) {
    for (const std::string& url : urls_) url_pointers_.push_back(const_cast<char*>(url.c_str()));
  }

  ~PahoPublisher() override {
    Close(std::chrono::milliseconds(0));
  }

  Status Create() {
    MQTTAsync_createOptions create = MQTTAsync_createOptions_initializer;
    create.MQTTVersion = MQTTVERSION_3_1_1;
    // Paho's own queue holds at most what our window hands it (and the
    // status messages); our spool does the buffering.
    create.maxBufferedMessages = 2 * kWindow;
    int rc = MQTTAsync_createWithOptions(&client_, urls_.front().c_str(), options_.client_id.c_str(),
                                         MQTTCLIENT_PERSISTENCE_NONE, nullptr, &create);
    if (rc != MQTTASYNC_SUCCESS) {
      client_ = nullptr;
      return Fail(std::string("create MQTT client: ") + MQTTAsync_strerror(rc));
    }
    rc = MQTTAsync_setCallbacks(client_, this, &PahoPublisher::onConnectionLost,
                                &PahoPublisher::onMessage, nullptr);
    if (rc != MQTTASYNC_SUCCESS) {
      return Fail(std::string("set MQTT callbacks: ") + MQTTAsync_strerror(rc));
    }
    return Ok();
  }

  void StartThread() {
    thread_ = std::thread([this] { RunGuarded("mqtt sender", [this] { loop(); }); });
  }

  Status Publish(std::string_view topic, std::string_view payload) override {
    std::unique_lock<std::mutex> lock(mu_);
    Result<bool> dropped = spool_->Append(topic, payload);
    if (!dropped) return Fail(dropped.error());
    ++published_;
    if (*dropped) ++drops_unlogged_;
    lock.unlock();
    cv_.notify_all();
    return Ok();
  }

  Status PublishRetained(std::string_view topic, std::string_view payload) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = retained_.find(topic);
      if (it == retained_.end()) {
        if (retained_.size() >= kMaxRetainedTopics) return Fail("too many retained topics");
        it = retained_.emplace(std::string(topic), std::string()).first;
      }
      it->second = std::string(payload);
      retained_dirty_.insert(it->first);
    }
    cv_.notify_all();
    return Ok();
  }

  Status Sync() override {
    std::unique_lock<std::mutex> lock(mu_);
    // Everything appended so far, by any thread, must be on the disk when
    // this returns. A flush under way may cover it: wait for that one, and
    // flush again only for what it left out or failed to keep.
    const uint64_t target = spool_->next_seq();
    while (flushing_ && spool_->flushed_through() < target) flushed_cv_.wait(lock);
    if (spool_->flushed_through() >= target) return Ok();
    flushing_ = true;
    std::optional<SpoolFlush> flush = spool_->TakeFlush();
    lock.unlock();
    Status ran = Ok();
    if (flush) {
      if (before_flush_) before_flush_();
      ran = flush->Run();
    }
    lock.lock();
    if (flush) spool_->FlushDone(*flush, ran.has_value());
    flushing_ = false;
    lock.unlock();
    flushed_cv_.notify_all();
    return ran;
  }

  void Close(std::chrono::milliseconds drain) override {
    std::unique_lock<std::mutex> lock(mu_);
    if (closed_) return;
    closed_ = true;
    // Waiting only makes sense while the broker takes messages; a broker
    // that is away must not hold the stop up.
    cv_.wait_until(lock, Clock::now() + drain, [this] {
      return (spool_->size() == 0 && inflight_.empty()) || state_ != State::kConnected;
    });
    bool was_connected = state_ == State::kConnected;
    state_ = State::kClosing;
    stop_ = true;
    lock.unlock();
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();

    if (client_ != nullptr) {
      if (was_connected) {
        if (!options_.status_topic.empty()) {
          sendStatus(kOffline, /*wait=*/true);
        }
        MQTTAsync_disconnectOptions disconnect = MQTTAsync_disconnectOptions_initializer;
        disconnect.timeout = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(kGoodbyeLimit).count());
        disconnect.onSuccess = &PahoPublisher::onGoodbye;
        disconnect.onFailure = &PahoPublisher::onGoodbyeFailed;
        disconnect.context = this;
        lock.lock();
        goodbye_done_ = false;
        lock.unlock();
        int rc = MQTTAsync_disconnect(client_, &disconnect);
        lock.lock();
        if (rc == MQTTASYNC_SUCCESS) {
          cv_.wait_until(lock, Clock::now() + 2 * kGoodbyeLimit, [this] { return goodbye_done_; });
        }
        lock.unlock();
      }
      MQTTAsync_destroy(&client_);
      client_ = nullptr;
    }
    lock.lock();
    // Callbacks that never came (messages lost with a connection) leave
    // their contexts; no callback can come any more.
    for (SendContext* context : contexts_) delete context;
    contexts_.clear();
    inflight_.clear();
    Status saved = spool_->SaveHead();
    if (!saved) log::Warn("save MQTT buffer position failed", {{"error", saved.error()}});
    log::Info("MQTT publisher stopped",
              {{"url", options_.url}, {"published", published_}, {"delivered", delivered_},
               {"dropped", spool_->dropped()}, {"buffered", spool_->size()},
               {"resent", resent_}, {"late_acks", late_acks_}});
  }

  PublisherStats stats() const override {
    std::lock_guard<std::mutex> lock(mu_);
    PublisherStats stats;
    stats.published = published_;
    stats.delivered = delivered_;
    stats.dropped = spool_->dropped();
    stats.buffered = spool_->size();
    stats.connected = state_ == State::kConnected;
    return stats;
  }

 private:
  enum class State { kDisconnected, kConnecting, kConnected, kClosing };

  void loop() {
    std::unique_lock<std::mutex> lock(mu_);
    Clock::time_point next_head_save = Clock::now() + kHeadSavePeriod;
    while (!stop_) {
      Clock::time_point now = Clock::now();
      if (state_ == State::kDisconnected && now >= next_attempt_) {
        startConnectLocked(lock);
        continue;
      }
      if (state_ == State::kConnected && Clock::now() >= send_paused_until_) {
        sendWindowLocked(lock);
      }
      if (state_ == State::kConnected && !retained_dirty_.empty()) sendRetainedLocked(lock);

      if (now >= next_head_save) {
        std::optional<uint64_t> head = spool_->HeadToSave();
        if (head) {
          // The file write and its flush run without the lock, so that
          // Publish never waits for the disk's flush.
          lock.unlock();
          Status saved = spool_->WriteHeadFile(*head);
          lock.lock();
          if (saved) {
            spool_->MarkHeadSaved(*head);
          } else {
            log::Warn("save MQTT buffer position failed", {{"error", saved.error()}});
          }
        }
        next_head_save = Clock::now() + kHeadSavePeriod;
      }
      now = Clock::now();
      if (state_ != State::kConnected && !last_failure_.empty() && now >= next_fill_log_) {
        logUnreachableLocked();
      }
      if (drops_unlogged_ > 0 && now >= next_drop_log_) {
        log::Warn("MQTT buffer full, oldest messages dropped",
                  {{"url", options_.url}, {"dropped", drops_unlogged_},
                   {"dropped_total", spool_->dropped()}, {"max_messages", spool_->max_messages()}});
        drops_unlogged_ = 0;
        next_drop_log_ = now + kDropLogPeriod;
      }

      Clock::time_point wake = next_head_save;
      if (state_ == State::kConnected && Clock::now() < send_paused_until_) {
        wake = std::min(wake, send_paused_until_);
      }
      if (state_ == State::kDisconnected) wake = std::min(wake, next_attempt_);
      if (state_ != State::kConnected && !last_failure_.empty()) wake = std::min(wake, next_fill_log_);
      if (drops_unlogged_ > 0) wake = std::min(wake, next_drop_log_);
      cv_.wait_until(lock, wake, [this] {
        return stop_ ||
               (state_ == State::kConnected && (canSendLocked() || !retained_dirty_.empty())) ||
               (state_ == State::kDisconnected && Clock::now() >= next_attempt_) ||
               (drops_unlogged_ > 0 && Clock::now() >= next_drop_log_);
      });
    }
  }

  bool canSendLocked() const {
    return static_cast<int>(inflight_.size()) < kWindow && spool_->HasUnsent() &&
           Clock::now() >= send_paused_until_;
  }

  void logUnreachableLocked() {
    log::Warn("broker unreachable, retrying",
              {{"url", options_.url}, {"error", last_failure_}, {"buffered", spool_->size()},
               {"max_messages", spool_->max_messages()}, {"dropped", spool_->dropped()}});
    next_fill_log_ = Clock::now() + kFillLogPeriod;
  }

  // Called and returns with mu_ held; releases it around the call into Paho.
  void startConnectLocked(std::unique_lock<std::mutex>& lock) {
    state_ = State::kConnecting;
    {
      std::lock_guard<std::mutex> ssl_lock(ssl_mu_);
      ssl_errors_.clear();
    }
    MQTTAsync_connectOptions connect = MQTTAsync_connectOptions_initializer;
    connect.keepAliveInterval = static_cast<int>(options_.keep_alive.count());
    connect.cleansession = 1;
    connect.maxInflight = kWindow;
    connect.connectTimeout = kConnectTimeoutSeconds;
    connect.MQTTVersion = MQTTVERSION_3_1_1;
    connect.automaticReconnect = 0;
    connect.onSuccess = &PahoPublisher::onConnected;
    connect.onFailure = &PahoPublisher::onConnectFailed;
    connect.context = this;
    if (urls_.size() > 1) {
      connect.serverURIs = url_pointers_.data();
      connect.serverURIcount = static_cast<int>(url_pointers_.size());
    }
    if (!options_.username.empty()) connect.username = options_.username.c_str();
    if (!options_.password.empty()) connect.password = options_.password.c_str();
    MQTTAsync_willOptions will = MQTTAsync_willOptions_initializer;
    if (!options_.status_topic.empty()) {
      will.topicName = options_.status_topic.c_str();
      will.message = kOffline;
      will.retained = 1;
      will.qos = 1;
      connect.will = &will;
    }
    MQTTAsync_SSLOptions ssl = MQTTAsync_SSLOptions_initializer;
    if (urls_.front().starts_with("ssl://")) {
      if (!options_.ca_file.empty()) ssl.trustStore = options_.ca_file.c_str();
      if (!options_.cert_file.empty()) ssl.keyStore = options_.cert_file.c_str();
      if (!options_.key_file.empty()) ssl.privateKey = options_.key_file.c_str();
      ssl.enableServerCertAuth = 1;
      ssl.verify = 1;
      ssl.ssl_error_cb = &PahoPublisher::onSslError;
      ssl.ssl_error_context = this;
      connect.ssl = &ssl;
    }
    lock.unlock();
    int rc = MQTTAsync_connect(client_, &connect);
    lock.lock();
    if (rc != MQTTASYNC_SUCCESS && state_ == State::kConnecting) {
      connectFailedLocked(std::string("connect: ") + MQTTAsync_strerror(rc), false);
    }
  }

  // Hands out spooled messages while the window has room. Called and
  // returns with mu_ held; releases it around each call into Paho.
  void sendWindowLocked(std::unique_lock<std::mutex>& lock) {
    while (state_ == State::kConnected && static_cast<int>(inflight_.size()) < kWindow) {
      Result<std::optional<SpoolRecord>> next = spool_->Next();
      if (!next) {
        log::Error("read MQTT buffer failed", {{"error", next.error()}});
        return;
      }
      if (!next->has_value()) return;
      SpoolRecord record = std::move(**next);
      if (sent_any_ && record.seq <= highest_sent_) ++resent_;
      highest_sent_ = std::max(highest_sent_, record.seq);
      sent_any_ = true;
      auto* context = new SendContext{this, record.seq};
      contexts_.insert(context);
      inflight_.insert(context);
      lock.unlock();
      MQTTAsync_message message = MQTTAsync_message_initializer;
      message.payload = record.payload.data();
      message.payloadlen = static_cast<int>(record.payload.size());
      message.qos = options_.qos;
      message.retained = 0;
      MQTTAsync_responseOptions response = MQTTAsync_responseOptions_initializer;
      response.onSuccess = &PahoPublisher::onSent;
      response.onFailure = &PahoPublisher::onSendFailed;
      response.context = context;
      int rc = MQTTAsync_sendMessage(client_, record.topic.c_str(), &message, &response);
      lock.lock();
      if (rc != MQTTASYNC_SUCCESS) {
        // Taken back and tried again shortly; when the connection is gone,
        // the connection-lost callback follows.
        inflight_.erase(context);
        if (contexts_.erase(context) != 0) delete context;
        spool_->Unsend(record.seq);
        send_paused_until_ = Clock::now() + kSendRetryPause;
        return;
      }
    }
  }

  // Sends the retained values set since they were last sent, newest value
  // of each topic only. Called and returns with mu_ held; releases it around
  // the calls into Paho. A value whose send fails goes again after the next
  // connect.
  void sendRetainedLocked(std::unique_lock<std::mutex>& lock) {
    std::vector<std::pair<std::string, std::string>> due;
    for (const std::string& topic : retained_dirty_) due.emplace_back(topic, retained_.at(topic));
    retained_dirty_.clear();
    lock.unlock();
    for (const auto& [topic, payload] : due) {
      MQTTAsync_message message = MQTTAsync_message_initializer;
      message.payload = const_cast<char*>(payload.data());
      message.payloadlen = static_cast<int>(payload.size());
      message.qos = 1;
      message.retained = 1;
      MQTTAsync_responseOptions response = MQTTAsync_responseOptions_initializer;
      int rc = MQTTAsync_sendMessage(client_, topic.c_str(), &message, &response);
      if (rc != MQTTASYNC_SUCCESS) {
        log::Warn("publish MQTT retained value failed",
                  {{"topic", topic}, {"error", MQTTAsync_strerror(rc)}});
      }
    }
    lock.lock();
  }

  // Publishes the retained status. Called without mu_.
  void sendStatus(const char* text, bool wait) {
    MQTTAsync_message message = MQTTAsync_message_initializer;
    message.payload = const_cast<char*>(text);
    message.payloadlen = static_cast<int>(std::strlen(text));
    message.qos = 1;
    message.retained = 1;
    MQTTAsync_responseOptions response = MQTTAsync_responseOptions_initializer;
    if (wait) {
      response.onSuccess = &PahoPublisher::onGoodbye;
      response.onFailure = &PahoPublisher::onGoodbyeFailed;
      response.context = this;
      std::lock_guard<std::mutex> lock(mu_);
      goodbye_done_ = false;
    }
    int rc = MQTTAsync_sendMessage(client_, options_.status_topic.c_str(), &message, &response);
    if (rc != MQTTASYNC_SUCCESS) {
      log::Warn("publish MQTT status failed",
                {{"topic", options_.status_topic}, {"error", MQTTAsync_strerror(rc)}});
      return;
    }
    if (wait) {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait_until(lock, Clock::now() + kGoodbyeLimit, [this] { return goodbye_done_; });
    }
  }

  void connectFailedLocked(std::string text, bool refused) {
    state_ = State::kDisconnected;
    next_attempt_ = Clock::now() + backoff_;
    backoff_ = std::min(backoff_ * 2, std::chrono::seconds(kMaxRetry));
    bool changed = text != last_failure_;
    last_failure_ = std::move(text);
    if (!changed) return;
    if (refused) {
      log::Error(last_failure_, {{"url", options_.url}, {"buffered", spool_->size()}});
      next_fill_log_ = Clock::now() + kFillLogPeriod;
    } else if (last_failure_.starts_with("TLS failure")) {
      log::Error(last_failure_, {{"url", options_.url}, {"buffered", spool_->size()}});
      next_fill_log_ = Clock::now() + kFillLogPeriod;
    } else {
      logUnreachableLocked();
    }
  }

  // The text for a failed connection attempt.
  std::string describeFailure(const MQTTAsync_failureData* failure) {
    std::string ssl_errors;
    {
      std::lock_guard<std::mutex> ssl_lock(ssl_mu_);
      ssl_errors = ssl_errors_;
    }
    int code = failure != nullptr ? failure->code : MQTTASYNC_FAILURE;
    std::string refusal = refusalText(code);
    if (!refusal.empty()) return refusal;
    std::string message =
        failure != nullptr && failure->message != nullptr ? failure->message : "";
    bool tls = urls_.front().starts_with("ssl://");
    if (tls && (!ssl_errors.empty() || message.find("SSL") != std::string::npos ||
                message.find("TLS") != std::string::npos)) {
      std::string line = ssl_errors.substr(0, ssl_errors.find('\n'));
      std::string reason = line.empty() ? message : openSslReason(line);
      std::string text = "TLS failure: " + reason;
      if (reason.find("certificate verify failed") != std::string::npos) {
        text += options_.ca_file.empty()
                    ? " (the broker's certificate is not signed by a CA the system trusts)"
                    : " (the broker's certificate is not signed by the CA in " + options_.ca_file +
                          ")";
      } else if (reason.find("key values mismatch") != std::string::npos) {
        text += " (the key in " + options_.key_file + " does not belong to the certificate in " +
                options_.cert_file + ")";
      } else if (reason.find("PEM") != std::string::npos ||
                 reason.find("no start line") != std::string::npos) {
        text += " (a certificate or key file cannot be read: " + options_.ca_file + " " +
                options_.cert_file + " " + options_.key_file + ")";
      } else if (reason.find("certificate required") != std::string::npos ||
                 reason.find("alert") != std::string::npos) {
        text += " (the broker rejected the handshake; does it want a client certificate?)";
      }
      return text;
    }
    if (message.empty()) message = MQTTAsync_strerror(code);
    return "connect: " + message;
  }

  // Paho callbacks.
  static void onConnected(void* context, MQTTAsync_successData*) {
    auto* self = static_cast<PahoPublisher*>(context);
    {
      std::lock_guard<std::mutex> lock(self->mu_);
      if (self->state_ == State::kClosing) return;
      self->state_ = State::kConnected;
      self->backoff_ = kFirstRetry;
      self->inflight_.clear();
      self->spool_->Rewind();
      // A broker may have lost what it kept: the retained values go again.
      for (const auto& entry : self->retained_) self->retained_dirty_.insert(entry.first);
      log::Info("connected to MQTT broker",
                {{"url", self->options_.url}, {"client_id", self->options_.client_id},
                 {"buffered", self->spool_->size()}});
      self->last_failure_.clear();
    }
    if (!self->options_.status_topic.empty()) self->sendStatus(kOnline, /*wait=*/false);
    self->cv_.notify_all();
  }

  static void onConnectFailed(void* context, MQTTAsync_failureData* failure) {
    auto* self = static_cast<PahoPublisher*>(context);
    std::string text = self->describeFailure(failure);
    bool refused = !refusalText(failure != nullptr ? failure->code : 0).empty();
    {
      std::lock_guard<std::mutex> lock(self->mu_);
      if (self->state_ == State::kClosing) return;
      self->connectFailedLocked(std::move(text), refused);
    }
    self->cv_.notify_all();
  }

  static void onConnectionLost(void* context, char* cause) {
    auto* self = static_cast<PahoPublisher*>(context);
    {
      std::lock_guard<std::mutex> lock(self->mu_);
      if (self->state_ == State::kClosing) return;
      self->state_ = State::kDisconnected;
      self->inflight_.clear();
      self->spool_->Rewind();
      self->next_attempt_ = Clock::now() + kFirstRetry;
      self->backoff_ = kFirstRetry;
      self->last_failure_ = cause != nullptr && *cause != '\0' ? cause : "connection lost";
      log::Warn("connection to MQTT broker lost, retrying",
                {{"url", self->options_.url}, {"buffered", self->spool_->size()}});
      self->next_fill_log_ = Clock::now() + kFillLogPeriod;
    }
    self->cv_.notify_all();
  }

  // Nothing is subscribed; Paho wants the callback all the same.
  static int onMessage(void*, char* topic, int, MQTTAsync_message* message) {
    MQTTAsync_freeMessage(&message);
    MQTTAsync_free(topic);
    return 1;
  }

  static void onSent(void* context, MQTTAsync_successData*) {
    auto* sent = static_cast<SendContext*>(context);
    PahoPublisher* self = sent->self;
    {
      std::lock_guard<std::mutex> lock(self->mu_);
      if (self->contexts_.erase(sent) == 0) return;
      if (self->inflight_.erase(sent) == 0) ++self->late_acks_;
      // Also after a lost connection: the broker has the message.
      self->spool_->Delivered(sent->seq);
      ++self->delivered_;
      delete sent;
    }
    self->cv_.notify_all();
  }

  static void onSendFailed(void* context, MQTTAsync_failureData*) {
    auto* sent = static_cast<SendContext*>(context);
    PahoPublisher* self = sent->self;
    {
      std::lock_guard<std::mutex> lock(self->mu_);
      if (self->contexts_.erase(sent) == 0) return;
      bool was_inflight = self->inflight_.erase(sent) != 0;
      delete sent;
      // Sent again from the oldest undelivered message on.
      if (was_inflight && self->state_ == State::kConnected) self->spool_->Rewind();
    }
    self->cv_.notify_all();
  }

  static void onGoodbye(void* context, MQTTAsync_successData*) {
    auto* self = static_cast<PahoPublisher*>(context);
    {
      std::lock_guard<std::mutex> lock(self->mu_);
      self->goodbye_done_ = true;
    }
    self->cv_.notify_all();
  }

  static void onGoodbyeFailed(void* context, MQTTAsync_failureData*) {
    onGoodbye(context, nullptr);
  }

  static int onSslError(const char* text, size_t length, void* context) {
    auto* self = static_cast<PahoPublisher*>(context);
    std::lock_guard<std::mutex> lock(self->ssl_mu_);
    if (self->ssl_errors_.size() < 4096) self->ssl_errors_.append(text, length);
    return 0;
  }

  const Options options_;
  std::unique_ptr<Spool> spool_;
  const std::vector<std::string> urls_;
  std::vector<char*> url_pointers_;  // into urls_, for Paho's list of servers
  MQTTAsync client_ = nullptr;
  std::thread thread_;
  const std::function<void()> before_flush_;  // tests make the disk slow with it

  mutable std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::kDisconnected;
  bool stop_ = false;
  bool closed_ = false;
  bool goodbye_done_ = false;
  bool flushing_ = false;               // a Sync runs the spool's flush
  std::condition_variable flushed_cv_;  // a flush has ended
  std::set<SendContext*> contexts_;  // every context whose callback has not come
  std::set<SendContext*> inflight_;  // those sent on the current connection
  uint64_t published_ = 0;
  uint64_t delivered_ = 0;
  uint64_t drops_unlogged_ = 0;
  // Messages handed to Paho again after a rewind, and acknowledgements of
  // messages sent on an earlier connection: what a subscriber may see twice.
  uint64_t resent_ = 0;
  uint64_t late_acks_ = 0;
  uint64_t highest_sent_ = 0;
  bool sent_any_ = false;
  std::chrono::seconds backoff_ = kFirstRetry;
  std::string last_failure_;
  // Retained values by topic, and the topics whose value is still to be sent.
  std::map<std::string, std::string, std::less<>> retained_;
  std::set<std::string> retained_dirty_;
  Clock::time_point next_attempt_{};
  Clock::time_point next_fill_log_{};
  Clock::time_point next_drop_log_{};
  Clock::time_point send_paused_until_{};

  std::mutex ssl_mu_;
  std::string ssl_errors_;
};

}  // namespace

Result<std::unique_ptr<Publisher>> Publisher::Start(const Options& options,
                                                    std::function<void()> before_flush) {
  if (Status checked = CheckOptions(options); !checked) return Fail(checked.error());
  Result<std::unique_ptr<Spool>> spool = Spool::Open(options.buffer_dir, options.buffer_max);
  if (!spool) return Fail(spool.error());
  if ((*spool)->dropped() > 0) {
    log::Warn("MQTT buffer full, oldest messages dropped",
              {{"dropped", (*spool)->dropped()}, {"max_messages", options.buffer_max}});
  }
  uint64_t waiting = (*spool)->size();
  auto publisher =
      std::make_unique<PahoPublisher>(options, std::move(*spool), std::move(before_flush));
  if (Status created = publisher->Create(); !created) return Fail(created.error());
  if (waiting > 0) {
    log::Info("MQTT buffer holds messages from an earlier run",
              {{"buffered", waiting}, {"folder", options.buffer_dir}});
  }
  try {
    publisher->StartThread();
  } catch (const std::system_error& e) {
    return Fail(std::string("start MQTT sender: ") + e.what());
  }
  return std::unique_ptr<Publisher>(std::move(publisher));
}

}  // namespace linetally::mqtt
