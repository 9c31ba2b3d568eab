// gdi32's exports as a kernel DLL binds them, called at task level on a
// driver whose application runs its RPC server and the in-memory gdi32:
// a DIB section's bits are written at their kernel address, drawn on and
// blitted in the application, and read back; refused arguments never reach
// the application, whose call log shows what crossed.
#include "w32_task_fixture.h"

#include "krnl0lib/frame/moduletable.h"
#include "w32/core/w32svc.h"
#include "win32/gdi32.h"
#include "win32/gdi_objects.h"

#include <cstring>
#include <string>
#include <vector>

namespace orvane_test {
namespace {

// Needed on each function type used for a fetched body, and on the callback further down, so that
// both directions use the Microsoft x64 convention.
#define MS __attribute__((ms_abi))
using H = uint64_t;

constexpr uint32_t kSrcCopy = 0xCC0020;
// Red sits in the low byte here and blue in the low byte of quad: rgb(1, 2, 3) is 0x030201 and
// quad(1, 2, 3) is 0x010203. Pens, brushes and SetPixel take the first form, while comparisons
// with bitmap memory need the second.
constexpr uint32_t rgb(uint32_t r, uint32_t g, uint32_t b) { return r | g << 8 | b << 16; }
// A 32-bit pixel as the bits hold it (blue, green, red, unused).
constexpr uint32_t quad(uint32_t r, uint32_t g, uint32_t b) { return b | g << 8 | r << 16; }

// A BITMAPINFOHEADER and room for its colour table.
struct Info {
  // 1024 bytes hold 256 colour entries of 4 bytes, the most an 8-bit image can use.
  uint8_t bytes[40 + 1024] = {};
  // A negative height means that the first row in memory is the top one, which lets a test compute
  // a pixel's index directly from x and y. The fields are copied to their header offsets: size 0,
  // width 4, height 8, planes 12, bit count 14, colours used 32.
  Info(int32_t width, int32_t height, uint16_t bitCount, uint32_t colours = 0) {
    const uint32_t size = 40;
    const uint16_t planes = 1;
    std::memcpy(bytes, &size, 4);
    std::memcpy(bytes + 4, &width, 4);
    std::memcpy(bytes + 8, &height, 4);
    std::memcpy(bytes + 12, &planes, 2);
    std::memcpy(bytes + 14, &bitCount, 2);
    std::memcpy(bytes + 32, &colours, 4);
  }
  // Entries follow the 40-byte header directly. The index must stay within 0 to 255, since entry
  // 255 ends at byte 1064, the end of the array.
  void colour(int index, uint32_t quadValue) { std::memcpy(bytes + 40 + 4 * index, &quadValue, 4); }
};

// Leaves the in-memory gdi32 in place, so calls have real effects on objects and pixels. The call
// log then tells whether an export reached the application or was answered on the kernel side.
class W32Gdi32 : public W32TaskFixture {
 protected:
  void SetUp() override {
    W32TaskFixture::SetUp();
    if (IsSkipped()) return;
    // The log is shared by the process, so it is emptied for each test; the tests compare its
    // whole content or its beginning.
    win32::clearGdiCallLog();
    auto* service = QXC::_SingleInstance<QXC::W32Svc>::instance();
    ASSERT_NE(service, nullptr);
    auto it = service->providers.find(QXC::_string<char>("gdi32.dll"));
    ASSERT_NE(it, service->providers.end());
    provider_ = it->value;
  }

  // The body the loader binds to gdi32.dll!name.
  template <typename F>
  F body(const char* name) {
    // The set is searched with a function record as the key, so a probe carrying the name is built
    // for each lookup. An unknown name fails the test and gives a null pointer.
    QXC::_Ptr<QXC::PeFunction> probe(new QXC::PeFunction(0, QXC::_string<char>(name), -1, 0));
    QXC::PeFunctionSet& set = QXC::ExportProvider::exports(provider_);
    auto it = set.find(probe);
    EXPECT_NE(it, set.end()) << name;
    return it != set.end() ? reinterpret_cast<F>(uintptr_t(it->get()->function)) : nullptr;
  }

