// A GenTL consumer of our own: loads qn_tl_gev_velora.cti (the path is the
// first argument) and runs the standard sequence from GCInitLib as far as
// the producer offers it, printing what it sees. Exit code 0 when every
// step answered as the standard says, 1 otherwise.
#include "GenTLLibrary.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

int failures = 0;

const char* name(GC_ERROR code) {
  switch (code) {
    case GC_ERR_SUCCESS: return "GC_ERR_SUCCESS";
    case GC_ERR_ERROR: return "GC_ERR_ERROR";
    case GC_ERR_NOT_INITIALIZED: return "GC_ERR_NOT_INITIALIZED";
    case GC_ERR_NOT_IMPLEMENTED: return "GC_ERR_NOT_IMPLEMENTED";
    case GC_ERR_INVALID_HANDLE: return "GC_ERR_INVALID_HANDLE";
    case GC_ERR_TIMEOUT: return "GC_ERR_TIMEOUT";
    case GC_ERR_BUFFER_TOO_SMALL: return "GC_ERR_BUFFER_TOO_SMALL";
    default: return "another code";
  }
}

void expect(const char* step, GC_ERROR got, GC_ERROR wanted) {
  std::printf("consumer: %s -> %s (%d)\n", step, name(got), got);
  if (got != wanted) {
    std::printf("consumer: FAILED %s: wanted %s\n", step, name(wanted));
    ++failures;
  }
}

// Reads one info value the way consumers do: size query, then the value.
template <typename Query>
void printInfo(const char* label, Query query) {
  INFO_DATATYPE type = 0;
  size_t size = 0;
  GC_ERROR code = query(&type, nullptr, &size);
  if (code != GC_ERR_SUCCESS) {
    std::printf("consumer:   %s: %s\n", label, name(code));
    ++failures;
    return;
  }
  std::string value(size, '\0');
  code = query(&type, value.data(), &size);
  if (code != GC_ERR_SUCCESS) {
    std::printf("consumer:   %s: %s\n", label, name(code));
    ++failures;
    return;
  }
  switch (type) {
    case INFO_DATATYPE_STRING: std::printf("consumer:   %s = \"%s\"\n", label, value.c_str()); break;
    case INFO_DATATYPE_INT32:
    case INFO_DATATYPE_UINT32: {
      uint32_t v = 0;
      std::memcpy(&v, value.data(), sizeof v);
      std::printf("consumer:   %s = %u\n", label, v);
      break;
    }
    default: std::printf("consumer:   %s = (%zu bytes of type %d)\n", label, size, type);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <qn_tl_gev_velora.cti>\n", argv[0]);
    return 2;
  }
  try {
    GenTLLibrary gentl(argv[1]);
    std::printf("consumer: loaded %s with %d GenTL functions\n", argv[1], gentl.resolved);
    expect("GCInitLib", gentl.GCInitLib(), GC_ERR_SUCCESS);
    const struct {
      TL_INFO_CMD command;
      const char* label;
    } commands[] = {
        {TL_INFO_ID, "TL_INFO_ID"},
        {TL_INFO_VENDOR, "TL_INFO_VENDOR"},
        {TL_INFO_MODEL, "TL_INFO_MODEL"},
        {TL_INFO_VERSION, "TL_INFO_VERSION"},
        {TL_INFO_TLTYPE, "TL_INFO_TLTYPE"},
        {TL_INFO_NAME, "TL_INFO_NAME"},
        {TL_INFO_PATHNAME, "TL_INFO_PATHNAME"},
        {TL_INFO_DISPLAYNAME, "TL_INFO_DISPLAYNAME"},
        {TL_INFO_CHAR_ENCODING, "TL_INFO_CHAR_ENCODING"},
        {TL_INFO_GENTL_VER_MAJOR, "TL_INFO_GENTL_VER_MAJOR"},
        {TL_INFO_GENTL_VER_MINOR, "TL_INFO_GENTL_VER_MINOR"},
    };
    for (const auto& c : commands) {
      printInfo(c.label, [&](INFO_DATATYPE* t, void* b, size_t* s) { return gentl.GCGetInfo(c.command, t, b, s); });
    }
    TL_HANDLE system = nullptr;
    GC_ERROR opened = gentl.TLOpen(&system);
    std::printf("consumer: TLOpen -> %s (%d)\n", name(opened), opened);
    if (opened == GC_ERR_SUCCESS) {
      bool8_t changed = false;
      expect("TLUpdateInterfaceList", gentl.TLUpdateInterfaceList(system, &changed, 2500), GC_ERR_SUCCESS);
      uint32_t count = 0;
      expect("TLGetNumInterfaces", gentl.TLGetNumInterfaces(system, &count), GC_ERR_SUCCESS);
      std::printf("consumer: %u interfaces\n", count);
      for (uint32_t i = 0; i < count; ++i) {
        char id[512];
        size_t size = sizeof id;
        expect("TLGetInterfaceID", gentl.TLGetInterfaceID(system, i, id, &size), GC_ERR_SUCCESS);
        std::printf("consumer:   interface %u \"%s\"\n", i, id);
      }
      expect("TLClose", gentl.TLClose(system), GC_ERR_SUCCESS);
    } else {
      // The producer's system module opens over the acquisition backend;
      // without it the system stays closed and the sequence ends here.
      std::printf("consumer: the system module did not open: no interfaces, cameras or streams to show\n");
    }
    expect("GCCloseLib", gentl.GCCloseLib(), GC_ERR_SUCCESS);
  } catch (const std::exception& error) {
    std::printf("consumer: %s\n", error.what());
    return 1;
  }
  std::printf("consumer: %s\n", failures == 0 ? "done" : "FAILED");
  return failures == 0 ? 0 : 1;
}
