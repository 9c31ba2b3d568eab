// The system service: the Windows driver and file-system objects that are
// loaded, held referenced so that their bases, sizes and names can be
// reported, and the system handlers of client processes that are signalled
// on system events and removed when their process ends.
#pragma once

#include "kernel/krnlobject.h"
#include "krnl0lib/frame/kernel.h"
#include "hw/sysbasics.h"

#include <cstdint>

namespace QXC {

// A client process's wish to hear of system events.
class SystemHandler : public KrnlObject {
 public:
  // No Part fixes its type code; it closes with the other signalled objects.
  static constexpr int32_t kType = 86;
  SystemHandler(uint32_t eventMask, KrnlObject* signal);
  ~SystemHandler() override;

  uint32_t eventMask;
  KrnlObject* signal;  // one use held while installed
};

// The event record every handler is signalled with.
class SystemHandlerContext : public OwnedCallContext {
 public:
  SystemHandlerContext() : OwnedCallContext(kEventType, nullptr) {}
  // Four 32-bit words: the event type, the event mask, and the low halves of
  // the handler's owner process id and of the process the event concerns.
  void* getContext(void* out) override;

  static constexpr int32_t kEventType = 2;
  uint32_t eventMask = 0;
  uint64_t ownerProcessId = 0;
  uint64_t processId = 0;
};

// Events whose handlers of the concerned process go away afterwards.
constexpr uint32_t kSystemEventProcessEnd = 0x20 | 0x40;
// The event the end of a process record fires.
constexpr uint32_t kSystemEventProcessEnded = 0x40;

class SystemSvc final : public Service, public _SingleInstance<SystemSvc> {
 public:
  static constexpr int32_t kTableSize = 1024;

  SystemSvc();
  ~SystemSvc() override;
  const char* getName() const override { return "SystemSvc"; }
  // Switching off releases every object of the table.
  int32_t activate(bool on) override;

  // index 0..1023: the object of that entry (false when empty); -1 rebuilds
  // the table and tells whether the file-system directory could be read.
  bool getDriver(int32_t index, void** object);
  // Signals every handler that wants a bit of event; processId 0 is the
  // calling process. An event with bit 0x20 or 0x40 then removes that
  // process's handlers for both bits.
  void fireEvent(uint32_t event, uint64_t processId);
  // Clears bits from the handlers of processId (0: the caller); a handler
  // left without bits is closed and handed to its process.
  void removeHandlers(uint32_t bits, uint64_t processId);
  // Puts a handler into the list (it is signalled from now on).
  void addHandler(SystemHandler* handler);
  // Takes a handler that is being deleted out of the list.
  void _forget(SystemHandler* handler);
  // Classic entry 83: fires the event word of the call block (word 1) for
  // the calling process.
  static int _fireEventEntry(QXCallBlock* block);

  void* objects[kTableSize];
  _Vector<SystemHandler*> handlers;
  Mutex listMutex;
  SystemHandlerContext eventRecord;

 private:
  void _releaseObjects();
  // Fills the table from one object directory; false when it cannot be opened.
  bool _addDirectory(const char16_t* directory, int32_t* filled);
  void _removeHandlersLocked(uint32_t bits, uint64_t processId);
};

// The process the caller belongs to: a task's process record, else its
// Windows process.
uint64_t _callingProcessId();

}  // namespace QXC
