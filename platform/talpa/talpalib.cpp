// TalpaLib over aravis: every export is one small function over one aravis
// camera and its stream, kept per device number.
#include "talpa/talpalib.h"

#include "talpa/missing_packet_book.h"

#include <arpa/inet.h>
#include <arv.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace talpa {

namespace {

constexpr Status kStatusXmlReadError = 0xC012;
constexpr uint16_t kDefaultBufferCount = 16;
// popImage waits this long for a finished buffer, with g_lock released, before it answers
// kStatusTimeout.
constexpr uint64_t kImageWaitUs = 200000;
// The stream books a buffer right after handing it out: only a preempted
// stream thread takes longer.
constexpr std::chrono::milliseconds kBookingWait{50};
// Upper bound for what findMaxPacketSize reports, whatever maximum the caller names.
constexpr uint16_t kMaxPacketSize = 9000;
// The bootstrap registers of stream channel 0: port (with the packet size
// word after it) and destination address.
constexpr guint64 kScp = 0x0D00, kScda = 0x0D18;

// State of one device number. The slot is open while camera is set; a stream may come and go
// within that time, and the settings are kept here so that openStream can apply them to the next
// stream.
struct DeviceSlot {
  ArvCamera* camera = nullptr;
  // Replaced only under g_lock, but onStreamEvent reads it in the stream's thread without the
  // lock, so the stores are atomic.
  ArvStream* stream = nullptr;
  uint16_t bufferCount = kDefaultBufferCount;
  // Set once start has queued buffers of its own; a second start on the same stream then queues no
  // more.
  bool libraryBuffersQueued = false;
  std::vector<ArvBuffer*> userBuffers;  // by slot; owned by the stream once pushed
  MissingPacketBook missing;
  int64_t packetTimeoutUs = 0, frameRetentionUs = 0;
  bool resend = true;
};

// Held while an export changes a slot or uses its camera; missing has a lock of its own. The mutex
// is not recursive, so an export that calls another one, as testPacket and getHeartbeat do, must
// not hold it.
std::mutex g_lock;
DeviceSlot g_devices[kMaxDevices];

// Device numbers start at 1: device 1 is g_devices[0], while 0 and numbers above kMaxDevices give
// null.
DeviceSlot* slotOf(uint8_t device) {
  if (device == 0 || device > kMaxDevices) return nullptr;
  return &g_devices[device - 1];
}

// Null stands both for a number out of range and for a slot without a camera; the callers answer
// kStatusCameraNotInit to either.
DeviceSlot* openSlot(uint8_t device) {
  DeviceSlot* d = slotOf(device);
  return d != nullptr && d->camera != nullptr ? d : nullptr;
}

// Takes over the error and frees it, so the caller must not touch its pointer afterwards. No error
// counts as success here, which is why a call that may fail without a GError goes through failed
// instead.
Status errorStatus(GError* error, Status otherwise) {
  if (error == nullptr) return kStatusOk;
  g_clear_error(&error);
  return otherwise;
}

// A call that gave no result: its status whether or not aravis said why.
Status failed(GError* error, Status status) {
  g_clear_error(&error);
  return status;
}

// A text that is cut gets no terminator here: the last byte of the field is left alone and has to
// be zero already, as discovery makes it. A null text leaves the whole field as it was.
void copyText(uint8_t* to, size_t size, const char* text) {
  if (text == nullptr) return;
  std::strncpy(reinterpret_cast<char*>(to), text, size - 1);
}

// The host adapter whose subnet holds the camera's address.
void findAdapter(uint32_t cameraIp, uint8_t* record) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // An interface may have no address at all, so the pointers are tested before the family is
    // read.
    if (a->ifa_addr == nullptr || a->ifa_netmask == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    const uint32_t ip = reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr;
    const uint32_t mask = reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr;
    // Addresses and masks are all in network byte order, so they can be masked and compared
    // without conversion. With a 24-bit mask, for example, the first three bytes have to agree.
    if ((ip & mask) != (cameraIp & mask) || (a->ifa_flags & IFF_LOOPBACK) != 0) continue;
    std::memcpy(record + kRecordAdapterIp, &ip, 4);
    std::memcpy(record + kRecordAdapterMask, &mask, 4);
    copyText(record + kRecordAdapterName, kRecordAdapterNameBytes, a->ifa_name);
    // The first match wins. Leaving the loop rather than the function lets the list be freed;
    // without a match the adapter fields stay zero.
    break;
  }
  freeifaddrs(list);
}

