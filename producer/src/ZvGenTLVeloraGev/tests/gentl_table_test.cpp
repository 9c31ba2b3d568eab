// Every export of the loaded library called out of order, with handles it
// never gave out, null pointers and short buffers: each answers its GC_ERR_
// code, and the library keeps working afterwards.
#include "GenTLLibrary.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <string>
#include <vector>

namespace {

std::string libraryPath() { return QN_GENTL_CTI_PATH; }

// One row of the table. The closure supplies usable values for the other arguments, so the handle
// is what decides the answer. The handle is a plain void pointer, so the same bad address can be
// tried as a system, interface, device, stream, port or event.
struct Call {
  const char* name;
  std::function<GC_ERROR(GenTLLibrary&, void* handle)> call;
  GC_ERROR beforeInit;     // before GCInitLib
  GC_ERROR unknownHandle;  // initialised, with a handle never given out
};

// Builds the rows for the exports that take a handle. There are 54 of them; with GCInitLib,
// GCCloseLib, GCGetInfo, GCGetLastError and TLOpen, which take none and are tested separately,
// they make up the 59 that the count test expects. A new export needs a row here or a test of its
// own.
std::vector<Call> everyExport() {
  // These are static because the closures run after this function has returned, when ordinary
  // locals would be gone. Statics need no capture, so the rows capture by value only where they
  // use sz. The rows share them, so no row may rely on their content.
  static char buffer[64];
  static size_t size;
  static INFO_DATATYPE type;
  static uint32_t count;
  static bool8_t changed;
  static void* out;
  static PORT_REGISTER_STACK_ENTRY entries[1];
  // Starts at zero and is not set here, so the stacked calls begin by stating no entries.
  static size_t entryCount;
  // Restores the size to 64 at each call. A library function may write the size it needs through
  // this pointer, and without the reset that number would become the input of the next row.
  auto sz = [] {
    size = sizeof buffer;
    return &size;
  };
  // The usual pair of answers. Three rows near the end differ in the second: they expect
  // GC_ERR_NOT_IMPLEMENTED whatever the handle, yet still GC_ERR_NOT_INITIALIZED before GCInitLib,
  // so the initialised test has to come first there too.
  constexpr GC_ERROR NI = GC_ERR_NOT_INITIALIZED;
  constexpr GC_ERROR IH = GC_ERR_INVALID_HANDLE;
  using L = GenTLLibrary;
  return {
      {"GCReadPort", [=](L& l, void* h) { return l.GCReadPort(h, 0x10000, buffer, sz()); }, NI, IH},
      {"GCWritePort", [=](L& l, void* h) { return l.GCWritePort(h, 0x50510, buffer, sz()); }, NI, IH},
      {"GCReadPortStacked", [](L& l, void* h) { return l.GCReadPortStacked(h, entries, &entryCount); }, NI, IH},
      {"GCWritePortStacked", [](L& l, void* h) { return l.GCWritePortStacked(h, entries, &entryCount); }, NI, IH},
      {"GCGetPortInfo", [=](L& l, void* h) { return l.GCGetPortInfo(h, PORT_INFO_ID, &type, buffer, sz()); }, NI, IH},
      {"GCGetNumPortURLs", [](L& l, void* h) { return l.GCGetNumPortURLs(h, &count); }, NI, IH},
      {"GCGetPortURL", [=](L& l, void* h) { return l.GCGetPortURL(h, buffer, sz()); }, NI, IH},
      {"GCGetPortURLInfo", [=](L& l, void* h) { return l.GCGetPortURLInfo(h, 0, URL_INFO_URL, &type, buffer, sz()); },
       NI, IH},
      {"GCRegisterEvent", [](L& l, void* h) { return l.GCRegisterEvent(h, EVENT_NEW_BUFFER, &out); }, NI, IH},
      {"GCUnregisterEvent", [](L& l, void* h) { return l.GCUnregisterEvent(h, EVENT_NEW_BUFFER); }, NI, IH},
      {"EventGetData", [=](L& l, void* h) { return l.EventGetData(h, buffer, sz(), 0); }, NI, IH},
      {"EventGetDataInfo",
       [=](L& l, void* h) { return l.EventGetDataInfo(h, buffer, sizeof buffer, EVENT_DATA_ID, &type, buffer, sz()); },
       NI, IH},
      {"EventGetInfo", [=](L& l, void* h) { return l.EventGetInfo(h, EVENT_SIZE_MAX, &type, buffer, sz()); }, NI, IH},
      {"EventFlush", [](L& l, void* h) { return l.EventFlush(h); }, NI, IH},
      {"EventKill", [](L& l, void* h) { return l.EventKill(h); }, NI, IH},
      {"TLClose", [](L& l, void* h) { return l.TLClose(h); }, NI, IH},
      {"TLGetInfo", [=](L& l, void* h) { return l.TLGetInfo(h, TL_INFO_ID, &type, buffer, sz()); }, NI, IH},
      {"TLGetNumInterfaces", [](L& l, void* h) { return l.TLGetNumInterfaces(h, &count); }, NI, IH},
      {"TLGetInterfaceID", [=](L& l, void* h) { return l.TLGetInterfaceID(h, 0, buffer, sz()); }, NI, IH},
      {"TLGetInterfaceInfo",
       [=](L& l, void* h) { return l.TLGetInterfaceInfo(h, "devA", INTERFACE_INFO_ID, &type, buffer, sz()); }, NI, IH},
      {"TLOpenInterface", [](L& l, void* h) { return l.TLOpenInterface(h, "devA", &out); }, NI, IH},
      {"TLUpdateInterfaceList", [](L& l, void* h) { return l.TLUpdateInterfaceList(h, &changed, 0); }, NI, IH},
      {"IFClose", [](L& l, void* h) { return l.IFClose(h); }, NI, IH},
      {"IFGetInfo", [=](L& l, void* h) { return l.IFGetInfo(h, INTERFACE_INFO_ID, &type, buffer, sz()); }, NI, IH},
      {"IFGetNumDevices", [](L& l, void* h) { return l.IFGetNumDevices(h, &count); }, NI, IH},
      {"IFGetDeviceID", [=](L& l, void* h) { return l.IFGetDeviceID(h, 0, buffer, sz()); }, NI, IH},
      {"IFUpdateDeviceList", [](L& l, void* h) { return l.IFUpdateDeviceList(h, &changed, 0); }, NI, IH},
      {"IFGetDeviceInfo", [=](L& l, void* h) { return l.IFGetDeviceInfo(h, "cam", 0, &type, buffer, sz()); }, NI, IH},
      {"IFOpenDevice", [](L& l, void* h) { return l.IFOpenDevice(h, "cam", 0, &out); }, NI, IH},
      {"IFGetParentTL", [](L& l, void* h) { return l.IFGetParentTL(h, &out); }, NI, IH},
      {"DevGetPort", [](L& l, void* h) { return l.DevGetPort(h, &out); }, NI, IH},
      {"DevGetNumDataStreams", [](L& l, void* h) { return l.DevGetNumDataStreams(h, &count); }, NI, IH},
      {"DevGetDataStreamID", [=](L& l, void* h) { return l.DevGetDataStreamID(h, 0, buffer, sz()); }, NI, IH},
      {"DevOpenDataStream", [](L& l, void* h) { return l.DevOpenDataStream(h, "s", &out); }, NI, IH},
      {"DevGetInfo", [=](L& l, void* h) { return l.DevGetInfo(h, 0, &type, buffer, sz()); }, NI, IH},
      {"DevClose", [](L& l, void* h) { return l.DevClose(h); }, NI, IH},
      {"DevGetParentIF", [](L& l, void* h) { return l.DevGetParentIF(h, &out); }, NI, IH},
      {"DSAnnounceBuffer", [](L& l, void* h) { return l.DSAnnounceBuffer(h, buffer, sizeof buffer, nullptr, &out); },
       NI, IH},
      {"DSAllocAndAnnounceBuffer", [](L& l, void* h) { return l.DSAllocAndAnnounceBuffer(h, 64, nullptr, &out); }, NI,
       IH},
      {"DSFlushQueue", [](L& l, void* h) { return l.DSFlushQueue(h, 0); }, NI, IH},
      {"DSStartAcquisition", [](L& l, void* h) { return l.DSStartAcquisition(h, 0, 1); }, NI, IH},
      {"DSStopAcquisition", [](L& l, void* h) { return l.DSStopAcquisition(h, 0); }, NI, IH},
      {"DSGetInfo", [=](L& l, void* h) { return l.DSGetInfo(h, 0, &type, buffer, sz()); }, NI, IH},
      {"DSGetBufferID", [](L& l, void* h) { return l.DSGetBufferID(h, 0, &out); }, NI, IH},
      {"DSRevokeBuffer", [](L& l, void* h) { return l.DSRevokeBuffer(h, h, &out, &out); }, NI, IH},
      {"DSQueueBuffer", [](L& l, void* h) { return l.DSQueueBuffer(h, h); }, NI, IH},
      {"DSGetBufferInfo", [=](L& l, void* h) { return l.DSGetBufferInfo(h, h, 0, &type, buffer, sz()); }, NI, IH},
      {"DSClose", [](L& l, void* h) { return l.DSClose(h); }, NI, IH},
      {"DSGetParentDev", [](L& l, void* h) { return l.DSGetParentDev(h, &out); }, NI, IH},
      {"DSGetBufferChunkData",
       [](L& l, void* h) {
         // Declared inside the closure, so it lives as long as the call that uses it and needs no
         // static.
         size_t n = 0;
         return l.DSGetBufferChunkData(h, h, nullptr, &n);
       },
       NI, GC_ERR_NOT_IMPLEMENTED},
      {"DSGetNumBufferParts", [](L& l, void* h) { return l.DSGetNumBufferParts(h, h, &count); }, NI,
       GC_ERR_NOT_IMPLEMENTED},
      {"DSGetBufferPartInfo", [=](L& l, void* h) { return l.DSGetBufferPartInfo(h, h, 0, 0, &type, buffer, sz()); },
       NI, GC_ERR_NOT_IMPLEMENTED},
      {"ZvForceIPConfig", [](L& l, void* h) { return l.ZvForceIPConfig(h, 0, 0, 0, 0); }, NI, IH},
      {"ZvSetIPConfig", [](L& l, void* h) { return l.ZvSetIPConfig(h, 0, 0, 0, 0, 0); }, NI, IH},
  };
}

// GoogleTest builds a new fixture for each test, so each one constructs its own GenTLLibrary. The
// tests therefore call GCInitLib themselves and end with GCCloseLib.
class GenTLTable : public ::testing::Test {
 protected:
  GenTLLibrary library{libraryPath()};
  // Reads the code without the text: a null text pointer makes the call report only the code and
  // the size needed. It works only between GCInitLib and GCCloseLib, and on the thread whose
  // failure is wanted.
  GC_ERROR lastError() {
    GC_ERROR code = 0;
    size_t size = 0;
    EXPECT_EQ(library.GCGetLastError(&code, nullptr, &size), GC_ERR_SUCCESS);
    return code;
  }
};

// Read before any export is called, so the number can depend only on constructing the
// GenTLLibrary.
TEST_F(GenTLTable, TheLibraryExportsTheFiftyNineFunctions) { EXPECT_EQ(library.resolved, 59); }

// Runs the table twice. The first pass uses null, which would be an invalid handle later, so its
// answer shows that the initialised test precedes the handle test. The second makes 54 times 5
// calls, each followed by a look at the stored error.
TEST_F(GenTLTable, EveryHandleFunctionAnswersBeforeInitAndForUnknownHandles) {
  std::vector<Call> calls = everyExport();
  for (const Call& c : calls) EXPECT_EQ(c.call(library, nullptr), c.beforeInit) << c.name << " before GCInitLib";
  ASSERT_EQ(library.GCInitLib(), GC_ERR_SUCCESS);
  // Addresses the library never handed out: null, the caller's stack, a
  // heap block, unmapped low memory and all bits set. None may be dereferenced.
  int onStack = 0;
  // Readable memory with a non-zero pattern: a library that looked inside the handle would find
  // plausible junk here, while the low address and the all-ones address would more likely fault.
  std::vector<char> heap(4096, 0x55);
  void* handles[] = {nullptr, &onStack, heap.data(), reinterpret_cast<void*>(uintptr_t{0x1000}), reinterpret_cast<void*>(~uintptr_t{0})};
  for (const Call& c : calls) {
    for (void* h : handles) {
      // Rows that take both a stream and a buffer get the same bad address for both.
      EXPECT_EQ(c.call(library, h), c.unknownHandle) << c.name << " handle " << h;
      // Must follow directly, because the next failing call on this thread replaces the stored
      // code.
      EXPECT_EQ(lastError(), c.unknownHandle) << c.name << " stores its failure";
    }
  }
  // The close still succeeds after all the refused calls, so none of them has damaged the
  // library's state.
  EXPECT_EQ(library.GCCloseLib(), GC_ERR_SUCCESS);
}

TEST_F(GenTLTable, TheLifeCycleRefusesOutOfOrderCalls) {
  TL_HANDLE system = nullptr;
  EXPECT_EQ(library.GCCloseLib(), GC_ERR_NOT_INITIALIZED);
  EXPECT_EQ(library.TLOpen(&system), GC_ERR_NOT_INITIALIZED);
  INFO_DATATYPE type = 0;
  char text[64];
  size_t size = sizeof text;
  EXPECT_EQ(library.GCGetInfo(TL_INFO_ID, &type, text, &size), GC_ERR_NOT_INITIALIZED);
  GC_ERROR code = 0;
  // The error query is itself refused before GCInitLib, so for early failures the return value is
  // all a caller has.
  EXPECT_EQ(library.GCGetLastError(&code, text, &size), GC_ERR_NOT_INITIALIZED);
  // A null place for the new buffer's handle. It is typed so that the call matches the parameter.
  BUFFER_HANDLE* noBuffer = nullptr;
  EXPECT_EQ(library.DSAnnounceBuffer(nullptr, text, sizeof text, nullptr, noBuffer), GC_ERR_INVALID_PARAMETER)
      << "checked before the initialised test";

  ASSERT_EQ(library.GCInitLib(), GC_ERR_SUCCESS);
  // A second start is refused and not counted, so the single GCCloseLib below ends the session and
  // the one after it finds nothing open.
  EXPECT_EQ(library.GCInitLib(), GC_ERR_RESOURCE_IN_USE);
  EXPECT_EQ(library.TLOpen(nullptr), GC_ERR_INVALID_PARAMETER);
  // The stream handle is null as well, yet the answer is the parameter error: the output pointer
  // is checked before the handle. IFGetParentTL below keeps the same order.
  EXPECT_EQ(library.DSAnnounceBuffer(nullptr, text, sizeof text, nullptr, noBuffer), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(library.IFGetParentTL(nullptr, nullptr), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(library.GCCloseLib(), GC_ERR_SUCCESS);
  EXPECT_EQ(library.GCCloseLib(), GC_ERR_NOT_INITIALIZED);
  ASSERT_EQ(library.GCInitLib(), GC_ERR_SUCCESS) << "a new start after a close";
  // Set again because the earlier calls were given a pointer to it and it is an input here.
  size = sizeof text;
  EXPECT_EQ(library.GCGetInfo(TL_INFO_ID, &type, text, &size), GC_ERR_SUCCESS);
  EXPECT_EQ(std::string(text), "QNGenTLGevVelora");
  EXPECT_EQ(library.GCCloseLib(), GC_ERR_SUCCESS);
}

TEST_F(GenTLTable, GCGetInfoAndGCGetLastErrorCheckTheirBuffers) {
  ASSERT_EQ(library.GCInitLib(), GC_ERR_SUCCESS);
  INFO_DATATYPE type = 0;
  char text[64];
  // One byte less than the 4 this answer needs. The call must refuse, put 4 in size and leave the
  // fourth byte of text alone, which the 'x' fill makes visible.
  size_t size = 3;
  std::memset(text, 'x', sizeof text);
  EXPECT_EQ(library.GCGetInfo(TL_INFO_TLTYPE, &type, text, &size), GC_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(text[3], 'x') << "nothing written past the stated size";
  EXPECT_EQ(library.GCGetInfo(TL_INFO_TLTYPE, nullptr, text, &size), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(library.GCGetInfo(TL_INFO_TLTYPE, &type, text, nullptr), GC_ERR_INVALID_PARAMETER);
  // An unknown command. Its code is what the queries below expect to find, so no other failing
  // call may be put between them.
  EXPECT_EQ(library.GCGetInfo(99, &type, text, &size), GC_ERR_NOT_IMPLEMENTED);

  // The last failure of this thread: GC_ERR_NOT_IMPLEMENTED.
  GC_ERROR code = 0;
  size_t needed = 0;
  ASSERT_EQ(library.GCGetLastError(&code, nullptr, &needed), GC_ERR_SUCCESS);
  EXPECT_EQ(code, GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(needed, std::strlen("GC_ERR_NOT_IMPLEMENTED") + 1);
  // 22, one less than the 23 bytes of the name with its terminating zero. Unlike GCGetInfo, this
  // function does not put the needed size into a size that is too small.
  size = needed - 1;
  // Cleared so that a code written by the refused call would show.
  code = 0;
  EXPECT_EQ(library.GCGetLastError(&code, text, &size), GC_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, needed - 1) << "neither size nor code written";
  EXPECT_EQ(code, 0);
  size = needed;
  // Still the same failure: neither the earlier successful query nor the one refused for its size
  // has replaced it.
  ASSERT_EQ(library.GCGetLastError(&code, text, &size), GC_ERR_SUCCESS);
  EXPECT_EQ(std::string(text), "GC_ERR_NOT_IMPLEMENTED");
  EXPECT_EQ(library.GCGetLastError(nullptr, text, &size), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(library.GCGetLastError(&code, text, nullptr), GC_ERR_INVALID_PARAMETER);

  // Another thread has its own last error.
  std::string other;
  // The new thread needs no GCInitLib of its own. The code starts at -1, so the 0 in the result
  // must have been written by the library. The join comes before other is read.
  std::thread([&] {
    GC_ERROR c = -1;
    char t[32];
    size_t s = sizeof t;
    library.GCGetLastError(&c, t, &s);
    other = std::to_string(c) + " " + t;
  }).join();
  EXPECT_EQ(other, "0 No Error");
  EXPECT_EQ(library.GCCloseLib(), GC_ERR_SUCCESS);
}

// The library brings the PC of the process's machine description up on the
// system's first open: a description it cannot read leaves no driver, and
// the system stays closed without harm to the library.
TEST_F(GenTLTable, WithoutASimulatedPcTheSystemDoesNotOpen) {
  const std::string missing = "/nonexistent/orvane-machine-" + std::to_string(getpid()) + ".txt";
  // Set before the first TLOpen, which is when the description is read. The variable belongs to
  // the whole process, so it is removed at the end for the tests that follow.
  setenv("ORVANE_MACHINE", missing.c_str(), 1);
  ASSERT_EQ(library.GCInitLib(), GC_ERR_SUCCESS);
  TL_HANDLE system = nullptr;
  EXPECT_EQ(library.TLOpen(&system), GC_ERR_ERROR);
  EXPECT_EQ(system, nullptr);
  // The failed open left system null, and closing that is an ordinary invalid handle.
  EXPECT_EQ(library.TLClose(system), GC_ERR_INVALID_HANDLE);
  EXPECT_EQ(library.GCCloseLib(), GC_ERR_SUCCESS);
  ASSERT_EQ(library.GCInitLib(), GC_ERR_SUCCESS);
  EXPECT_EQ(library.TLOpen(&system), GC_ERR_ERROR) << "the next open tries again, with the same answer";
  EXPECT_EQ(library.GCCloseLib(), GC_ERR_SUCCESS);
  unsetenv("ORVANE_MACHINE");
}

}  // namespace
