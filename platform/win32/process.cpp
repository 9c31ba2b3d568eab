/*
 * Ties kernel processes to their user-mode handle tables. Process::create makes a kernel process
 * that its wrapper owns, while wrap finds or makes the wrapper of one that already exists, as
 * current() does for the calling thread. Wrappers are recorded by Windows generation and kernel
 * pointer under wrappersLock, so that a process keeps one handle table. A ProcessThread holds an
 * nt::ProcessScope for its lifetime.
 */
#include "win32/process.h"

#include "win32/file_names.h"
#include "win32/files.h"

#include "nt/io.h"
#include "nt/object.h"
#include "nt/process.h"
#include "nt/system.h"

#include <utility>

namespace win32 {

namespace {

std::mutex wrappersLock;
// Wrappers of processes the user-mode side did not create itself (the host
// process), per Windows instance.
std::map<std::pair<uint64_t, EPROCESS*>, std::unique_ptr<Process>> adopted;
// Bare pointers: the unique_ptr that create returns owns the wrapper, and its destructor removes
// the entry.
std::map<std::pair<uint64_t, EPROCESS*>, Process*> created;

}  // namespace

struct ProcessThread::State {
  explicit State(EPROCESS* process) : scope(process) {}
  nt::ProcessScope scope;
};

Process::Process(EPROCESS* kernel, bool owned) : kernel_(kernel), owned_(owned) {}

std::unique_ptr<Process> Process::create(const std::string& imageName, bool administrator, bool is32Bit) {
  auto& windows = nt::windows();
  EPROCESS* kernel = windows.processes().createProcess(imageName, nt::Token{administrator, false}, is32Bit);
  std::unique_ptr<Process> process(new Process(kernel, true));
  std::lock_guard guard(wrappersLock);
  created[{windows.generation(), kernel}] = process.get();
  return process;
}

Process* Process::wrap(EPROCESS* kernel) {
  uint64_t generation = nt::windows().generation();
  std::lock_guard guard(wrappersLock);
  auto it = created.find({generation, kernel});
  // Looked up first, or a created process would get a second wrapper with an empty table.
  if (it != created.end()) return it->second;
  // Frees the wrappers of other Windows instances, so a pointer from current() must not be kept
  // across instances.
  std::erase_if(adopted, [&](const auto& entry) { return entry.first.first != generation; });
  auto& slot = adopted[{generation, kernel}];
  if (!slot) slot.reset(new Process(kernel, false));
  return slot.get();
}

Process& Process::current() { return *wrap(nt::currentProcess()); }

Process::~Process() {
  // An adopted wrapper leaves its kernel process running.
  if (!owned_) return;
  // Process exit closes what the process still holds, in its own context.
  {
    nt::ProcessScope scope(kernel_);
    closeAll();
  }
  auto& windows = nt::windows();
  windows.processes().exitProcess(kernel_, STATUS_SUCCESS);
  {
    std::lock_guard guard(wrappersLock);
    created.erase({windows.generation(), kernel_});
  }
  windows.objects().dereference(kernel_);
}

HANDLE Process::id() const { return kernel_->UniqueProcessId; }

HANDLE Process::addHandle(FILE_OBJECT* file) {
  std::lock_guard guard(lock_);
  auto handle = reinterpret_cast<HANDLE>(nextHandle_);
  // Handles run 4, 8, 12 and are not reused, so a closed one does not come to name a later file.
  nextHandle_ += 4;
  handles_[handle] = file;
  return handle;
}

FILE_OBJECT* Process::fileOf(HANDLE handle) {
  std::lock_guard guard(lock_);
  auto it = handles_.find(handle);
  return it == handles_.end() ? nullptr : it->second;
}

FILE_OBJECT* Process::removeHandle(HANDLE handle) {
  std::lock_guard guard(lock_);
  auto it = handles_.find(handle);
  if (it == handles_.end()) return nullptr;
  FILE_OBJECT* file = it->second;
  handles_.erase(it);
  return file;
}

size_t Process::handleCount() {
  std::lock_guard guard(lock_);
  return handles_.size();
}

void Process::closeAll() {
  std::map<HANDLE, FILE_OBJECT*> handles;
  {
    std::lock_guard guard(lock_);
    // Emptied under the lock but closed after it, so lock_ is not held during closeFile.
    handles.swap(handles_);
  }
  for (auto& [handle, file] : handles) nt::windows().io().closeFile(file);
  closeHostFilesOf(kernel_);
  closeSearchesOf(kernel_);
}

ProcessThread::ProcessThread(Process& process) : state_(std::make_unique<State>(process.kernel())) {}

// Defaulted here, where State is complete, as unique_ptr needs for deleting it.
ProcessThread::~ProcessThread() = default;

}  // namespace win32
