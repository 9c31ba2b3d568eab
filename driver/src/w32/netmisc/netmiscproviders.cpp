/*
 * Joins each provider of this family to its export list and holds the bodies of three small
 * providers. Opening an AVI file and verifying a signature answer with a fixed failure, while
 * CoTaskMemFree returns a block to the driver's allocator. Providers without a list are registered
 * as empty.
 */
#include "w32/netmisc/netmiscproviders.h"

#include "cpl/blockalloc.h"
#include "hw/debuglog.h"
#include "w32/netmisc/netmiscexports.h"

namespace QXC::W32 {

namespace {
// Both codes have the top bit set, so as int32_t they are negative, which callers test as failure.
constexpr int32_t kAviErrBadFormat = int32_t(0x80044066u);   // AVIERR_BADFORMAT
constexpr int32_t kTrustNoSignature = int32_t(0x800B0100u);  // TRUST_E_NOSIGNATURE
}  // namespace

// The file slot is not written, so callers must go by the result.
int32_t ApiAviFil::AVIFileOpenA(void** /*file*/, const char* /*name*/, uint32_t /*mode*/, void* /*handler*/) {
  _logWarning("W32::ApiAviFil::AVIFileOpenA; not supported, return AVIERR_BADFORMAT");
  return kAviErrBadFormat;
}

void ApiOle32::CoTaskMemFree(void* block) {
  if (block != nullptr) _freeBlock(block);
}

int32_t ApiWinTrust::WinVerifyTrust(void* /*window*/, void* /*action*/, void* /*data*/) { return kTrustNoSignature; }

// A class and its list must match, since own rows name the class's methods.
QXC_W32_REGISTER(ApiAviFil, QXC_W32_API_AVIFIL)
QXC_W32_REGISTER(ApiCrypt32, QXC_W32_API_CRYPT32)
QXC_W32_REGISTER(ApiDbgHelp, QXC_W32_API_DBGHELP)
QXC_W32_REGISTER(ApiHid, QXC_W32_API_HID)
QXC_W32_REGISTER(ApiIphlpApi, QXC_W32_API_IPHLPAPI)
QXC_W32_REGISTER(ApiMscoree, QXC_W32_API_MSCOREE)
QXC_W32_REGISTER(ApiNetapi32, QXC_W32_API_NETAPI32)
QXC_W32_REGISTER(ApiNtdll, QXC_W32_API_NTDLL)
QXC_W32_REGISTER(ApiOle32, QXC_W32_API_OLE32)
QXC_W32_REGISTER(ApiSetupApi, QXC_W32_API_SETUPAPI)
QXC_W32_REGISTER(ApiShell32, QXC_W32_API_SHELL32)
QXC_W32_REGISTER(ApiShlwApi, QXC_W32_API_SHLWAPI)
QXC_W32_REGISTER(ApiWinMM, QXC_W32_API_WINMM)
QXC_W32_REGISTER(ApiWinTrust, QXC_W32_API_WINTRUST)
QXC_W32_REGISTER(ApiWs2, QXC_W32_API_WS2)
QXC_W32_REGISTER_NONE(ApiAviCap32)
QXC_W32_REGISTER_NONE(ApiCfgMgr32)
QXC_W32_REGISTER_NONE(ApiDevObj)
QXC_W32_REGISTER_NONE(ApiDevRtl)
QXC_W32_REGISTER_NONE(ApiDhcpSvc)
QXC_W32_REGISTER_NONE(ApiNewDev)
QXC_W32_REGISTER_NONE(ApiNtMarta)
QXC_W32_REGISTER_NONE(ApiOleaut32)
QXC_W32_REGISTER_NONE(ApiPsApi)
QXC_W32_REGISTER_NONE(ApiRpcrt4)
QXC_W32_REGISTER_NONE(ApiSechost)
QXC_W32_REGISTER_NONE(ApiVersion)
QXC_W32_REGISTER_NONE(ApiWldap32)

}  // namespace QXC::W32
