// The debug service: owns the log's sinks and mask, connects the user-mode
// tracer through the trace channel, keeps the crash-dump information block
// that a dump reader uses to find the log ring, and carries the message and
// keyed debug-message functions and the speaker beep.
#pragma once

#include "krnl0lib/frame/debuglog.h"
#include "krnl0lib/frame/kernel.h"
#include "krnl0lib/frame/msgsink.h"
#include "nt/bugcheck.h"
#include "nt/dispatcher.h"

#include <cstddef>
#include <cstdarg>
#include <cstdint>

namespace QXC {

// The tracer's counters, clock values and flags (the block the tracer maps).
#pragma pack(push, 1)
struct LogSharedData {
  uint32_t reserved[2];
  LogCounters counters;  // sequence, lost
  uint64_t clocks[6];    // clocks 1 to 6
  uint32_t unused[2];
  uint32_t flags;
};
#pragma pack(pop)
static_assert(offsetof(LogSharedData, counters) == 8);
static_assert(offsetof(LogSharedData, clocks) == 16);
static_assert(offsetof(LogSharedData, flags) == 72);

constexpr uint32_t kSharedDataUseMask = 0x80000000u;

struct LogSharedMask {
  uint8_t header[8];
  uint8_t mask[kLogMaskBytes];
};
static_assert(offsetof(LogSharedMask, mask) == 8);

// One entry of the keyed debug-message table.
#pragma pack(push, 1)
struct DebugMessageEntry {
  uint32_t key;  // low 32 bits of the key text's address
  uint32_t id;
  int32_t hits;  // 0: free
  char keyText[256];
  char message[256];
};
#pragma pack(pop)
static_assert(sizeof(DebugMessageEntry) == 524);

constexpr int32_t kDebugMessageEntries = 401;

struct DebugBuffer {
  DebugMessageEntry entries[kDebugMessageEntries];
};

// The crash-dump information block.
constexpr char kDumpMagic[] = "VELORA_DMP";
constexpr uint16_t kDumpVersion = 3;
constexpr int32_t kDumpOwnChecksums = 32;       // offset of the block's own page checksums
constexpr int32_t kDumpRingChecksums = 288;     // offset of the ring's page checksums
constexpr int32_t kPageBytes = 4096;

class DebugSvc final : public Service, public _SingleInstance<DebugSvc> {
 public:
  // Pipe, shared data, debug buffer, mask.
  static constexpr int32_t kChannelBlocks = 4;

  DebugSvc();
  ~DebugSvc() override;

  const char* getName() const override { return "DebugService"; }
  const char* getModuleName() const override { return "Base"; }
  int32_t initialize(bool on) override;
  int32_t prepare(bool on) override;
  int32_t getConfig(int32_t type, void* data) override;
  int32_t setConfig(int32_t type, void* data) override;

  // Makes the sink of kind current, creating it when its slot is empty; the
  // tracer kind takes the tracer's ring and its block size.
  void selectSink(int32_t kind, MsgRing* tracerRing = nullptr, int32_t tracerBlockSize = 0);

  // Opens the trace channel (pipe not null) or closes it.
  int32_t setPipe(MsgRing* pipe, int32_t pipeSize, LogSharedData* shared, DebugBuffer* debugBuffer,
                  LogSharedMask* mask);
  // Ties the open channel to the tracer's process and to the handle objects
  // of its blocks (null entries for blocks not given): the log writes into
  // those blocks, so the channel must close before any of them goes.
  void tieChannel(Process* process, KrnlObject* const blocks[kChannelBlocks]);
  // Closes the channel when process opened it (process end).
  void detachTracer(Process* process);
  // Closes the channel when block is one of its blocks (the block is being
  // freed).
  void releaseChannelBlock(const KrnlObject* block);

  // Stores text as the latest message of (key, id); false when the table is
  // full.
  bool storeDebugMessage(const char* key, uint32_t id, const char* text);

  // Signals the monitor's task handler; QXERROR_BAD_INDEX when no monitor is installed.
  int32_t postDebugEvent(uint8_t kind, uint32_t value1, uint32_t value2);

  // Writes the header of the crash-dump block and the checksums of its pages
  // and of the ring's pages.
  void storeDumpInfo();
  static uint64_t _pageChecksum(const uint8_t* page, const uint8_t* first, const uint8_t* end);

  struct SinkSlot {
    MsgSink* sink;
    uint8_t owned;
  };

  // Fields, in their order.
  SinkSlot slots[4];
  SinkSocketConfig socketConfig;
  KMUTEX mutex;
  void* monitor = nullptr;
  SpinLock monitorLock;
  uint8_t* ownMask;
  uint8_t* dumpAllocation = nullptr;
  uint8_t* dumpBlock = nullptr;
  int32_t dumpPages = 0;
  int32_t ringPages = 0;
  MsgRing* dumpRing = nullptr;
  _string<char> banner;
  DebugBuffer* debugBuffer = nullptr;
  const uint8_t* tracerMask;
  LogSharedData* sharedData = nullptr;
  Process* tracerProcess = nullptr;
  KrnlObject* volatile channelBlocks[kChannelBlocks] = {};
  uint32_t bugCheckCalls = 0;
  int32_t addPagesCalls = 0;
  KBUGCHECK_CALLBACK_RECORD bugCheckRecord;
  KBUGCHECK_REASON_CALLBACK_RECORD reasonRecords[4];

 private:
  MsgSink* _createSink(int32_t kind, MsgRing* tracerRing, int32_t tracerBlockSize);
  bool _storeDebugMessage(const char* key, uint32_t id, const char* text);
  void _rebuildDumpBlock(MsgRing* ring);
  void _recomputeSocketFlags();
  void _setTracing(bool on);
  static void _onBugCheck(PVOID buffer, ULONG length);
  static void _onBugCheckReason(KBUGCHECK_CALLBACK_REASON reason, KBUGCHECK_REASON_CALLBACK_RECORD* record,
                                PVOID data, ULONG length);
};

// The debugging API functions of the service.
int QX_beep(int32_t freq, int32_t duration);
int QX_logMessage(int32_t msgType, const char* msgText);
int QX_bufMessage(int32_t msgType, const void* pBuffer, int32_t length, const char* msgText);
int QX_dbgMessage(const char* pKey, uint32_t id, const char* text);
// Shows "<pMsg> (ERROR = 0x<error>)." to the user (Windows threads only).
int QX_showMessage(uint32_t error, const char* pMsg);
// Format into 512 bytes, then QX_logMessage(0, ...) or QX_dbgMessage.
int QX_vprintK(const char* format, va_list args);
int QX_vdebugK(const char* pKey, uint32_t id, const char* format, va_list args);

}  // namespace QXC
