// The event-trace ring: posting, wrap and overflow seen by a reader of the
// delivered batches, concurrent posters, the capture's timestamp conversion
// and the parcel-id bitmap.
#include "krnl0lib/realtime/parcelsvc.h"
#include "set_clock_fixture.h"

#include <memory>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace QXC {
namespace {

// The head word packs three fields: the type in bits 0-7, the parcel id in bits 8-15 and the code
// in bits 16-31. The defaulted comparison lets a test compare whole lists of batches at once.
struct Seen {
  uint32_t head;
  uint32_t value;
  uint64_t timestamp;
  bool operator==(const Seen&) const = default;
};

// Every batch any handler got, copied out of the ring while it was valid.
struct Reader {
  std::vector<std::vector<Seen>> batches;
  // Grows in step with batches: handles[i] is the handler that batches[i] was delivered for.
  std::vector<int32_t> handles;
};
// _receive is a plain function without a fixture pointer, so it finds the running test's Reader
// here. It does not check for null, so SetUp must set this before a batch can be delivered.
Reader* _reader = nullptr;

// Copies the batch header into a local before it releases the context. The header holds the
// address and count of the records, which are then read through that address.
int32_t _receive(KrnlObject*, CallContext* context, int32_t) {
  ParcelUserContext record{};
  context->getContext(&record);
  context->release();
  EXPECT_EQ(record.kind, 0);
  std::vector<Seen> batch;
  const auto* records = reinterpret_cast<const ParcelRecord*>(uintptr_t(record.records));
  for (uint32_t i = 0; i < record.count; ++i)
    batch.push_back({records[i].head, records[i].value, records[i].timestamp});
  _reader->batches.push_back(batch);
  _reader->handles.push_back(record.handle);
  return 0;
}

// The master clock runs at 1 GHz, so 100 ticks make one 100-ns unit.
class ParcelTest : public SetClockTest {
 protected:
  void SetUp() override {
    SetClockTest::SetUp();
    clocks_->master = &master_;
    service_ = std::make_unique<ParcelSvc>();
    // Takes effect when installHandler makes the ring, so a test that wants another size must set
    // it before that call.
    service_->ringSizeLog2 = 3;  // 8 records
    _reader = &reader_;
    _signalReceiver.signal = &_receive;
  }
  void TearDown() override {
    _signalReceiver.signal = nullptr;
    _reader = nullptr;
    handler_.reset();
    service_.reset();
    // Removing the last handler leaves the ring in place, so it is cleared by hand; otherwise the
    // next test would start with tracing already on.
    _parcelRing = nullptr;
    SetClockTest::TearDown();
  }
  // Connects a new handler to signal_, whose calls end in _receive, and then has the service make
  // the ring. A failed ASSERT here leaves this helper but not the test that called it.
  void installHandler() {
    handler_ = std::make_unique<KrnlParcelHandler>(_string<char>(""), 0);
    ASSERT_EQ(SignalSlot::install(&handler_->context, &signal_), 0);
    ASSERT_EQ(service_->installHandler(handler_.get()), 0);
    ASSERT_NE(_parcelRing, nullptr);
  }
  // Sets the clock so that the delivered timestamp equals the value: post(5) sets 500 ticks, which
  // the capture converts to 5 units. This changes master_ without a lock, so it is for
  // single-threaded tests.
  void post(uint32_t value) {
    master_.value = int64_t(value) * 100;
    ParcelSvc::postParcel(20, 7, 3, value);
  }
  // The record a device post of value makes, as delivered.
  static Seen device(uint32_t value) { return {20u | 7u << 8 | 3u << 16, value, value}; }
  // The record a capture pass adds behind the posted ones: type 1, with id, code and value zero. A
  // clock at 1000 ticks gives tick(10).
  static Seen tick(uint64_t units) { return {1, 0, units}; }

