// The serial-port family: the service (no state of its own), the module that
// registers the ten QX_ serial functions, and those functions.
#pragma once

#include "krnl0lib/frame/kernel.h"
#include "qxapitable.h"

namespace QXC {

class UartSvc final : public Service, public _SingleInstance<UartSvc> {
 public:
  UartSvc() : _SingleInstance<UartSvc>(this) {}
  const char* getName() const override { return "UartSvc"; }
};

class SerialModule final : public Module, public _SingleInstance<SerialModule> {
 public:
  SerialModule() : _SingleInstance<SerialModule>(this) {}
  const char* getName() const override { return "Serial Module"; }
  // With true, the first time: the ten functions by dispatch code and by
  // ordinal; 0.
  int32_t registerApi(bool enable) override;

  bool registered = false;
};

// Baud rate above 0, data bits 5 to 8, parity 'e', 'm', 'n', 'o' or 's',
// stop bits 1 or 2.
bool _checkUartProperties(const QXUartProperties& properties);

}  // namespace QXC
