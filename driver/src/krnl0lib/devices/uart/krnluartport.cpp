/*
 * Ties a UART handle to a hardware port and turns the port's callbacks into signals. init looks up
 * the device node and opens a USB or a 16x50 port on it; getState and execCommand then use that
 * port without testing for it, so they need an init that succeeded. installHandler puts a signal
 * object into an event's slot and a closure into the port. When the port calls the closure, it
 * fills the event's record and signals the slot. An event has a single record, which its next
 * occurrence overwrites.
 */
#include "krnl0lib/devices/uart/krnluartport.h"

#include "cpl/errorreport.h"
#include "kscopeguard.h"
#include "krnl0lib/devices/devicenode.h"
#include "krnl0lib/devices/devicenodesvc.h"
#include "krnl0lib/devices/uart/pciuartport.h"
#include "krnl0lib/devices/xhci/usbcomport.h"
#include "krnl0lib/devices/xhci/xhcicontroller.h"

#include <cstring>

namespace QXC {

namespace {

constexpr const char* kSource = "krnl0lib\\uartsvc";
// The USB serial adapters behind the driver's XHCI controller.
constexpr uint32_t kDriverKindUsbSerial = 0x1006;
// A ring-0 callback that runs at once in the signaller's context.
constexpr uint32_t kDirectRing0 = 0x4 | 0x8;

}  // namespace

// With null the caller gets the live record, which the next event changes. Otherwise out must have
// room for a whole record and receives a copy.
void* UartContext::getContext(void* out) {
  if (out == nullptr) return &record;
  std::memcpy(out, &record, sizeof record);
  return out;
}

// Works like the method above, for the record that holds a register value.
void* UartRegisterContext::getContext(void* out) {
  if (out == nullptr) return &record;
  std::memcpy(out, &record, sizeof record);
  return out;
}

// Only stores the settings. The device is not looked up until init, so a wrong name shows up there
// and not here.
KrnlUartPort::KrnlUartPort(int32_t type, const _string<char>& name, uint32_t flags, const char* device, int32_t port,
                           QXUartProperties properties, int32_t recvLength, int32_t xmitLength)
    : KrnlHandle(type, name, flags),
      portNumber(port),
      settings(properties),
      recvBufferLength(recvLength),
      xmitBufferLength(xmitLength),
      deviceName(device != nullptr ? device : "") {}

// The port goes first because it was built on the node and may still use it while closing. The
// node is also released here when init found it but failed later.
KrnlUartPort::~KrnlUartPort() {
  port.reset();
  if (node != nullptr) node->_releaseOutsideTask();
  node = nullptr;
}

int32_t KrnlUartPort::init() {
  // The handle is written into the seven records once; the callbacks below fill in only the values
  // that change.
  for (UartContext* c : {&dataContext, &lineErrorContext, &xmitReadyContext, &xmitCompleteContext})
    c->record.handle = handle;
  for (UartRegisterContext* c : {&lineStatusContext, &modemStatusContext, &breakContext}) c->record.handle = handle;
  DeviceNodeSvc* service = _deviceNodeSvc();
  if (service == nullptr) return _reportError(QXERROR_NOT_FOUND, "Device node not found", kSource, __LINE__);
  int32_t code = service->switchByName(&node, deviceName.c_str(), "UART", "", int32_t(flags));
  if (code != 0) return _reportError(code, "Device node not found", kSource, __LINE__);
  // Both tests are needed for the cast: the driver kind says USB serial adapter, and kNodeOwn says
  // that the node is one of the driver's own. Anything else is driven as a 16x50 UART.
  if (node->driverKind == kDriverKindUsbSerial && (node->getType() & kNodeOwn) != 0) {
    port = new UsbComPort(static_cast<XhciUsbNode*>(node), settings, recvBufferLength, xmitBufferLength);
  } else {
    port = new PciUartPort(new Uart16x50Port(node, portNumber, settings, recvBufferLength, xmitBufferLength,
                                             int32_t(flags)));
  }
  {
    // open raises when a buffer cannot be had: the half-open port goes with
    // the exception, or its claim would keep the port taken.
    ScopeGuard drop([this] { port.reset(); });
    code = port->open();
    // open came back without raising, so the guard is called off; an error code is dealt with
    // below.
    drop.dismiss();
  }
  if (code != 0) {
    // Dropping the port here gives up its claim on the hardware at once rather than when the
    // handle is destroyed.
    port.reset();
    return _reportError(code, "Failed to create Uart16x50Port", kSource, __LINE__);
  }
  return 0;
}

void KrnlUartPort::cleanup() {
  // Only what was installed is taken out: the card's interrupt may still
  // call into the port meanwhile, and a closure it reads must not be
  // rewritten under it for nothing.
  for (int32_t code = 0; code < kEvents; ++code) {
    // Codes without a context are passed over. The acquire load looks at the slot without changing
    // it.
    OwnedCallContext* context = _contextOf(code);
    if (context != nullptr && __atomic_load_n(&context->signal, __ATOMIC_ACQUIRE) != nullptr) installHandler(code, nullptr);
  }
}

// Maps an event code to its context. The first four carry a value, the last three a register byte.
// Null for an unknown code is what makes installHandler reject it.
OwnedCallContext* KrnlUartPort::_contextOf(int32_t eventCode) {
  switch (eventCode) {
    case kUartEventData: return &dataContext;
    case kUartEventLineErrorValue: return &lineErrorContext;
    case kUartEventXmitReady: return &xmitReadyContext;
    case kUartEventXmitComplete: return &xmitCompleteContext;
    case kUartEventLineStatus: return &lineStatusContext;
    case kUartEventModemStatus: return &modemStatusContext;
    case kUartEventBreak: return &breakContext;
    default: return nullptr;
  }
}

// Fills the slot before the port gets its closure, so an event that arrives at once already finds
// its signal object. A null signal removes the handler: the slot is emptied and the port gets an
// empty closure.
int32_t KrnlUartPort::installHandler(int32_t eventCode, KrnlObject* signal) {
  OwnedCallContext* context = _contextOf(eventCode);
  if (context == nullptr) return qxErrorCode(QXERROR_BAD_VALUE, 2);
  // A new signal object takes the place of the one installed.
  SignalSlot::install(context, nullptr);
  if (signal != nullptr) {
    const int32_t code = SignalSlot::install(context, signal);
    // The previous signal object is already out by now, so after a failure the event has none.
    if (code != 0) return code;
  }
  // Without a port there is nothing to hook up, and the slot alone is changed.
  if (!port) return 0;
  const bool on = signal != nullptr;
  switch (eventCode) {
    case kUartEventData:
      // Direct handling needs both bits, 0x4 and 0x8: flags of 0x4 alone give 0x4, not 0xC, and so
      // false. Testing on first keeps a null signal from being dereferenced.
      port->setDataHandler(eventCode, on ? UartDataClosure(this, &KrnlUartPort::_onData) : UartDataClosure(),
                           on && (signal->getFlags() & kDirectRing0) == kDirectRing0);
      break;
    case kUartEventLineErrorValue:
      // Line errors are not handled directly, whatever the flags of the signal object say.
      port->setDataHandler(eventCode,
                           on ? UartDataClosure(this, &KrnlUartPort::_onLineErrorValue) : UartDataClosure(), false);
      break;
    case kUartEventXmitReady:
      port->setXmitHandler(eventCode, on ? UartSignalClosure(this, &KrnlUartPort::_onXmitReady) : UartSignalClosure());
      break;
    case kUartEventXmitComplete:
      port->setXmitHandler(eventCode,
                           on ? UartSignalClosure(this, &KrnlUartPort::_onXmitComplete) : UartSignalClosure());
      break;
    case kUartEventLineStatus:
      port->setRegisterHandler(eventCode,
                               on ? UartRegisterClosure(this, &KrnlUartPort::_onLineStatus) : UartRegisterClosure());
      break;
    case kUartEventModemStatus:
      port->setRegisterHandler(
          eventCode, on ? UartRegisterClosure(this, &KrnlUartPort::_onModemStatus) : UartRegisterClosure());
      break;
    case kUartEventBreak:
      port->setRegisterHandler(eventCode, on ? UartRegisterClosure(this, &KrnlUartPort::_onBreak) : UartRegisterClosure());
      break;
  }
  return 0;
}

// The record is filled before the signal, because the receiver may run within the signal call and
// read it right away.
void KrnlUartPort::_onData(int32_t value, int32_t lineError) {
  dataContext.record.value = value;
  dataContext.record.lineError = lineError;
  SignalSlot::signal(&dataContext);
}

void KrnlUartPort::_onLineErrorValue(int32_t value, int32_t lineError) {
  lineErrorContext.record.value = value;
  lineErrorContext.record.lineError = lineError;
  SignalSlot::signal(&lineErrorContext);
}

// Transmit events have no value to report, so the field is set to 0.
void KrnlUartPort::_onXmitReady() {
  xmitReadyContext.record.value = 0;
  SignalSlot::signal(&xmitReadyContext);
}

void KrnlUartPort::_onXmitComplete() {
  xmitCompleteContext.record.value = 0;
  SignalSlot::signal(&xmitCompleteContext);
}

// Passes the register byte on undecoded; picking out single bits is left to the receiver. The
// modem status and break callbacks do the same with their own records.
void KrnlUartPort::_onLineStatus(uint8_t value) {
  lineStatusContext.record.registerValue = value;
  SignalSlot::signal(&lineStatusContext);
}

void KrnlUartPort::_onModemStatus(uint8_t value) {
  modemStatusContext.record.registerValue = value;
  SignalSlot::signal(&modemStatusContext);
}

void KrnlUartPort::_onBreak(uint8_t value) {
  breakContext.record.registerValue = value;
  SignalSlot::signal(&breakContext);
}

// The fields are read one after the other, not as one snapshot. While data is moving, a count and
// the free space next to it can belong to slightly different moments.
void KrnlUartPort::getState(QXUartState* state) {
  std::memcpy(&state->properties, port->getProperties(), sizeof state->properties);
  state->modemStatus = port->readModemStatus();
  state->lineStatus = port->readLineStatus();
  state->xmitCount = port->getXmitCount();
  state->xmitFree = port->getXmitFree();
  state->recvCount = port->getRecvCount();
  state->recvAvailable = port->getRecvAvailable();
  state->errorCount = port->getErrorCount();
  state->overflowCount = port->getOverflowCount();
}

// Accepts 9600 baud with 8 data bits, parity 'n' and 1 stop bit; rejects 9 data bits, an
// upper-case 'N' or 0 stop bits. The parity letters are lower case only.
bool _checkUartProperties(const QXUartProperties& p) {
  const bool parity = p.parity == 'e' || p.parity == 'm' || p.parity == 'n' || p.parity == 'o' || p.parity == 's';
  return p.baudRate > 0 && p.dataBits >= 5 && p.dataBits <= 8 && parity && (p.stopBits == 1 || p.stopBits == 2);
}

// Runs one numbered command. The result tells a bad command (1) from a bad parameter (2), and a
// parameter is checked before the port is touched, so a rejected call changes nothing.
int32_t KrnlUartPort::execCommand(int32_t command, const void* parameter) {
  const int32_t kBadCommand = qxErrorCode(QXERROR_BAD_VALUE, 1);
  const int32_t kBadParameter = qxErrorCode(QXERROR_BAD_VALUE, 2);
  switch (command) {
    // Accepted without any effect, so a caller that sends them gets no error.
    case 1: case 2: case 11: return 0;
    case 3: port->purgeXmit(); return 0;
    case 4: port->clearDtr(); return 0;
    case 5: port->setDtr(); return 0;
    case 6: port->clearRts(); return 0;
    case 7: port->setRts(); return 0;
    case 8: port->clearBreak(); return 0;
    case 9: port->purgeRecv(); return 0;
    case 10: port->setBreak(); return 0;
    case 12: {
      if (parameter == nullptr) return kBadParameter;
      // The parameter is a pointer to a 32-bit value, not the value itself. Zero and negative
      // rates are refused.
      const int32_t rate = *static_cast<const int32_t*>(parameter);
      if (rate <= 0) return kBadParameter;
      port->setBaudRate(rate);
      return 0;
    }
    case 13: {
      if (parameter == nullptr) return kBadParameter;
      const auto& format = *static_cast<const QXUartProperties*>(parameter);
      // The whole structure is checked, so baudRate has to be positive here too, even if only the
      // line format is to change.
      if (!_checkUartProperties(format)) return kBadParameter;
      port->setLineFormat(format);
      return 0;
    }
    case 15: port->enableFifo(); return 0;
    case 16: port->disableFifo(); return 0;
    case 17: port->enableInterrupts(); return 0;
    case 18: port->disableInterrupts(); return 0;
    case 19: {
      if (parameter == nullptr) return kBadParameter;
      const int32_t level = *static_cast<const int32_t*>(parameter);
      // Unlike a baud rate, a level of 0 is let through.
      if (level < 0) return kBadParameter;
      port->setTriggerLevel(level);
      return 0;
    }
    // Numbers with no case end here, 14 among them.
    default: return kBadCommand;
  }
}

}  // namespace QXC
