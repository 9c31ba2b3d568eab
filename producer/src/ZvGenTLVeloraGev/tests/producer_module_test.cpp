// The module base and its helpers, seen through the system module (every
// module shares this port code): info writers, port information, URL,
// register description, stacked access, events, text helpers.
#include "ZvGenTLEvent.h"
#include "ZvGenTLHelpers.h"
#include "ZvGenTLInfo.h"
#include "ZvGenTLLog.h"
#include "ZvGenTLResources.h"
#include "ZvGevSystem.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The tests reach the shared module code through two concrete modules: a ZvGevSystem built without
// a backend and never opened, and a small stream-like module that exists to accept two event
// types. The free functions, such as the info writers, the severity mapping and the text helpers,
// are run from tables of cases. Expected description bytes and sizes are loaded from the library's
// own resource, so the tests follow a changed XML. The buffer checks share one convention: a null
// buffer asks for the size, and a short one is refused.
TEST(ProducerLog, LevelFlagsMapToSeverities) {
  struct Case {
    int flag;
    ZvLogSeverity severity;
  };
  // The flag is looked up as a whole value, not bit by bit: 3 combines 1 (Fatal) and 2 (Error) yet
  // gives Info, and so does -1, which has every bit set. Info is thus also the answer for values
  // without an entry of their own.
  const Case cases[] = {
      {1, ZvLogSeverity::Fatal},   {2, ZvLogSeverity::Error},          {4, ZvLogSeverity::Warning},
      {16, ZvLogSeverity::Error},  {32, ZvLogSeverity::Debug},         {0x10000000, ZvLogSeverity::Warning},
      {8, ZvLogSeverity::Info},    {-1, ZvLogSeverity::Info},          {0, ZvLogSeverity::Info},
      {3, ZvLogSeverity::Info},
  };
  for (const Case& c : cases) EXPECT_EQ(ZvGenTLLog::SeverityOf(c.flag), c.severity) << c.flag;
}