// Fills the caller's area, which must hold kDiscoveryBytes: the number of cameras in byte 0, then
// the records from byte 4 on. It needs no open device.
Status discovery(void* area, int32_t, int32_t, int32_t, int32_t) {
  if (area == nullptr) return kStatusInvalidParameter;
  auto* out = static_cast<uint8_t*>(area);
  // The text fields and the adapter fields rely on this: copyText adds no terminator, and
  // findAdapter may write nothing.
  std::memset(out, 0, kDiscoveryBytes);
  arv_update_device_list();
  uint32_t count = 0;
  // i walks aravis's list while count numbers the records written, so a device that is skipped
  // leaves no gap between records.
  for (unsigned i = 0; i < arv_get_n_devices() && count < kMaxDevices; ++i) {
    const char* protocol = arv_get_device_protocol(i);
    const char* address = arv_get_device_address(i);
    in_addr ip{};
    // Only GigE Vision cameras with a numeric IPv4 address get a record, as the record carries the
    // address in binary.
    if (protocol == nullptr || std::strcmp(protocol, "GigEVision") != 0 || address == nullptr ||
        inet_pton(AF_INET, address, &ip) != 1)
      continue;
    uint8_t* record = out + 4 + count * kDeviceRecordBytes;
    std::memcpy(record + kRecordIp, &ip.s_addr, 4);
    copyText(record + kRecordText1, kRecordTextBytes, arv_get_device_vendor(i));
    copyText(record + kRecordText2, kRecordTextBytes, arv_get_device_model(i));
    copyText(record + kRecordText3, kRecordTextBytes, arv_get_device_physical_id(i));
    copyText(record + kRecordSerial, kRecordSerialBytes, arv_get_device_serial_nbr(i));
    findAdapter(ip.s_addr, record);
    ++count;
  }
  out[0] = static_cast<uint8_t>(count);
  return kStatusOk;
}

// Opens the camera whose IPv4 address, in network byte order, fills the first four bytes of the
// record. A slot that is already open is refused, not reopened. No stream exists yet; openStream
// creates it.
Status init(uint8_t device, const void* initRecord, LogCallback, int32_t, int32_t) {
  std::lock_guard<std::mutex> hold(g_lock);
  DeviceSlot* d = slotOf(device);
  if (d == nullptr || initRecord == nullptr) return kStatusInvalidParameter;
  if (d->camera != nullptr) return kStatusCameraAlwaysInit;
  uint32_t ip = 0;
  std::memcpy(&ip, initRecord, 4);
  char text[INET_ADDRSTRLEN] = {};
  in_addr a{ip};
  inet_ntop(AF_INET, &a, text, sizeof text);
  GError* error = nullptr;
  d->camera = arv_camera_new(text, &error);
  if (d->camera == nullptr) return failed(error, kStatusCameraNotInit);
  return kStatusOk;
}

// Called with g_lock held and the camera still open. The buffers belong to the stream, so
// userBuffers is only emptied; clearing the flag lets start queue new buffers on the next stream.
void dropStream(DeviceSlot* d) {
  if (d->stream != nullptr) {
    arv_camera_stop_acquisition(d->camera, nullptr);
    ArvStream* stream = d->stream;
    // Cleared before the reference is given up, so a callback that begins after this finds null
    // and books nothing. A popImage still waiting holds its own reference, which keeps the stream
    // alive until its caller drops it.
    __atomic_store_n(&d->stream, static_cast<ArvStream*>(nullptr), __ATOMIC_RELEASE);
    g_object_unref(stream);
  }
  d->userBuffers.clear();
  d->libraryBuffersQueued = false;
}

// The camera stays open and the slot keeps its buffer count and stream settings, so openStream can
// follow directly.
Status releaseFirst(uint8_t device) {
  std::lock_guard<std::mutex> hold(g_lock);
  DeviceSlot* d = openSlot(device);
  if (d == nullptr) return kStatusCameraNotInit;
  dropStream(d);
  return kStatusOk;
}

