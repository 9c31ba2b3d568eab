#include "qemu/qtest.h"

#include "machine/machine.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

extern char** environ;

namespace qemu {
namespace {

constexpr const char* kProgram = "qemu-system-x86_64";
// How long QEMU may take to start and connect; a slow CI machine needs
// seconds. Only a guard against hanging, never a measurement.
constexpr int kConnectMilliseconds = 30000;
constexpr int kAnswerMilliseconds = 30000;
// How often a line that stays raised is reported again.
constexpr int kLevelRepeatMilliseconds = 100;

// Host time from construction to destruction, added to a total.
class HostSpan {
 public:
  explicit HostSpan(uint64_t& total) : total_(total), begin_(std::chrono::steady_clock::now()) {}
  ~HostSpan() {
    total_ += uint64_t(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - begin_).count());
  }

 private:
  uint64_t& total_;
  std::chrono::steady_clock::time_point begin_;
};

std::string hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

const char* suffix(unsigned width) {
  switch (width) {
    case 1: return "b";
    case 2: return "w";
    case 4: return "l";
    default: return "q";
  }
}

uint64_t ones(unsigned width) { return width >= 8 ? ~0ull : (1ull << (8 * width)) - 1; }

// 64 KiB at the top of the first megabyte and of 4 GiB; the reset vector
// disables interrupts and halts for good.
bool writeHaltingBios(const std::string& path) {
  std::vector<char> image(65536, char(0xF4));
  const unsigned char reset[] = {0xFA, 0xF4, 0xEB, 0xFD};  // cli; hlt; jmp back to hlt
  std::memcpy(&image[0xFFF0], reset, sizeof reset);
  std::ofstream out(path, std::ios::binary);
  out.write(image.data(), std::streamsize(image.size()));
  return bool(out);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

QtestMachine::QtestMachine(Options options) : options_(std::move(options)) {
  char pattern[] = "/tmp/orvane-qtest-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    error_ = "no temporary directory";
    return;
  }
  directory_ = pattern;
  const std::string bios = directory_ + "/halt.bin";
  const std::string socketPath = directory_ + "/qtest.sock";
  const std::string log = directory_ + "/qemu.log";
  if (!writeHaltingBios(bios)) {
    error_ = "cannot write the BIOS image";
    return;
  }
  listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (listener_ < 0 || socketPath.size() >= sizeof address.sun_path) {
    error_ = "no socket";
    return;
  }
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 1) != 0) {
    error_ = "cannot listen on " + socketPath;
    return;
  }

  std::string machineArgument = options_.machine;
  std::vector<std::string> args = {kProgram, "-accel", "tcg", "-smp", std::to_string(options_.cpus)};
  if (options_.memoryFd >= 0) {
    // QEMU opens the simulated PC's memory file through this process's
    // descriptor table.
    args.push_back("-object");
    args.push_back("memory-backend-file,id=ram,size=" + std::to_string(options_.memorySize) +
                   ",mem-path=/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(options_.memoryFd) +
                   ",share=on");
    machineArgument += ",memory-backend=ram";
  }
  args.insert(args.end(), {"-machine", machineArgument, "-m", std::to_string(options_.memorySize >> 20) + "M",
                           "-bios", bios, "-display", "none", "-nodefaults", "-qtest", "unix:" + socketPath,
                           "-qtest-log", "/dev/null"});
  args.insert(args.end(), options_.arguments.begin(), options_.arguments.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  int spawned = posix_spawnp(&pid_, kProgram, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    pid_ = -1;
    error_ = std::string("cannot start ") + kProgram;
    return;
  }
  for (int waited = 0; waited < kConnectMilliseconds; waited += 100) {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      connection_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      break;
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
  }
  if (connection_ < 0) error_ = "QEMU did not connect: " + readFile(log);
}

