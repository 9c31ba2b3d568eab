// A stand-in for the Windows network driver that binds to a USB
// communications-class Ethernet device: it reads the descriptors, selects the
// configuration, keeps bulk IN transfers pending and sends frames as bulk OUT
// transfers. Frames travel as records: a 2-byte length header, high byte
// first (bit 15 marks a command), the frame, a 4-byte trailer.
#pragma once

#include "nt/dispatcher.h"
#include "nt/io.h"
#include "nt/urb.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace nt {

class UsbNetClassDriver {
 public:
  using Bytes = std::vector<uint8_t>;
  using FrameSink = std::function<void(const Bytes& frame)>;

  // One submitted request block and what it points at.
  struct Transfer {
    KEVENT done;
    IO_STATUS_BLOCK iosb{};
    union {
      URB_HEADER header;
      URB_BULK_OR_INTERRUPT_TRANSFER bulk;
      URB_CONTROL_DESCRIPTOR_REQUEST descriptor;
      URB_SELECT_CONFIGURATION selectConfiguration;
      uint8_t space[256];
    } urb{};
    Bytes buffer;
    MDL* mdl = nullptr;  // the buffer described by a list instead of an address
    std::atomic<bool> pending{false};
    Transfer();
    ~Transfer();
    // Waits (real time, bounded by spins of 1 ms) for the completion.
    bool wait(int spins);
  };

  explicit UsbNetClassDriver(DEVICE_OBJECT* pdo) : pdo_(pdo) {}
  ~UsbNetClassDriver();

  // Submits t; STATUS_PENDING when the device kept it.
  NTSTATUS submit(Transfer& t);
  // Submits t and waits for it; the request's final status.
  NTSTATUS call(Transfer& t);

  // Fills a request block.
  static void describe(Transfer& t, UCHAR type, UCHAR index, ULONG length);
  static void bulk(Transfer& t, uintptr_t pipe, Bytes data, bool in, bool throughMdl = false);
  // One record per frame, the trailer given.
  static Bytes records(const std::vector<Bytes>& frames, const uint8_t trailer[4]);

  // Reads the device and configuration descriptors and selects the
  // configuration; the pipe handles come from the answer. False when the
  // device does not present one bulk OUT and one bulk IN pipe.
  bool configure();
  // From now on count IN transfers of size bytes stay pending; each frame
  // read from them goes to sink, on the receive thread.
  void startReceiving(int count, ULONG size, FrameSink sink);
  // Sends the frames, one record each, in one OUT transfer; its status.
  NTSTATUS send(const std::vector<Bytes>& frames);
  // IN transfers that come back are no longer submitted again (before the
  // device goes, so that nothing is sent to it afterwards).
  void holdReceives() { stopping_ = true; }
  // Ends the receive thread once every IN transfer has come back (the
  // device completes them when it goes); false when some never did within
  // the bound (they are then kept, never freed under the device).
  bool stopReceiving(int spins = 10000);

  uintptr_t outPipe = 0;
  uintptr_t inPipe = 0;
  Bytes deviceDescriptor;
  Bytes configurationDescriptor;
  std::atomic<int> framesReceived{0};
  std::atomic<int> framesSent{0};
  std::atomic<int> badRecords{0};
  std::atomic<int> cancelled{0};

 private:
  void receiveLoop(FrameSink sink);
  void parse(const uint8_t* data, ULONG length, const FrameSink& sink);

  DEVICE_OBJECT* pdo_;
  std::vector<std::unique_ptr<Transfer>> inFlight_;
  std::thread receiver_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> abandon_{false};
  std::atomic<bool> finished_{false};
  // The record stream spans transfers: what was read of the current record.
  Bytes partial_;
};

}  // namespace nt
