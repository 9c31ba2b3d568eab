/*
 * Binds the row lists of the system API sets to their provider classes and fills advapi32.dll and
 * kernel32.dll from them. A plain set registers its own list, while a derived one also names the
 * earlier version it builds on. The two libraries first import whole sets through temporary
 * objects and then add their own rows. The order of these steps matters, because it decides which
 * record a repeated name ends up with.
 */
#include "w32/system/systemproviders.h"

#include "w32/core/coreproviders.h"
#include "w32/system/fileexports.h"
#include "w32/system/systemexports.h"
#include "w32/core/exceptionexports.h"
#include "w32/core/kernel32forwarded.h"
#include "w32/core/kernel32natives.h"
#include "w32/core/kernel32process.h"
#include "w32/system/localeexports.h"
#include "w32/system/registryexports.h"
#include "w32/system/stringexports.h"
#include "w32/core/threadpoolexports.h"
#include "w32/core/waitmultiple.h"

namespace QXC::W32 {

QXC_W32_REGISTER(ApiCoreFileV110, QXC_W32_API_CORE_FILE_V110)
QXC_W32_REGISTER_DERIVED(ApiCoreFileV210, ApiCoreFileV110, QXC_W32_API_CORE_FILE_V210)
QXC_W32_REGISTER(ApiCoreIo, QXC_W32_API_CORE_IO)
QXC_W32_REGISTER(ApiCoreLocalizationV110, QXC_W32_API_CORE_LOCALIZATION_V110)
QXC_W32_REGISTER_DERIVED(ApiCoreLocalizationV120, ApiCoreLocalizationV110, QXC_W32_API_CORE_LOCALIZATION_V120)
QXC_W32_REGISTER(ApiCoreLocalizationObsoleteV120, QXC_W32_API_CORE_LOCALIZATION_OBSOLETE_V120)
QXC_W32_REGISTER_DERIVED(ApiCoreLocalizationV121, ApiCoreLocalizationV120, QXC_W32_API_CORE_LOCALIZATION_V121)
QXC_W32_REGISTER(ApiCoreLocalRegistry, QXC_W32_API_CORE_LOCAL_REGISTRY)
QXC_W32_REGISTER(ApiCoreString, QXC_W32_API_CORE_STRING)
QXC_W32_REGISTER(ApiSecurityBase, QXC_W32_API_SECURITY_BASE)

namespace {

// Takes in the whole export set of a temporary object of the API-set class.
template <typename ApiSet>
void _aggregate(ExportProvider& into) {
  // The set is destroyed when this function returns, so the importing provider must not keep a
  // pointer into the object itself.
  ApiSet set;
  into.importExports(set);
}

}  // namespace

void ApiAdvApi::registerExports() {
  using Self [[maybe_unused]] = ApiAdvApi;
  _aggregate<ApiCoreLocalRegistry>(*this);
  _aggregate<ApiSecurityBase>(*this);
  QXC_W32_API_ADVAPI(QXC_W32_ROW)
}

void ApiKernel32::registerExports() {
  using Self [[maybe_unused]] = ApiKernel32;
  // The newest version of each set; a name an earlier set brought keeps
  // that set's record.
  _aggregate<ApiCoreConsole>(*this);
  _aggregate<ApiCoreDatetimeV111>(*this);
  _aggregate<ApiCoreDebug>(*this);
  _aggregate<ApiCoreError>(*this);
  _aggregate<ApiCoreFibersV111>(*this);
  _aggregate<ApiCoreFileV210>(*this);
  _aggregate<ApiCoreHandle>(*this);
  _aggregate<ApiCoreHeap>(*this);
  _aggregate<ApiCoreInterlocked>(*this);
  _aggregate<ApiCoreIo>(*this);
  _aggregate<ApiCoreLibraryLoader>(*this);
  _aggregate<ApiCoreLocalizationV121>(*this);
  // Needs its own step, since V121 above brings only V110 and V120 with it.
  _aggregate<ApiCoreLocalizationObsoleteV120>(*this);
  _aggregate<ApiCoreMemory>(*this);
  _aggregate<ApiCoreMisc>(*this);
  _aggregate<ApiCoreProcessEnvironment>(*this);
  _aggregate<ApiCoreProcessThreads>(*this);
  _aggregate<ApiCoreProfile>(*this);
  _aggregate<ApiCoreRtlSupport>(*this);
  _aggregate<ApiCoreString>(*this);
  _aggregate<ApiCoreSynchV120>(*this);
  _aggregate<ApiCoreSysinfoV121>(*this);
  _aggregate<ApiCoreThreadpool>(*this);
  _aggregate<ApiCoreUtil>(*this);
  // These rows come last so that CompareStringW finds the string set's record already present.
  QXC_W32_API_KERNEL32(QXC_W32_ROW)
}

}  // namespace QXC::W32
