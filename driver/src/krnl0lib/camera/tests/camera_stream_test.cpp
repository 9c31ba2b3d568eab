// The camera stream object over a stream of buffers with two views each:
// queueing by either address, receiving with the block information,
// reallocation for a new payload size with its refusals, close, and the two
// callbacks that signal the stream's handler slots.
#include "camera_device_fixture.h"
#include "krnl0lib/camera/cameraerror.h"
#include "krnl0lib/camera/gevevents.h"
#include "krnl0lib/camera/krnlcamerastream.h"

#include <functional>

namespace QXC {
namespace {

using namespace testing;

// What the handler slots signalled: receiver and the context record's bytes.
struct Signal {
  // The object the slot was installed with; it is only kept, not owned.
  KrnlObject* receiver;
  // A copy of the first 24 bytes, as the context is released before the test looks at them.
  std::vector<uint8_t> record;
};
// The list lives as long as the process, so a test that uses it has to clear it first.
std::vector<Signal>& signals() {
  static std::vector<Signal> kept;
  return kept;
}
// Takes the place of _signalReceiver.signal. The context is copied out before it is released and
// must not be touched afterwards. The buffer starts zeroed and 24 bytes are kept, the length of
// the longest record here, so a shorter record is compared only over its own 12 or 20 bytes.
int32_t recordSignal(KrnlObject* receiver, CallContext* context, int32_t) {
  uint8_t record[64] = {};
  context->getContext(record);
  context->release();
  signals().push_back({receiver, std::vector<uint8_t>(record, record + 24)});
  return 0;
}

// A stream error that is not a dropped block, with a non-zero code of its own, for checking that
// onStreamError passes over it.
class OtherStreamEvent : public GenTlErrorEvent {
 public:
  int32_t getType() override { return GenTlGevDeviceError; }
  int32_t getCode() override { return 0x102A0000; }
  GenTlText getMessage() override { return GenTlText(); }
};

// Opens a camera on the model device and gives it one stream object over a BufferStream, linked
// both ways: the object knows its camera, and the camera lists the object. The ASSERTs inside
// inTask leave only the lambda, so object can still be null in TearDown, where deleting it does
// nothing.
class CameraStream : public CameraDevice {
 protected:
  void SetUp() override {
    CameraDevice::SetUp();
    FakeDevice* device = modelDevice();
    // The description goes into the port before the camera is opened, because PayloadSize is later
    // looked up through the camera's node map.
    device->port.addFile("model.xml", kFirstFile, bytesOf(modelDescription()));
    port = &device->port;
    inTask([&] {
      ASSERT_EQ(open(device), 0);
      object = new KrnlCameraStream(KrnlCameraStream::kType, _string<char>(), 0, camera);
      stream = new BufferStream(&journal, "s0");
      ASSERT_EQ(object->attachStream(stream), 0);
      camera->addStream(object);
    });
  }
  void TearDown() override {
    // The stream object goes first: its buffer records point into the test's blocks, and it refers
    // to the camera that the base class takes down last.
    inTask([&] { delete object; });
    for (auto* block : blocks) delete[] block;
    CameraDevice::TearDown();
  }
  // A buffer of the stream with its block-information record, as allocBuffer
  // makes it (the record's two views are blocks of the test: no application
  // process runs here to map into).
  FakeBuffer* addBuffer(int32_t size) {
    auto* record = new CameraBufferRecord();
    // The parentheses zero both blocks, which the check for an untouched block id relies on. The
    // views are separate memory here, so what is written through the driver view does not appear
    // in the application view.
    blocks.push_back(new QXCameraBlock[2]());
    record->applicationBlock = &blocks.back()[0];
    record->driverBlock = &blocks.back()[1];
    GenTlBuffer* buffer = nullptr;
    EXPECT_EQ(stream->allocBuffer(&buffer, size, record), 0);
    record->buffer = buffer;
    // One record is entered under both addresses, so either finds it, and the table holds two
    // entries for each buffer.
    object->buffers.insert(buffer->getBase(), record);
    object->buffers.insert(buffer->getUserBase(), record);
    return static_cast<FakeBuffer*>(buffer);
  }
  bool known(const void* address) const { return object->buffers.find(address) != object->buffers.end(); }

