/*
 * Takes a GenTL producer through a consumer's full sequence and measures what collecting the
 * images costs the calling thread. System, interface, device and stream are opened in that order
 * because each call needs the handle from the one before. Buffers are announced and queued, and
 * the event registered, before acquisition starts, so the first image already has somewhere to go.
 * The timed loop waits for an image, reads its frame id and queues the buffer again, after which
 * everything is closed in reverse.
 */
#include "gentl_stream_session.h"

#include "include/QnGenTL.h"

#include <time.h>

#include <chrono>
#include <vector>

namespace {

// Counts only the calling thread, so work on the producer's other threads and time spent blocked
// in a wait stay out of the figure.
double threadCpu() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

constexpr size_t kPayload = 64 * 48;  // the camera model's default geometry, Mono8
constexpr int kBuffers = 16;

}  // namespace

GenTLStreamResult RunGenTLStream(const std::string& adapter, const std::function<void()>& joinFileAgent,
                                 uint64_t frames, bool consumerMemory) {
  GenTLStreamResult r;
  auto fail = [&](const char* step) {
    r.failure = step;
    return r;
  };
  if (GCInitLib() != GC_ERR_SUCCESS) return fail("GCInitLib");
  TL_HANDLE system = nullptr;
  if (TLOpen(&system) != GC_ERR_SUCCESS) {
    // A first failed open is answered by running the caller's hook and trying once more; only the
    // second failure ends the run.
    joinFileAgent();
    if (TLOpen(&system) != GC_ERR_SUCCESS) return fail("TLOpen");
  }
  if (TLUpdateInterfaceList(system, nullptr, 0) != GC_ERR_SUCCESS) return fail("TLUpdateInterfaceList");
  IF_HANDLE iface = nullptr;
  if (TLOpenInterface(system, adapter.c_str(), &iface) != GC_ERR_SUCCESS) return fail("TLOpenInterface");
  if (IFUpdateDeviceList(iface, nullptr, 0) != GC_ERR_SUCCESS) return fail("IFUpdateDeviceList");
  char device[512];
  size_t size = sizeof device;
  if (IFGetDeviceID(iface, 0, device, &size) != GC_ERR_SUCCESS) return fail("IFGetDeviceID");
  DEV_HANDLE dev = nullptr;
  if (IFOpenDevice(iface, device, 4, &dev) != GC_ERR_SUCCESS) return fail("IFOpenDevice");
  char stream[64];
  size = sizeof stream;
  if (DevGetDataStreamID(dev, 0, stream, &size) != GC_ERR_SUCCESS) return fail("DevGetDataStreamID");
  DS_HANDLE ds = nullptr;
  if (DevOpenDataStream(dev, stream, &ds) != GC_ERR_SUCCESS) return fail("DevOpenDataStream");
  // Declared outside the loop so that the memory outlives DSClose; with consumerMemory false the
  // producer allocates instead and these vectors stay unused.
  std::vector<std::vector<uint8_t>> memory(kBuffers, std::vector<uint8_t>(kPayload));
  for (int i = 0; i < kBuffers; ++i) {
    BUFFER_HANDLE b = nullptr;
    GC_ERROR announced = consumerMemory ? DSAnnounceBuffer(ds, memory[i].data(), kPayload, nullptr, &b)
                                        : DSAllocAndAnnounceBuffer(ds, kPayload, nullptr, &b);
    if (announced != GC_ERR_SUCCESS || DSQueueBuffer(ds, b) != GC_ERR_SUCCESS) return fail("announce");
  }
  EVENT_HANDLE event = nullptr;
  if (GCRegisterEvent(ds, EVENT_NEW_BUFFER, &event) != GC_ERR_SUCCESS) return fail("GCRegisterEvent");
  if (DSStartAcquisition(ds, 0, GENTL_INFINITE) != GC_ERR_SUCCESS) return fail("DSStartAcquisition");

  const auto start = std::chrono::steady_clock::now();
  const double cpuStart = threadCpu();
  uint64_t last = 0;
  while (r.frames < frames) {
    EVENT_NEW_BUFFER_DATA data{};
    size = sizeof data;
    // An error or a wait of 10 s without an image ends the loop early, leaving r.frames short of
    // the target.
    if (EventGetData(event, &data, &size, 10000) != GC_ERR_SUCCESS) break;
    uint64_t id = 0;
    INFO_DATATYPE type = 0;
    size = sizeof id;
    DSGetBufferInfo(ds, data.BufferHandle, 16, &type, &id, &size);  // BUFFER_INFO_FRAMEID
    // With last = 7 and id = 10, frames 8 and 9 are missing and 2 is added. The first image has no
    // predecessor, and a repeated or lower id adds nothing.
    if (r.frames > 0 && id > last + 1) r.gaps += id - last - 1;
    last = id;
    ++r.frames;
    DSQueueBuffer(ds, data.BufferHandle);
  }
  // Both clocks are read before the teardown, which therefore costs nothing in the results.
  r.consumerCpuSeconds = threadCpu() - cpuStart;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  DSStopAcquisition(ds, 0);
  DSFlushQueue(ds, 4);
  GCUnregisterEvent(ds, EVENT_NEW_BUFFER);
  DSClose(ds);
  DevClose(dev);
  IFClose(iface);
  TLClose(system);
  GCCloseLib();
  r.ok = r.frames == frames;
  if (!r.ok) r.failure = "EventGetData";
  return r;
}
