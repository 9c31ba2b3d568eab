// The resources built into the library: the four register descriptions
// (type "XML") and the file version.
#pragma once

#include "win32/modules.h"

#include <cstddef>
#include <cstdint>

struct ZvResource {
  int id;
  const char* type;
  const unsigned char* bytes;
  size_t size;
};

struct ZvFileVersion {
  uint32_t mostSignificant;   // major << 16 | minor
  uint32_t leastSignificant;  // build << 16 | revision
};

constexpr int kZvResourceSystemXml = 111;
constexpr int kZvResourceInterfaceXml = 112;
constexpr int kZvResourceDeviceXml = 113;
constexpr int kZvResourceDataStreamXml = 114;

// Null unless instance is this library and it carries the resource.
const ZvResource* ZvFindResource(HMODULE instance, int id, const char* type);
bool ZvFindFileVersion(HMODULE instance, ZvFileVersion* version);