  // The model device's port, through which a test sets camera registers.
  FakePort* port = nullptr;
  KrnlCameraStream* object = nullptr;
  BufferStream* stream = nullptr;
  std::vector<std::string> journal;
  std::vector<QXCameraBlock*> blocks;
  // Null until the refusal test swaps it with the camera's node map; a second swap puts the map
  // back.
  GeniCam::NodeMap* savedMap = nullptr;
};

// One buffer is queued by its application address and one by its driver address, then both are
// received, once for each kind of caller. The last argument of receiveBuffer selects the view:
// true returns the application addresses, false the driver's.
TEST_F(CameraStream, BuffersAreQueuedByEitherAddressAndReceivedInTheCallersView) {
  inTask([&] {
    FakeBuffer* a = addBuffer(64);
    FakeBuffer* b = addBuffer(64);
    EXPECT_EQ(object->queueBuffer(a->getUserBase()), 0);
    EXPECT_EQ(object->queueBuffer(b->getBase()), 0);
    EXPECT_EQ(stream->input, (std::deque<FakeBuffer*>{a, b}));
    ReportedErrors::clear();
    EXPECT_EQ(object->queueBuffer(static_cast<uint8_t*>(a->getBase()) + 1), 0x104C0000) << "exact addresses only";
    EXPECT_TRUE(reportedText(0x104C0000, "Cannot queue camera buffer, buffer unknown."));

    void* image = nullptr;
    void* block = nullptr;
    ReportedErrors::clear();
    EXPECT_EQ(object->receiveBuffer(&image, &block, true), QXERROR_NO_DATA);
    EXPECT_EQ(ReportedErrors::count(), 0) << "nothing delivered is no error";

    // Buffers are filled in the order they were queued, so a gets block 0x77 and b gets 0x78.
    stream->deliver(0x77);
    stream->deliver(0x78);
    ASSERT_EQ(object->receiveBuffer(&image, &block, true), 0);
    auto* record = static_cast<CameraBufferRecord*>(a->context);
    EXPECT_EQ(image, a->getUserBase());
    EXPECT_EQ(block, record->applicationBlock);
    EXPECT_EQ(uint64_t(record->driverBlock->blockId), 0x77u) << "filled through the driver view";
    EXPECT_EQ(int32_t(record->driverBlock->blockType), 1);
    EXPECT_EQ(uint64_t(record->driverBlock->memory), reinterpret_cast<uint64_t>(a->getUserBase()));
    // With no place for the block information the block is not filled either: b's id stays 0
    // although 0x78 was delivered.
    ASSERT_EQ(object->receiveBuffer(&image, nullptr, false), 0);
    EXPECT_EQ(image, b->getBase());
    EXPECT_EQ(uint64_t(static_cast<CameraBufferRecord*>(b->context)->driverBlock->blockId), 0u) << "no record asked for";
  });
}

TEST_F(CameraStream, ReallocationReplacesEveryBufferUnderItsRecord) {
  // A size of 0 passed to reallocBuffers means the camera's PayloadSize, so the new buffers must
  // come out at 1000 bytes.
  port->put32(gev::kPayloadSize, 1000);
  inTask([&] {
    std::vector<FakeBuffer*> old = {addBuffer(64), addBuffer(64)};
    std::vector<CameraBufferRecord*> records;
    for (FakeBuffer* b : old) {
      records.push_back(static_cast<CameraBufferRecord*>(b->context));
      // Every buffer has to be queued before reallocation; one that is not makes the whole call
      // fail, as the refusal test shows.
      object->queueBuffer(b->getBase());
    }
    // The addresses are collected now because the old buffers are gone after the call and must not
    // be asked for them.
    const void* oldAddresses[] = {old[0]->getBase(), old[0]->getUserBase(), old[1]->getBase(), old[1]->getUserBase()};
    ASSERT_EQ(object->reallocBuffers(0), 0) << "the size from PayloadSize";
    EXPECT_EQ(stream->log, (std::vector<std::string>{"flush:4", "flush:2"}));
    ASSERT_EQ(stream->announced.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      FakeBuffer* renewed = stream->announced[i];
      EXPECT_EQ(renewed->getSize(), 1000);
      EXPECT_EQ(renewed->context, records[i]) << "the record stays with its slot";
      EXPECT_EQ(records[i]->buffer, renewed);
      EXPECT_TRUE(known(renewed->getBase()));
      EXPECT_TRUE(known(renewed->getUserBase()));
      EXPECT_TRUE(renewed->queued);
    }
    for (const void* address : oldAddresses) EXPECT_FALSE(known(address));
    // Two buffers with two addresses each: the new entries have replaced the old ones, not joined
    // them.
    EXPECT_EQ(object->buffers.size(), 4);
  });
}

// The cases run in order and build on each other's state. The held buffer stays unqueued through
// all four, yet the later cases report their own reason, so those conditions are tested before the
// queue check. The first two pass a size of 500 and need no PayloadSize; the last two pass 0 and
// fail while looking for it.
TEST_F(CameraStream, ReallocationRefusals) {
  inTask([&] {
    FakeBuffer* held = addBuffer(64);
    FakeBuffer* queued = addBuffer(64);
    object->queueBuffer(queued->getBase());
    struct Case {
      const char* message;
      int32_t code;
      std::function<void()> arrange;
      int32_t size;
    } cases[] = {
        {"Cannot realloc camera buffers, old buffer not queued.", 0x10212000, [] {}, 500},
        {"Cannot realloc camera buffers, stream still acquiring.", 0x10211000, [&] { stream->acquiring = true; }, 500},
        {"Cannot realloc camera buffers, no GenICam available.", 0x100A0000,
         [&] {
           stream->acquiring = false;
           std::swap(camera->nodeMap, savedMap);
         },
         0},
        {"Cannot realloc camera buffers, no payload size.", 0x10214000,
         [&] { stream->readsPayloadSize = true; }, 0},
    };
    for (const Case& c : cases) {
      c.arrange();
      ReportedErrors::clear();
      EXPECT_EQ(object->reallocBuffers(c.size), c.code) << c.message;
      EXPECT_TRUE(reportedText(c.code, c.message)) << c.message;
      // An empty log means that no flush was made: a refused call leaves the queues as well as the
      // buffers alone.
      EXPECT_TRUE(stream->log.empty()) << "nothing changed: " << c.message;
      EXPECT_EQ(stream->announced, (std::vector<FakeBuffer*>{held, queued}));
    }
    // Gives the camera its node map back. The call below passes 500, so it does not depend on
    // readsPayloadSize, which is still set.
    std::swap(camera->nodeMap, savedMap);

    // A buffer that cannot be revoked stays, its replacement goes.
    object->queueBuffer(held->getBase());
    stream->refuseRevoke = held;
    ReportedErrors::clear();
    EXPECT_EQ(object->reallocBuffers(500), 0x10213001) << "one of two replaced";
    EXPECT_TRUE(reportedText(0x10213001, "Could not realloc all buffers."));
    // The held buffer keeps its place and its addresses, while the new buffer meant for it is gone
    // again; otherwise three would be announced.
    ASSERT_EQ(stream->announced.size(), 2u);
    EXPECT_EQ(stream->announced[0], held);
    EXPECT_EQ(stream->announced[1]->getSize(), 500);
    EXPECT_TRUE(known(held->getBase()));
    // Lifts the refusal so that the buffer can be revoked in TearDown.
    stream->refuseRevoke = nullptr;
  });
}

// Close takes the object off the camera's list, aborts the stream once and forgets every buffer
// address. It also clears the stream pointer, so closing again, or deleting the object in
// TearDown, finds nothing left to do.
TEST_F(CameraStream, CloseLeavesTheCameraAndRevokesEveryBuffer) {
  inTask([&] {
    addBuffer(64);
    addBuffer(64);
    EXPECT_EQ(camera->streams.size(), 1);
    EXPECT_EQ(object->close(), 0);
    EXPECT_EQ(camera->streams.size(), 0);
    EXPECT_EQ(object->buffers.size(), 0);
    EXPECT_EQ(object->stream, nullptr);
    EXPECT_EQ(journal, (std::vector<std::string>{"s0 abort"}));
    EXPECT_EQ(object->close(), 0) << "a second close finds no stream";
  });
}

// No application process runs here, so the buffer cannot be given an application view. The failure
// is reported twice under the same code, with a text for creating the buffer and one for the
// allocation as a whole, and neither an announced buffer nor an address entry is left behind.
TEST_F(CameraStream, AllocationWithoutAnApplicationViewFails) {
  inTask([&] {
    void* application = nullptr;
    void* driver = nullptr;
    ReportedErrors::clear();
    EXPECT_EQ(object->allocBuffer(&application, &driver, 64), QXERROR_NO_MEMORY);
    EXPECT_TRUE(reportedText(QXERROR_NO_MEMORY, "Cannot create camera buffer, allocation failed."));
    EXPECT_TRUE(reportedText(QXERROR_NO_MEMORY, "Cannot allocate camera buffer, memory allocation failed."));
    EXPECT_TRUE(stream->announced.empty());
    EXPECT_EQ(object->buffers.size(), 0);
  });
}

// Slots are installed one after another while the number of signals is followed: none without a
// slot, then one for each callback that has a slot to serve. The hook is global, so it is saved
// here and put back after the task, which also happens when an ASSERT leaves the lambda early.
TEST_F(CameraStream, CallbacksSignalTheStreamsSlots) {
  auto saved = _signalReceiver.signal;
  _signalReceiver.signal = &recordSignal;
  signals().clear();
  inTask([&] {
    camera->handle = 0x21;
    object->handle = 0x42;
    KrnlCameraDevice* receiver = new KrnlCameraDevice(KrnlCameraDevice::kType, _string<char>(), 0);
    GevStreamEventDroppedBlock dropped(0x27110000, 9);
    ReportedErrors::clear();
    // The dropped block is reported as an error even while no slot is installed, and the callback
    // still returns 0.
    EXPECT_EQ(object->onStreamError(stream, &dropped), 0);
    EXPECT_TRUE(reportedText(0x27110000, "CameraStream: dropped block 9"));
    EXPECT_TRUE(signals().empty()) << "no slot installed";

    ASSERT_EQ(SignalSlot::install(&object->droppedSlot, receiver), 0);
    EXPECT_EQ(object->onStreamError(stream, &dropped), 0);
    ASSERT_EQ(signals().size(), 1u);
    EXPECT_EQ(std::vector<uint8_t>(signals()[0].record.begin(), signals()[0].record.begin() + 20),
              (std::vector<uint8_t>{2, 0, 0, 0, 0x42, 0, 0, 0, 0x21, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0}));

    // With the error slot installed, it alone is signalled.
    ASSERT_EQ(SignalSlot::install(&object->errorSlot, receiver), 0);
    EXPECT_EQ(object->onStreamError(stream, &dropped), 0);
    ASSERT_EQ(signals().size(), 2u);
    EXPECT_EQ(signals()[1].record, (std::vector<uint8_t>{9, 0, 0, 0, 0, 0, 0x11, 0x27, 0x42, 0, 0, 0, 0x21, 0, 0, 0,
                                                         9, 0, 0, 0, 0, 0, 0, 0}));

    // Both the dropped and the error slot are installed by now, so the unchanged count comes from
    // the event's type alone.
    OtherStreamEvent other;
    EXPECT_EQ(object->onStreamError(stream, &other), 0);
    EXPECT_EQ(signals().size(), 2u) << "only dropped blocks";

    ASSERT_EQ(SignalSlot::install(&object->imageSlot, receiver), 0);
    // The signal carries only the stream's and the camera's handle, no buffer; none was even
    // queued here. A handler has to fetch the image itself.
    EXPECT_EQ(object->onBufferDelivered(stream), 0);
    ASSERT_EQ(signals().size(), 3u);
    EXPECT_EQ(std::vector<uint8_t>(signals()[2].record.begin(), signals()[2].record.begin() + 12),
              (std::vector<uint8_t>{1, 0, 0, 0, 0x42, 0, 0, 0, 0x21, 0, 0, 0}));
    // The slots refer to the receiver, so they are emptied before it is deleted.
    SignalSlot::install(&object->droppedSlot, nullptr);
    SignalSlot::install(&object->errorSlot, nullptr);
    SignalSlot::install(&object->imageSlot, nullptr);
    delete receiver;
  });
  _signalReceiver.signal = saved;
}

}  // namespace
}  // namespace QXC
