// The event trace: 16-byte records posted without locks from any execution
// level into one global ring, drained by a capture task every 10 ms and
// handed in batches to the parcel handlers that applications install.
#pragma once

#include "kernel/joinedvalue.h"
#include "kernel/krnlobject.h"
#include "kernel/taskdispatcher.h"
#include "kernel/tasksync.h"
#include "krnl0lib/frame/kernel.h"

#include <cstddef>
#include <cstdint>

namespace QXC {

class RealTimeTask;
class DeviceNode;

constexpr uint32_t kParcelRingLog2 = 24;  // 2^24 records, 256 MiB
constexpr uint8_t kParcelCaptureTick = 1;
constexpr uint8_t kParcelTimerLatency = 2;
constexpr int32_t kParcelCapturePriority = 1;
constexpr int32_t kParcelCaptureStack = 65536;
constexpr int32_t kParcelCapturePeriod = 100'000;  // 10 ms

static_assert(offsetof(ParcelRecord, head) == 0 && offsetof(ParcelRecord, value) == 4 &&
              offsetof(ParcelRecord, timestamp) == 8);

// What a handler's context writes for a 64-bit receiver: the batch's first
// record and its record count.
#pragma pack(push, 4)
struct ParcelUserContext {
  int32_t kind;  // 0
  int32_t handle;
  uint64_t records;
  uint32_t count;
};
#pragma pack(pop)
static_assert(sizeof(ParcelUserContext) == 20 && offsetof(ParcelUserContext, records) == 8 &&
              offsetof(ParcelUserContext, count) == 16);

class KrnlParcelHandler;

// The record as its receiver's layout places it: the batch address is 4
// bytes wide for a 32-bit receiver and 8 bytes for a 64-bit one.
class ParcelUserContextPtr final : public _JoinedPtr<ParcelUserContext> {
 public:
  ParcelUserContextPtr() { JoinedBase::computeLayout(this); }
  _JoinedValue<int32_t> kind{this};
  _JoinedValue<int32_t> handle{this};
  _JoinedValue<ptr> records{this};
  _JoinedValue<uint32_t> count{this};
};

class ParcelContext final : public OwnedCallContext {
 public:
  explicit ParcelContext(KrnlParcelHandler* handler);
  // The record written to out in the layout of the installed receiver.
  void* getContext(void* out) override;
  // Installs signal (null uninstalls) and joins its layout.
  int32_t install(KrnlObject* signal);

  KrnlParcelHandler* handler;
  ParcelUserContextPtr joined;
  ParcelRecord* records = nullptr;
  uint32_t count = 0;
};

class KrnlParcelHandler final : public KrnlHandle {
 public:
  static constexpr int32_t kType = kTypeParcelHandler;
  KrnlParcelHandler(const _string<char>& name, uint32_t flags);
  ~KrnlParcelHandler() override;

  ParcelContext context;
  KrnlParcelHandler* next = nullptr;  // the service's handler list
};

class ParcelSvc final : public Service, public _SingleInstance<ParcelSvc> {
 public:
  ParcelSvc();
  ~ParcelSvc() override;
  const char* getName() const override { return "ParcelSvc"; }
  int32_t activate(bool on) override;

  // A device record; parcel id 0 posts nothing.
  static void postParcel(uint8_t type, uint8_t parcelId, uint16_t code, uint32_t value);
  // The timer-interrupt variant: id 0, and the raw master clock when
  // timestamp is 0.
  static void postParcelAt(uint8_t type, uint16_t code, uint32_t value, uint64_t timestamp);
  // Posts into ring whatever the current ring is; false when the slot was
  // still occupied, which turns tracing off.
  static bool _post(ParcelRing* ring, uint32_t head, uint32_t value, uint64_t timestamp);

  // A zeroed ring of 2^sizeLog2 records owning its buffer, or null.
  static ParcelRing* _createRing(uint32_t sizeLog2);
  static void _freeRing(ParcelRing* ring);
  // Makes ring current (tracing on) and forgets the overflow count.
  void _setRing(ParcelRing* ring, bool owned);

  int32_t installHandler(KrnlParcelHandler* handler);
  void removeHandler(KrnlParcelHandler* handler);
  int32_t installCapture();
  // One drain of the ring into the handlers; the capture task's body.
  void capturePass();
  void stopCapture();

  // Records dropped since the ring overflowed.
  static uint32_t lostRecords() { return __atomic_load_n(&_lost, __ATOMIC_ACQUIRE); }

  // The next free parcel id after lastId (1..255, wrapping, 0 skipped),
  // taken in bitmap; 0 when all are in use.
  static uint32_t _takeParcelId(uint64_t* bitmap, uint32_t* lastId);
  static void _releaseParcelId(uint64_t* bitmap, uint32_t id);

  ParcelRing* ring = nullptr;
  bool ringOwned = false;
  bool captureInstalled = false;
  KrnlParcelHandler* handlers = nullptr;
  int32_t handlerCount = 0;
  // Guards the handler list; a spin lock so that Windows threads without a
  // proxy task and the capture task exclude each other alike.
  _SharedLock handlerLock;
  RealTimeTask* captureTask = nullptr;
  bool captureTaskOwned = false;
  uint64_t parcelIds[4] = {};  // bit n: parcel id n in use
  uint32_t lastParcelId = 0;
  // The devices that have a parcel id: by id, the name they were given
  // under and their nodes.
  _string<char> deviceNames[256];
  DeviceNode* devices[256] = {};

  // Gives node (named name) a parcel id, or the one it has; QXERROR_ALREADY_IN_USE
  // when all are in use.
  int32_t _assignParcelId(DeviceNode* node, const _string<char>& name, uint32_t* id);
  // Takes the id from node again.
  void _removeParcelId(DeviceNode* node);
  // A node that goes loses its id: the table never points at freed memory.
  void _forgetDevice(DeviceNode* node);
  // Clears every device's id, the name list and the bitmap.
  void _clearDevices();
  bool overflowReported = false;
  uint32_t ringSizeLog2 = kParcelRingLog2;  // of the rings that installCapture creates

 private:
  // Delivers and frees the complete records from the read index on, at most
  // limit and not past the end of the buffer; returns their count.
  uint32_t _captureBatch(uint32_t limit);
  void _deliver(ParcelRecord* records, uint32_t count);

  static inline uint32_t _lost = 0;
  static inline volatile uint8_t _overflowed = 0;
};

int QX_installParcelHandler(int32_t* phParcelHandler, int32_t hSignal, int32_t flags);
int QX_removeParcelHandler(int32_t hParcelHandler, int32_t Flags);
int QX_installParcelDevice(uint32_t* pParcelId, const char* pDeviceName, int32_t flags);
int QX_startParcelDevice(int32_t parcelId, int32_t flags);

}  // namespace QXC