Status close(uint8_t device) {
  std::lock_guard<std::mutex> hold(g_lock);
  DeviceSlot* d = openSlot(device);
  if (d == nullptr) return kStatusCameraNotInit;
  // The stream goes first: dropStream stops the acquisition through the camera, which the next
  // line releases.
  dropStream(d);
  g_clear_object(&d->camera);
  // The slot is static and serves the next init too, so its settings go back to their defaults
  // here.
  d->bufferCount = kDefaultBufferCount;
  d->packetTimeoutUs = d->frameRetentionUs = 0;
  d->resend = true;
  d->missing.restart(0);
  return kStatusOk;
}

Status setDetailedLog(uint8_t device, uint8_t) { return openSlot(device) ? kStatusOk : kStatusCameraNotInit; }

// Only tells whether the camera's GenICam description can be had; the text itself is not passed
// on.
Status initXml(uint8_t device) {
  std::lock_guard<std::mutex> hold(g_lock);
  DeviceSlot* d = openSlot(device);
  if (d == nullptr) return kStatusCameraNotInit;
  size_t size = 0;
  return arv_device_get_genicam_xml(arv_camera_get_device(d->camera), &size) != nullptr && size > 0
             ? kStatusOk
             : kStatusXmlReadError;
}

// aravis has no message channel for its callers.
Status registerMessageChannel(uint8_t, MessageCallback) { return kStatusNotSupported; }

// Called with g_lock held. Without a stream the settings just wait in the slot, and openStream
// calls this again once there is one.
void applyStreamSettings(DeviceSlot* d) {
  if (d->stream == nullptr) return;
  g_object_set(d->stream, "packet-resend", d->resend ? ARV_GV_STREAM_PACKET_RESEND_ALWAYS : ARV_GV_STREAM_PACKET_RESEND_NEVER,
               nullptr);
  // Zero writes nothing, so the stream keeps the value it has; the same holds for the frame
  // retention.
  if (d->packetTimeoutUs > 0) g_object_set(d->stream, "packet-timeout", guint(d->packetTimeoutUs), nullptr);
  if (d->frameRetentionUs > 0) g_object_set(d->stream, "frame-retention", guint(d->frameRetentionUs), nullptr);
}

// Runs in the stream's thread as each buffer is done.
void onStreamEvent(void* user, ArvStreamCallbackType type, ArvBuffer* buffer) {
  auto* d = static_cast<DeviceSlot*>(user);
  if (type != ARV_STREAM_CALLBACK_TYPE_BUFFER_DONE || buffer == nullptr) return;
  // Null before openStream has stored the stream and after dropStream has cleared it; such a
  // buffer is not booked. The acquire pairs with the release stores there.
  ArvStream* stream = __atomic_load_n(&d->stream, __ATOMIC_ACQUIRE);
  if (stream == nullptr) return;
  guint64 missing = 0;
  // This is the total of the whole stream; the book works out the share of this buffer.
  arv_gv_stream_get_statistics(ARV_GV_STREAM(stream), nullptr, &missing);
  d->missing.bufferDone(buffer, arv_buffer_get_frame_id(buffer), missing);
}

Status openStream(uint8_t device, uint32_t, uint16_t, int32_t) {
  std::lock_guard<std::mutex> hold(g_lock);
  DeviceSlot* d = openSlot(device);
  if (d == nullptr) return kStatusCameraNotInit;
  // Opening twice succeeds and leaves the running stream with its buffers untouched.
  if (d->stream != nullptr) return kStatusOk;
  GError* error = nullptr;
  // aravis lays the packets of an image out by the packet size the stream
  // starts with: the largest size the path takes is found first.
  arv_camera_gv_auto_packet_size(d->camera, &error);
  // A failed search does not end the call: the stream is then created with the packet size the
  // camera has.
  g_clear_error(&error);
  // The slot goes along as the callback's user data. It lies in a static array, so it outlives the
  // stream.
  ArvStream* stream = arv_camera_create_stream(d->camera, onStreamEvent, d, &error);
  __atomic_store_n(&d->stream, stream, __ATOMIC_RELEASE);
  if (d->stream == nullptr) return failed(error, kStatusError);
  applyStreamSettings(d);
  return kStatusOk;
}