  // The names in the order the application received the calls. An export refused on the kernel
  // side leaves no entry.
  static std::vector<std::string> calledNames() {
    std::vector<std::string> names;
    for (const auto& call : win32::gdiCallLog()) names.push_back(call.name);
    return names;
  }

  // Set once in SetUp and read by body() and the table test. It belongs to the service's table and
  // is not deleted here.
  QXC::ExportProvider* provider_ = nullptr;
};

TEST_F(W32Gdi32, EveryExportHasItsWin32ParameterCountAndNoOrdinal) {
  // A sample that covers the range from no parameters to twelve, the longest list used in these
  // tests.
  const std::pair<const char*, int32_t> counts[] = {
      {"GdiFlush", 0},          {"SwapBuffers", 1}, {"ChoosePixelFormat", 2}, {"SetPixelFormat", 3},
      {"EnumFontFamiliesExW", 5}, {"ExtTextOutA", 8}, {"StretchBlt", 11},     {"SetDIBitsToDevice", 12},
  };
  QXC::PeFunctionSet& set = QXC::ExportProvider::exports(provider_);
  for (const auto& [name, count] : counts) {
    QXC::_Ptr<QXC::PeFunction> probe(new QXC::PeFunction(0, QXC::_string<char>(name), -1, 0));
    auto it = set.find(probe);
    ASSERT_NE(it, set.end()) << name;
    EXPECT_EQ(it->get()->argumentCount, count) << name;
  }
  // Counts the whole table, so adding or removing an export means changing this number too.
  EXPECT_EQ(set.size(), 54u);
  for (const auto& record : set) EXPECT_EQ(record->ordinal, 0) << record->name.c_str();
  // The lookup has to miss, which shows that the set answers only for names it holds.
  QXC::_Ptr<QXC::PeFunction> absent(new QXC::PeFunction(0, QXC::_string<char>("StretchDIBits"), -1, 0));
  EXPECT_EQ(set.find(absent), set.end()) << "an export of the real gdi32 that the table lacks";
}

TEST_F(W32Gdi32, AKernelDllDrawsIntoItsDibSectionAndTheApplicationBlitsAndStretchesIt) {
  // This object and the next stay alive to the end of the test, so they cover the whole task.
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  auto CreateCompatibleDC = body<H(MS*)(H)>("CreateCompatibleDC");
  auto CreateDIBSection = body<H(MS*)(H, const void*, uint32_t, void**, H, uint32_t)>("CreateDIBSection");
  auto SelectObject = body<H(MS*)(H, H)>("SelectObject");
  auto CreateSolidBrush = body<H(MS*)(uint32_t)>("CreateSolidBrush");
  auto CreatePen = body<H(MS*)(int32_t, int32_t, uint32_t)>("CreatePen");
  auto Rectangle = body<int32_t(MS*)(H, int32_t, int32_t, int32_t, int32_t)>("Rectangle");
  auto Polyline = body<int32_t(MS*)(H, const void*, int32_t)>("Polyline");
  auto CreateRectRgn = body<H(MS*)(int32_t, int32_t, int32_t, int32_t)>("CreateRectRgn");
  auto CombineRgn = body<int32_t(MS*)(H, H, H, int32_t)>("CombineRgn");
  auto FillRgn = body<int32_t(MS*)(H, H, H)>("FillRgn");
  auto SetPixel = body<uint32_t(MS*)(H, int32_t, int32_t, uint32_t)>("SetPixel");
  auto BitBlt = body<int32_t(MS*)(H, int32_t, int32_t, int32_t, int32_t, H, int32_t, int32_t, uint32_t)>("BitBlt");
  auto StretchBlt = body<int32_t(MS*)(H, int32_t, int32_t, int32_t, int32_t, H, int32_t, int32_t, int32_t, int32_t,
                                      uint32_t)>("StretchBlt");
  auto GetObjectA = body<int32_t(MS*)(H, int32_t, void*)>("GetObjectA");
  auto GetDIBits = body<int32_t(MS*)(H, H, uint32_t, uint32_t, void*, void*, uint32_t)>("GetDIBits");
  auto DeleteObject = body<int32_t(MS*)(H)>("DeleteObject");
  auto DeleteDC = body<int32_t(MS*)(H)>("DeleteDC");

  // Filled inside the task and examined after it. Each holds the 32 x 16 target, 512 pixels.
  std::vector<uint32_t> blitted(32 * 16), readBack(32 * 16);
  ASSERT_TRUE(onTask([&] {
    const H source = CreateCompatibleDC(0);
    ASSERT_NE(source, 0u);
    // 16 pixels wide with the top row first, so pixel (x, y) is pixels[16 * y + x].
    Info info(16, -8, 32);
    void* bits = nullptr;
    const H section = CreateDIBSection(source, info.bytes, 0, &bits, 0, 0);
    ASSERT_NE(section, 0u);
    ASSERT_NE(bits, nullptr) << "the bits have a kernel address";
    auto* pixels = static_cast<uint32_t*>(bits);
    pixels[0] = quad(255, 0, 0);            // (0, 0) written at the kernel address
    // Index 16 x 7 + 15 = 127 is the last of the 128 pixels, so the two writes touch both ends of
    // the section.
    pixels[16 * 7 + 15] = quad(0, 0, 128);  // (15, 7)
    // Drawing on a device context goes to the bitmap selected into it, so the section comes first.
    // The brush and pen must be selected before Rectangle, which uses both at once.
    ASSERT_NE(SelectObject(source, section), 0u);
    ASSERT_NE(SelectObject(source, CreateSolidBrush(rgb(0, 0, 255))), 0u);
    ASSERT_NE(SelectObject(source, CreatePen(0, 1, rgb(0, 255, 0))), 0u);
    // Right and bottom are exclusive: the outline runs along columns and rows 2 and 5, and the
    // fill covers 3 and 4.
    EXPECT_EQ(Rectangle(source, 2, 2, 6, 6), 1);
    const int32_t line[4] = {8, 1, 14, 1};
    EXPECT_EQ(Polyline(source, line, 2), 1);
    // This square covers x 10 to 11 and y 4 to 5, the next x 11 to 12 and y 5 to 6. They share
    // only pixel (11, 5), so their union is not a rectangle and CombineRgn answers 3. The first
    // region is both a source and the destination.
    const H region = CreateRectRgn(10, 4, 12, 6);
    const H other = CreateRectRgn(11, 5, 13, 7);
    EXPECT_EQ(CombineRgn(region, region, other, 2), 3) << "RGN_OR of two overlapping squares is complex";
    EXPECT_EQ(FillRgn(source, region, CreateSolidBrush(rgb(255, 255, 255))), 1);
    EXPECT_EQ(SetPixel(source, 1, 7, rgb(9, 8, 7)), rgb(9, 8, 7));
    // What the application drew is in the kernel's view of the bits.
    EXPECT_EQ(pixels[16 * 2 + 2], quad(0, 255, 0)) << "the outline";
    EXPECT_EQ(pixels[16 * 3 + 3], quad(0, 0, 255)) << "the fill";

    const H target = CreateCompatibleDC(source);
    // Twice the source in both directions, so the plain copy and the enlarged one fit side by
    // side.
    Info targetInfo(32, -16, 32);
    void* targetBits = nullptr;
    const H targetSection = CreateDIBSection(target, targetInfo.bytes, 0, &targetBits, 0, 0);
    ASSERT_NE(targetBits, nullptr);
    ASSERT_NE(SelectObject(target, targetSection), 0u);
    EXPECT_EQ(BitBlt(target, 0, 0, 16, 8, source, 0, 0, kSrcCopy), 1);
    // Source pixel (x, y) fills the 2 x 2 block that starts at (16 + 2x, 2y). The source outline
    // at (2, 2) therefore lands on (20, 4).
    EXPECT_EQ(StretchBlt(target, 16, 0, 16, 16, source, 0, 0, 8, 8, kSrcCopy), 1) << "twice the size";
    // Copied through the kernel address while the section still exists, so the checks after the
    // task do not depend on its memory.
    std::memcpy(blitted.data(), targetBits, blitted.size() * 4);

    uint8_t bitmap[32] = {};
    EXPECT_EQ(GetObjectA(targetSection, 32, bitmap), 32);
    // The pointer field of the 32-byte record lies at offset 24. The application's own address for
    // these bits would be of no use to a kernel DLL, so the field must equal targetBits.
    uint64_t reported;
    std::memcpy(&reported, bitmap + 24, 8);
    EXPECT_EQ(reported, uint64_t(uintptr_t(targetBits))) << "bmBits is the kernel address";

    // The application's own copy of the pixels, read back across.
    Info query(32, -16, 32);
    EXPECT_EQ(GetDIBits(target, targetSection, 0, 16, readBack.data(), query.bytes, 0), 16);
    EXPECT_EQ(DeleteDC(target), 1);
    // The source context goes before its section, because gdi32 does not delete a bitmap that is
    // still selected into a device context.
    EXPECT_EQ(DeleteDC(source), 1);
    EXPECT_EQ(DeleteObject(section), 1);
  }));
  // Index into the 32-pixel-wide target, where the left half of the upper 8 rows is the plain copy
  // of the source.
  auto at = [&](int x, int y) { return blitted[size_t(y) * 32 + size_t(x)]; };
  // Points are chosen on both sides of each edge: (5, 5) is the last outline pixel and (6, 6) the
  // first outside, (13, 1) ends the line and (14, 1) stays empty. For the enlarged half, (22, 6)
  // goes back to source ((22 - 16) / 2, 6 / 2) = (3, 3), which is fill.
  struct Expected {
    int x, y;
    uint32_t pixel;
    const char* what;
  } expected[] = {
      {0, 0, quad(255, 0, 0), "written by the kernel DLL"},
      {15, 7, quad(0, 0, 128), "written by the kernel DLL"},
      {2, 2, quad(0, 255, 0), "the rectangle's outline"},
      {5, 5, quad(0, 255, 0), "the outline's last row and column are inside"},
      {6, 6, 0, "right and bottom are outside"},
      {3, 4, quad(0, 0, 255), "the fill"},
      {8, 1, quad(0, 255, 0), "the line's first point"},
      {13, 1, quad(0, 255, 0), "the line"},
      {14, 1, 0, "a line leaves out its last point"},
      {10, 4, quad(255, 255, 255), "the region"},
      {12, 6, quad(255, 255, 255), "the second square of the region"},
      {10, 6, 0, "outside both squares"},
      {1, 7, quad(9, 8, 7), "SetPixel"},
      {16, 0, quad(255, 0, 0), "stretched (0, 0)"},
      {17, 1, quad(255, 0, 0), "stretched (0, 0)"},
      {20, 4, quad(0, 255, 0), "stretched outline (2, 2)"},
      {22, 6, quad(0, 0, 255), "stretched fill (3, 3)"},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.what);
    EXPECT_EQ(at(e.x, e.y), e.pixel) << e.x << "," << e.y;
  }
  EXPECT_EQ(readBack, blitted) << "the application's pixels are the kernel's";
  // Only the first nine calls are compared. Each creation comes before its SelectObject because it
  // is evaluated as that call's argument.
  const std::vector<std::string> order = {"CreateCompatibleDC", "CreateDIBSection", "SelectObject",
                                          "CreateSolidBrush", "SelectObject", "CreatePen", "SelectObject",
                                          "Rectangle", "Polyline"};
  const auto names = calledNames();
  // Has to hold before the next line, which would otherwise step past the end of names.
  ASSERT_GE(names.size(), order.size());
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + long(order.size())), order);
}