  SetClock master_{0, 1'000'000'000};
  std::unique_ptr<ParcelSvc> service_;
  KrnlObject signal_{kTypeRing0CallBack, _string<char>(""), 0};
  std::unique_ptr<KrnlParcelHandler> handler_;
  Reader reader_;
};

TEST_F(ParcelTest, NothingIsWrittenWithoutAHandlerOrWithParcelIdZero) {
  ParcelSvc::postParcel(20, 7, 3, 1);  // no ring yet
  installHandler();
  ParcelRing* ring = _parcelRing;
  ParcelSvc::postParcel(20, 0, 3, 1);
  EXPECT_EQ(ring->writeCounter, 0u);
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(ring->buffer[i].head, 0u) << i;
}

TEST_F(ParcelTest, RecordBytesAreTypeIdCodeValueAndTimestamp) {
  installHandler();
  // The ring keeps the raw reading, and the division into 100-ns units happens on capture. Eight
  // different bytes make a swapped or cut timestamp show.
  master_.value = 0x1122334455667788;
  ParcelSvc::postParcel(0x15, 0xAB, 0xCDEF, 0x01020304);
  const uint8_t expected[16] = {
      0x15, 0xAB, 0xEF, 0xCD,                          // type, parcel id, code
      0x04, 0x03, 0x02, 0x01,                          // value
      0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,  // raw master-clock reading
  };
  EXPECT_EQ(std::memcmp(&_parcelRing->buffer[0], expected, 16), 0);
}

TEST_F(ParcelTest, CaptureDeliversInOrderAndAcrossTheEndOfTheBufferAsTwoBatches) {
  installHandler();
  // Pass 1: tick at 10, records 1..4 -> slots 0..4.
  for (uint32_t v = 1; v <= 4; ++v) post(v);
  master_.value = 1000;
  service_->capturePass();
  // Pass 2: records 5..9 take slots 5..7 and 0..1; the tick lands in slot 2.
  for (uint32_t v = 5; v <= 9; ++v) post(v);
  master_.value = 2000;
  service_->capturePass();

  // A batch is one address and a count, so it cannot run past the last slot. The six records of
  // pass 2 are therefore split into slots 5..7 and 0..2.
  const std::vector<std::vector<Seen>> expected = {
      {device(1), device(2), device(3), device(4), tick(10)},
      {device(5), device(6), device(7)},
      {device(8), device(9), tick(20)},
  };
  EXPECT_EQ(reader_.batches, expected);
  for (int32_t handle : reader_.handles) EXPECT_EQ(handle, handler_->handle);
  // Delivered records are free again, so the ring goes on without loss.
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(_parcelRing->buffer[i].head, 0u) << i;
  // Five records in pass 1 and six in pass 2 make 11, and 11 modulo 8 slots is 3.
  EXPECT_EQ(_parcelRing->readIndex, 3u);
  EXPECT_EQ(ParcelSvc::lostRecords(), 0u);
}

TEST_F(ParcelTest, TimerLatencyRecordsKeepTheirTimestamp) {
  installHandler();
  // The arguments are type, code, value and timestamp; the parcel id stays 0, which postParcel
  // would refuse. Converting this timestamp again would deliver 55 instead of 5555.
  ParcelSvc::postParcelAt(kParcelTimerLatency, 1, 42, 5555);  // already in 100-ns units
  master_.value = 7700;
  ParcelSvc::postParcelAt(8, 1, 0, 0);  // takes the master clock: 77 units
  master_.value = 9900;
  service_->capturePass();
  const std::vector<std::vector<Seen>> expected = {
      {{2u | 1u << 16, 42, 5555}, {8u | 1u << 16, 0, 77}, tick(99)},
  };
  EXPECT_EQ(reader_.batches, expected);
}

TEST_F(ParcelTest, AFullRingTurnsTracingOffAndIsReportedOnceWithTheLostCount) {
  installHandler();
  for (uint32_t v = 1; v <= 8; ++v) post(v);  // fills all 8 slots
  post(9);                                    // laps the reader: dropped
  EXPECT_EQ(_parcelRing, nullptr) << "tracing turned itself off";
  post(10);
  post(11);
  // Counts the post that found the ring full and the two that came after tracing was off.
  EXPECT_EQ(ParcelSvc::lostRecords(), 3u);

  // The service still reaches the full ring although _parcelRing is null, and so delivers what was
  // written before the overflow.
  service_->capturePass();  // no tick: tracing is off
  service_->capturePass();
  std::vector<Seen> all;
  for (uint32_t v = 1; v <= 8; ++v) all.push_back(device(v));
  ASSERT_EQ(reader_.batches.size(), 1u);
  EXPECT_EQ(reader_.batches[0], all) << "the records before the overflow all arrive, untouched";
  int reports = 0;
  for (int i = 0; i < ReportedErrors::count(); ++i)
    if (std::string(ReportedErrors::recent(i).message) == "Parcel ring full, 3 records lost") ++reports;
  EXPECT_EQ(reports, 1);

  // Posts stay off until the next handler installs a new ring.
  post(12);
  service_->capturePass();
  EXPECT_EQ(reader_.batches.size(), 1u);
}

TEST_F(ParcelTest, LastHandlerRemovedKeepsTheRingAndTheNextInstallsANewOne) {
  installHandler();
  ParcelRing* first = _parcelRing;
  handler_.reset();
  EXPECT_FALSE(service_->captureInstalled);
  EXPECT_EQ(_parcelRing, first);
  post(1);
  EXPECT_NE(first->buffer[0].head, 0u) << "posts go on filling the ring";
  installHandler();
  EXPECT_TRUE(service_->captureInstalled);
  // The old ring has already taken a post, so a zero counter shows that this is a new one.
  EXPECT_EQ(_parcelRing->writeCounter, 0u);
}

TEST_F(ParcelTest, ConcurrentPostersLoseNothingWhileTheRingHasRoom) {
  // 65536 slots hold all 40000 records and the ticks of 52 passes, so the ring cannot fill even if
  // the captures free nothing in time.
  service_->ringSizeLog2 = 16;
  installHandler();
  constexpr int kThreads = 4;
  constexpr uint32_t kEach = 10000;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t)
    posters.emplace_back([t] {
      // Ids start at 1 because a post with id 0 writes nothing. The threads call postParcel
      // directly, since post() would have them all write master_ at once.
      for (uint32_t i = 0; i < kEach; ++i) ParcelSvc::postParcel(16, uint8_t(t + 1), 0, i);
    });
  // The capture runs alongside the posters.
  for (int pass = 0; pass < 50; ++pass) service_->capturePass();
  for (auto& p : posters) p.join();
  // Picks up what was posted after the last pass of the loop above.
  service_->capturePass();
  service_->capturePass();

