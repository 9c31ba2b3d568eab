// What crosses to the application for gdi32's exports, seen by a recording
// gdi32 in the application's place: which arguments are values and which
// blocks, how many bytes of each block the application gets and how many
// come back into the kernel DLL's buffers, and at which width results come
// back.
#include "w32_task_fixture.h"

#include "krnl0lib/frame/moduletable.h"
#include "w32/core/w32svc.h"
#include "win32/gdi32.h"
#include "win32/modules.h"

#include <array>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace orvane_test {
namespace {

// Marks a function type as using the Microsoft x64 convention. The bodies fetched below are called
// through such types, and leaving the mark off would put arguments in the wrong registers wherever
// the build's default convention is another one.
#define MS __attribute__((ms_abi))
using H = uint64_t;

// An entry's index picks both its name and its record<I> instance, so the order is free. A test
// can only fetch recordings for exports listed here, because a name that is absent is not part of
// the recording module.
constexpr const char* kRecorded[] = {
    "ExtTextOutW",       "ExtTextOutA",         "GetTextMetricsA",   "GetTextMetricsW",   "CreateFontIndirectW",
    "CreateFontIndirectA", "CreatePenIndirect", "CreatePalette",     "GetPaletteEntries", "SetPaletteEntries",
    "GetDIBits",         "SetDIBitsToDevice",   "PolyPolyline",      "Polyline",          "DPtoLP",
    "SetWindowExtEx",    "CreateRectRgn",       "SelectObject",      "SetPixel",          "ChoosePixelFormat",
    "SetPixelFormat",    "GdiFlush",            "SwapBuffers",       "GetTextExtentPoint32W", "StretchBlt",
    "SelectPalette",     "GetBitmapDimensionEx", "ExtCreatePen",  "CreateDIBSection",  "GetObjectA",
};
constexpr size_t kRecordedCount = sizeof kRecorded / sizeof kRecorded[0];

// One call as the application saw it: its slots, the bytes it found in the
// blocks the test asked about, and the bytes it wrote into others.
struct Seen {
  std::string name;
  // Twelve slots fit the widest listed export, SetDIBitsToDevice. For a shorter export only the
  // slots below its own parameter count mean anything.
  std::array<uint64_t, 12> slots{};
  // Keyed by slot. A slot whose pointer was null gets no entry, so at() throws for it instead of
  // comparing nothing.
  std::map<int, std::vector<uint8_t>> blocks;
};
// Shared between the test body and the record functions. call() replaces read, write and store
// each time, but calls keeps growing through a test until the test clears it or SetUp resets the
// whole object.
struct Recording {
  std::vector<Seen> calls;
  std::map<int, size_t> read;   // slot -> bytes the application reads
  std::map<int, size_t> write;  // slot -> bytes the application writes (0xA5)
  std::map<int, std::pair<size_t, uint64_t>> store;  // slot -> (offset, 64-bit value) written after that
  // The two halves differ, so the width of a result shows in its value: a 32-bit result arrives as
  // 0x55667788, a 64-bit handle as the whole number.
  uint64_t answer = 0x1122334455667788;
};
// Global because the record functions are plain function pointers and have no parameter through
// which a test could hand them its state.
Recording recording;

// One instance stands for each listed export. It takes twelve integers whatever the real signature
// is, copies the requested input blocks, writes the requested output, logs the call and returns
// the common answer. It lacks the MS mark, unlike the bodies the tests call.
template <size_t I>
uint64_t record(uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5, uint64_t a6,
                uint64_t a7, uint64_t a8, uint64_t a9, uint64_t a10, uint64_t a11) {
  Seen seen{kRecorded[I], {a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11}, {}};
  // Reading comes before writing because a slot may be in both maps, as the bits and header of
  // SetDIBitsToDevice are. The other order would record the 0xA5 fill instead of the bytes that
  // crossed.
  for (const auto& [slot, bytes] : recording.read) {
    const auto* p = reinterpret_cast<const uint8_t*>(uintptr_t(seen.slots[size_t(slot)]));
    if (p != nullptr) seen.blocks[slot].assign(p, p + bytes);
  }
  for (const auto& [slot, bytes] : recording.write) {
    auto* p = reinterpret_cast<uint8_t*>(uintptr_t(seen.slots[size_t(slot)]));
    if (p != nullptr) std::memset(p, 0xA5, bytes);
  }
  // Runs after the fill so that the value lies on top of it. The copy is always 8 bytes, so the
  // block needs room for offset + 8.
  for (const auto& [slot, what] : recording.store) {
    auto* p = reinterpret_cast<uint8_t*>(uintptr_t(seen.slots[size_t(slot)]));
    if (p != nullptr) std::memcpy(p + what.first, &what.second, 8);
  }
  recording.calls.push_back(std::move(seen));
  return recording.answer;
}

// Expands the index pack into one name and function pair for each entry of kRecorded. The index
// has to be a template argument, since each name needs a function address of its own.
template <size_t... I>
win32::ModuleExports recorderExports(std::index_sequence<I...>) {
  return {{kRecorded[I], reinterpret_cast<void*>(&record<I>)}...};
}

// Puts the recorder in the place of gdi32.dll for one test and gives access to the kernel DLL's
// side of each export, so a test can call that side and then look at what arrived.
class W32Gdi32Crossing : public W32TaskFixture {
 protected:
  void SetUp() override {
    W32TaskFixture::SetUp();
    // A skip in the base SetUp only returns from that function, so it has to be checked again
    // before anything here is touched.
    if (IsSkipped()) return;
    recording = Recording{};
    // Replaces the module under its usual name; the kernel side is not changed. TearDown has to
    // register the normal exports again, or later tests in the same process would still reach the
    // recorder.
    win32::registerModule("gdi32.dll", recorderExports(std::make_index_sequence<kRecordedCount>{}));
    auto* service = QXC::_SingleInstance<QXC::W32Svc>::instance();
    ASSERT_NE(service, nullptr);
    auto it = service->providers.find(QXC::_string<char>("gdi32.dll"));
    ASSERT_NE(it, service->providers.end());
    provider_ = it->value;
  }
  void TearDown() override {
    // Skipped tests never replaced the module, so there is nothing to restore for them. The
    // restore happens before the base class takes its own state down.
    if (!IsSkipped()) win32::registerModule("gdi32.dll", win32::gdi32Exports());
    W32TaskFixture::TearDown();
  }
  // Finds the export through a probe object carrying the name, because the set is searched by
  // function record and not by string. The address is cast to F unchecked, so F must repeat the
  // export's parameters and the MS mark exactly. An unknown name is reported as a failure and
  // gives a null pointer.
  template <typename F>
  F body(const char* name) {
    QXC::_Ptr<QXC::PeFunction> probe(new QXC::PeFunction(0, QXC::_string<char>(name), -1, 0));
    QXC::PeFunctionSet& set = QXC::ExportProvider::exports(provider_);
    auto it = set.find(probe);
    EXPECT_NE(it, set.end()) << name;
    return it != set.end() ? reinterpret_cast<F>(uintptr_t(it->get()->function)) : nullptr;
  }
  // Runs run on a task with the application reading and writing as given.
  void call(std::map<int, size_t> read, std::map<int, size_t> write, std::function<void()> run,
            std::map<int, std::pair<size_t, uint64_t>> store = {}) {
    // The plan must be in place before run starts, since the record functions consult it during
    // the call. Earlier entries in calls stay, which is why tests look at last() or clear the list
    // themselves.
    recording.read = std::move(read);
    recording.write = std::move(write);
    recording.store = std::move(store);
    // This object and the next live until call() returns, so they span the whole task.
    QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
    win32::ProcessThread in(*a_);
    // A failed ASSERT returns from call() only; the test that called it carries on with its next
    // line.
    ASSERT_TRUE(onTask(run));
  }
  // The newest call, or an empty Seen with zero slots and no blocks when nothing was recorded. The
  // reference into calls lasts only until the next call is recorded or the list is cleared.
  const Seen& last() {
    static const Seen none;
    return recording.calls.empty() ? none : recording.calls.back();
  }
  // The bytes of buffer that differ from fill, counted.
  static size_t changed(const uint8_t* buffer, size_t size, uint8_t fill) {
    size_t n = 0;
    // Each comparison adds 0 or 1. A result of 0 therefore means a uniform buffer: with fill 0xA5
    // it was written throughout, with its starting value it was left alone.
    for (size_t i = 0; i < size; ++i) n += buffer[i] != fill;
    return n;
  }
  // Found once in SetUp and used by body(). The service's table holds the provider, and nothing
  // here deletes it.
  QXC::ExportProvider* provider_ = nullptr;
};

TEST_F(W32Gdi32Crossing, TextAndSpacingCrossAsCountedBlocks) {
  auto ExtTextOutW =
      body<int32_t(MS*)(H, int32_t, int32_t, uint32_t, const void*, const char16_t*, uint32_t, const int32_t*)>(
          "ExtTextOutW");
  auto ExtTextOutA =
      body<int32_t(MS*)(H, int32_t, int32_t, uint32_t, const void*, const char*, uint32_t, const int32_t*)>(
          "ExtTextOutA");
  const char16_t text[3] = {u'a', u'b', u'c'};
  const int32_t spacing[6] = {1, 2, 3, 4, 5, 6};
  const int32_t rect[4] = {1, 2, 3, 4};
  int32_t result = 0;
  // The sizes follow from a count of 3: the rectangle is 4 x 4 = 16 bytes, the text 3 x 2 = 6, and
  // the spacing 3 pairs x 2 x 4 = 24. The application also overwrites its text, which would show
  // in the caller's array if that block were copied back.
  call({{4, 16}, {5, 6}, {7, 24}}, {{5, 6}}, [&] {
    result = ExtTextOutW(0x77, -1, 2, 0x2000, rect, text, 3, spacing);  // ETO_PDY: pairs
  });
  EXPECT_EQ(result, 0x55667788) << "the low 32 bits";
  ASSERT_EQ(last().name, "ExtTextOutW");
  EXPECT_EQ(last().slots[0], 0x77u);
  // The slot holds -1 in all 64 bits, so the 32-bit coordinate was sign-extended. Zero extension
  // would give 4294967295 here.
  EXPECT_EQ(int64_t(last().slots[1]), -1) << "coordinates cross as 32-bit values";
  EXPECT_EQ(std::memcmp(last().blocks.at(4).data(), rect, 16), 0);
  EXPECT_EQ(std::memcmp(last().blocks.at(5).data(), text, 6), 0);
  EXPECT_EQ(std::memcmp(last().blocks.at(7).data(), spacing, 24), 0);
  EXPECT_EQ(text[0], u'a') << "the text is never copied back";
  // Text and spacing pointers are both valid, yet with a count of 0 neither may be sent, so the
  // count decides and not the pointer.
  call({}, {}, [&] { ExtTextOutA(1, 0, 0, 0, nullptr, "ab", 0, spacing); });
  EXPECT_EQ(last().slots[4], 0u) << "a null rectangle";
  EXPECT_EQ(last().slots[5], 0u) << "count 0: no text";
  EXPECT_EQ(last().slots[7], 0u) << "count 0: no spacing";
}

TEST_F(W32Gdi32Crossing, RecordsComeBackExactlyAsLongAsTheyAre) {
  auto GetTextMetricsA = body<int32_t(MS*)(H, void*)>("GetTextMetricsA");
  auto GetTextMetricsW = body<int32_t(MS*)(H, void*)>("GetTextMetricsW");
  auto GetTextExtentPoint32W = body<int32_t(MS*)(H, const char16_t*, int32_t, void*)>("GetTextExtentPoint32W");
  auto SetWindowExtEx = body<int32_t(MS*)(H, int32_t, int32_t, void*)>("SetWindowExtEx");
  auto GetBitmapDimensionEx = body<int32_t(MS*)(H, void*)>("GetBitmapDimensionEx");
  // Each case names the slot of its output record and the record's length. The two text metrics
  // differ because four character fields are 1 byte wide in the A form and 2 in the W form: 44 + 4
  // + 5 = 53 rounds up to 56, and 44 + 8 + 5 = 57 to 60. The other three return a pair of 32-bit
  // values, 8 bytes.
  struct Case {
    const char* what;
    int slot;
    size_t bytes;
    std::function<void(uint8_t*)> run;
  } cases[] = {
      {"GetTextMetricsA", 1, 56, [&](uint8_t* b) { GetTextMetricsA(1, b); }},
      {"GetTextMetricsW", 1, 60, [&](uint8_t* b) { GetTextMetricsW(1, b); }},
      {"GetTextExtentPoint32W", 3, 8, [&](uint8_t* b) { GetTextExtentPoint32W(1, u"hello", 5, b); }},
      {"SetWindowExtEx", 3, 8, [&](uint8_t* b) { SetWindowExtEx(1, 100, 50, b); }},
      {"GetBitmapDimensionEx", 1, 8, [&](uint8_t* b) { GetBitmapDimensionEx(1, b); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t buffer[128];
    // Starting from zero makes both errors visible: a copy that is too short leaves zeros inside
    // the record, and one that is too long disturbs the zeros behind it.
    std::memset(buffer, 0, sizeof buffer);
    call({}, {{c.slot, c.bytes}}, [&] { c.run(buffer); });
    // The record comes back whole, and nothing after it.
    EXPECT_EQ(changed(buffer, c.bytes, 0xA5), 0u);
    EXPECT_EQ(changed(buffer + c.bytes, sizeof buffer - c.bytes, 0), 0u);
  }
  // Five UTF-16 characters make 10 bytes. The null output pointer must not keep the text from
  // being sent.
  call({{1, 10}}, {}, [&] { GetTextExtentPoint32W(1, u"hello", 5, nullptr); });
  EXPECT_EQ(std::memcmp(last().blocks.at(1).data(), u"hello", 10), 0) << "5 characters, no terminator needed";
  call({}, {}, [&] { SetWindowExtEx(1, 1, 1, nullptr); });
  EXPECT_EQ(last().slots[3], 0u) << "a null extent sends null";
}

TEST_F(W32Gdi32Crossing, FontsPensAndPalettesCrossWithTheirRecords) {
  auto CreateFontIndirectW = body<H(MS*)(const void*)>("CreateFontIndirectW");
  auto CreatePenIndirect = body<H(MS*)(const void*)>("CreatePenIndirect");
  auto CreatePalette = body<H(MS*)(void*)>("CreatePalette");
  auto GetPaletteEntries = body<uint32_t(MS*)(H, uint32_t, uint32_t, void*)>("GetPaletteEntries");
  auto SetPaletteEntries = body<uint32_t(MS*)(H, uint32_t, uint32_t, const void*)>("SetPaletteEntries");
  auto SelectPalette = body<H(MS*)(H, H, int32_t)>("SelectPalette");
  H handle = 0;
  call({}, {}, [&] { handle = CreateFontIndirectW(nullptr); });
  EXPECT_EQ(last().slots[0], 0u) << "a null record sends null";
  EXPECT_EQ(handle, 0x1122334455667788u) << "the application's answer, all 64 bits";
  uint8_t pen[16];
  std::memset(pen, 3, sizeof pen);
  // The application overwrites its 16 bytes with 0xA5 while the caller's stay 3, so the record
  // travels in one direction only.
  call({{0, 16}}, {{0, 16}}, [&] { CreatePenIndirect(pen); });
  EXPECT_EQ(last().blocks.at(0), std::vector<uint8_t>(16, 3));
  EXPECT_EQ(changed(pen, sizeof pen, 3), 0u) << "nothing comes back";
  // 256 entries: 1028 bytes in and the same back.
  std::vector<uint8_t> palette(4 + 4 * 256 + 16, 0);
  // Both 16-bit fields are stored low byte first: 0, 3 gives 0x300 and 0, 1 gives 0x100, which is
  // 256. The size of the block, 4 + 4 x 256 = 1028, depends on that second field.
  palette[0] = 0, palette[1] = 3, palette[2] = 0, palette[3] = 1;  // version 0x300, 256 entries
  call({{0, 4}}, {{0, 1028}}, [&] { CreatePalette(palette.data()); });
  EXPECT_EQ(changed(palette.data(), 1028, 0xA5), 0u);
  EXPECT_EQ(changed(palette.data() + 1028, 16, 0), 0u);
  // Sixteen entries of 4 bytes make 64; the 16 bytes behind them are there to catch a copy that
  // runs too far.
  std::vector<uint8_t> entries(64 + 16, 0);
  call({}, {{3, 64}}, [&] { GetPaletteEntries(1, 0, 16, entries.data()); });
  EXPECT_EQ(changed(entries.data(), 64, 0xA5), 0u) << "16 entries back";
  EXPECT_EQ(changed(entries.data() + 64, 16, 0), 0u) << "and no more";
  call({}, {}, [&] { GetPaletteEntries(1, 0, 16, nullptr); });
  EXPECT_EQ(last().slots[3], 0u);
  // The GetPaletteEntries call left 0xA5 in the first 64 bytes, which would look the same as an
  // unwanted copy back from the next call.
  std::fill(entries.begin(), entries.end(), 0);
  call({}, {{3, 64}}, [&] { SetPaletteEntries(1, 0, 16, entries.data()); });
  EXPECT_EQ(changed(entries.data(), entries.size(), 0), 0u) << "SetPaletteEntries never writes the caller's array";
  call({}, {}, [&] { handle = SelectPalette(1, 2, 1); });
  EXPECT_EQ(handle, 0x1122334455667788u);
}

TEST_F(W32Gdi32Crossing, DibTransferSendsTheSizesOfTheRule) {
  auto GetDIBits = body<int32_t(MS*)(H, H, uint32_t, uint32_t, void*, void*, uint32_t)>("GetDIBits");
  auto SetDIBitsToDevice = body<int32_t(MS*)(H, int32_t, int32_t, uint32_t, uint32_t, int32_t, int32_t, uint32_t,
                                             uint32_t, const void*, const void*, uint32_t)>("SetDIBitsToDevice");
  // A 24-bit 4 x 2 header (rows of 12 bytes) with room after it.
  uint8_t info[80] = {};
  // Header size, width and height. A row of 4 pixels x 3 bytes is 12 bytes, already a multiple of
  // 4, so it needs no padding.
  const int32_t header[3] = {40, 4, 2};
  std::memcpy(info, header, 12);
  // Low bytes of the plane count and the bit count. The remaining fields stay zero, so the header
  // names no colour table.
  info[12] = 1, info[14] = 24;
  uint8_t bits[64] = {};
  call({}, {{5, 40}}, [&] { GetDIBits(1, 2, 0, 2, nullptr, info, 0); });
  EXPECT_EQ(last().slots[4], 0u) << "the query form sends 0 for the bits";
  EXPECT_EQ(changed(info, 40, 0xA5), 0u) << "the header comes back";
  EXPECT_EQ(changed(info + 40, 40, 0), 0u) << "and nothing after it";
  // The header has to be built again before each transfer. The last call left 0xA5 in it, and the
  // block sizes are worked out from its fields.
  std::memset(info, 0, sizeof info);
  std::memcpy(info, header, 12);
  info[12] = 1, info[14] = 24;
  call({}, {{4, 24}, {5, 40}}, [&] { GetDIBits(1, 2, 0, 2, bits, info, 0); });
  EXPECT_EQ(changed(bits, 24, 0xA5), 0u) << "2 rows of 12 bytes back";
  EXPECT_EQ(changed(bits + 24, sizeof bits - 24, 0), 0u);
  EXPECT_EQ(changed(info, 40, 0xA5), 0u) << "the info size of a 24-bit header";
  EXPECT_EQ(changed(info + 40, 40, 0), 0u);
  std::memset(info, 0, sizeof info);
  std::memcpy(info, header, 12);
  info[12] = 1, info[14] = 24;
  std::memset(bits, 7, sizeof bits);
  // The line count passed is 0, yet 24 bytes of bits cross: the height of 2 from the header x 12
  // bytes a row. The application still receives the 0 itself in slot 8.
  call({{9, 24}, {10, 40}}, {{9, 24}, {10, 40}}, [&] {
    SetDIBitsToDevice(1, -3, 4, 4, 2, 0, 0, 0, 0, bits, info, 0);
  });
  ASSERT_EQ(last().name, "SetDIBitsToDevice");
  EXPECT_EQ(int64_t(last().slots[1]), -3);
  EXPECT_EQ(last().slots[8], 0u) << "cLines";
  EXPECT_EQ(last().blocks.at(9), std::vector<uint8_t>(24, 7)) << "lines 0 takes biHeight";
  EXPECT_EQ(changed(bits, sizeof bits, 7), 0u) << "SetDIBitsToDevice never writes the caller's bits";
  EXPECT_EQ(info[40], 0) << "nor the header";
}

TEST_F(W32Gdi32Crossing, PointArraysAreSizedFromTheirCounts) {
  auto PolyPolyline = body<int32_t(MS*)(H, const void*, const uint32_t*, uint32_t)>("PolyPolyline");
  auto Polyline = body<int32_t(MS*)(H, const void*, int32_t)>("Polyline");
  auto DPtoLP = body<int32_t(MS*)(H, void*, int32_t)>("DPtoLP");
  int32_t points[24];
  for (int i = 0; i < 24; ++i) points[i] = i;
  // The counts add up to all 12 points of the array, but the calls pass only the first two: 3 + 2
  // = 5 points x 8 bytes = 40, with 8 bytes of counts. Summing the third as well would ask for 96
  // bytes.
  const uint32_t counts[3] = {3, 2, 7};
  call({{1, 40}, {2, 8}}, {}, [&] { PolyPolyline(1, points, counts, 2); });
  EXPECT_EQ(std::memcmp(last().blocks.at(1).data(), points, 40), 0) << "5 points of the first two polylines";
  EXPECT_EQ(std::memcmp(last().blocks.at(2).data(), counts, 8), 0);
  call({}, {}, [&] { PolyPolyline(1, points, counts, 0); });
  EXPECT_EQ(last().slots[1], 0u);
  EXPECT_EQ(last().slots[2], 0u);
  call({}, {}, [&] { Polyline(1, points, 0); });
  EXPECT_EQ(last().slots[1], 0u) << "no points";
  // Two points take 16 bytes, which are points[0] to points[3]. points[4] is the first value that
  // must keep its number.
  call({}, {{1, 16}}, [&] { DPtoLP(1, points, 2); });
  EXPECT_EQ(changed(reinterpret_cast<uint8_t*>(points), 16, 0xA5), 0u) << "converted points come back";
  EXPECT_EQ(points[4], 4) << "only the two points";
  call({}, {}, [&] { DPtoLP(1, points, 0); });
  EXPECT_EQ(last().slots[1], 0u);
}

TEST_F(W32Gdi32Crossing, PixelFormatsAreTestedHereAndSentWhole) {
  auto ChoosePixelFormat = body<int32_t(MS*)(H, const void*)>("ChoosePixelFormat");
  auto SetPixelFormat = body<int32_t(MS*)(H, int32_t, const void*)>("SetPixelFormat");
  auto GdiFlush = body<int32_t(MS*)()>("GdiFlush");
  auto SwapBuffers = body<int32_t(MS*)(H)>("SwapBuffers");
  // Sizes other than 40 are stopped for both exports. Of the 40-byte descriptors,
  // ChoosePixelFormat holds back those whose flags include 0x20 or 0x4000 and lets 0x5 through,
  // while SetPixelFormat sends every one of them.
  struct Case {
    uint16_t size;
    uint32_t flags;
    bool chooseSent, setSent;
  } cases[] = {
      {40, 0x5, true, true},   {40, 0x24, false, true},   {40, 0x6020, false, true},
      {40, 0x6000, false, true}, {40, 0x4000, false, true}, {0, 0, false, false},
      {52, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    uint8_t descriptor[40];
    std::memset(descriptor, 9, sizeof descriptor);
    // The size is the first 16-bit field and the flags start at offset 4. The other bytes keep the
    // value 9, the version field among them, and the first case is still sent.
    std::memcpy(descriptor, &c.size, 2);
    std::memcpy(descriptor + 4, &c.flags, 4);
    // Cleared before each of the two calls so that the size counts that call alone; otherwise the
    // earlier cases would add up.
    recording.calls.clear();
    call({{1, 40}}, {{1, 40}}, [&] { ChoosePixelFormat(1, descriptor); });
    EXPECT_EQ(recording.calls.size(), c.chooseSent ? 1u : 0u);
    if (c.chooseSent) EXPECT_EQ(std::memcmp(last().blocks.at(1).data(), descriptor, 40), 0);
    EXPECT_EQ(descriptor[10], 9) << "nothing comes back";
    recording.calls.clear();
    call({}, {}, [&] { SetPixelFormat(1, 3, descriptor); });
    EXPECT_EQ(recording.calls.size(), c.setSent ? 1u : 0u);
  }
  call({}, {}, [&] { ChoosePixelFormat(1, nullptr); });
  call({}, {}, [&] { EXPECT_EQ(GdiFlush(), 0x55667788); });
  EXPECT_EQ(last().name, "GdiFlush");
  // The value is wider than 32 bits, so a handle cut to 32 would arrive as 0x1234.
  call({}, {}, [&] { SwapBuffers(0xFFFF00001234); });
  EXPECT_EQ(last().slots[0], 0xFFFF00001234u) << "the handle unchanged";
}

TEST_F(W32Gdi32Crossing, ResultsComeBackAtTheirWidths) {
  auto CreateRectRgn = body<H(MS*)(int32_t, int32_t, int32_t, int32_t)>("CreateRectRgn");
  auto SelectObject = body<H(MS*)(H, H)>("SelectObject");
  auto SetPixel = body<uint32_t(MS*)(H, int32_t, int32_t, uint32_t)>("SetPixel");
  auto StretchBlt = body<int32_t(MS*)(H, int32_t, int32_t, int32_t, int32_t, H, int32_t, int32_t, int32_t, int32_t,
                                      uint32_t)>("StretchBlt");
  H region = 0, previous = 0;
  uint32_t colour = 0;
  // All four calls run in one task, so last() afterwards is the StretchBlt call. The return values
  // are carried out in variables and compared after the task.
  call({}, {}, [&] {
    region = CreateRectRgn(-1, 2, 3, 4);
    previous = SelectObject(0x10, 0x20);
    colour = SetPixel(1, 2, 3, 0xFFFFFF);
    StretchBlt(1, -1, -2, -3, -4, 2, 5, 6, 7, 8, 0xCC0020);
  });
  EXPECT_EQ(region, 0x1122334455667788u);
  EXPECT_EQ(previous, 0x1122334455667788u);
  EXPECT_EQ(colour, 0x55667788u);
  ASSERT_EQ(last().name, "StretchBlt");
  // The slots are compared as signed 64-bit values, so the negative coordinates must arrive
  // sign-extended, with the second handle between them in slot 5.
  const std::array<int64_t, 11> sent = {1, -1, -2, -3, -4, 2, 5, 6, 7, 8, 0xCC0020};
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(int64_t(last().slots[i]), sent[i]) << i;
}

TEST_F(W32Gdi32Crossing, BitsTheApplicationCannotShareGiveTheHandleButNoKernelAddress) {
  auto CreateDIBSection = body<H(MS*)(H, const void*, uint32_t, void**, H, uint32_t)>("CreateDIBSection");
  auto GetObjectA = body<H(MS*)(H, int32_t, void*)>("GetObjectA");
  // The application answers with bits at an address it does not have.
  constexpr uint64_t kNowhere = 0x10;
  uint8_t info[40] = {40, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 1, 0, 32, 0};
  // A recognisable non-null start, so that the null found later must have been written by the
  // call.
  void* bits = reinterpret_cast<void*>(0x1234);
  H section = 0;
  // The application writes its address into the block of slot 3, the place for the bits pointer.
  // It is the kernel side that turns the unusable address into null while passing the handle on.
  call({{1, 40}}, {}, [&] { section = CreateDIBSection(5, info, 0, &bits, 0, 0); }, {{3, {0, kNowhere}}});
  EXPECT_EQ(section, 0x1122334455667788u) << "the handle comes back all the same";
  EXPECT_EQ(bits, nullptr) << "no kernel address";
  ASSERT_EQ(last().name, "CreateDIBSection");
  EXPECT_EQ(std::memcmp(last().blocks.at(1).data(), info, 40), 0);
  EXPECT_EQ(last().slots[4], 0u) << "no section handle crosses";
  EXPECT_EQ(last().slots[5], 0u) << "nor an offset";
  uint8_t bitmap[104] = {};
  int32_t result = -1;
  // Asks for the 32-byte record, in which the bits pointer lies at offset 24. The application
  // answers with a nonzero count, so the 0 comes from the kernel side, which also clears the
  // pointer.
  call({}, {}, [&] { result = int32_t(GetObjectA(section, 32, bitmap)); }, {{2, {24, kNowhere}}});
  EXPECT_EQ(result, 0) << "bits not allocated in the kernel";
  uint64_t bmBits = 1;
  std::memcpy(&bmBits, bitmap + 24, 8);
  EXPECT_EQ(bmBits, 0u);
  // The same bitmap with a buffer of 104 bytes takes the other path: the pointer is not translated
  // and the application's count comes through, cut to 32 bits.
  call({}, {}, [&] { result = int32_t(GetObjectA(section, 104, bitmap)); }, {{2, {24, kNowhere}}});
  EXPECT_EQ(result, 0x55667788) << "a DIBSECTION is answered as the application wrote it";
}

}  // namespace
}  // namespace orvane_test
