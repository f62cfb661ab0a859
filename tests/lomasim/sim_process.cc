/*
 * Starts the lomasim binary as a child listening on a system-chosen loopback port. Its stdout goes
 * through a pipe from which the printed listening lines and ports are read, and its stderr goes to
 * a log file in a fresh temporary folder. SimProcess owns both the child and the folder, and its
 * destructor kills the one and removes the other. A socket-based SimClient sends frames and reads
 * answers under poll time limits, keeping unread bytes in buffer_ between calls, next to the
 * protocol's checksum and field-splitting helpers.
 */
#include "tests/lomasim/sim_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

// Passed to posix_spawn so the child inherits the test's environment.
extern char** environ;

namespace linetally::lomasim::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because a negative poll time-out would wait without end once the deadline has
// passed.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

// devices is how many listening lines, and so ports, the child must print.
SimProcess::SimProcess(const std::vector<std::string>& args, int devices) {
  // mkdtemp fills in the XXXXXX in place, so the template must be a writable array.
  char dir_template[] = "/tmp/lomasim-test-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return;
  }
  dir_ = dir_template;

  int out[2];
  if (pipe(out) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  // Port 0 lets the system choose; the real ports come from the child's output.
  std::vector<std::string> argv_text = {LOMASIM_BINARY, "--listen", "127.0.0.1:0"};
  for (std::string arg : args) {
    // Only the first "$DIR" in each argument is replaced by the temporary folder.
    if (size_t at = arg.find("$DIR"); at != std::string::npos) arg.replace(at, 4, dir_);
    argv_text.push_back(std::move(arg));
  }
  std::vector<char*> argv;
  // These pointers stay valid because argv_text is not changed after this point.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::string log_path = dir_ + "/lomasim.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child, stdout becomes the pipe's write end, and both original pipe descriptors are
  // closed.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  // The child's stderr is truncated into the log file that Log and WaitForLog read.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write end so that read returns 0 once the child closes stdout, instead
  // of waiting out the deadline.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    // pid_ -1 makes the destructor, Signal and Stop leave the process alone.
    pid_ = -1;
    ADD_FAILURE() << "cannot start " << LOMASIM_BINARY;
    return;
  }

  // Read the "listening" lines; a sanitizer build starts slowly.
  std::string pending;
  auto deadline = Clock::now() + std::chrono::seconds(30);
  // Ends on enough lines, the 30 s deadline, EOF or an error. One chunk can hold more lines than
  // devices.
  while (static_cast<int>(lines_.size()) < devices) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, RemainingMs(deadline)) <= 0) break;
    char buf[4096];
    ssize_t n = read(out[0], buf, sizeof(buf));
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      lines_.push_back(pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
  }
  close(out[0]);
  for (const std::string& line : lines_) {
    size_t colon = line.rfind(':');
    if (colon == std::string::npos) continue;
    ports_.push_back(static_cast<uint16_t>(std::atoi(line.c_str() + colon + 1)));
  }
  // ok_ requires exactly devices ports.
  ok_ = static_cast<int>(ports_.size()) == devices;
  if (!ok_) ADD_FAILURE() << "lomasim printed " << lines_.size() << " lines; log:\n" << Log();
}

