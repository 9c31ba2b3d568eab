/*
 * Writes info values into caller-supplied buffers under one common size protocol. The typed
 * writers differ only in the bytes, length and type code they pass to writeValue, which does the
 * reporting and copying. A GetInfo first validates and clears the buffer, then calls one writer,
 * in that order, because the writer overwrites the size that the clearing depends on.
 */
#include "ZvGenTLInfo.h"

#include "ZvGenTLLog.h"

#include <cstring>

namespace {

GC_ERROR writeValue(const void* value, size_t needed, INFO_DATATYPE kind, INFO_DATATYPE* type, void* buffer,
                    size_t* size) {
  if (size == nullptr) return GC_ERR_INVALID_PARAMETER;
  if (type != nullptr) *type = kind;
  // Saved before *size is overwritten, as the check below needs the caller's capacity. An int32
  // asked for with a size of 2 sets *size to 4 and returns GC_ERR_BUFFER_TOO_SMALL with nothing
  // copied.
  size_t given = *size;
  *size = needed;
  if (buffer == nullptr) return GC_ERR_SUCCESS;
  if (given < needed) return GC_ERR_BUFFER_TOO_SMALL;
  std::memcpy(buffer, value, needed);
  return GC_ERR_SUCCESS;
}

}  // namespace

GC_ERROR WriteInfoString(ZvString value, INFO_DATATYPE* type, void* buffer, size_t* size) {
  // The length includes the terminator, so an 8-character text needs 9 bytes.
  return writeValue(value.c_str(), static_cast<size_t>(value.Length()) + 1, INFO_DATATYPE_STRING, type, buffer, size);
}

GC_ERROR WriteInfoInt32(int32_t value, INFO_DATATYPE* type, void* buffer, size_t* size) {
  return writeValue(&value, sizeof value, INFO_DATATYPE_INT32, type, buffer, size);
}

GC_ERROR WriteInfoUInt32(uint32_t value, INFO_DATATYPE* type, void* buffer, size_t* size) {
  return writeValue(&value, sizeof value, INFO_DATATYPE_UINT32, type, buffer, size);
}

GC_ERROR WriteInfoUInt64(uint64_t value, INFO_DATATYPE* type, void* buffer, size_t* size) {
  return writeValue(&value, sizeof value, INFO_DATATYPE_UINT64, type, buffer, size);
}

GC_ERROR WriteInfoSizeT(size_t value, INFO_DATATYPE* type, void* buffer, size_t* size) {
  return writeValue(&value, sizeof value, INFO_DATATYPE_SIZET, type, buffer, size);
}

GC_ERROR WriteInfoPtr(const void* value, INFO_DATATYPE* type, void* buffer, size_t* size) {
  // Passes the address of the parameter, so the pointer itself is written and not what it points
  // to; a null pointer is therefore a valid value.
  return writeValue(&value, sizeof value, INFO_DATATYPE_PTR, type, buffer, size);
}

GC_ERROR WriteInfoBool8(bool value, INFO_DATATYPE* type, void* buffer, size_t* size) {
  // An explicit byte, so the consumer reads exactly 0 or 1 whatever the size of bool.
  uint8_t byte = value ? 1 : 0;
  return writeValue(&byte, 1, INFO_DATATYPE_BOOL8, type, buffer, size);
}

GC_ERROR WriteInfoBuffer(const void* value, size_t count, INFO_DATATYPE* type, void* buffer, size_t* size) {
  // Unlike WriteInfoPtr, this copies the count bytes that value points to.
  return writeValue(value, count, INFO_DATATYPE_BUFFER, type, buffer, size);
}

void ZeroInfoBuffer(void* buffer, const size_t* size) {
  if (buffer != nullptr && size != nullptr && *size != 0) std::memset(buffer, 0, *size);
}

bool ReadPortUInt32(const void* buffer, size_t size, uint32_t* value) {
  if (size < sizeof *value) return false;
  // Copied bytewise because the buffer need not be aligned; the bytes are taken in the host's
  // order and those beyond the fourth are ignored.
  std::memcpy(value, buffer, sizeof *value);
  return true;
}

GC_ERROR BeginModuleInfo(const char* name, const INFO_DATATYPE* type, void* buffer, size_t* size) {
  // Stricter than writeValue, which accepts a null type. A null buffer passes, since it is a size
  // query.
  if (type == nullptr || size == nullptr) {
    ZV_LOG(kZvLogError, name, "%s GC_ERR_INVALID_PARAMETER", name);
    return GC_ERR_INVALID_PARAMETER;
  }
  ZeroInfoBuffer(buffer, size);
  return GC_ERR_SUCCESS;
}

bool PortArgumentsGiven(const char* name, const void* buffer, const size_t* size) {
  if (buffer != nullptr && size != nullptr) return true;
  ZV_LOG(kZvLogError, name, "%s failed! GC_ERR_INVALID_PARAMETER", name);
  return false;
}