// Each call breaks one rule the kernel side checks and must get 0 back. The made-up handles 1 and
// 2 do no harm to the test, because none of the calls may arrive where a handle is looked up.
TEST_F(W32Gdi32, RefusedArgumentsNeverReachTheApplication) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  auto CreateDIBSection = body<H(MS*)(H, const void*, uint32_t, void**, H, uint32_t)>("CreateDIBSection");
  auto SetDIBitsToDevice = body<int32_t(MS*)(H, int32_t, int32_t, uint32_t, uint32_t, int32_t, int32_t, uint32_t,
                                             uint32_t, const void*, const void*, uint32_t)>("SetDIBitsToDevice");
  auto GetDIBits = body<int32_t(MS*)(H, H, uint32_t, uint32_t, void*, void*, uint32_t)>("GetDIBits");
  auto ExtCreatePen = body<H(MS*)(uint32_t, uint32_t, const void*, uint32_t, const uint32_t*)>("ExtCreatePen");
  auto ChoosePixelFormat = body<int32_t(MS*)(H, const void*)>("ChoosePixelFormat");
  auto SetPixelFormat = body<int32_t(MS*)(H, int32_t, const void*)>("SetPixelFormat");
  auto PolyPolyline = body<int32_t(MS*)(H, const void*, const uint32_t*, uint32_t)>("PolyPolyline");
  auto GetPaletteEntries = body<uint32_t(MS*)(H, uint32_t, uint32_t, void*)>("GetPaletteEntries");
  ASSERT_TRUE(onTask([&] {
    void* bits = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(CreateDIBSection(0, Info(16, 16, 32).bytes, 0, &bits, 0x99, 0), 0u) << "a section handle";
    EXPECT_EQ(bits, reinterpret_cast<void*>(0x1234)) << "the bits pointer is left alone";
    // The row size is 0x40000000 pixels x 4 bytes = 2^32, which would become 0 if kept in 32 bits.
    Info huge(0x40000000, 1, 32);
    EXPECT_EQ(CreateDIBSection(0, huge.bytes, 0, &bits, 0, 0), 0u) << "a stride past 32 bits";
    // Claims 100000 colours, where 8 bits a pixel can address 256. Sizing the table from the claim
    // would read far beyond the 1064 bytes of the Info.
    Info manyColours(4, 4, 8, 100000);
    uint8_t pixels[64] = {};
    EXPECT_EQ(SetDIBitsToDevice(1, 0, 0, 4, 4, 0, 0, 0, 4, pixels, manyColours.bytes, 0), 0) << "a table past 256";
    // Starts as a valid header; only its size field is then lowered to 12, so that field alone
    // causes the refusal.
    Info core(4, 4, 8);
    const uint32_t coreSize = 12;
    std::memcpy(core.bytes, &coreSize, 4);
    EXPECT_EQ(GetDIBits(1, 2, 0, 4, pixels, core.bytes, 0), 0) << "a header smaller than its fields";
    const uint32_t dibBrush[4] = {5, 0, 0, 0};  // BS_DIBPATTERN
    EXPECT_EQ(ExtCreatePen(0x10000, 3, dibBrush, 0, nullptr), 0u);
    // The fields are the size 40, the version 1 and, from offset 4, the flags 0x24.
    uint8_t descriptor[40] = {40, 0, 1, 0, 0x24, 0};  // PFD_SUPPORT_OPENGL
    EXPECT_EQ(ChoosePixelFormat(1, descriptor), 0);
    // SetPixelFormat does not refuse those flags, so the size is changed to 52 to give it a
    // reason.
    descriptor[0] = 52;
    EXPECT_EQ(SetPixelFormat(1, 1, descriptor), 0);
    // The first count is valid and the second has its top bit set, so checking only the first one
    // would not be enough.
    const uint32_t counts[2] = {3, 0x80000000u};
    EXPECT_EQ(PolyPolyline(1, pixels, counts, 2), 0) << "a negative count";
    // 0x40000000 entries x 4 bytes is 2^32, again 0 in 32 bits. The buffer has just 64 bytes, so
    // the refusal must come before anything is copied.
    EXPECT_EQ(GetPaletteEntries(1, 0, 0x40000000u, pixels), 0u) << "entries past 2 GB";
  }));
  // The message is evaluated only when the expectation fails, and then the list has a first
  // element; front() on an empty list would be undefined.
  EXPECT_TRUE(calledNames().empty()) << calledNames().front();
}

