// The writers of GenTL info values: every GetInfo of the modules answers
// through them. A null size is refused; the type (when asked for) and the
// needed size are always reported; a null buffer is a size query; a buffer
// below the needed size gets nothing.
#pragma once

#include "ZvString.h"
#include "include/QnGenTL.h"

GC_ERROR WriteInfoString(ZvString value, INFO_DATATYPE* type, void* buffer, size_t* size);
GC_ERROR WriteInfoInt32(int32_t value, INFO_DATATYPE* type, void* buffer, size_t* size);
GC_ERROR WriteInfoUInt32(uint32_t value, INFO_DATATYPE* type, void* buffer, size_t* size);
GC_ERROR WriteInfoUInt64(uint64_t value, INFO_DATATYPE* type, void* buffer, size_t* size);
GC_ERROR WriteInfoSizeT(size_t value, INFO_DATATYPE* type, void* buffer, size_t* size);
GC_ERROR WriteInfoPtr(const void* value, INFO_DATATYPE* type, void* buffer, size_t* size);
GC_ERROR WriteInfoBool8(bool value, INFO_DATATYPE* type, void* buffer, size_t* size);
GC_ERROR WriteInfoBuffer(const void* value, size_t count, INFO_DATATYPE* type, void* buffer, size_t* size);

// Zero-fills the caller's buffer over its stated size (when both are given).
void ZeroInfoBuffer(void* buffer, const size_t* size);

// The start of a module's GetInfo: a null type or size is refused (logged
// under name); otherwise the caller's buffer is zero-filled over its size.
GC_ERROR BeginModuleInfo(const char* name, const INFO_DATATYPE* type, void* buffer, size_t* size);

// A port read or write names its buffer and size; false (logged under name)
// when either is null.
bool PortArgumentsGiven(const char* name, const void* buffer, const size_t* size);

// The value of a port write to a 32-bit register: its first four bytes.
// False for a shorter write, which would read past the consumer's buffer.
bool ReadPortUInt32(const void* buffer, size_t size, uint32_t* value);
