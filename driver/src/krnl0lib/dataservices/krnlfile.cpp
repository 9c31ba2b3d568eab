/*
 * Holds the default removal and the position arithmetic for file objects.
 */
#include "krnl0lib/dataservices/krnlfile.h"

#include "qxerror.h"

namespace QXC {

int32_t KrnlFile::closeAndRemove() { return QXERROR_NOT_IMPLEMENTED; }

int64_t _seekTarget(int64_t position, int64_t size, int64_t offset, int32_t mode) {
  int64_t base = 0;
  switch (mode) {
    case QX_FILE_BEGIN: base = 0; break;
    case QX_FILE_CURRENT: base = position; break;
    case QX_FILE_END: base = size; break;
    default: return position;
  }
  int64_t target = 0;
  // From size 100, QX_FILE_END with offset -20 gives 80, with -101 gives -1.
  if (__builtin_add_overflow(base, offset, &target) || target < 0) return -1;
  return target;
}

int64_t _transferCount(int64_t position, uint32_t length, int64_t limit) {
  if (position < 0 || position >= limit) return 0;
  // At position 90 with limit 100, a length of 20 is cut to 10.
  const int64_t left = limit - position;
  return int64_t(length) < left ? int64_t(length) : left;
}

}  // namespace QXC