Status setPacketResend(uint8_t device, uint8_t on) {
  std::lock_guard<std::mutex> hold(g_lock);
  DeviceSlot* d = openSlot(device);
  if (d == nullptr) return kStatusCameraNotInit;
  d->resend = on != 0;
  applyStreamSettings(d);
  return kStatusOk;
}

// Like the boolean and double getters below, writes *value only on success and turns an aravis
// error into kStatusFeatureNotAvailable.
Status getInteger(uint8_t device, const char* name, int64_t* value) {
  std::lock_guard<std::mutex> hold(g_lock);
  DeviceSlot* d = openSlot(device);
  if (d == nullptr) return kStatusCameraNotInit;
  if (name == nullptr || value == nullptr) return kStatusInvalidParameter;
  GError* error = nullptr;
  const int64_t v = arv_device_get_integer_feature_value(arv_camera_get_device(d->camera), name, &error);
  if (error != nullptr) return errorStatus(error, kStatusFeatureNotAvailable);
  *value = v;
  return kStatusOk;
}

Status setInteger(uint8_t device, const char* name, int64_t value) {
  std::lock_guard<std::mutex> hold(g_lock);
  DeviceSlot* d = openSlot(device);
  if (d == nullptr) return kStatusCameraNotInit;
  if (name == nullptr) return kStatusInvalidParameter;
  GError* error = nullptr;
  arv_device_set_integer_feature_value(arv_camera_get_device(d->camera), name, value, &error);
  return errorStatus(error, kStatusFeatureNotAvailable);
}

Status getParameter(uint8_t device, const char* name, FeatureParameter* p) {
  std::lock_guard<std::mutex> hold(g_lock);
  DeviceSlot* d = openSlot(device);
  if (d == nullptr) return kStatusCameraNotInit;
  if (name == nullptr || p == nullptr) return kStatusInvalidParameter;
  ArvDevice* device_ = arv_camera_get_device(d->camera);
  GError* error = nullptr;
  gint64 minimum = -1, maximum = -1;
  arv_device_get_integer_feature_bounds(device_, name, &minimum, &maximum, &error);
  if (error != nullptr) return errorStatus(error, kStatusFeatureNotAvailable);
  const gint64 increment = arv_device_get_integer_feature_increment(device_, name, &error);
  if (error != nullptr) return errorStatus(error, kStatusFeatureNotAvailable);
  // Cleared only once bounds and increment are known, so a failure above leaves the caller's
  // record as it was.
  std::memset(p, 0, sizeof *p);
  p->value = arv_device_get_integer_feature_value(device_, name, &error);
  // An error from reading the value alone is dropped; the call still succeeds with the bounds and
  // the increment.
  g_clear_error(&error);
  p->minimum = minimum;
  p->maximum = maximum;
  // The field has 16 bits and is at least 1: an increment of 0 becomes 1, and 100000 becomes
  // 65535.
  p->increment = static_cast<uint16_t>(std::clamp<gint64>(increment, 1, UINT16_MAX));
  return kStatusOk;
}

Status getString(uint8_t device, const char* name, char* text, uint32_t size) {
  std::lock_guard<std::mutex> hold(g_lock);
  DeviceSlot* d = openSlot(device);
  if (d == nullptr) return kStatusCameraNotInit;
  if (name == nullptr || text == nullptr || size == 0) return kStatusInvalidParameter;
  GError* error = nullptr;
  const char* v = arv_device_get_string_feature_value(arv_camera_get_device(d->camera), name, &error);
  if (error != nullptr || v == nullptr) return failed(error, kStatusFeatureNotAvailable);
  // size is at least 1 here. With size 8, up to 7 bytes are copied and the last one is set to
  // zero, so a longer text is cut but still terminated.
  std::strncpy(text, v, size - 1);
  text[size - 1] = '\0';
  return kStatusOk;
}

Status getBoolean(uint8_t device, const char* name, int32_t* value) {
  std::lock_guard<std::mutex> hold(g_lock);
  DeviceSlot* d = openSlot(device);
  if (d == nullptr) return kStatusCameraNotInit;
  if (name == nullptr || value == nullptr) return kStatusInvalidParameter;
  GError* error = nullptr;
  const gboolean v = arv_device_get_boolean_feature_value(arv_camera_get_device(d->camera), name, &error);
  if (error != nullptr) return errorStatus(error, kStatusFeatureNotAvailable);
  *value = v ? 1 : 0;
  return kStatusOk;
}

