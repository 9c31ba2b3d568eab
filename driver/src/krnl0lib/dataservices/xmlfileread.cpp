#include "krnl0lib/dataservices/xmlfileread.h"

#include "cpl/errorreport.h"
#include "qxerror.h"

namespace QXC {

namespace {
constexpr const char* kSource = "src/krnl0lib/dataservices/xmlfileread";
}  // namespace

int32_t _readWholeFile(int32_t, const _string<char>&, uint8_t** bytes, int32_t* size) {
  *bytes = nullptr;
  *size = 0;
  return _reportError(QXERROR_FILE_NOT_FOUND, "Failed to open XML file", kSource, __LINE__);
}

}  // namespace QXC
