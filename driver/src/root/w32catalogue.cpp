// The emulated Win32 libraries that the Win32 service offers kernel DLLs, in
// the order of their creation: the providers live in the four libraries of
// the emulation, and only the composition root knows them all.
#include "root/composition.h"

#include "w32/core/coreproviders.h"
#include "w32/core/w32svc.h"
#include "w32/netmisc/netmiscproviders.h"
#include "w32/system/systemproviders.h"
#include "w32/ui/uiproviders.h"

namespace QXC {

namespace {

// Each instantiation is a plain function with its own address, so one table can hold constructors
// for unrelated provider types. Provider must be default constructible and convert implicitly to
// ExportProvider*, otherwise its row fails to compile.
template <typename Provider>
ExportProvider* _newProvider() {
  // The object is created on the heap when the factory is called, and ownership passes to the
  // caller. Nothing in this function keeps or deletes it.
  return new Provider;
}

using namespace W32;

// The rows are function addresses, so the table itself constructs no provider. Only listed types
// are passed on by _installW32Catalogue: declaring a provider class and its exports is not enough
// without a row here. Where a set has several versions, the older one stands before the newer.
const W32ProviderFactory kW32Providers[] = {
    &_newProvider<ApiAdvApi>,
    &_newProvider<ApiAviCap32>,
    &_newProvider<ApiAviFil>,
    &_newProvider<ApiCfgMgr32>,
    &_newProvider<ApiCoreConsole>,
    &_newProvider<ApiCoreDatetimeV110>,
    &_newProvider<ApiCoreDatetimeV111>,
    &_newProvider<ApiCoreDebug>,
    &_newProvider<ApiCoreError>,
    &_newProvider<ApiCoreFibersV110>,
    &_newProvider<ApiCoreFibersV111>,
    &_newProvider<ApiCoreFileV110>,
    &_newProvider<ApiCoreFileV210>,
    &_newProvider<ApiCoreHandle>,
    &_newProvider<ApiCoreHeap>,
    &_newProvider<ApiCoreInterlocked>,
    &_newProvider<ApiCoreIo>,
    &_newProvider<ApiCoreLibraryLoader>,
    &_newProvider<ApiCoreLocalizationV110>,
    &_newProvider<ApiCoreLocalizationV120>,
    &_newProvider<ApiCoreLocalizationObsoleteV120>,
    &_newProvider<ApiCoreLocalizationV121>,
    &_newProvider<ApiCoreLocalRegistry>,
    &_newProvider<ApiCoreMemory>,
    &_newProvider<ApiCoreMisc>,
    &_newProvider<ApiCoreProcessEnvironment>,
    &_newProvider<ApiCoreProcessThreads>,
    &_newProvider<ApiCoreProfile>,
    &_newProvider<ApiCoreRtlSupport>,
    &_newProvider<ApiCoreString>,
    &_newProvider<ApiCoreSynchV110>,
    &_newProvider<ApiCoreSynchV120>,
    &_newProvider<ApiCoreSysinfoV110>,
    &_newProvider<ApiCoreSysinfoV120>,
    &_newProvider<ApiCoreSysinfoV121>,
    &_newProvider<ApiCoreThreadpool>,
    &_newProvider<ApiCoreUtil>,
    &_newProvider<ApiComctl32>,
    &_newProvider<ApiComdlg32>,
    &_newProvider<ApiCrypt32>,
    &_newProvider<ApiDbgHelp>,
    &_newProvider<ApiDevObj>,
    &_newProvider<ApiDevRtl>,
    &_newProvider<ApiDhcpSvc>,
    &_newProvider<ApiGdi32>,
    &_newProvider<ApiHid>,
    &_newProvider<ApiImm32>,
    &_newProvider<ApiIphlpApi>,
    &_newProvider<ApiKernel32>,
    &_newProvider<ApiKernelBase>,
    &_newProvider<ApiLpk>,
    &_newProvider<ApiMscoree>,
    &_newProvider<ApiMsctf>,
    &_newProvider<ApiMsVfw32>,
    &_newProvider<ApiNetapi32>,
    &_newProvider<ApiNewDev>,
    &_newProvider<ApiNtdll>,
    &_newProvider<ApiNtMarta>,
    &_newProvider<ApiOle32>,
    &_newProvider<ApiOleaut32>,
    &_newProvider<ApiPsApi>,
    &_newProvider<ApiRpcrt4>,
    &_newProvider<ApiSechost>,
    &_newProvider<ApiSecurityBase>,
    &_newProvider<ApiSetupApi>,
    &_newProvider<ApiShell32>,
    &_newProvider<ApiShlwApi>,
    &_newProvider<ApiUser32>,
    &_newProvider<ApiUsp10>,
    &_newProvider<ApiUxTheme>,
    &_newProvider<ApiVersion>,
    &_newProvider<ApiWinMM>,
    &_newProvider<ApiWinTrust>,
    &_newProvider<ApiWldap32>,
    &_newProvider<ApiWs2>,
};
// Guards against a row dropped or added by accident. With 8-byte pointers the table is 600 bytes,
// and 600 / 8 = 75. Change the number together with the rows.
static_assert(sizeof kW32Providers / sizeof kW32Providers[0] == 75);

}  // namespace

// The count must be passed separately because the array decays to a pointer in the call. The table
// has static storage, so that pointer stays valid after this function returns.
void _installW32Catalogue() { _installW32Providers(kW32Providers, sizeof kW32Providers / sizeof kW32Providers[0]); }

}  // namespace QXC
