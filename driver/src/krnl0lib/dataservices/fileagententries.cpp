/*
 * Puts four functions into the kernel's classic dispatch table and carries out the calls that
 * arrive there. Arguments come in the words of the call block, as plain values or as addresses in
 * the caller's memory. Two of the functions swap the current process's registration in FileSvc,
 * which holds the handles of the agent's events and pipes. The other two each allocate a kernel
 * file object with a handle and pass that handle back, one through a user address and one in the
 * call block itself.
 */
#include "krnl0lib/dataservices/fileagententries.h"

#include "cpl/errorreport.h"
#include "kernel/handle.h"
#include "krnl0lib/dataservices/filesvc.h"
#include "krnl0lib/dataservices/krnlmemfile.h"
#include "krnl0lib/dataservices/krnlwinfile.h"
#include "krnl0lib/dataservices/pipeapi.h"
#include "krnl0lib/frame/dispatchentry.h"
#include "krnl0lib/frame/process.h"
#include "krnl0lib/realtime/eventsvc.h"
#include "nt/mm.h"
#include "qxerror.h"

namespace QXC {

namespace {

// Also the result when FileSvc has no instance.
constexpr int32_t kNoProcess = QXERROR_INTERNAL;

// Keeps the low 32 bits and reads them as signed: a word of 0xFFFFFFFF gives -1.
int32_t _word32(const QXCallBlock* block, int index) { return int32_t(uint32_t(block->words[index])); }

// A handle of the registration: 0 (a later request fails), or one of the
// caller's own objects of the kind it is used as.
bool _isEventOrNone(int32_t handle) {
  // The object found is not kept; the registration stores only the number.
  return handle == 0 || _referenceHandleAs<KrnlEvent>(handle) != nullptr;
}
bool _isPipeOrNone(int32_t handle) { return handle == 0 || bool(_pipeOfHandle(handle)); }

}  // namespace

void _installFileAgentEntries() {
  Kernel* kernel = _kernel();
  struct Entry {
    int32_t slot;
    ClassicDispatchEntry::Function function;
  };
  const Entry entries[] = {
      {kFileAgentSlotRegister, &_registerAgent},
      {kFileAgentSlotUnregister, &_unregisterAgent},
      {kFileAgentSlotCreateMemFile, &_createMemFile},
      {kFileAgentSlotCreateWinFile, &_createWinFile},
  };
  for (const Entry& e : entries) kernel->registerDispatch(QX_API_CODE_CLASSIC(e.slot), new ClassicDispatchEntry(e.function));
}

int _registerAgent(QXCallBlock* block) {
  Process* process = Process::current();
  FileSvc* service = FileSvc::instance();
  if (process == nullptr || service == nullptr) return kNoProcess;
  auto* agent = new FileAgentRegistration;
  agent->requestEvent = _word32(block, 1);
  agent->replyEvent = _word32(block, 2);
  agent->requestPipe = _word32(block, 3);
  agent->replyPipe = _word32(block, 4);
  // Another process's objects, or objects of another kind, would be reached
  // in the requesting task's process under the same numbers.
  if (!_isEventOrNone(agent->requestEvent) || !_isEventOrNone(agent->replyEvent) ||
      !_isPipeOrNone(agent->requestPipe) || !_isPipeOrNone(agent->replyPipe)) {
    delete agent;
    return QXERROR_INVALID_HANDLE;
  }
  // replaceAgent hands back the registration it displaced, and this function must free it;
  // deleting null does nothing.
  delete service->replaceAgent(process, agent);
  return 0;
}

int _unregisterAgent(QXCallBlock*) {
  Process* process = Process::current();
  FileSvc* service = FileSvc::instance();
  if (process == nullptr || service == nullptr) return kNoProcess;
  // Storing null leaves the process without a registration.
  delete service->replaceAgent(process, nullptr);
  return 0;
}

int _createMemFile(QXCallBlock* block) {
  int64_t size = 0;
  int64_t capacity = 0;
  // The agent's own cells, read while its call runs.
  if (nt::copyFromUser(&size, reinterpret_cast<const void*>(uintptr_t(block->words[3])), sizeof size) != 0 ||
      nt::copyFromUser(&capacity, reinterpret_cast<const void*>(uintptr_t(block->words[4])), sizeof capacity) != 0)
    return QXERROR_INVALID_ADDRESS;
  _Held<KrnlMemFile> made;
  const int32_t code =
      _allocHandle(&made, _string<char>(), 0, uint64_t(block->words[2]), size, capacity, uint32_t(block->words[5]));
  if (code != 0) return code;
  const uint32_t handle = uint32_t(made->getHandle());
  if (nt::copyToUser(reinterpret_cast<void*>(uintptr_t(block->words[1])), &handle, sizeof handle) != 0) {
    // The caller never learns this handle and so could not close the object, which is why it is
    // ended here.
    made->terminate();
    return QXERROR_INVALID_ADDRESS;
  }
  return 0;
}

int _createWinFile(QXCallBlock* block) {
  _Held<KrnlWinFile> made;
  const int32_t code = _allocHandle(&made, _string<char>(), 0, uint32_t(block->words[1]));
  if (code != 0) return code;
  // Word 1 brought the argument and now carries the handle; after a failed allocation it still
  // holds the argument.
  block->words[1] = uint64_t(int64_t(made->getHandle()));
  return 0;
}

}  // namespace QXC