Status getDouble(uint8_t device, const char* name, double* value) {
  std::lock_guard<std::mutex> hold(g_lock);
  DeviceSlot* d = openSlot(device);
  if (d == nullptr) return kStatusCameraNotInit;
  if (name == nullptr || value == nullptr) return kStatusInvalidParameter;
  GError* error = nullptr;
  const double v = arv_device_get_float_feature_value(arv_camera_get_device(d->camera), name, &error);
  if (error != nullptr) return errorStatus(error, kStatusFeatureNotAvailable);
  *value = v;
  return kStatusOk;
}

Status setDouble(uint8_t device, const char* name, double value) {
  std::lock_guard<std::mutex> hold(g_lock);
  DeviceSlot* d = openSlot(device);
  if (d == nullptr) return kStatusCameraNotInit;
  if (name == nullptr) return kStatusInvalidParameter;
  GError* error = nullptr;
  arv_device_set_float_feature_value(arv_camera_get_device(d->camera), name, value, &error);
  return errorStatus(error, kStatusFeatureNotAvailable);
}

// The camera's heartbeat timeout stands for the rate (milliseconds).
Status setHeartbeat(uint8_t device, int32_t rate) { return setInteger(device, "GevHeartbeatTimeout", rate); }
// Takes no lock, since getInteger does. *rate stays unchanged when the feature cannot be read.
Status getHeartbeat(uint8_t device, int32_t* rate) {
  if (rate == nullptr) return kStatusInvalidParameter;
  int64_t v = 0;
  const Status s = getInteger(device, "GevHeartbeatTimeout", &v);
  if (s == kStatusOk) *rate = static_cast<int32_t>(v);
  return s;
}

// The record's words at 4 and 20: the packet time-out in microseconds and
// how long an unfinished frame is kept, in milliseconds.
Status setChannelParameter(uint8_t device, const void* record) {
  std::lock_guard<std::mutex> hold(g_lock);
  DeviceSlot* d = openSlot(device);
  if (d == nullptr) return kStatusCameraNotInit;
  if (record == nullptr) return kStatusInvalidParameter;
  uint32_t packetTimeout = 0, retention = 0;
  // Copied bytewise, so the record needs no particular alignment.
  std::memcpy(&packetTimeout, static_cast<const uint8_t*>(record) + 4, 4);
  std::memcpy(&retention, static_cast<const uint8_t*>(record) + 20, 4);
  d->packetTimeoutUs = packetTimeout;
  // aravis takes microseconds: a retention of 200 in the record becomes 200000.
  d->frameRetentionUs = int64_t{retention} * 1000;
  applyStreamSettings(d);
  return kStatusOk;
}

// aravis keeps no tolerance for packets out of order.
Status setPacketsOutOfOrder(uint8_t, uint16_t) { return kStatusNotSupported; }

// Test packets of growing size, as aravis sends them, find the largest one
// that arrives.
Status findMaxPacketSize(uint8_t device, uint16_t* found, uint32_t minimum, uint32_t maximum, uint16_t) {
  std::lock_guard<std::mutex> hold(g_lock);
  DeviceSlot* d = openSlot(device);
  if (d == nullptr) return kStatusCameraNotInit;
  if (found == nullptr) return kStatusInvalidParameter;
  *found = 0;
  // aravis points the stream channel at a socket of its own for the test
  // packets; the open stream gets its destination back afterwards.
  ArvDevice* device_ = arv_camera_get_device(d->camera);
  guint32 destination = 0, port = 0;
  // Both registers have to be read for either to be written back; otherwise the channel could end
  // up with a destination that is only half known.
  const bool saved = arv_device_read_register(device_, kScda, &destination, nullptr) &&
                     arv_device_read_register(device_, kScp, &port, nullptr);
  GError* error = nullptr;
  const guint size = arv_camera_gv_auto_packet_size(d->camera, &error);
  // Done before the error is looked at, so a failed search gives the stream its destination back
  // as well.
  if (saved) {
    arv_device_write_register(device_, kScda, destination, nullptr);
    arv_device_write_register(device_, kScp, port, nullptr);
  }
  if (error != nullptr || size == 0) return failed(error, kStatusTimeout);
  // Capping the minimum too keeps the clamp's lower bound from passing its upper one. A size of
  // 8000 with limits 1500 and 4000 gives 4000; with both limits at 9500, both become 9000.
  const uint32_t high = std::min<uint32_t>(maximum, kMaxPacketSize);
  *found = static_cast<uint16_t>(std::clamp<uint32_t>(size, std::min(minimum, high), high));
  // The search leaves the camera at the size it found, so only a clamped result has to be set.
  if (*found != size) arv_camera_gv_set_packet_size(d->camera, *found, nullptr);
  return kStatusOk;
}

