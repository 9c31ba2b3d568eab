/*
 * Builds the registry of export providers from the installed factory table and publishes it
 * through _w32LibraryTable. The factories must be installed before activation, which would
 * otherwise publish an empty registry.
 */
#include "w32/core/w32svc.h"

#include "krnl0lib/kerneldll/ruvplussvc.h"

namespace QXC {

namespace {
const W32ProviderFactory* _factories = nullptr;
size_t _factoryCount = 0;
}  // namespace

void _installW32Providers(const W32ProviderFactory* factories, size_t count) {
  _factories = factories;
  _factoryCount = factories != nullptr ? count : 0;
}

W32Svc::W32Svc() : _SingleInstance<W32Svc>(this) {}

W32Svc::~W32Svc() {
  // Withdrawn before the providers are deleted, and only while it still points at this registry.
  if (_w32LibraryTable == &providers) _w32LibraryTable = nullptr;
  for (auto& item : providers) delete item.value;
  providers.clear();
}

int32_t W32Svc::activate(bool on) {
  // Creation needs a change from off to on.
  if (on != active && on && _SingleInstance<RuvPlusSvc>::instance() != nullptr) _createProviders();
  active = on;
  return 0;
}

void W32Svc::_createProviders() {
  for (size_t i = 0; i < _factoryCount; ++i) {
    ExportProvider* provider = _factories[i]();
    _string<char> key(provider->dllName());
    // A repeated activation keeps the providers it has.
    if (providers.find(key) != providers.end()) {
      delete provider;
      continue;
    }
    providers.insert(key, provider);
  }
  _w32LibraryTable = &providers;
}

}  // namespace QXC
