// The providers of the system API sets (files, I/O, locale data, the
// registry, strings, security), and kernel32.dll and advapi32.dll, which
// take in whole API sets before their own exports.
#pragma once

#include "w32/core/libraryloader.h"
#include "w32/core/w32exports.h"

namespace QXC::W32 {

// The second argument is the base class, so a base must be declared before the set that derives
// from it. V210 builds on V110 but answers to a DLL name of its own.
QXC_W32_PROVIDER(ApiCoreFileV110, ExportProvider, "api-ms-win-core-file-l1-1-0.dll")
QXC_W32_PROVIDER(ApiCoreFileV210, ApiCoreFileV110, "api-ms-win-core-file-l2-1-0.dll")
// The I/O set with its two exports.
class ApiCoreIo : public ExportProvider {
 public:
  static constexpr FixedText kLibrary{"api-ms-win-core-io-l1-1-0.dll"};
  const char* dllName() const override { return kLibrary.text; }
  void registerExports() override;

  // The eight parameters must agree with the count in this function's row of QXC_W32_API_CORE_IO,
  // and the name with the row's name.
  static QXC_W32_MS int32_t DeviceIoControl(uint64_t device, uint32_t code, void* in, uint32_t inSize, void* out,
                                            uint32_t outSize, uint32_t* bytesReturned, void* overlapped);
  static QXC_W32_MS int32_t GetOverlappedResult(uint64_t file, void* overlapped, uint32_t* transferred,
                                                int32_t wait);
};
QXC_W32_PROVIDER(ApiCoreLocalizationV110, ExportProvider, "api-ms-win-core-localization-l1-1-0.dll")
QXC_W32_PROVIDER(ApiCoreLocalizationV120, ApiCoreLocalizationV110, "api-ms-win-core-localization-l1-2-0.dll")
QXC_W32_PROVIDER(ApiCoreLocalizationObsoleteV120, ExportProvider,
                 "api-ms-win-core-localization-obsolete-l1-2-0.dll")
QXC_W32_PROVIDER(ApiCoreLocalizationV121, ApiCoreLocalizationV120, "api-ms-win-core-localization-l1-2-1.dll")
QXC_W32_PROVIDER(ApiCoreLocalRegistry, ExportProvider, "api-ms-win-core-localregistry-l1-1-0.dll")
QXC_W32_PROVIDER(ApiCoreString, ExportProvider, "api-ms-win-core-string-l1-1-0.dll")
QXC_W32_PROVIDER(ApiSecurityBase, ExportProvider, "api-ms-win-security-base-l1-1-0.dll")
QXC_W32_PROVIDER(ApiAdvApi, ExportProvider, "advapi32.dll")

class ApiKernel32 : public ExportProvider {
 public:
  // ApiKernel32 is written out, not made by the provider macro, because it has static functions of
  // its own for the own rows to point at.
  static constexpr FixedText kLibrary{"kernel32.dll"};
  const char* dllName() const override { return kLibrary.text; }
  void registerExports() override;

  // Both loaders hand over to the library-loader set, so a program gets the same answer whether it
  // calls through kernel32.dll or through that API set.
  static QXC_W32_MS uint64_t LoadLibraryA(const char* name) { return ApiCoreLibraryLoader::LoadLibraryA(name); }
  static QXC_W32_MS uint64_t LoadLibraryW(const char16_t* name) {
    return ApiCoreLibraryLoader::LoadLibraryW(name);
  }
};

}  // namespace QXC::W32