  std::vector<uint32_t> next(kThreads + 1, 0);
  size_t records = 0;
  for (const auto& batch : reader_.batches)
    for (const Seen& s : batch) {
      // Ticks carry id 0 and would fail the range check below.
      if ((s.head & 0xFF) == kParcelCaptureTick) continue;
      const uint32_t id = (s.head >> 8) & 0xFF;
      ASSERT_TRUE(id >= 1 && id <= kThreads) << s.head;
      // A record reaches the reader only once it is complete, but records of
      // one poster may appear in a later batch than a later slot of another.
      EXPECT_LT(s.value, kEach);
      ++records;
      ++next[id];
    }
  EXPECT_EQ(records, size_t(kThreads) * kEach);
  for (int t = 1; t <= kThreads; ++t) EXPECT_EQ(next[t], kEach) << t;
  EXPECT_EQ(ParcelSvc::lostRecords(), 0u);
  EXPECT_NE(_parcelRing, nullptr);
}

TEST(ParcelIds, HandedOutAfterTheLastOneSkippingZeroAndReusedAfterRelease) {
  // One bit for each of the 256 ids, 64 to a word. The search starts behind last, so a last of 0
  // makes 1 the first id.
  uint64_t bitmap[4] = {};
  uint32_t last = 0;
  std::set<uint32_t> seen;
  for (int i = 0; i < 255; ++i) {
    const uint32_t id = ParcelSvc::_takeParcelId(bitmap, &last);
    ASSERT_EQ(id, uint32_t(i + 1));
    seen.insert(id);
  }
  EXPECT_EQ(ParcelSvc::_takeParcelId(bitmap, &last), 0u) << "all 255 in use";
  EXPECT_EQ(bitmap[0] & 1, 0u) << "id 0 is never taken";
  ParcelSvc::_releaseParcelId(bitmap, 17);
  ParcelSvc::_releaseParcelId(bitmap, 200);
  // last is 255 here, so the search meets 17 before 200.
  EXPECT_EQ(ParcelSvc::_takeParcelId(bitmap, &last), 17u) << "the search wraps past 255 and 0";
  EXPECT_EQ(ParcelSvc::_takeParcelId(bitmap, &last), 200u) << "and goes on from the last id";
  EXPECT_EQ(ParcelSvc::_takeParcelId(bitmap, &last), 0u);
}


// A receiver of the given width that keeps the raw bytes of each record.
class RawReceiver final : public KrnlSignal {
 public:
  explicit RawReceiver(bool is32Bit) : KrnlSignal(kTypeEvent, _string<char>(""), 0), is32Bit(is32Bit) {}
  bool isTarget32Bit() override { return is32Bit; }
  int32_t signal(CallContext* context, int32_t) override {
    // Larger than either layout and filled with a marker, so bytes written behind the record can
    // be seen.
    std::vector<uint8_t> bytes(32, 0xEE);
    EXPECT_EQ(context->getContext(bytes.data()), bytes.data()) << "the routine gets the record itself";
    context->release();
    records.push_back(bytes);
    return 0;
  }
  bool is32Bit;
  std::vector<std::vector<uint8_t>> records;
};

TEST_F(ParcelTest, EachReceiverGetsTheBatchInTheLayoutOfItsProcess) {
  struct Case {
    const char* what;
    bool is32Bit;
    size_t countOffset;
    size_t size;
  };
  // Kind and handle take bytes 0-7 and the address starts at 8. Four address bytes put the count
  // at 12 and the end at 16; eight put them at 16 and 20, with no padding behind.
  const Case cases[] = {
      {"32-bit receiver: 4-byte address", true, 12, 16},
      {"64-bit receiver: 8-byte address", false, 16, 20},
  };
  _signalReceiver.signal = nullptr;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared before the handler, so that it outlives the handler even when a failed ASSERT
    // leaves the test early.
    RawReceiver receiver(c.is32Bit);
    auto handler = std::make_unique<KrnlParcelHandler>(_string<char>(""), 0);
    ASSERT_EQ(handler->context.install(&receiver), 0);
    ASSERT_EQ(service_->installHandler(handler.get()), 0);
    post(1);
    post(2);
    service_->capturePass();
    ASSERT_EQ(receiver.records.size(), 1u);
    const std::vector<uint8_t>& bytes = receiver.records[0];
    int32_t kind = -1;
    int32_t handle = 0;
    uint32_t count = 0;
    std::memcpy(&kind, bytes.data(), 4);
    std::memcpy(&handle, bytes.data() + 4, 4);
    std::memcpy(&count, bytes.data() + c.countOffset, 4);
    EXPECT_EQ(kind, 0);
    EXPECT_EQ(handle, handler->handle);
    EXPECT_EQ(count, 3u) << "two records and the capture's tick";
    for (size_t b = c.size; b < bytes.size(); ++b) EXPECT_EQ(bytes[b], 0xEE) << "byte " << b << " lies behind the record";
    handler.reset();
  }
}

}  // namespace
}  // namespace QXC
