/*
 * Looks up embedded resources and the version numbers, answering for this library's own instance
 * handle alone.
 */
#include "ZvGenTLResources.h"

#include "ZvGenTLHelpers.h"

#include <strings.h>

// Generated at build time from the files in resources/.
extern const ZvResource kZvResources[];
extern const size_t kZvResourceCount;

// The type matches in any letter case, so "xml" finds "XML". The result points into the static
// table and must not be freed.
const ZvResource* ZvFindResource(HMODULE instance, int id, const char* type) {
  if (instance == nullptr || instance != ZvLibraryInstance() || type == nullptr) return nullptr;
  for (size_t i = 0; i < kZvResourceCount; ++i) {
    if (kZvResources[i].id == id && strcasecmp(kZvResources[i].type, type) == 0) return &kZvResources[i];
  }
  return nullptr;
}

bool ZvFindFileVersion(HMODULE instance, ZvFileVersion* version) {
  if (instance == nullptr || instance != ZvLibraryInstance() || version == nullptr) return false;
  // Each word packs two 16-bit halves: major 2 and minor 5 give 0x00020005.
  version->mostSignificant = (ORVANE_PRODUCER_VERSION_MAJOR << 16) | ORVANE_PRODUCER_VERSION_MINOR;
  version->leastSignificant = (ORVANE_PRODUCER_VERSION_BUILD << 16) | ORVANE_PRODUCER_VERSION_REVISION;
  return true;
}
