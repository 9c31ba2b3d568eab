// RtlGetVersion over GetVersionExW: the same record, the same sizes.
#include "win32/ntdll_version.h"

#include "win32/system_info.h"

namespace win32::ntdll {
namespace {
constexpr int32_t kStatusSuccess = 0;
constexpr int32_t kStatusInvalidParameter = int32_t(0xC000000Du);
}  // namespace

int32_t RtlGetVersion(void* info) { return GetVersionExW(info) ? kStatusSuccess : kStatusInvalidParameter; }

}  // namespace win32::ntdll

namespace win32 {

ModuleExports ntdllExports() { return {{"RtlGetVersion", reinterpret_cast<void*>(&ntdll::RtlGetVersion)}}; }

}  // namespace win32
