// GenTL event objects: waiting, kill, flush, record sizes and descriptions.
#include "ZvGenTLEvent.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <chrono>
#include <thread>

namespace {

// A buffer of the data stream as the new-buffer event sees it.
struct FakeBuffer final : ZvGenTLEventBuffer {
  // Starts as if the stream had queued the buffer; the tests watch it to see when the event calls
  // ClearQueued.
  bool queued = true;
  // Only its address matters: it gives the tests a user pointer that differs from the handle,
  // which is the buffer's own address.
  int user = 0;
  BUFFER_HANDLE Handle() override { return this; }
  void* UserPointer() override { return &user; }
  void ClearQueued() override { queued = false; }
};

// Makes a record that can be handed to Post. The tests do not free it afterwards, so it is given
// up at that point. It is allocated as an array of uint8_t, and whoever releases it must do so as
// that array type.
template <typename Record>
Record* newRecord() {
  // The trailing parentheses zero the bytes, so fields a test leaves alone are zero and a copied
  // device name stays terminated.
  auto* bytes = new uint8_t[sizeof(Record)]();
  return reinterpret_cast<Record*>(bytes);
}

// A refused read must cost nothing: with 15 bytes the call reports 16 and the record stays in the
// queue. The second read takes it, and only then is the buffer's flag cleared.
TEST(GenTLEvent, ANewBufferRecordNeedsSixteenBytesAndStaysQueuedUntilTaken) {
  auto event = ZvGenTLEvent::Create(EVENT_NEW_BUFFER);
  ASSERT_NE(event, nullptr);
  FakeBuffer buffer;
  event->Post(&buffer);
  uint8_t small[15];
  size_t size = sizeof small;
  EXPECT_EQ(event->EventGetData(small, &size, 0), GC_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 16u);
  EXPECT_TRUE(buffer.queued);
  EXPECT_EQ(event->QueuedCount(), 1u);

  EVENT_NEW_BUFFER_DATA data{};
  size = sizeof data;
  ASSERT_EQ(event->EventGetData(&data, &size, 0), GC_ERR_SUCCESS);
  EXPECT_EQ(data.BufferHandle, &buffer);
  EXPECT_EQ(data.pUserPointer, &buffer.user);
  EXPECT_FALSE(buffer.queued);

  INFO_DATATYPE type = 0;
  void* value = nullptr;
  size = sizeof value;
  // Decodes the copy the caller holds; the queue is already empty. The value command gives the
  // user pointer and the numeric identifier gives the buffer handle.
  ASSERT_EQ(event->EventGetDataInfo(&data, sizeof data, EVENT_DATA_VALUE, &type, &value, &size), GC_ERR_SUCCESS);
  EXPECT_EQ(type, INFO_DATATYPE_PTR);
  EXPECT_EQ(value, &buffer.user);
  size = sizeof value;
  ASSERT_EQ(event->EventGetDataInfo(&data, sizeof data, EVENT_DATA_NUMID, &type, &value, &size), GC_ERR_SUCCESS);
  EXPECT_EQ(value, &buffer);
  EXPECT_EQ(event->EventGetDataInfo(&data, sizeof data, 7, &type, &value, &size), GC_ERR_NOT_IMPLEMENTED);
}

TEST(GenTLEvent, AnEmptyQueueTimesOutAndAKillAbortsOnceThenWaitsNormally) {
  auto event = ZvGenTLEvent::Create(kZvEventDeviceConnection);
  ASSERT_NE(event, nullptr);
  size_t size = sizeof(ZvEventDeviceConnectionRecord);
  ZvEventDeviceConnectionRecord record{};
  EXPECT_EQ(event->EventGetData(&record, &size, 0), GC_ERR_TIMEOUT);
  // Nobody is waiting, so the kill has to be remembered. The next read uses it up with
  // GC_ERR_ABORT, and the one after times out as before.
  EXPECT_EQ(event->EventKill(), GC_ERR_SUCCESS);
  EXPECT_EQ(event->EventGetData(&record, &size, 0), GC_ERR_ABORT);
  EXPECT_EQ(event->EventGetData(&record, &size, 0), GC_ERR_TIMEOUT);
  EXPECT_EQ(event->EventGetData(&record, nullptr, 0), GC_ERR_INVALID_PARAMETER);
}

TEST(GenTLEvent, AKillIsReportedBeforeQueuedDataAndAFlushClearsIt) {
  auto event = ZvGenTLEvent::Create(kZvEventDeviceConnection);
  auto* record = newRecord<ZvEventDeviceConnectionRecord>();
  record->accessStatus = DEVICE_ACCESS_STATUS_READWRITE;
  event->Post(record);
  event->EventKill();
  ZvEventDeviceConnectionRecord out{};
  size_t size = sizeof out;
  EXPECT_EQ(event->EventGetData(&out, &size, 0), GC_ERR_ABORT);
  // The abort took the kill but not the record.
  EXPECT_EQ(event->QueuedCount(), 1u);
  // The first kill was used up by the read above, so a second is needed to show that the flush
  // removes a pending one.
  event->EventKill();
  EXPECT_EQ(event->EventFlush(), GC_ERR_SUCCESS);
  EXPECT_EQ(event->QueuedCount(), 0u);
  EXPECT_EQ(event->EventGetData(&out, &size, 0), GC_ERR_TIMEOUT) << "the flush cleared the kill too";
}

// No read takes place here, so the flags can only have been cleared by the flush, which must visit
// each waiting buffer and not just empty the queue.
TEST(GenTLEvent, AFlushClearsTheQueuedFlagOfEveryWaitingBuffer) {
  auto event = ZvGenTLEvent::Create(EVENT_NEW_BUFFER);
  FakeBuffer buffers[3];
  for (auto& buffer : buffers) event->Post(&buffer);
  event->EventFlush();
  for (auto& buffer : buffers) EXPECT_FALSE(buffer.queued);
}

TEST(GenTLEvent, AWaitingThreadWakesForAPostedRecord) {
  auto event = ZvGenTLEvent::Create(kZvEventDeviceConnection);
  ZvEventDeviceConnectionRecord out{};
  GC_ERROR result = GC_ERR_ERROR;
  std::thread waiter([&] {
    size_t size = sizeof out;
    // With so long a timeout the waiter depends on Post; a lost wake-up would show as a test that
    // hangs in join. Post may also run before the wait begins, and the queued record must then be
    // found at once.
    result = event->EventGetData(&out, &size, 0xFFFFFFFF);
  });
  auto* record = newRecord<ZvEventDeviceConnectionRecord>();
  record->accessStatus = DEVICE_ACCESS_STATUS_NOACCESS;
  std::strcpy(record->deviceId, "camera-1");
  event->Post(record);
  // The result and the record are written by the other thread, so they may be read only after this
  // join.
  waiter.join();
  EXPECT_EQ(result, GC_ERR_SUCCESS);
  EXPECT_EQ(out.accessStatus, DEVICE_ACCESS_STATUS_NOACCESS);
  char id[256];
  size_t size = sizeof id;
  INFO_DATATYPE type = 0;
  ASSERT_EQ(event->EventGetDataInfo(&out, sizeof out, EVENT_DATA_VALUE, &type, id, &size), GC_ERR_SUCCESS);
  EXPECT_EQ(std::string(id), "camera-1");
  EXPECT_EQ(type, INFO_DATATYPE_STRING);
}

TEST(GenTLEvent, InfoCommandsAndSizesOfEachType) {
  struct Case {
    EVENT_TYPE type;
    size_t record;
    size_t value;
  };
  // Each row holds the type, the whole record's size and the size of its value part. For the
  // remote device event 546 is 540 plus 6 other bytes, so padding added to a record would break
  // these numbers. The new-buffer row, two pointers of 8 bytes, assumes a 64-bit build.
  const Case cases[] = {
      {EVENT_ERROR, 1028, 1024},  {EVENT_NEW_BUFFER, 16, 8},          {EVENT_REMOTE_DEVICE, 546, 540},
      {EVENT_MODULE, 1032, 1024}, {kZvEventDeviceConnection, 260, 256}, {kZvEventDSAcquisition, 32, 28},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    auto event = ZvGenTLEvent::Create(c.type);
    ASSERT_NE(event, nullptr);
    INFO_DATATYPE type = 0;
    size_t value = 0, size = sizeof value;
    ASSERT_EQ(event->EventGetInfo(EVENT_SIZE_MAX, &type, &value, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(type, INFO_DATATYPE_SIZET);
    EXPECT_EQ(value, c.record);
    ASSERT_EQ(event->EventGetInfo(EVENT_INFO_DATA_SIZE_MAX, &type, &value, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(value, c.value);
    ASSERT_EQ(event->EventGetInfo(EVENT_NUM_IN_QUEUE, &type, &value, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(value, 0u);
    int32_t kind = -1;
    // The type is read into 32 bits, so the size must drop from 8 to 4.
    size = sizeof kind;
    ASSERT_EQ(event->EventGetInfo(EVENT_EVENT_TYPE, &type, &kind, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(kind, c.type);
    EXPECT_EQ(event->EventGetInfo(EVENT_NUM_FIRED, &type, &value, &size), GC_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(event->EventGetInfo(EVENT_SIZE_MAX, nullptr, &value, &size), GC_ERR_INVALID_PARAMETER);
  }
  // An unsupported type yields null and not an event that fails later, so callers must check the
  // result of Create.
  EXPECT_EQ(ZvGenTLEvent::Create(EVENT_FEATURE_CHANGE), nullptr);
}

TEST(GenTLEvent, ARemoteDeviceRecordIsNamedByItsIdentifierInHex) {
  auto event = ZvGenTLEvent::Create(EVENT_REMOTE_DEVICE);
  ZvEventRemoteDeviceRecord record{};
  record.eventId = 0x9001;
  record.dataLength = 16;
  char id[16];
  size_t size = sizeof id;
  INFO_DATATYPE type = 0;
  ASSERT_EQ(event->EventGetDataInfo(&record, sizeof record, EVENT_DATA_ID, &type, id, &size), GC_ERR_SUCCESS);
  // The identifier is padded to eight hex digits, so 0x9001 becomes 00009001, and the size of 9
  // counts the terminating zero.
  EXPECT_EQ(std::string(id), "00009001");
  EXPECT_EQ(size, 9u);
  size = 4;
  EXPECT_EQ(event->EventGetDataInfo(&record, sizeof record, EVENT_DATA_VALUE, &type, id, &size),
            GC_ERR_BUFFER_TOO_SMALL);
  // The full value field is reported, although dataLength says 16.
  EXPECT_EQ(size, 540u);
}

// The record is filled in by the test and was never queued, so its description must come from the
// bytes passed in. One byte short is refused, and null counts as an invalid handle.
TEST(GenTLEvent, ARecordTheConsumerHandsBackIsReadOnlyWithinItsStatedSize) {
  auto event = ZvGenTLEvent::Create(EVENT_ERROR);
  ZvEventErrorRecord record;
  record.code = GC_ERR_IO;
  std::memset(record.text, 'A', sizeof record.text);  // no terminating zero
  // Larger than the 1025 bytes expected, so reading past the unterminated field would show as a
  // longer text and not be hidden by a full buffer.
  char text[2048];
  size_t size = sizeof text;
  INFO_DATATYPE type = 0;
  EXPECT_EQ(event->EventGetDataInfo(&record, sizeof record - 1, EVENT_DATA_ID, &type, text, &size),
            GC_ERR_INVALID_BUFFER);
  EXPECT_EQ(event->EventGetDataInfo(nullptr, sizeof record, EVENT_DATA_ID, &type, text, &size), GC_ERR_INVALID_HANDLE);
  ASSERT_EQ(event->EventGetDataInfo(&record, sizeof record, EVENT_DATA_VALUE, &type, text, &size), GC_ERR_SUCCESS);
  EXPECT_EQ(size, 1025u) << "the text ends at its field";
  EXPECT_EQ(std::strlen(text), 1024u);
}

}  // namespace

namespace {

// Two consumers wait on one event and one record comes: the one that does
// not get it must not be told it got one.
TEST(GenTLEvent, AWaiterThatFindsTheQueueEmptyIsNeverAnsweredSuccess) {
  auto event = ZvGenTLEvent::Create(kZvEventDeviceConnection);
  // Starts with a code that neither outcome allows, so a result left unwritten fails the test.
  GC_ERROR results[2] = {GC_ERR_ERROR, GC_ERR_ERROR};
  ZvEventDeviceConnectionRecord out[2] = {};
  std::thread waiters[2];
  for (int i = 0; i < 2; ++i) {
    // The index is captured by value because the loop changes it; the rest is by reference, which
    // holds because both threads are joined before these locals go.
    waiters[i] = std::thread([&, i] {
      size_t size = sizeof out[i];
      // Limited, since the loser gets no record and must come back by itself with GC_ERR_TIMEOUT.
      results[i] = event->EventGetData(&out[i], &size, 300);
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // both are waiting
  auto* record = reinterpret_cast<ZvEventDeviceConnectionRecord*>(new uint8_t[sizeof(ZvEventDeviceConnectionRecord)]());
  record->accessStatus = DEVICE_ACCESS_STATUS_READWRITE;
  event->Post(record);
  for (auto& waiter : waiters) waiter.join();
  int successes = 0;
  for (int i = 0; i < 2; ++i) {
    // Either thread may win, so the check is on the pair: one success with the posted status, one
    // timeout.
    if (results[i] == GC_ERR_SUCCESS) {
      ++successes;
      EXPECT_EQ(out[i].accessStatus, DEVICE_ACCESS_STATUS_READWRITE);
    } else {
      EXPECT_EQ(results[i], GC_ERR_TIMEOUT);
    }
  }
  EXPECT_EQ(successes, 1);
}

}  // namespace
