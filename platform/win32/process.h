// Simulated user-mode processes: a Windows process (nt's EPROCESS with its
// token) plus the handle table of its user-mode side. Every host thread runs
// in one: the host process unless a ProcessThread scope puts it into another.
#pragma once

#include "win32/types.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

struct EPROCESS;
struct FILE_OBJECT;

namespace win32 {

class Process {
 public:
  // A new process with its own token; ends (closing its handles, as process
  // exit does) when destroyed.
  static std::unique_ptr<Process> create(const std::string& imageName, bool administrator,
                                         bool is32Bit = false);
  // The process of the calling thread.
  static Process& current();
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  EPROCESS* kernel() const { return kernel_; }
  HANDLE id() const;

  HANDLE addHandle(FILE_OBJECT* file);
  FILE_OBJECT* fileOf(HANDLE handle);
  // Takes the handle out of the table; null when it is not one.
  FILE_OBJECT* removeHandle(HANDLE handle);
  size_t handleCount();

 private:
  Process(EPROCESS* kernel, bool owned);
  static Process* wrap(EPROCESS* kernel);
  void closeAll();

  EPROCESS* kernel_;
  bool owned_;
  std::mutex lock_;
  std::map<HANDLE, FILE_OBJECT*> handles_;
  uintptr_t nextHandle_ = 4;
};

// Runs the calling host thread as a thread of process while it lives.
class ProcessThread {
 public:
  explicit ProcessThread(Process& process);
  ~ProcessThread();
  ProcessThread(const ProcessThread&) = delete;
  ProcessThread& operator=(const ProcessThread&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace win32