TEST_F(W32Gdi32, ExtCreatePenSendsTheBoundedDashesAndTheApplicationChecksTheRest) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  auto ExtCreatePen = body<H(MS*)(uint32_t, uint32_t, const void*, uint32_t, const uint32_t*)>("ExtCreatePen");
  uint32_t dashes[20];
  // The values run from 1 to 20, so the dashes that arrive can be told apart by number.
  for (uint32_t i = 0; i < 20; ++i) dashes[i] = i + 1;
  const uint32_t solid[4] = {0, rgb(1, 2, 3), 0, 0};
  const uint32_t hatched[4] = {7, 0, 0, 0};  // BS_DIBPATTERN8X8 crosses; Windows refuses it there
  H user = 0, plain = 0, negative = 0, pattern = 0;
  ASSERT_TRUE(onTask([&] {
    user = ExtCreatePen(0x10007, 2, solid, 20, dashes);       // geometric, user style
    // Dashes are passed although the style has no use for them. Count and array both cross as 0,
    // as the log shows below.
    plain = ExtCreatePen(0, 1, solid, 3, dashes);             // cosmetic solid
    // As an unsigned number this count is 4294967295. It crosses as 0 dashes with a null array,
    // and the application then refuses the pen.
    negative = ExtCreatePen(0x10007, 2, solid, uint32_t(-1), dashes);
    pattern = ExtCreatePen(0x10000, 2, hatched, 0, nullptr);
  }));
  EXPECT_NE(user, 0u) << "16 dashes reach the application";
  EXPECT_NE(plain, 0u) << "no dashes for a solid style";
  EXPECT_EQ(negative, 0u) << "a user style without dashes";
  EXPECT_EQ(pattern, 0u);
  const auto log = win32::gdiCallLog();
  // All four calls arrived, so the two zero handles are the application's refusals and not the
  // kernel side's.
  ASSERT_EQ(log.size(), 4u);
  for (const auto& call : log) EXPECT_EQ(call.name, "ExtCreatePen");
  EXPECT_EQ(log[0].arguments[3], 16u);
  EXPECT_EQ(log[1].arguments[3], 0u);
  EXPECT_EQ(log[1].arguments[4], 0u) << "a null style array";
  EXPECT_EQ(log[2].arguments[3], 0u);
  EXPECT_EQ(log[2].arguments[4], 0u);
  // Taken before the lookup and held while the pen is read, since find returns a pointer to the
  // shared object and not a copy. It comes after the task, whose calls work on the same objects.
  std::lock_guard guard(win32::gdi::lock());
  const win32::gdi::Object* pen = win32::gdi::find(user);
  ASSERT_NE(pen, nullptr);
  // Of the 20 dashes given, the first 16 are kept in order, with the values 1 to 16.
  EXPECT_EQ(pen->penDashes, std::vector<uint32_t>(dashes, dashes + 16));
}