// The same search with the widest limits, of which only the status is passed on. It too leaves the
// camera set to the size found.
Status testPacket(uint8_t device) {
  uint16_t found = 0;
  return findMaxPacketSize(device, &found, 0, kMaxPacketSize, 4);
}

// No filter driver exists on this platform.
Status initFilterDriver(uint8_t device) { return openSlot(device) ? kStatusCannotOpenDriver : kStatusCameraNotInit; }
Status endFilterDriver(uint8_t device) { return openSlot(device) ? kStatusOk : kStatusCameraNotInit; }
Status filterDriverVersion(uint8_t device, uint8_t*, uint8_t*) {
  return openSlot(device) ? kStatusCannotOpenDriver : kStatusCameraNotInit;
}

// Takes effect on what comes later: the slots registerBuffer accepts and the number of buffers
// start queues. Buffers already queued stay until the stream is dropped.
Status setBufferCount(uint8_t device, uint16_t count) {
  std::lock_guard<std::mutex> hold(g_lock);
  DeviceSlot* d = openSlot(device);
  if (d == nullptr) return kStatusCameraNotInit;
  if (count == 0) return kStatusInvalidParameter;
  d->bufferCount = count;
  return kStatusOk;
}

Status getBufferCount(uint8_t device, uint16_t* count) {
  std::lock_guard<std::mutex> hold(g_lock);
  DeviceSlot* d = openSlot(device);
  if (d == nullptr) return kStatusCameraNotInit;
  if (count == nullptr) return kStatusInvalidParameter;
  *count = d->bufferCount;
  return kStatusOk;
}

size_t payloadOf(DeviceSlot* d) {
  GError* error = nullptr;
  const guint payload = arv_camera_get_payload(d->camera, &error);
  g_clear_error(&error);
  return payload;
}

// Hands the user's memory to the stream as one of its buffers. The payload is read now, so
// features that change the image size have to be set first, and the memory must hold a whole
// payload.
Status registerBuffer(uint8_t device, uint16_t slot, void* buffer) {
  std::lock_guard<std::mutex> hold(g_lock);
  DeviceSlot* d = openSlot(device);
  if (d == nullptr) return kStatusCameraNotInit;
  if (d->stream == nullptr) return kStatusCameraNotInit;
  // getImageIndexed reports the slot in 8 bits, so slots above 255 are refused even when
  // bufferCount is larger.
  if (buffer == nullptr || slot >= d->bufferCount || slot > UINT8_MAX) return kStatusInvalidParameter;
  // Slots may be registered in any order; those passed over stay null, and returnBuffer refuses
  // them.
  if (d->userBuffers.size() <= slot) d->userBuffers.resize(slot + 1u, nullptr);
  // A slot is registered once per stream; only dropping the stream frees it for other memory.
  if (d->userBuffers[slot] != nullptr) return kStatusInvalidParameter;
  // The tag is the slot plus one, so slot 0 gets tag 1 and differs from the null user data of the
  // buffers start creates.
  ArvBuffer* b = arv_buffer_new_full(payloadOf(d), buffer, reinterpret_cast<void*>(uintptr_t{slot} + 1), nullptr);
  d->userBuffers[slot] = b;
  arv_stream_push_buffer(d->stream, b);
  return kStatusOk;
}

