/*
 * Stores each handler closure in the slot of the owned Uart16x50Port that matches its event kind.
 * The three setters split the kinds by closure type: data, signal and register value. A kind from
 * another setter's group returns false and changes nothing.
 */
#include "krnl0lib/devices/uart/pciuartport.h"

namespace QXC {

PciUartPort::~PciUartPort() = default;

bool PciUartPort::setDataHandler(int32_t kind, const UartDataClosure& handler, bool consume) {
  if (kind == kUartEventData) {
    port->dataClosure = handler;
    // Written only for the data kind; the line-error branch ignores the argument.
    port->consumeReceived = consume ? 1 : 0;
    return true;
  }
  if (kind == kUartEventLineErrorValue) {
    port->lineErrorClosure = handler;
    return true;
  }
  return false;
}

bool PciUartPort::setXmitHandler(int32_t kind, const UartSignalClosure& handler) {
  if (kind == kUartEventXmitReady) {
    port->xmitReadyClosure = handler;
    return true;
  }
  if (kind == kUartEventXmitComplete) {
    port->xmitCompleteClosure = handler;
    return true;
  }
  return false;
}

bool PciUartPort::setRegisterHandler(int32_t kind, const UartRegisterClosure& handler) {
  switch (kind) {
    case kUartEventLineStatus: port->lineStatusClosure = handler; return true;
    case kUartEventModemStatus: port->modemStatusClosure = handler; return true;
    case kUartEventBreak: port->breakClosure = handler; return true;
    default: return false;
  }
}

}  // namespace QXC