SimProcess::~SimProcess() {
  if (pid_ > 0) {
    // SIGKILL and then waitpid, so the child is reaped before the folder is removed.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (!dir_.empty()) {
    // The folder name is single-quoted for the shell, and mkdtemp names contain no quote.
    std::string command = "rm -rf '" + dir_ + "'";
    if (std::system(command.c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir_;
  }
}

void SimProcess::Signal(int signal_number) {
  if (pid_ > 0) kill(pid_, signal_number);
}

// Returns the exit status, or -1 when the child was not running, died from a signal, or did not
// exit within 10 s. In that last case pid_ is kept, so the destructor still kills it.
int SimProcess::Stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  auto deadline = Clock::now() + std::chrono::seconds(10);
  int status = 0;
  while (Clock::now() < deadline) {
    // WNOHANG with 10 ms sleeps lets the deadline be enforced.
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

bool SimProcess::WaitForLog(std::string_view text, std::chrono::milliseconds limit) const {
  auto deadline = Clock::now() + limit;
  // The whole log is reread on each 10 ms round.
  while (Log().find(text) == std::string::npos) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string SimProcess::Log() const {
  // A missing log reads as an empty string.
  std::ifstream in(dir_ + "/lomasim.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

SimClient::SimClient(uint16_t port) {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On failure fd_ becomes -1, so the destructor skips close.
  if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ADD_FAILURE() << "connect to port " << port << " failed";
    close(fd_);
    fd_ = -1;
  }
}

SimClient::~SimClient() {
  if (fd_ >= 0) close(fd_);
}

void SimClient::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE ending the test. The loop
    // covers partial sends.
    ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      ADD_FAILURE() << "send failed";
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void SimClient::SendCommand(std::string_view command, bool checksum) {
  std::string frame = "\x02" + std::string(command) + "\x03";
  if (checksum) frame.push_back(static_cast<char>(ProtocolChecksum(command)));
  Send(frame);
}

bool SimClient::ReceiveSome(Clock::time_point deadline, int* reads) {
  pollfd p{fd_, POLLIN, 0};
  // poll returns 0 on time-out and below 0 on error; recv returns 0 when the peer closes.
  if (poll(&p, 1, RemainingMs(deadline)) <= 0) return false;
  char buf[65536];
  ssize_t n = recv(fd_, buf, sizeof(buf), 0);
  if (n <= 0) return false;
  if (reads) ++*reads;
  buffer_.append(buf, static_cast<size_t>(n));
  return true;
}

std::string SimClient::ReadFrame(bool checksum, std::chrono::milliseconds limit, int* reads) {
  if (reads) *reads = 0;
  auto deadline = Clock::now() + limit;
  while (true) {
    size_t stx = buffer_.find('\x02');
    size_t etx = stx == std::string::npos ? std::string::npos : buffer_.find('\x03', stx);
    size_t end = etx == std::string::npos ? std::string::npos : etx + 1 + (checksum ? 1 : 0);
    if (end != std::string::npos && buffer_.size() >= end) {
      std::string frame = buffer_.substr(0, end);
      buffer_.erase(0, end);
      return frame;
    }
    if (!ReceiveSome(deadline, reads)) return std::exchange(buffer_, std::string());
  }
}

std::string SimClient::ReadBytes(size_t n, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (buffer_.size() < n && ReceiveSome(deadline, nullptr)) {
  }
  std::string got = buffer_.substr(0, n);
  buffer_.erase(0, got.size());
  return got;
}

bool SimClient::QuietFor(std::chrono::milliseconds wait) {
  if (!buffer_.empty()) return false;
  pollfd p{fd_, POLLIN, 0};
  // Unlike ReadFrame, this waits the whole span with no deadline. Incoming data or a hang-up makes
  // poll return above 0, but nothing is read here, so the bytes stay in the socket.
  return poll(&p, 1, static_cast<int>(wait.count())) == 0;
}

bool SimClient::ClosedByPeer(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (true) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, RemainingMs(deadline)) <= 0) return false;
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof(buf), 0);
    if (n == 0) return true;
    // A reset connection counts as closed by the peer; any other receive error does not.
    if (n < 0) return errno == ECONNRESET;
    // Data received before the close stays in buffer_ for later reads.
    buffer_.append(buf, static_cast<size_t>(n));
  }
}

uint8_t ProtocolChecksum(std::string_view bytes) {
  int sum = 0;
  for (char c : bytes) sum = (sum + static_cast<uint8_t>(c)) % 256;
  // Negates the byte sum modulo 256, and a result of 0 becomes 1.
  int checksum = (256 - sum) % 256;
  return static_cast<uint8_t>(checksum == 0 ? 1 : checksum);
}

std::string Payload(std::string_view frame) {
  size_t stx = frame.find('\x02');
  if (stx == std::string_view::npos) return "";
  size_t etx = frame.find('\x03', stx);
  if (etx == std::string_view::npos) return "";
  return std::string(frame.substr(stx + 1, etx - stx - 1));
}

std::vector<std::string> AnswerFields(std::string_view payload, std::string_view prefix) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (true) {
    size_t sep = payload.find('\x1f', start);
    fields.emplace_back(payload.substr(start, sep == std::string_view::npos ? sep : sep - start));
    if (sep == std::string_view::npos) break;
    start = sep + 1;
  }
  // fields always holds at least one entry, because the loop adds one before it can break.
  if (fields[0].starts_with(prefix)) {
    fields[0].erase(0, prefix.size());
    if (fields[0].empty()) fields.erase(fields.begin());
  } else {
    ADD_FAILURE() << "answer does not start with " << prefix << ": " << fields[0];
  }
  return fields;
}

}  // namespace linetally::lomasim::testing
