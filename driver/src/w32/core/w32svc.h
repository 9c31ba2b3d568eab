// The Win32 emulation service: one export provider for each emulated Win32
// library, created when the service is activated and kept in a registry by
// library file name, which the process module tables read.
#pragma once

#include "krnl0lib/frame/kernel.h"
#include "krnl0lib/frame/moduletable.h"

#include <cstddef>

namespace QXC {

// Makes one provider, empty: its exports are registered at their first read.
using W32ProviderFactory = ExportProvider* (*)();

// The providers' classes in their order of creation. The composition root
// installs them: the libraries of the emulation sit beside one another.
void _installW32Providers(const W32ProviderFactory* factories, size_t count);

class W32Svc final : public Service, public _SingleInstance<W32Svc> {
 public:
  W32Svc();
  ~W32Svc() override;

  const char* getName() const override { return "W32Svc"; }
  // The first change to active, while the kernel-DLL service exists, creates
  // the providers; nothing else ever releases them before the destruction.
  int32_t activate(bool on) override;

  // Library file name (lower case) -> its provider, owned here.
  ExportProviderMap providers;

 private:
  void _createProviders();
};

}  // namespace QXC