// Lambdas without captures give the writers one function pointer type, so the loop can put each
// through the same four calls: no size pointer, size query, short buffer, ample buffer.
TEST(InfoWriters, EachReportsTypeAndSizeAndRefusesShortBuffers) {
  struct Case {
    const char* name;
    GC_ERROR (*write)(INFO_DATATYPE*, void*, size_t*);
    INFO_DATATYPE type;
    size_t size;
  };
  // The string's size of 4 is the three letters of GEV and the terminating zero. The size of 8 for
  // ptr and sizet holds on a 64-bit build only.
  const Case cases[] = {
      {"string", [](INFO_DATATYPE* t, void* b, size_t* s) { return WriteInfoString("GEV", t, b, s); },
       INFO_DATATYPE_STRING, 4},
      {"int32", [](INFO_DATATYPE* t, void* b, size_t* s) { return WriteInfoInt32(-5, t, b, s); }, INFO_DATATYPE_INT32, 4},
      {"uint32", [](INFO_DATATYPE* t, void* b, size_t* s) { return WriteInfoUInt32(5, t, b, s); }, INFO_DATATYPE_UINT32, 4},
      {"uint64", [](INFO_DATATYPE* t, void* b, size_t* s) { return WriteInfoUInt64(5, t, b, s); }, INFO_DATATYPE_UINT64, 8},
      {"ptr", [](INFO_DATATYPE* t, void* b, size_t* s) { return WriteInfoPtr(b, t, b, s); }, INFO_DATATYPE_PTR, 8},
      {"bool8", [](INFO_DATATYPE* t, void* b, size_t* s) { return WriteInfoBool8(true, t, b, s); }, INFO_DATATYPE_BOOL8, 1},
      {"sizet", [](INFO_DATATYPE* t, void* b, size_t* s) { return WriteInfoSizeT(7, t, b, s); }, INFO_DATATYPE_SIZET, 8},
      {"buffer",
       [](INFO_DATATYPE* t, void* b, size_t* s) {
         static const uint8_t bytes[5] = {1, 2, 3, 4, 5};
         return WriteInfoBuffer(bytes, sizeof bytes, t, b, s);
       },
       INFO_DATATYPE_BUFFER, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t buffer[16];
    INFO_DATATYPE type = 0;
    // The size pointer is required even with a buffer present, since without it the writer could
    // not know the buffer's length.
    EXPECT_EQ(c.write(&type, buffer, nullptr), GC_ERR_INVALID_PARAMETER);
    size_t size = 0;
    EXPECT_EQ(c.write(&type, nullptr, &size), GC_ERR_SUCCESS);  // size query
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(type, c.type);
    std::memset(buffer, 0xAA, sizeof buffer);
    // For bool8 this gives 0, so the case also shows that a zero size with a real buffer counts as
    // too short and is not taken for a size query.
    size = c.size - 1;
    EXPECT_EQ(c.write(&type, buffer, &size), GC_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(buffer[0], 0xAA) << "nothing copied into a short buffer";
    size = sizeof buffer;
    // The writers accept a null type pointer, whereas GetPortInfo refuses one with
    // GC_ERR_INVALID_PARAMETER, as the port information test checks.
    EXPECT_EQ(c.write(nullptr, buffer, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(buffer[c.size], 0xAA) << "nothing written past the value";
  }
}

class SystemPort : public ::testing::Test {
 protected:
  // There is no backend link here, so tests on this fixture must keep to calls that the module
  // answers without being opened.
  ZvGevSystem system{nullptr};
};

TEST_F(SystemPort, PortInfoAnswersEveryCommandAndZeroFillsFirst) {
  struct Case {
    PORT_INFO_CMD command;
    INFO_DATATYPE type;
    std::string text;  // for strings
    uint8_t flag;      // for bool8
  };
  const Case cases[] = {
      {PORT_INFO_ID, INFO_DATATYPE_STRING, "QNGenTLGevVelora", 0},
      {PORT_INFO_VENDOR, INFO_DATATYPE_STRING, kZvVendor, 0},
      {PORT_INFO_MODEL, INFO_DATATYPE_STRING, "ZUVERERED", 0},
      {PORT_INFO_TLTYPE, INFO_DATATYPE_STRING, "GEV", 0},
      {PORT_INFO_MODULE, INFO_DATATYPE_STRING, "TLSystem", 0},
      {PORT_INFO_VERSION, INFO_DATATYPE_STRING, "1.0.0.1", 0},
      {PORT_INFO_PORTNAME, INFO_DATATYPE_STRING, "TLPort", 0},
      {PORT_INFO_LITTLE_ENDIAN, INFO_DATATYPE_BOOL8, "", 1},
      {PORT_INFO_BIG_ENDIAN, INFO_DATATYPE_BOOL8, "", 0},
      {PORT_INFO_ACCESS_READ, INFO_DATATYPE_BOOL8, "", 1},
      {PORT_INFO_ACCESS_WRITE, INFO_DATATYPE_BOOL8, "", 1},
      {PORT_INFO_ACCESS_NA, INFO_DATATYPE_BOOL8, "", 0},
      {PORT_INFO_ACCESS_NI, INFO_DATATYPE_BOOL8, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    char buffer[64];
    size_t size = sizeof buffer;
    INFO_DATATYPE type = 0;
    ASSERT_EQ(system.GetPortInfo(c.command, &type, buffer, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(type, c.type);
    if (c.type == INFO_DATATYPE_STRING) {
      EXPECT_EQ(std::string(buffer), c.text);
      // A string's reported size includes its terminating zero: GEV is reported as 4.
      EXPECT_EQ(size, c.text.size() + 1);
    } else {
      EXPECT_EQ(size, 1u);
      EXPECT_EQ(static_cast<uint8_t>(buffer[0]), c.flag);
    }
  }
  // Three bytes are one too few for GEV and its zero. The x marks make it visible whether the call
  // cleared the buffer.
  char buffer[3] = {'x', 'x', 'x'};
  size_t size = 3;
  INFO_DATATYPE type = 0;
  EXPECT_EQ(system.GetPortInfo(PORT_INFO_TLTYPE, &type, buffer, &size), GC_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(std::string(buffer, 3), std::string(3, '\0')) << "zero-filled, nothing copied";
  // The refused call raised size to 4. It must state the real length again, or the next call would
  // be allowed to write past the three bytes.
  size = 3;
  std::memset(buffer, 'x', 3);
  // The buffer is cleared before the command is judged, so even a command that is refused leaves
  // zeros behind.
  EXPECT_EQ(system.GetPortInfo(13, &type, buffer, &size), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(std::string(buffer, 3), std::string(3, '\0'));
  EXPECT_EQ(system.GetPortInfo(PORT_INFO_ID, nullptr, buffer, &size), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(system.GetPortInfo(PORT_INFO_ID, &type, buffer, nullptr), GC_ERR_INVALID_PARAMETER);
}

TEST_F(SystemPort, TheOneURLNamesTheDescriptionAndItsSize) {
  size_t descriptionSize = 0;
  ASSERT_TRUE(LoadXmlResource(ZvLibraryInstance(), kZvResourceSystemXml, "XML", nullptr, &descriptionSize));
  char hex[32];
  // The size stands in the URL as upper-case hexadecimal without a prefix; a description of 4096
  // bytes would appear as 1000.
  std::snprintf(hex, sizeof hex, "%zX", descriptionSize);
  std::string expected = std::string("local:RiVazEDAdo_TL.xml;10000;") + hex;

  uint32_t count = 0;
  ASSERT_EQ(system.GetNumPortURLs(&count), GC_ERR_SUCCESS);
  EXPECT_EQ(count, 1u);
  char url[128];
  size_t size = sizeof url;
  ASSERT_EQ(system.GetPortURL(url, &size), GC_ERR_SUCCESS);
  EXPECT_EQ(std::string(url), expected);
  // The reported size counts a second zero after the usual terminator: a URL of n characters needs
  // n + 2 bytes, with the last zero at index n + 1.
  EXPECT_EQ(size, expected.size() + 2);
  EXPECT_EQ(url[expected.size() + 1], '\0');
  // This length would hold the text and one terminator, but it is still refused, because the
  // second zero is part of the required size.
  size = expected.size() + 1;
  EXPECT_EQ(system.GetPortURL(url, &size), GC_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, expected.size() + 2);

  INFO_DATATYPE type = 0;
  size = sizeof url;
  ASSERT_EQ(system.GetPortURLInfo(0, URL_INFO_URL, &type, url, &size), GC_ERR_SUCCESS);
  EXPECT_EQ(std::string(url), expected);
  EXPECT_EQ(system.GetPortURLInfo(1, URL_INFO_URL, &type, url, &size), GC_ERR_INVALID_INDEX);
  EXPECT_EQ(system.GetPortURLInfo(0, URL_INFO_SCHEMA_VER_MAJOR, &type, url, &size), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(system.GetPortURLInfo(0, URL_INFO_URL, nullptr, url, &size), GC_ERR_INVALID_PARAMETER);
}

TEST_F(SystemPort, TheDescriptionIsReadAtItsAddressUpToItsSize) {
  size_t descriptionSize = 0;
  ASSERT_TRUE(LoadXmlResource(ZvLibraryInstance(), kZvResourceSystemXml, "XML", nullptr, &descriptionSize));
  std::vector<char> whole(descriptionSize);
  ASSERT_TRUE(LoadXmlResource(ZvLibraryInstance(), kZvResourceSystemXml, "XML", whole.data(), &descriptionSize));

  char first[100];
  size_t size = sizeof first;
  ASSERT_EQ(system.ReadPort(kZvDescriptionAddress, first, &size), GC_ERR_SUCCESS);
  EXPECT_EQ(size, 100u);
  EXPECT_EQ(std::memcmp(first, whole.data(), 100), 0);

  // The request runs 64 bytes past the end of the description. It succeeds all the same, and the
  // marks show where the copying stopped.
  std::vector<char> larger(descriptionSize + 64, '#');
  size = larger.size();
  ASSERT_EQ(system.ReadPort(kZvDescriptionAddress, larger.data(), &size), GC_ERR_SUCCESS);
  EXPECT_EQ(std::memcmp(larger.data(), whole.data(), descriptionSize), 0);
  EXPECT_EQ(larger[descriptionSize], '#') << "only the description is copied";
  // This checks the reference itself, so that the comparisons above cannot agree on bytes that are
  // no XML document.
  EXPECT_EQ(std::string(whole.data(), 5), "<?xml");
}

TEST_F(SystemPort, AStackedReadStopsAtTheFirstFailingEntry) {
  // The start values differ from what a read would leave: major must turn from 0 into 1, while
  // third must keep its 0xFFFF.
  uint32_t major = 0, minor = 0xFFFF, third = 0xFFFF;
  PORT_REGISTER_STACK_ENTRY entries[3] = {
      {0x50504, &major, 4},
      {0x50700, &minor, 4},  // no register there
      {0x50508, &third, 4},
  };
  size_t count = 3;
  // The failing entry's own error becomes the result of the whole call, and values read before it
  // stay delivered.
  EXPECT_EQ(system.ReadPortStacked(entries, &count), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(major, 1u);
  EXPECT_EQ(third, 0xFFFFu) << "the third entry is not read";
  // The count is not lowered to the number of entries that were read, so it does not tell a caller
  // where the read stopped.
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(entries[0].Size, 4u);
  EXPECT_EQ(system.ReadPortStacked(nullptr, &count), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(system.ReadPortStacked(entries, nullptr), GC_ERR_INVALID_PARAMETER);
  count = 0;
  EXPECT_EQ(system.ReadPortStacked(entries, &count), GC_ERR_SUCCESS);
}

TEST_F(SystemPort, TheSystemModuleAcceptsNoEvent) {
  EVENT_HANDLE event = nullptr;
  for (EVENT_TYPE type : {EVENT_ERROR, EVENT_NEW_BUFFER, EVENT_REMOTE_DEVICE, kZvEventDeviceConnection}) {
    EXPECT_EQ(system.RegisterEvent(type, &event), GC_ERR_NOT_IMPLEMENTED);
    // An unsupported type is refused as such before any search for a registered event; otherwise
    // the answer would be GC_ERR_NOT_INITIALIZED, as for a supported type without an event.
    EXPECT_EQ(system.UnregisterEvent(type), GC_ERR_NOT_IMPLEMENTED);
  }
}

// A module that takes the data stream's event types: the base's event rules.
class StreamLikeModule final : public ZvGenTLModuleBase {
 public:
  StreamLikeModule() : ZvGenTLModuleBase("stream", nullptr) {}
  bool HasPort() override { return true; }
  GC_ERROR ReadPort(uint64_t, void*, size_t*) override { return GC_ERR_NOT_IMPLEMENTED; }
  GC_ERROR WritePort(uint64_t, const void*, size_t*) override { return GC_ERR_NOT_IMPLEMENTED; }
  // Two types are accepted so that the tests can tell a supported type that was not registered
  // from one the module does not take.
  bool IsEventTypeSupported(EVENT_TYPE type) override {
    return type == EVENT_NEW_BUFFER || type == kZvEventDSAcquisition;
  }
};

TEST(ModuleEvents, OneEventPerTypeAndOnlyTypesTheModuleTakes) {
  StreamLikeModule module;
  EVENT_HANDLE first = nullptr, second = nullptr;
  ASSERT_EQ(module.RegisterEvent(EVENT_NEW_BUFFER, &first), GC_ERR_SUCCESS);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(module.RegisterEvent(EVENT_NEW_BUFFER, &second), GC_ERR_RESOURCE_IN_USE);
  EXPECT_EQ(module.RegisterEvent(EVENT_ERROR, &second), GC_ERR_NOT_IMPLEMENTED);
  // The handle is the address of the event object itself. FindEvent turns it back into a shared
  // pointer, and into null once the event is unregistered.
  EXPECT_EQ(module.FindEvent(first).get(), first);
  EXPECT_EQ(module.UnregisterEvent(kZvEventDSAcquisition), GC_ERR_NOT_INITIALIZED);
  EXPECT_EQ(module.UnregisterEvent(EVENT_NEW_BUFFER), GC_ERR_SUCCESS);
  EXPECT_EQ(module.FindEvent(first), nullptr);
  EXPECT_EQ(module.UnregisterEvent(EVENT_NEW_BUFFER), GC_ERR_NOT_INITIALIZED);
}

TEST(ModuleEvents, AnUnregisteredEventStaysUsableByAThreadThatHoldsIt) {
  StreamLikeModule module;
  EVENT_HANDLE handle = nullptr;
  ASSERT_EQ(module.RegisterEvent(kZvEventDSAcquisition, &handle), GC_ERR_SUCCESS);
  // The shared pointer keeps the event alive after the module gives it up, so a thread still
  // waiting on it does not touch freed memory.
  std::shared_ptr<ZvGenTLEvent> held = module.FindEvent(handle);
  ASSERT_EQ(module.UnregisterEvent(kZvEventDSAcquisition), GC_ERR_SUCCESS);
  size_t size = 0;
  // With a time-out of 0 an idle event would have nothing to deliver; the abort shows that the
  // unregistration is remembered by the event and not only signalled to threads already waiting.
  EXPECT_EQ(held->EventGetData(nullptr, &size, 0), GC_ERR_ABORT) << "the unregistration woke it";
}

TEST(TextHelpers, MacTextToNumberTakesSixHyphenatedFields) {
  struct Case {
    const char* text;
    uint64_t value;
  };
  // Fields may have one digit, and the first is the most significant byte, so 0-1a-2b-3c-4d-5e
  // gives 0x001A2B3C4D5E. Colons, five fields, seven fields and empty text all give 0, which a
  // caller cannot tell from an address of zeros.
  const Case cases[] = {
      {"0-1a-2b-3c-4d-5e", 0x001A2B3C4D5Eull},
      {"ff-ff-ff-ff-ff-ff", 0xFFFFFFFFFFFFull},
      {"0:1a:2b:3c:4d:5e", 0},
      {"0-1a-2b-3c-4d", 0},
      {"", 0},
      {"0-1a-2b-3c-4d-5e-6f", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(MacTextToNumber(c.text), c.value) << c.text;
}

TEST(TextHelpers, EncodeSpacesAndFileVersion) {
  EXPECT_EQ(EncodeSpaces("a b  c").str(), "a%20b%20%20c");
  EXPECT_EQ(EncodeSpaces("none").str(), "none");
  EXPECT_EQ(FileVersionText(ZvLibraryInstance()).str(), "1.0.0.1");
  // Without a module instance the helper falls back to a fixed text, which differs from the
  // library's version in the last field, so the two results cannot be confused.
  EXPECT_EQ(FileVersionText(nullptr).str(), "1.0.0.0");
}

TEST(TextHelpers, LoadXmlResourceRefusesShortBuffersAndUnknownIds) {
  size_t size = 0;
  EXPECT_FALSE(LoadXmlResource(ZvLibraryInstance(), 115, "XML", nullptr, &size));
  // The id exists, but not under this type: both must match for a resource to be found.
  EXPECT_FALSE(LoadXmlResource(ZvLibraryInstance(), kZvResourceSystemXml, "BIN", nullptr, &size));
  for (int id : {kZvResourceSystemXml, kZvResourceInterfaceXml, kZvResourceDeviceXml, kZvResourceDataStreamXml}) {
    ASSERT_TRUE(LoadXmlResource(ZvLibraryInstance(), id, "XML", nullptr, &size)) << id;
    // One byte less than the reported size is enough for a refusal; the loader does not deliver a
    // cut-off description.
    std::vector<char> buffer(size - 1);
    size_t given = buffer.size();
    EXPECT_FALSE(LoadXmlResource(ZvLibraryInstance(), id, "XML", buffer.data(), &given));
  }
}

}  // namespace
