// The forwarder signature catalogue against the export lists of the
// emulated libraries: every export that a signature names is offered, with
// as many Win32 parameters as the signature has kinds, and every forwarded
// export of the system, network and miscellaneous libraries has its body.
#include "w32/system/forwardersignatures.h"

#include "w32/core/coreexports.h"
#include "w32/netmisc/netmiscexports.h"
#include "w32/system/systemexports.h"
#include "w32/ui/uiexports.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace orvane_test {
namespace {

struct Row {
  std::string way;
  int parameters;
};

// Export name -> how each list that offers it carries it out.
using Rows = std::multimap<std::string, Row>;

#define W32_ROW(way, name, n, ...) rows.insert({#name, Row{#way, n}});

Rows allRows() {
  Rows rows;
  QXC_W32_API_CORE_CONSOLE(W32_ROW)
  QXC_W32_API_CORE_DATETIME_V110(W32_ROW)
  QXC_W32_API_CORE_DATETIME_V111(W32_ROW)
  QXC_W32_API_CORE_DEBUG(W32_ROW)
  QXC_W32_API_CORE_ERROR(W32_ROW)
  QXC_W32_API_CORE_FIBERS_V110(W32_ROW)
  QXC_W32_API_CORE_FIBERS_V111(W32_ROW)
  QXC_W32_API_CORE_HANDLE(W32_ROW)
  QXC_W32_API_CORE_HEAP(W32_ROW)
  QXC_W32_API_CORE_INTERLOCKED(W32_ROW)
  QXC_W32_API_CORE_LIBRARY_LOADER(W32_ROW)
  QXC_W32_API_CORE_MEMORY(W32_ROW)
  QXC_W32_API_CORE_MISC(W32_ROW)
  QXC_W32_API_CORE_PROCESS_ENVIRONMENT(W32_ROW)
  QXC_W32_API_CORE_PROCESS_THREADS(W32_ROW)
  QXC_W32_API_CORE_PROFILE(W32_ROW)
  QXC_W32_API_CORE_RTL_SUPPORT(W32_ROW)
  QXC_W32_API_CORE_SYNCH_V110(W32_ROW)
  QXC_W32_API_CORE_SYNCH_V120(W32_ROW)
  QXC_W32_API_CORE_SYSINFO_V110(W32_ROW)
  QXC_W32_API_CORE_SYSINFO_V120(W32_ROW)
  QXC_W32_API_CORE_SYSINFO_V121(W32_ROW)
  QXC_W32_API_CORE_THREADPOOL(W32_ROW)
  QXC_W32_API_CORE_UTIL(W32_ROW)
  QXC_W32_API_KERNEL32(W32_ROW)
  QXC_W32_API_COMCTL32(W32_ROW)
  QXC_W32_API_GDI32(W32_ROW)
  QXC_W32_API_USER32(W32_ROW)
  return rows;
}

// The lists of the system, network and miscellaneous libraries.
Rows systemAndNetworkRows() {
  Rows rows;
  QXC_W32_API_CORE_FILE_V110(W32_ROW)
  QXC_W32_API_CORE_FILE_V210(W32_ROW)
  QXC_W32_API_CORE_IO(W32_ROW)
  QXC_W32_API_CORE_LOCALIZATION_V110(W32_ROW)
  QXC_W32_API_CORE_LOCALIZATION_V120(W32_ROW)
  QXC_W32_API_CORE_LOCALIZATION_OBSOLETE_V120(W32_ROW)
  QXC_W32_API_CORE_LOCALIZATION_V121(W32_ROW)
  QXC_W32_API_CORE_LOCAL_REGISTRY(W32_ROW)
  QXC_W32_API_CORE_STRING(W32_ROW)
  QXC_W32_API_SECURITY_BASE(W32_ROW)
  QXC_W32_API_ADVAPI(W32_ROW)
  QXC_W32_API_AVIFIL(W32_ROW)
  QXC_W32_API_CRYPT32(W32_ROW)
  QXC_W32_API_DBGHELP(W32_ROW)
  QXC_W32_API_HID(W32_ROW)
  QXC_W32_API_IPHLPAPI(W32_ROW)
  QXC_W32_API_MSCOREE(W32_ROW)
  QXC_W32_API_NETAPI32(W32_ROW)
  QXC_W32_API_NTDLL(W32_ROW)
  QXC_W32_API_OLE32(W32_ROW)
  QXC_W32_API_SETUPAPI(W32_ROW)
  QXC_W32_API_SHELL32(W32_ROW)
  QXC_W32_API_SHLWAPI(W32_ROW)
  QXC_W32_API_WINMM(W32_ROW)
  QXC_W32_API_WINTRUST(W32_ROW)
  QXC_W32_API_WS2(W32_ROW)
  return rows;
}

struct Signature {
  std::string name;
  int kinds;
  std::vector<std::string> usedBy;
};

std::vector<std::string> words(const char* text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

#define W32_SIGNATURE(signature, usedBy, ...) \
  list.push_back({#signature, QXC::W32::Signature::signature::kParameters, words(usedBy)});

std::vector<Signature> catalogue() {
  std::vector<Signature> list;
  QXC_W32_FORWARDER_SIGNATURES(W32_SIGNATURE)
  return list;
}

// Forwarded exports that build their descriptors themselves, with the
// body-less calls of their library (or of the core runtime's shared ones).
const std::set<std::string> kOwnDescriptors = {
    "HidD_GetHidGuid", "CertFreeCertificateContext", "CompareStringW", "LCMapStringA", "GetLocaleInfoA",
    "GetVolumeInformationA",
};

bool forwardedWay(const std::string& way) {
  return way == "forwarded" || way == "locale" || way == "registry" || way == "string";
}

TEST(W32ForwarderSignatures, EveryExportOfTheCatalogueIsOfferedWithTheSignaturesParameterCount) {
  const Rows rows = allRows();
  const Rows system = systemAndNetworkRows();
  for (const Signature& signature : catalogue()) {
    for (const std::string& use : signature.usedBy) {
      SCOPED_TRACE(signature.name + " used by " + use);
      // "Export>Call": the body serves a call the export makes of another function.
      const size_t call = use.find('>');
      const std::string name = use.substr(0, call);
      auto [first, last] = system.equal_range(name);
      if (first == last) std::tie(first, last) = rows.equal_range(name);
      ASSERT_NE(first, last) << "no list offers the export";
      if (call != std::string::npos) continue;
      for (auto it = first; it != last; ++it) EXPECT_EQ(it->second.parameters, signature.kinds);
    }
  }
}

TEST(W32ForwarderSignatures, EveryForwardedExportOfTheSystemAndNetworkLibrariesHasItsBody) {
  std::set<std::string> catalogued;
  for (const Signature& signature : catalogue()) {
    for (const std::string& use : signature.usedBy) catalogued.insert(use.substr(0, use.find('>')));
  }
  size_t rows = 0, forwarded = 0;
  for (const auto& [name, row] : systemAndNetworkRows()) {
    ++rows;
    if (!forwardedWay(row.way) || kOwnDescriptors.count(name) != 0) continue;
    ++forwarded;
    EXPECT_EQ(catalogued.count(name), 1u) << name << " is forwarded without a signature of the catalogue";
  }
  // Many rows have bodies of their own (files, sockets, registry): the lists
  // were read if they gave their hundreds of rows and some forwarded ones.
  EXPECT_GT(rows, 150u) << "the lists were read";
  EXPECT_GT(forwarded, 0u);
}

TEST(W32ForwarderSignatures, EachSignatureIsOneBody) {
  std::set<std::string> names;
  for (const Signature& signature : catalogue()) EXPECT_TRUE(names.insert(signature.name).second) << signature.name;
  // Bodies that differ only in a byte count are two.
  EXPECT_EQ(QXC::W32::Signature::Handle_InOut320::kParameters, 2);
  EXPECT_FALSE((std::is_same_v<QXC::W32::Signature::Handle_InOut320, QXC::W32::Signature::Handle_InOut592>));
}

}  // namespace
}  // namespace orvane_test
