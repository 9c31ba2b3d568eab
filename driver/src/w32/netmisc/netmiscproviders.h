// The providers of the network and miscellaneous libraries, and those of
// this family that offer nothing.
#pragma once

#include "w32/core/w32exports.h"
#include "w32/netmisc/apicrypt32.h"
#include "w32/netmisc/apihid.h"
#include "w32/netmisc/apiiphlpapi.h"
#include "w32/netmisc/apinetapi32.h"
#include "w32/netmisc/apintdll.h"
#include "w32/netmisc/apisetupapi.h"
#include "w32/netmisc/apishell32.h"
#include "w32/netmisc/apismall.h"
#include "w32/netmisc/apiws2.h"

#include <cstdint>

namespace QXC::W32 {

// Only AVIFileOpenA is declared, because the library's other two rows are of the nothing kind and
// need no method.
class ApiAviFil : public ExportProvider {
 public:
  // The name is held once as a constant of the class, and dllName returns its text.
  static constexpr FixedText kLibrary{"avifil32.dll"};
  const char* dllName() const override { return kLibrary.text; }
  // The body comes from this class's QXC_W32_REGISTER line in netmiscproviders.cpp, so a new
  // provider needs a line there too.
  void registerExports() override;

  // No AVI file opens here.
  static QXC_W32_MS int32_t AVIFileOpenA(void** file, const char* name, uint32_t mode, void* handler);
};

// CoInitialize and CoUninitialize are answered by their row kinds alone and have no methods here.
class ApiOle32 : public ExportProvider {
 public:
  static constexpr FixedText kLibrary{"ole32.dll"};
  const char* dllName() const override { return kLibrary.text; }
  void registerExports() override;

  // Blocks that the emulation handed out come from the driver's memory.
  static QXC_W32_MS void CoTaskMemFree(void* block);
};

// WinVerifyTrust reports every object as unsigned, whatever its arguments, so a caller that
// insists on a signature will refuse.
class ApiWinTrust : public ExportProvider {
 public:
  static constexpr FixedText kLibrary{"wintrust.dll"};
  const char* dllName() const override { return kLibrary.text; }
  void registerExports() override;

  // Nothing is verified here, so nothing is trusted.
  static QXC_W32_MS int32_t WinVerifyTrust(void* window, void* action, void* data);
};

// These classes have no methods of their own. ApiMscoree is the only one with an export row; the
// others are registered with QXC_W32_REGISTER_NONE. Giving one an own export means writing out its
// class as above.
QXC_W32_PROVIDER(ApiAviCap32, ExportProvider, "avicap32.dll")
QXC_W32_PROVIDER(ApiCfgMgr32, ExportProvider, "cfgmgr32.dll")
QXC_W32_PROVIDER(ApiDevObj, ExportProvider, "devobj.dll")
QXC_W32_PROVIDER(ApiDevRtl, ExportProvider, "devrtl.dll")
QXC_W32_PROVIDER(ApiDhcpSvc, ExportProvider, "dhcpcsvc.dll")
QXC_W32_PROVIDER(ApiMscoree, ExportProvider, "mscoree.dll")
QXC_W32_PROVIDER(ApiNewDev, ExportProvider, "newdev.dll")
QXC_W32_PROVIDER(ApiNtMarta, ExportProvider, "ntmarta.dll")
QXC_W32_PROVIDER(ApiOleaut32, ExportProvider, "oleaut32.dll")
QXC_W32_PROVIDER(ApiPsApi, ExportProvider, "psapi.dll")
QXC_W32_PROVIDER(ApiRpcrt4, ExportProvider, "rpcrt4.dll")
QXC_W32_PROVIDER(ApiSechost, ExportProvider, "sechost.dll")
QXC_W32_PROVIDER(ApiVersion, ExportProvider, "version.dll")
QXC_W32_PROVIDER(ApiWldap32, ExportProvider, "wldap32.dll")

}  // namespace QXC::W32
