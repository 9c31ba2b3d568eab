/*
 * Measures what arrives from the camera over a range of line times and adds a result row for each
 * one completed. runTalpaSweep expects an opened, set-up device and the image geometry in the
 * shared settings. It prepares buffers, exposure and packet size once; then, per line time, it
 * grabs until the time is up or a stop is requested, tallies the losses and saves a picture. A
 * refused line time is skipped, while a failure to start or stop acquisition releases the device
 * and ends the sweep.
 */
#include "talpasweep.h"

#include "bitmap.h"
#include "console.h"
#include "linetimetally.h"
#include "resulttable.h"
#include "talpadevice.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <thread>
#include <vector>

namespace gevbench {

namespace {

// Null selects the steady clock.
SweepClock g_clock = nullptr;

// Milliseconds from an arbitrary origin, so only differences mean something. The steady clock does
// not jump when the system time is set.
int64_t nowMs() {
  if (g_clock != nullptr) return g_clock();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The buffer slots of the sweep. Each buffer holds at least the payload and
// at least one whole image of the reported geometry, so that the image file
// never reads past it whatever the camera reports.
struct BufferSlots {
  // Holds one buffer when the library copies into ours, or one per ring slot when the buffers are
  // registered with it.
  std::vector<std::vector<uint8_t>> buffers;
  // The size told to getImage, which can be smaller than the buffer itself.
  uint32_t payload = 0;
};

// A 16-bit image counts one byte per pixel here: 640 x 480 needs 307200 bytes at 8 or 16 bits and
// 921600 at 24. Widening the width first makes the product size_t, so large dimensions do not
// overflow 32 bits.
size_t imageBytes(const ImageInfo& info) {
  const uint32_t depth = info.bitsPerPixel == 16 ? 8 : info.bitsPerPixel;
  return size_t{info.width} * info.height * (depth / 8);
}

// A buffer that cannot be registered is reported and the rest are still tried.
bool prepareBuffers(BufferSlots& slots, uint8_t n) {
  TestSettings& s = settings();
  const ImageInfo& info = s.image_info;
  slots.payload = info.payloadSize;
  const size_t size = std::max<size_t>(info.payloadSize, imageBytes(info));
  // At least one slot is kept, because the sweep uses buffers[0] in both modes.
  const uint16_t count = std::max<uint16_t>(s.ring_buffer_count, 1);
  if (!s.user_managed_buffer) {
    slots.buffers.assign(1, std::vector<uint8_t>(size, 0));
    return true;
  }
  // All slots are allocated before the first is registered. The library is given raw pointers into
  // them, so the vectors must not be resized until releaseBuffers has run.
  slots.buffers.assign(count, std::vector<uint8_t>(size, 0));
  for (uint16_t i = 0; i < count; ++i) {
    const uint16_t status = talpa().registerBuffer(n, i, slots.buffers[i].data());
    if (status != 0) reportTalpa("GEVRegisterBuffer", status);
  }
  return true;
}

// Counts whole packets: 307200 bytes at 1500 give 204. An unknown payload or packet size yields 0
// instead of a division by zero.
uint64_t packetsPerImage(uint32_t payload, int64_t packetSize) {
  return payload > 0 && packetSize > 0 ? payload / static_cast<uint64_t>(packetSize) : 0;
}

// Failures are printed and the sweep carries on. The version settings change only when both the
// start and the version query succeed.
void initFilterDriver(uint8_t n) {
  TestSettings& s = settings();
  if (!s.use_filter_driver) {
    std::fprintf(consoleOut(), "\nFilter Driver is NOT used.\n");
    return;
  }
  std::fprintf(consoleOut(), "Start to init Packet driver\n");
  const uint16_t status = talpa().initFilterDriver(n);
  std::fprintf(consoleOut(), "After init Packet driver:0x%X\n", status);
  if (status != 0) {
    std::fprintf(consoleOut(), "[ERROR] - GEVInitFilterDriver error: %s\n", statusName(status).c_str());
    return;
  }
  uint8_t major = 0, minor = 0;
  const uint16_t version = talpa().getFilterDriverVersion(n, &major, &minor);
  if (version != 0) {
    std::fprintf(consoleOut(), "[ERROR] - GEVGetFilterDriverVersion error: %s\n", statusName(version).c_str());
    return;
  }
  // The minor byte packs two numbers, so major 1 with minor 0x23 prints as 1.2.3. The settings
  // keep the byte unsplit.
  std::fprintf(consoleOut(), "Used filter driver:: %d.%d.%d\n", major, minor >> 4, minor & 0x0F);
  s.filter_driver_major = major;
  s.filter_driver_minor = minor;
}

// Sets the line time (or, for the SWIR variant, the line rate); false when
// the camera refuses it.
bool setLineTime(uint8_t n, double lineTime) {
  const TestSettings& s = settings();
  if (s.use_swir) {
    // Line time in microseconds becomes lines per second, cut to an integer: 50 gives 20000 and 30
    // gives 33333.
    const int64_t rate = static_cast<int64_t>(1e6 / lineTime);
    uint16_t status = talpa().setFeatureInteger(n, "AcquisitionLineRate", rate);
    if (status != 0) {
      std::fprintf(consoleOut(), "\n!!!!!!!!!!!!!!!\nError setting line rate to: %d, trying next line rate. Err = %d\n",
                   static_cast<int>(rate), status);
      return false;
    }
    // The value is read back for the output alone; a failed read still counts as a line time that
    // was set.
    int64_t back = 0;
    if ((status = talpa().getFeatureInteger(n, "AcquisitionLineRate", &back)) != 0)
      std::fprintf(consoleOut(), "\n!!!!!!!!!!!!!!!\nError getting line rate. Err = %d\n", status);
    else
      std::fprintf(consoleOut(), "\nUsing %f us line time \n", lineTime);
    return true;
  }
  uint16_t status = talpa().setFeatureDouble(n, "AcquisitionLineTime", lineTime);
  if (status != 0) {
    std::fprintf(consoleOut(), "\n!!!!!!!!!!!!!!!\nError setting line time to: %f, trying next line time. Err = %d\n",
                 lineTime, status);
    return false;
  }
  double back = 0;
  if ((status = talpa().getFeatureDouble(n, "AcquisitionLineTime", &back)) != 0)
    std::fprintf(consoleOut(), "\n!!!!!!!!!!!!!!!\nError getting line time. Err = %d\n", status);
  else
    std::fprintf(consoleOut(), "\nUsing %f  line time \n", back);
  return true;
}

}  // namespace

// Passing null brings the steady clock back. The clock is looked up on each reading, so it should
// not be exchanged while a line time is being measured.
void setTalpaSweepClock(SweepClock clock) { g_clock = clock; }

// Returns 0, or the library status that ended the sweep, in which case the device has already been
// released. A failed image file is reported but does not change the result.
int32_t runTalpaSweep() {
  TestSettings& s = settings();
  const uint8_t n = s.camera_no;
  ImageInfo& info = s.image_info;
  BufferSlots slots;
  prepareBuffers(slots, n);
  // Stops any acquisition still running before the camera is reconfigured; the status is ignored
  // because there may be none.
  talpa().acquisitionStop(n);
  // Puts the shorter line time first, since the exposure is then limited to 2 below it. Start 100,
  // stop 50 and exposure 60 become 50, 100 and 48.
  if (s.start_line_time > s.stop_line_time) std::swap(s.start_line_time, s.stop_line_time);
  if (s.exposure_time > s.start_line_time - 2.0) s.exposure_time = s.start_line_time - 2.0;
  talpa().setFeatureDouble(n, "ExposureTime", s.exposure_time);

  int64_t payload = 0, packetSize = 0;
  talpa().getFeatureInteger(n, "PayloadSize", &payload);
  if (talpa().getFeatureInteger(n, "GevSCPSPacketSize", &packetSize) == 0) info.packetSize = packetSize;
  talpa::FeatureParameter limits{};
  // Negative limits make packetSearchLimits fall back to its defaults if the read below fails
  // without filling the struct.
  limits.minimum = limits.maximum = -1;
  talpa().getFeatureParameter(n, "GevSCPSPacketSize", &limits);
  uint16_t status = 0;
  if (!s.use_swir && (status = talpa().testPacket(n)) != 0) reportTalpa("GEVTestPacket", status);
  uint32_t minimum = 0, maximum = 0;
  uint16_t increment = 0, found = 0;
  packetSearchLimits(limits, &minimum, &maximum, &increment);
  if ((status = talpa().testFindMaxPacketSize(n, &found, minimum, maximum, increment)) != 0)
    reportTalpa("GEVTestFindMaxPacketSize", status);
  std::fprintf(consoleOut(), "[INFO] - Find maximal packet size: %d.", found);
  // Read again after the search, so the packets per image are worked out from the size the camera
  // reports now. A failed read keeps the previous value.
  if (talpa().getFeatureInteger(n, "GevSCPSPacketSize", &packetSize) == 0) info.packetSize = packetSize;
  const uint64_t perImage = packetsPerImage(static_cast<uint32_t>(std::max<int64_t>(payload, 0)), info.packetSize);
  initFilterDriver(n);

  int imageCounter = 0;
  int worstSave = 0;
  int32_t result = 0;
  forEachLineTime(s, [&](double lineTime) {
    // Returning from the lambda does not end the walk over the line times, so after a fatal error
    // the remaining ones are passed over here.
    if (result != 0) return;
    LineTimeTally tally;
    if (!setLineTime(n, lineTime)) return;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if ((status = talpa().acquisitionStart(n, 0)) != 0) {
      reportTalpa("GEVAcquisitionStart", status);
      releaseTalpaDevice(n);
      result = status;
      return;
    }
    const int64_t start = nowMs();
    int64_t elapsed = 0;
    // The stop flag is looked at between grabs. A stop ends this loop, but acquisition is still
    // shut down and the row written below.
    for (bool running = true; running && s.stop.load() == 0;) {
      elapsed = nowMs() - start;
      // Clearing running does not leave the pass: one more image is fetched and counted. elapsed
      // was taken before that grab and is the time used for the data rate.
      if (static_cast<double>(elapsed) / 1000.0 > s.single_test_duration) {
        std::fprintf(consoleOut(), "Test time elapsed, stopping loop!\n");
        running = false;
      }
      talpa::ImageRecord record{};
      uint8_t index = 0;
      status = s.user_managed_buffer ? talpa().getImageIndexed(n, &record, &index)
                                     : talpa().getImage(n, &record, slots.buffers[0].data(), slots.payload);
      // A grab error still goes into the tally with its missing packets. Other failures are
      // printed and retried, and continue goes back through the loop condition, so an expired time
      // still ends the loop.
      if (status != 0 && status != talpa::kStatusGrabError) {
        std::fprintf(consoleOut(), "[ERROR] - GEVGetImage: %s\n", statusName(status).c_str());
        continue;
      }
      const uint64_t blockId = record.blockId;
      const uint32_t missing = record.missingPackets;
      if (s.user_managed_buffer)
        std::fprintf(consoleOut(), "[INFO] - Image: %lld, Index: %d, Missing Packets: %d\n",
                     static_cast<long long>(blockId), index, missing);
      else
        std::fprintf(consoleOut(), "[INFO] - Image: %lld, Missing Packets: %d\r", static_cast<long long>(blockId),
                     missing);
      int64_t previous = -1;
      // True when block numbers were skipped; previous then holds the last one seen.
      if (tally.add(blockId, missing, &previous))
        std::fprintf(consoleOut(), "\nDetected a missing frame! Current:%lld last:%lld\n",
                     static_cast<long long>(blockId), static_cast<long long>(previous));
      // An index the library names outside the slots is not given back.
      if (s.user_managed_buffer && index < slots.buffers.size()) talpa().returnBuffer(n, index);
    }
    if ((status = talpa().acquisitionStop(n)) != 0) {
      reportTalpa("GEVAcquisitionStop", status);
      releaseTalpaDevice(n);
      result = status;
      return;
    }
    std::fprintf(consoleOut(), "Acquisition is stopped!.");
    std::fprintf(consoleOut(), "\n--- lost packets: %ld lost frames %ld", static_cast<long>(tally.missingPackets()),
                 static_cast<long>(tally.missingFrames()));
    ResultRow row;
    row.lineTime = lineTime;
    row.receivedFrames = static_cast<uint32_t>(tally.receivedFrames());
    // Computed from received frames, not counted: 100 frames at 204 packets give 20400.
    row.packets = tally.receivedFrames() * perImage;
    row.packetsLost = tally.missingPackets();
    row.framesLost = tally.missingFrames();
    // The frame count becomes a double first, so the whole product is floating point. 1000 frames
    // of 2048 x 2048 at 8 bits are about 33.5 billion bits, too many for 32-bit arithmetic.
    row.gbitPerSecond = gbitPerSecond(static_cast<double>(tally.receivedFrames()) * info.bitsPerPixel * info.height *
                                          info.width,
                                      elapsed);
    row.packetsLostInFirstFrame = std::to_string(tally.firstImageMissingPackets());
    row.lossList = tally.lossList();
    appendResultRow(s, row);
    std::fprintf(consoleOut(), "[INFO] - Save current image to disk...\n");
    ++imageCounter;
    // Numbered by completed line times, so refused ones leave no gap: image01.bmp, image02.bmp,
    // and image010.bmp for the tenth.
    const int saved = writeBitmap("image0" + std::to_string(imageCounter) + ".bmp", info.width, info.height,
                                  info.bitsPerPixel, slots.buffers[0].data());
    // A failed file is kept even when later ones succeed.
    if (worstSave == 0) worstSave = saved;
  });
  // The device is already released here, so the calls below must not be made on it.
  if (result != 0) return result;
  if (worstSave != 0)
    std::fprintf(consoleOut(), "[ERROR] - Error %d save image.bmp\n", worstSave);
  else
    std::fprintf(consoleOut(), "[INFO] - Save image ok\n");
  if (s.use_filter_driver) talpa().endFilterDriver(n);
  // The library lets go of the user's buffers before they are freed.
  if (s.user_managed_buffer) talpa().releaseBuffers(n);
  slots.buffers.clear();
  return 0;
}

}  // namespace gevbench