// Afterwards openStream has to come before registerBuffer or start, which both need a stream.
Status releaseBuffers(uint8_t device) {
  std::lock_guard<std::mutex> hold(g_lock);
  DeviceSlot* d = openSlot(device);
  if (d == nullptr) return kStatusCameraNotInit;
  // The stream owns its buffers: dropping it gives the user's memory back.
  dropStream(d);
  return kStatusOk;
}

Status start(uint8_t device, int32_t) {
  std::lock_guard<std::mutex> hold(g_lock);
  DeviceSlot* d = openSlot(device);
  if (d == nullptr || d->stream == nullptr) return kStatusCameraNotInit;
  // Library buffers are queued only when the user registered none, so the two kinds are not mixed
  // here.
  if (d->userBuffers.empty() && !d->libraryBuffersQueued) {
    const size_t payload = payloadOf(d);
    for (uint16_t i = 0; i < d->bufferCount; ++i) arv_stream_push_buffer(d->stream, arv_buffer_new(payload, nullptr));
    d->libraryBuffersQueued = true;
  }
  // Packets missed before this start must not be charged to its first image: with a total of 12
  // now and 15 after that image, 3 are booked. It has to happen before the acquisition starts, as
  // restart also discards bookings.
  guint64 missing = 0;
  arv_gv_stream_get_statistics(ARV_GV_STREAM(d->stream), nullptr, &missing);
  d->missing.restart(missing);
  GError* error = nullptr;
  arv_camera_start_acquisition(d->camera, &error);
  return errorStatus(error, kStatusError);
}

Status stop(uint8_t device) {
  std::lock_guard<std::mutex> hold(g_lock);
  DeviceSlot* d = openSlot(device);
  if (d == nullptr) return kStatusCameraNotInit;
  GError* error = nullptr;
  // The stream and its buffers stay, so start can resume without registering anything again.
  arv_camera_stop_acquisition(d->camera, &error);
  return errorStatus(error, kStatusError);
}

// One finished buffer, its record filled; the stream's missing packets since
// the last fetch are this image's.
ArvBuffer* popImage(uint8_t device, ImageRecord* record, ArvStream** stream, Status* status) {
  {
    // The lock covers only the lookup. Waiting for the image without it lets other exports, such
    // as stop, run meanwhile.
    std::lock_guard<std::mutex> hold(g_lock);
    DeviceSlot* d = openSlot(device);
    if (d == nullptr || d->stream == nullptr || record == nullptr) {
      *status = record == nullptr ? kStatusInvalidParameter : kStatusCameraNotInit;
      return nullptr;
    }
    *stream = ARV_STREAM(g_object_ref(d->stream));
  }
  // From here on the caller holds a reference to the stream and has to drop it, even when no
  // buffer comes.
  ArvBuffer* b = arv_stream_timeout_pop_buffer(*stream, kImageWaitUs);
  if (b == nullptr) {
    *status = kStatusTimeout;
    return nullptr;
  }
  // The camera may have been closed during the wait, so the slot is looked up without asking for
  // an open one; the slot itself is static.
  DeviceSlot* d = slotOf(device);
  std::memset(record, 0, sizeof *record);
  record->blockId = arv_buffer_get_frame_id(b);
  // The block identifies the booking, so the record's blockId has to be set first. Without a
  // booking in time the count is 0.
  record->missingPackets = d->missing.take(b, record->blockId, kBookingWait);
  *status = arv_buffer_get_status(b) == ARV_BUFFER_STATUS_SUCCESS ? kStatusOk : kStatusGrabError;
  // An incomplete image is handed out too, with kStatusGrabError. The buffer is then out of the
  // stream until someone pushes it back.
  return b;
}

Status getImage(uint8_t device, ImageRecord* record, void* buffer, uint32_t size) {
  if (buffer == nullptr) return kStatusInvalidParameter;
  ArvStream* stream = nullptr;
  Status status = kStatusOk;
  ArvBuffer* b = popImage(device, record, &stream, &status);
  if (b != nullptr) {
    size_t length = 0;
    const void* data = arv_buffer_get_data(b, &length);
    // Copies no more than the caller's size, and before the push, after which the stream may fill
    // the buffer again.
    if (data != nullptr) std::memcpy(buffer, data, std::min<size_t>(length, size));
    arv_stream_push_buffer(stream, b);
  }
  if (stream != nullptr) g_object_unref(stream);
  return status;
}