TEST_F(W32Gdi32, GetObjectTranslatesOnlyBitmapsWhoseBitsTheKernelHas) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  auto CreateCompatibleDC = body<H(MS*)(H)>("CreateCompatibleDC");
  auto CreateCompatibleBitmap = body<H(MS*)(H, int32_t, int32_t)>("CreateCompatibleBitmap");
  auto CreateDIBSection = body<H(MS*)(H, const void*, uint32_t, void**, H, uint32_t)>("CreateDIBSection");
  auto GetObjectW = body<int32_t(MS*)(H, int32_t, void*)>("GetObjectW");
  auto GetObjectA = body<int32_t(MS*)(H, int32_t, void*)>("GetObjectA");
  ASSERT_TRUE(onTask([&] {
    const H dc = CreateCompatibleDC(0);
    const H compatible = CreateCompatibleBitmap(dc, 8, 8);
    ASSERT_NE(compatible, 0u);
    uint8_t bitmap[32];
    // A nonzero pattern, so that the zero pointer read below must have been written by the call.
    std::memset(bitmap, 0xAB, sizeof bitmap);
    // The record is filled in even though the result is 0, so a caller cannot take 0 to mean an
    // untouched buffer.
    EXPECT_EQ(GetObjectW(compatible, 32, bitmap), 0) << "no kernel bits";
    uint64_t bits;
    std::memcpy(&bits, bitmap + 24, 8);
    EXPECT_EQ(bits, 0u);
    int32_t width;
    std::memcpy(&width, bitmap + 4, 4);
    EXPECT_EQ(width, 8) << "the rest is the application's answer";

    void* kernelBits = nullptr;
    const H section = CreateDIBSection(dc, Info(8, 8, 24).bytes, 0, &kernelBits, 0, 0);
    ASSERT_NE(kernelBits, nullptr);
    uint8_t dibSection[104] = {};
    // The requested size picks the behaviour: at 104 bytes the pointer field keeps the
    // application's address, while at 32 bytes, further down, the same section reports its kernel
    // address.
    EXPECT_EQ(GetObjectA(section, 104, dibSection), 104);
    std::memcpy(&bits, dibSection + 24, 8);
    EXPECT_NE(bits, 0u);
    EXPECT_NE(bits, uint64_t(uintptr_t(kernelBits))) << "a DIBSECTION keeps the application's address";
    // With no buffer the size of 32 is ignored and the answer is the length of the section's full
    // record.
    EXPECT_EQ(GetObjectA(section, 32, nullptr), 104) << "no buffer: the application's answer";
    EXPECT_EQ(GetObjectA(section, 32, bitmap), 32);
    std::memcpy(&bits, bitmap + 24, 8);
    EXPECT_EQ(bits, uint64_t(uintptr_t(kernelBits)));
  }));
}

