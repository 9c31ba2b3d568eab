// Stand-ins for neighbouring parts of the driver (see standins.h).
#include "hw/standins.h"

#include "hw/percpu.h"
#include "nt/object.h"
#include "nt/process.h"

#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace QXC {

DriverFlags _driverFlags;

namespace {

DriverImage image{nullptr, nullptr, 0};
std::mutex valuesLock;
std::map<std::string, uint32_t> driverValues;
int versionFamily = 2;

std::mutex processLock;
std::map<HANDLE, Process*> processes;

constexpr int kLogKept = 256;
std::mutex logLock;
std::deque<std::string> logLines;
int logTotal = 0;

}  // namespace

const DriverImage& _driverImage() { return image; }
void _setDriverImage(const DriverImage& i) { image = i; }

bool _readDriverDword(const char* name, uint32_t* value) {
  std::lock_guard<std::mutex> guard(valuesLock);
  auto it = driverValues.find(name);
  if (it == driverValues.end()) return false;
  *value = it->second;
  return true;
}

void _setDriverDword(const char* name, uint32_t value) {
  std::lock_guard<std::mutex> guard(valuesLock);
  driverValues[name] = value;
}

void _clearDriverValues() {
  std::lock_guard<std::mutex> guard(valuesLock);
  driverValues.clear();
}

int _windowsVersionFamily() { return versionFamily; }
void _setWindowsVersionFamily(int family) { versionFamily = family; }

// ---- processes ----------------------------------------------------------------

Process::Process() : apcThread(nullptr), heap(nullptr) { apcThread = new ApcThread(this); }

Process::~Process() {
  unregister();
  delete apcThread;
}

Process* Process::current() {
  if (_executionLevel() > kLevelWindows) return static_cast<Process*>(_contextProcess());
  std::lock_guard<std::mutex> guard(processLock);
  auto it = processes.find(PsGetCurrentProcessId());
  return it != processes.end() ? it->second : nullptr;
}

void Process::registerForCurrentProcess() {
  std::lock_guard<std::mutex> guard(processLock);
  processes[PsGetCurrentProcessId()] = this;
}

void Process::unregister() {
  std::lock_guard<std::mutex> guard(processLock);
  for (auto it = processes.begin(); it != processes.end();) {
    it = it->second == this ? processes.erase(it) : std::next(it);
  }
}

// ---- the action thread ----------------------------------------------------------

struct ApcThread::State {
  struct Action {
    _Delegate<void()> closure;
    bool wait;
    bool done;
  };
  std::mutex lock;
  std::condition_variable work;
  std::condition_variable finished;
  std::deque<Action*> queue;
  bool stop = false;
  bool ended = false;
  uint64_t run = 0;
};

namespace {

void _apcThreadLoop(PVOID context) {
  auto* s = static_cast<ApcThread::State*>(context);
  std::unique_lock<std::mutex> guard(s->lock);
  for (;;) {
    s->work.wait(guard, [&] { return s->stop || !s->queue.empty(); });
    while (!s->queue.empty()) {
      auto* action = s->queue.front();
      s->queue.pop_front();
      guard.unlock();
      action->closure.closure().invoke();
      guard.lock();
      ++s->run;
      if (action->wait) {
        action->done = true;
        s->finished.notify_all();
      } else {
        delete action;
      }
    }
    if (s->stop) break;
  }
  s->ended = true;
  s->finished.notify_all();
  guard.unlock();
  PsTerminateSystemThread(0);
}

}  // namespace

ApcThread::ApcThread(Process*) : state_(new State) {
  HANDLE handle = nullptr;
  PsCreateSystemThread(&handle, 0x1FFFFF, nullptr, nullptr, nullptr, &_apcThreadLoop, state_);
  if (handle != nullptr) ZwClose(handle);
}

ApcThread::~ApcThread() {
  {
    std::unique_lock<std::mutex> guard(state_->lock);
    state_->stop = true;
    state_->work.notify_all();
    state_->finished.wait(guard, [&] { return state_->ended; });
  }
  delete state_;
}

void ApcThread::execute(ApcThread* thread, void*, const _Closure<void()>& closure, bool wait) {
  State* s = thread->state_;
  auto* action = new State::Action{_Delegate<void()>(closure), wait, false};
  std::unique_lock<std::mutex> guard(s->lock);
  s->queue.push_back(action);
  s->work.notify_all();
  if (!wait) return;
  s->finished.wait(guard, [&] { return action->done; });
  delete action;
}

uint64_t ApcThread::actionsRun() const {
  std::lock_guard<std::mutex> guard(state_->lock);
  return state_->run;
}

// ---- the log ---------------------------------------------------------------------

void _log(const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::lock_guard<std::mutex> guard(logLock);
  logLines.emplace_front(text);
  if (logLines.size() > kLogKept) logLines.pop_back();
  ++logTotal;
}

int _logCount() {
  std::lock_guard<std::mutex> guard(logLock);
  return logTotal;
}

const char* _logLine(int newest) {
  std::lock_guard<std::mutex> guard(logLock);
  return newest < int(logLines.size()) ? logLines[newest].c_str() : nullptr;
}

bool _logContains(const char* text) {
  std::lock_guard<std::mutex> guard(logLock);
  for (const std::string& line : logLines) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

void _clearLog() {
  std::lock_guard<std::mutex> guard(logLock);
  logLines.clear();
  logTotal = 0;
}

}  // namespace QXC