QtestMachine::~QtestMachine() {
  if (watcher_.joinable()) {
    stopWatcher_ = true;
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    watcher_.join();
  }
  if (wake_ >= 0) close(wake_);
  for (auto token : windows_) machine::DeviceWindows::release(token);
  // Writes QEMU never answered must not hold the machine's time for good.
  _releaseClock();
  if (connection_ >= 0) close(connection_);
  if (listener_ >= 0) close(listener_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  if (!directory_.empty()) {
    for (const char* name : {"/halt.bin", "/qtest.sock", "/qemu.log"}) unlink((directory_ + name).c_str());
    rmdir(directory_.c_str());
  }
}

bool QtestMachine::readLine(std::string& line) {
  for (;;) {
    size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return true;
    }
    // The simulated machine's interrupt and timer signals land on this
    // thread too: an interrupted wait or read is tried again, not taken for
    // a lost connection (which would leave the answer to be read as the
    // next command's).
    pollfd p{connection_, POLLIN, 0};
    int ready = 0;
    do {
      ready = poll(&p, 1, kAnswerMilliseconds);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return false;
    char chunk[4096];
    ssize_t got = 0;
    do {
      got = ::read(connection_, chunk, sizeof chunk);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return false;
    buffer_.append(chunk, size_t(got));
  }
}

bool QtestMachine::command(const std::string& line, std::string* answer) { return _request(0, 0, line, answer); }

void QtestMachine::_count(char kind, uint64_t address) {
  switch (kind) {
    case 'r': ++traffic_.memoryReads; break;
    case 'w': ++traffic_.memoryWrites; break;
    case 'i': ++traffic_.portReads; break;
    case 'o': ++traffic_.portWrites; break;
    default: ++traffic_.others; break;
  }
  if (kind != 0) ++traffic_.byAddress[{kind, address}];
}

bool QtestMachine::_send(const std::string& line) {
  std::string request = line + "\n";
  for (size_t sent = 0; sent < request.size();) {
    ssize_t n = send(connection_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = "qtest connection lost";
      return false;
    }
    sent += size_t(n);
  }
  return true;
}

bool QtestMachine::_request(char kind, uint64_t address, const std::string& line, std::string* answer) {
  std::lock_guard guard(lock_);
  if (connection_ < 0) return false;
  _count(kind, address);
  const HostSpan span(traffic_.nanoseconds);
  if (!_send(line)) return false;
  std::string reply;
  while (readLine(reply)) {
    // Interrupt lines report themselves between answers.
    if (reply.rfind("IRQ ", 0) == 0) {
      _noteLine(reply);
      continue;
    }
    // Answers come in order: those of the posted writes first.
    if (unanswered_ > 0) {
      _answerPosted(reply);
      continue;
    }
    if (reply.rfind("OK", 0) == 0) {
      if (answer != nullptr) *answer = reply.size() > 3 ? reply.substr(3) : std::string();
      return true;
    }
    error_ = line + ": " + reply;
    return false;
  }
  error_ = "qtest connection lost: " + readFile(directory_ + "/qemu.log");
  return false;
}

uint64_t QtestMachine::read(uint64_t address, unsigned width) {
  std::string answer;
  if (!_request('r', address, std::string("read") + suffix(width) + " " + hex(address), &answer)) return ones(width);
  return std::strtoull(answer.c_str(), nullptr, 16) & ones(width);
}

bool QtestMachine::write(uint64_t address, unsigned width, uint64_t value) {
  return _request('w', address, _writeLine(address, width, value), nullptr);
}

std::string QtestMachine::_writeLine(uint64_t address, unsigned width, uint64_t value) {
  return std::string("write") + suffix(width) + " " + hex(address) + " " + hex(value & ones(width));
}

bool QtestMachine::postWrite(uint64_t address, unsigned width, uint64_t value) {
  // Someone must read the answers while the driver waits on the clock they
  // hold.
  if (!watcherStarted_.load(std::memory_order_acquire)) _startWatcher();
  std::lock_guard guard(lock_);
  if (connection_ < 0) return false;
  _count('w', address);
  const HostSpan span(traffic_.nanoseconds);
  // Answers that came meanwhile are taken now, so that they never pile up
  // beyond what the socket holds (QEMU would stop reading requests then).
  _takeWaiting();
  std::string reply;
  while (unanswered_ >= kMaxUnanswered && readLine(reply)) {
    if (reply.rfind("IRQ ", 0) == 0) {
      _noteLine(reply);
    } else {
      _answerPosted(reply);
    }
  }
  if (!_send(_writeLine(address, width, value))) return false;
  if (unanswered_++ == 0) {
    // No time passes on the machine until QEMU has taken the write: a wait
    // for its effect (a self-test's result in memory) ends no earlier than
    // it would have with the write answered at once.
    if (machine::Machine* m = machine::current()) {
      heldMachine_ = m;
      m->clock().hold();
    }
  }
  return true;
}

// Called with lock_ held.
void QtestMachine::_answerPosted(const std::string& reply) {
  if (reply.rfind("OK", 0) != 0) error_ = "posted write: " + reply;
  if (unanswered_ > 0 && --unanswered_ == 0) _releaseClock();
}

// Called with lock_ held.
void QtestMachine::_releaseClock() {
  // A machine that went first took its clock along.
  if (heldMachine_ != nullptr && machine::current() == heldMachine_) heldMachine_->clock().release();
  heldMachine_ = nullptr;
}

// Called with lock_ held: the lines the connection has now, without waiting;
// no request of ours is under way, so each is a line report or the answer
// of a posted write.
void QtestMachine::_takeWaiting() {
  char chunk[4096];
  for (;;) {
    const ssize_t got = recv(connection_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got <= 0) break;
    buffer_.append(chunk, size_t(got));
  }
  for (size_t end; (end = buffer_.find('\n')) != std::string::npos;) {
    const std::string line = buffer_.substr(0, end);
    if (line.rfind("IRQ ", 0) == 0) {
      buffer_.erase(0, end + 1);
      _noteLine(line);
    } else if (unanswered_ > 0) {
      buffer_.erase(0, end + 1);
      _answerPosted(line);
    } else {
      break;
    }
  }
}

uint32_t QtestMachine::in(uint16_t port, unsigned width) {
  std::string answer;
  if (width > 4 || !_request('i', port, std::string("in") + suffix(width) + " " + hex(port), &answer))
    return uint32_t(ones(width));
  return uint32_t(std::strtoull(answer.c_str(), nullptr, 16) & ones(width));
}

bool QtestMachine::out(uint16_t port, unsigned width, uint32_t value) {
  if (width > 4) return false;
  return _request('o', port, std::string("out") + suffix(width) + " " + hex(port) + " " + hex(value & ones(width)),
                  nullptr);
}

bool QtestMachine::forward(uint64_t physical, uint64_t size, Writes writes) {
  const bool posted = writes == Writes::Posted;
  auto token = machine::DeviceWindows::claim(
      physical, size, [this, physical](uint64_t offset, unsigned width) { return read(physical + offset, width); },
      [this, physical, posted](uint64_t offset, unsigned width, uint64_t value) {
        if (posted) {
          postWrite(physical + offset, width, value);
        } else {
          write(physical + offset, width, value);
        }
      });
  if (token == 0) return false;
  windows_.push_back(token);
  return true;
}

bool QtestMachine::interceptOut(const std::string& qomPath) { return command("irq_intercept_out " + qomPath); }

bool QtestMachine::interceptIn(const std::string& qomPath) {
  // qtest intercepts once per machine.
  if (!interceptedIn_.empty()) return interceptedIn_ == qomPath;
  if (!command("irq_intercept_in " + qomPath)) return false;
  interceptedIn_ = qomPath;
  return true;
}

void QtestMachine::onLine(int line, LineHandler handler) {
  {
    std::lock_guard guard(handlersLock_);
    if (handler) {
      handlers_[line] = std::move(handler);
    } else {
      handlers_.erase(line);
    }
  }
  _startWatcher();
}

bool QtestMachine::lineRaised(int line) {
  std::lock_guard guard(lock_);
  auto found = levels_.find(line);
  return found != levels_.end() && found->second;
}

// Called with lock_ held.
void QtestMachine::_noteLine(const std::string& reply) {
  const bool raised = reply.rfind("IRQ raise ", 0) == 0;
  if (!raised && reply.rfind("IRQ lower ", 0) != 0) return;
  const int line = std::atoi(reply.c_str() + 10);
  if (raised) raised_.push_back(line);
  levels_[line] = raised;
  // Without a watcher nobody takes the changes.
  if (wake_ >= 0) {
    changes_.emplace_back(line, raised);
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
}

void QtestMachine::_startWatcher() {
  std::lock_guard guard(lock_);
  if (watcher_.joinable() || connection_ < 0) return;
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) return;
  watcher_ = std::thread([this] { _watch(); });
  watcherStarted_.store(true, std::memory_order_release);
}

void QtestMachine::_watch() {
  auto lastRepeat = std::chrono::steady_clock::now();
  while (!stopWatcher_) {
    pollfd p[2] = {{connection_, POLLIN, 0}, {wake_, POLLIN, 0}};
    const int ready = poll(p, 2, kLevelRepeatMilliseconds);
    if (ready < 0 && errno != EINTR) break;
    uint64_t count = 0;
    (void)!::read(wake_, &count, sizeof count);
    std::vector<std::pair<int, bool>> changes;
    {
      std::lock_guard guard(lock_);
      // No command is under way while the lock is held: whatever the
      // connection has now are line reports.
      _takeWaiting();
      changes.swap(changes_);
      // A line still raised is reported again now and then, as a level-
      // triggered input is taken again while it stays asserted.
      const auto now = std::chrono::steady_clock::now();
      if (now - lastRepeat >= std::chrono::milliseconds(kLevelRepeatMilliseconds)) {
        lastRepeat = now;
        for (const auto& [line, raised] : levels_) {
          if (raised) changes.emplace_back(line, true);
        }
      }
    }
    for (const auto& [line, raised] : changes) {
      LineHandler handler;
      {
        std::lock_guard guard(handlersLock_);
        auto found = handlers_.find(line);
        if (found != handlers_.end()) handler = found->second;
      }
      if (handler) handler(raised);
    }
  }
}

QtestMachine::Traffic QtestMachine::traffic() {
  std::lock_guard guard(lock_);
  return traffic_;
}

void QtestMachine::resetTraffic() {
  std::lock_guard guard(lock_);
  traffic_ = Traffic();
}

std::vector<int> QtestMachine::raisedLines() {
  std::lock_guard guard(lock_);
  return raised_;
}

}  // namespace qemu