// The kernel DLL's callback of a font enumeration: what it was called with.
struct FontSeen {
  int calls = 0;
  char16_t face[9] = {};
  uint32_t type = 0;
  int64_t lParam = 0;
};
// Global because the callback is a plain function. Its lParam could carry a pointer, but here it
// is itself a value under test.
FontSeen fontSeen;

// Has the MS mark because it plays the part of kernel DLL code, which expects its arguments in
// that convention even when the call starts in the application.
int32_t MS fontCallback(const void* logfont, const void* /*metrics*/, uint32_t type, int64_t lParam) {
  ++fontSeen.calls;
  // The face name follows five 32-bit fields and eight single bytes, 20 + 8 = 28. Sixteen bytes
  // are eight UTF-16 characters, the length of "Fixedsys".
  std::memcpy(fontSeen.face, static_cast<const uint8_t*>(logfont) + 28, 16);
  fontSeen.type = type;
  fontSeen.lParam = lParam;
  // Differs from the 1 that an enumeration without a match returns, so the test can tell where its
  // result came from.
  return 7;
}

TEST_F(W32Gdi32, AFontEnumerationCallsTheKernelDllsCallbackInItsOwnConvention) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  auto CreateCompatibleDC = body<H(MS*)(H)>("CreateCompatibleDC");
  auto EnumFontFamiliesExW =
      body<int32_t(MS*)(H, void*, const void*, int64_t, uint32_t)>("EnumFontFamiliesExW");
  // Clears what an earlier run in the same process may have left in the global.
  fontSeen = {};
  int32_t result = 0, unmatched = 0;
  uint8_t logfont[92] = {};
  ASSERT_TRUE(onTask([&] {
    const H dc = CreateCompatibleDC(0);
    logfont[23] = 1;  // DEFAULT_CHARSET, any face
    // The lParam is negative and needs more than 32 bits, so both a lost sign and a cut to 32 bits
    // would show in fontSeen.
    result = EnumFontFamiliesExW(dc, logfont, reinterpret_cast<const void*>(&fontCallback), -0x123456789, 0);
    uint8_t other[92] = {};
    other[23] = 1;
    // The low byte of the first face character; the byte after it is zero, so the name reads "Z".
    other[28] = 'Z';
    unmatched = EnumFontFamiliesExW(dc, other, reinterpret_cast<const void*>(&fontCallback), 5, 0);
  }));
  EXPECT_EQ(result, 7) << "the callback's answer ends the enumeration";
  EXPECT_EQ(unmatched, 1) << "no font of that name: the callback is not called";
  // One call for both enumerations together. The second one therefore never reached the callback,
  // and the recorded lParam is still that of the first.
  EXPECT_EQ(fontSeen.calls, 1);
  EXPECT_EQ(std::u16string(fontSeen.face), u"Fixedsys");
  EXPECT_EQ(fontSeen.type, 1u) << "RASTER_FONTTYPE";
  EXPECT_EQ(fontSeen.lParam, -0x123456789) << "lParam crosses as a 64-bit integer";
}

}  // namespace
}  // namespace orvane_test