// Hands out the user's own memory by its slot, without a copy. The buffer stays with the caller
// until returnBuffer, also when the status is kStatusGrabError.
Status getImageIndexed(uint8_t device, ImageRecord* record, uint8_t* index) {
  if (index == nullptr) return kStatusInvalidParameter;
  ArvStream* stream = nullptr;
  Status status = kStatusOk;
  ArvBuffer* b = popImage(device, record, &stream, &status);
  if (b != nullptr) {
    const uintptr_t tag = reinterpret_cast<uintptr_t>(arv_buffer_get_user_data(b));
    // A buffer queued by start has no slot to report, so it goes straight back to the stream.
    if (tag == 0) {  // not one of the user's buffers
      arv_stream_push_buffer(stream, b);
      status = kStatusError;
    } else {
      *index = static_cast<uint8_t>(tag - 1);
    }
  }
  if (stream != nullptr) g_object_unref(stream);
  return status;
}

// Gives a slot fetched with getImageIndexed back to the stream for another image; until then the
// stream cannot fill it.
Status returnBuffer(uint8_t device, uint8_t index) {
  std::lock_guard<std::mutex> hold(g_lock);
  DeviceSlot* d = openSlot(device);
  if (d == nullptr || d->stream == nullptr) return kStatusCameraNotInit;
  if (index >= d->userBuffers.size() || d->userBuffers[index] == nullptr) return kStatusInvalidParameter;
  arv_stream_push_buffer(d->stream, d->userBuffers[index]);
  return kStatusOk;
}

struct Export {
  uint16_t ordinal;
  void* function;
};

// F is always named in the table, so a function whose signature differs from its export type does
// not compile, although the table itself holds untyped pointers.
template <typename F>
void* address(F f) {
  return reinterpret_cast<void*>(f);
}

// Maps ordinals to functions. The type named in each entry is the one a caller has to cast the
// pointer back to.
const Export kExports[] = {
    {4, address<Init>(init)},
    {5, address<DeviceCall>(close)},
    {10, address<Discovery>(discovery)},
    {21, address<AcquisitionStart>(start)},
    {22, address<DeviceCall>(stop)},
    {23, address<DeviceCall>(initFilterDriver)},
    {24, address<DeviceCall>(endFilterDriver)},
    {29, address<RegisterMessageChannel>(registerMessageChannel)},
    {42, address<GetInteger>(getInteger)},
    {43, address<SetInteger>(setInteger)},
    {49, address<SetFlag>(setPacketResend)},
    {52, address<GetParameter>(getParameter)},
    {57, address<GetString>(getString)},
    {59, address<GetBoolean>(getBoolean)},
    {68, address<GetDouble>(getDouble)},
    {69, address<SetDouble>(setDouble)},
    {74, address<SetHeartbeat>(setHeartbeat)},
    {75, address<GetHeartbeat>(getHeartbeat)},
    {76, address<DeviceCall>(testPacket)},
    {77, address<FilterVersion>(filterDriverVersion)},
    {78, address<SetChannelParameter>(setChannelParameter)},
    {89, address<OpenStream>(openStream)},
    {90, address<DeviceCall>(releaseFirst)},
    {92, address<DeviceCall>(initXml)},
    {94, address<SetFlag>(setDetailedLog)},
    {97, address<FindMaxPacketSize>(findMaxPacketSize)},
    {99, address<SetBufferCount>(setBufferCount)},
    {100, address<GetBufferCount>(getBufferCount)},
    {103, address<GetImage>(getImage)},
    {104, address<GetImageIndexed>(getImageIndexed)},
    {105, address<ReturnBuffer>(returnBuffer)},
    {106, address<RegisterBuffer>(registerBuffer)},
    {107, address<DeviceCall>(releaseBuffers)},
    {112, address<SetPacketsOutOfOrder>(setPacketsOutOfOrder)},
};

}  // namespace

// Looks an export up by its ordinal; an ordinal that is not in the table gives null, which the
// caller has to check before calling.
void* procedure(uint16_t ordinal) {
  for (const Export& e : kExports)
    if (e.ordinal == ordinal) return e.function;
  return nullptr;
}

}  // namespace talpa
