// The GenTL C exports: each logs its entry, checks that the library is
// initialised, finds its handle in the registry (never trusting the
// consumer's pointer), calls one operation and records a failure as the
// calling thread's last error.
#include "ZvGenTLEvent.h"
#include "ZvGenTLLog.h"
#include "ZvGevController.h"
#include "ZvGevDataStream.h"
#include "ZvGevDevice.h"
#include "ZvGevInterface.h"
#include "ZvGevSystem.h"
#include "include/QnGenTL.h"

#include <algorithm>
#include <cinttypes>

namespace {

// Forms the C boundary of the library, turning opaque handles into objects and forwarding each
// request to a member function. Most exports go through a few templates that test initialisation
// first, then the handle, and then run a lambda holding the caller's arguments. Exports that need
// an extra check between those steps, or another way of reporting, write the same sequence out by
// hand. The controller singleton holds the start-up state, the handle lookup and the last error,
// so no mutable state lives here. A consumer calls GCInitLib first, then opens system, interface,
// device and stream in that order, as each is opened through the one before.
constexpr uint64_t kInterfaceListTimeoutFloorMs = 2500;
// Both floors are lower bounds applied with std::max in the two list updates. A device search
// asked to take 100 ms, or 0, is given 25000, while one asked to take 30000 keeps its value.
constexpr uint64_t kDeviceListTimeoutFloorMs = 25000;

ZvGevController& controller() { return ZvGevController::Instance(); }

// For log text alone: the address is cut to an unsigned int to match the 0x%x in the formats. On a
// 64-bit build just the low 32 bits are printed, so two different handles can look the same in the
// log.
unsigned handleText(const void* handle) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle)); }

// Returns the code it was given so that a caller can record and return it in one expression.
// Success is not passed in by the callers here, so a later call that succeeds does not replace an
// earlier failure through this path.
GC_ERROR store(GC_ERROR code) {
  controller().SetLastError(code);
  return code;
}

// The code is stored as well as returned, but GCGetLastError refuses to answer until the library
// is initialised, so before that the return value is what tells the consumer.
GC_ERROR notInitialized(const char* name) {
  ZV_LOG(kZvLogError, name, "%s GC_ERR_NOT_INITIALIZED", name);
  return store(GC_ERR_NOT_INITIALIZED);
}

// Used when a lookup yields no module. parentOf gives the same answer when the module is found but
// its parent is missing or of another class.
GC_ERROR invalidHandle(const char* name) {
  ZV_LOG(kZvLogError, name, "%s Failed: GC_ERR_INVALID_HANDLE", name);
  return store(GC_ERR_INVALID_HANDLE);
}

// For the exports that test their pointers themselves. The others pass pointers on as they came,
// and there the called member decides what a null one means.
GC_ERROR invalidParameter(const char* name) {
  ZV_LOG(kZvLogError, name, "%s Failed: GC_ERR_INVALID_PARAMETER", name);
  return store(GC_ERR_INVALID_PARAMETER);
}

// The common tail of nearly all exports. Success leaves before the log and the store, so the code
// passed in is returned unchanged in either case and callers can wrap any call in it.
GC_ERROR result(const char* name, GC_ERROR code) {
  if (code == GC_ERR_SUCCESS) return code;
  ZV_LOG(kZvLogError, name, "%s Failed:%d", name, code);
  return store(code);
}

// A registered module that has a port.
template <typename Call>
GC_ERROR portCall(const char* name, PORT_HANDLE port, Call call) {
  if (!controller().IsInitialized()) return notInitialized(name);
  ZvGenTLModuleBase* module = controller().FindModule(port);
  if (module == nullptr) return invalidHandle(name);
  // Tested after the handle, so a registered module without a port is answered with
  // GC_ERR_NOT_IMPLEMENTED and an unknown handle with GC_ERR_INVALID_HANDLE. Swapping the two
  // tests would dereference a null module.
  if (!module->HasPort()) return result(name, GC_ERR_NOT_IMPLEMENTED);
  return result(name, call(module));
}

// The shared pointer is held for the whole call, so the event object stays alive even if another
// thread unregisters it meanwhile. The lambda gets a reference, which must not be kept after it
// returns.
template <typename Call>
GC_ERROR eventCall(const char* name, EVENT_HANDLE handle, Call call) {
  if (!controller().IsInitialized()) return notInitialized(name);
  std::shared_ptr<ZvGenTLEvent> event = controller().FindEvent(handle);
  if (event == nullptr) {
    ZV_LOG(kZvLogError, name, "%s GC_ERR_INVALID_HANDLE", name);
    return store(GC_ERR_INVALID_HANDLE);
  }
  return result(name, call(*event));
}

// Find is a pointer to a member function of the controller, so one body serves the four module
// classes. Module has to be named by the caller because it cannot be deduced, while Find and Call
// are. The lambda runs with a module that is not null.
template <typename Module, typename Find, typename Call>
GC_ERROR moduleCall(const char* name, const void* handle, Find find, Call call) {
  if (!controller().IsInitialized()) return notInitialized(name);
  Module* module = (controller().*find)(handle);
  if (module == nullptr) return invalidHandle(name);
  return result(name, call(module));
}

// This wrapper and the three after it tie a module class to its finder, so an export names the
// kind of handle once. The finder's result must convert to Module*, which lets the compiler reject
// a pairing of unrelated classes.
template <typename Call>
GC_ERROR systemCall(const char* name, TL_HANDLE h, Call call) {
  return moduleCall<ZvGevSystem>(name, h, &ZvGevController::FindSystem, call);
}
template <typename Call>
GC_ERROR interfaceCall(const char* name, IF_HANDLE h, Call call) {
  return moduleCall<ZvGevInterface>(name, h, &ZvGevController::FindInterface, call);
}
template <typename Call>
GC_ERROR deviceCall(const char* name, DEV_HANDLE h, Call call) {
  return moduleCall<ZvGevDevice>(name, h, &ZvGevController::FindDevice, call);
}
template <typename Call>
GC_ERROR streamCall(const char* name, DS_HANDLE h, Call call) {
  return moduleCall<ZvGevDataStream>(name, h, &ZvGevController::FindDataStream, call);
}

// The parent of a module of its own kind, which must be of the parent's class.
template <typename Parent, typename Module, typename Find>
GC_ERROR parentOf(const char* name, const void* handle, void** parent, Find find) {
  if (!controller().IsInitialized()) return notInitialized(name);
  // Tested before the lookup, so a null output pointer together with a bad handle is reported as
  // an invalid parameter. TLOpenInterface and IFOpenDevice test in the other order and would
  // report the handle.
  if (parent == nullptr) return invalidParameter(name);
  Module* module = (controller().*find)(handle);
  // dynamic_cast gives null both for a missing parent and for one of another class, so the single
  // test below covers these two cases and an unknown handle. The caller's output is written on
  // success alone and keeps its old content otherwise.
  auto* found = module != nullptr ? dynamic_cast<Parent*>(module->Parent()) : nullptr;
  if (found == nullptr) return invalidHandle(name);
  *parent = found;
  return GC_ERR_SUCCESS;
}

// Functions this producer does not offer: once initialised, whatever the handle.
GC_ERROR notImplemented(const char* name) {
  // The refusal is stored directly and does not pass through result, so after the entry line
  // nothing more is logged for it.
  if (!controller().IsInitialized()) return notInitialized(name);
  return store(GC_ERR_NOT_IMPLEMENTED);
}

}  // namespace

extern "C" {

// Has no initialisation test, since this call is what brings that state about. What a repeated
// call gets is decided by Init, whose failures are logged and stored like any other.
GC_ERROR GCInitLib(void) {
  static const char* const kName = "GenTL::GCInitLib";
  ZV_LOG(kZvLogDebug, kName, "%s Entry", kName);
  return result(kName, controller().Init());
}

// Leaves the judgement to Close, so calling it without a prior GCInitLib is answered by the
// controller and not by notInitialized.
GC_ERROR GCCloseLib(void) {
  static const char* const kName = "GenTL::GCCloseLib";
  ZV_LOG(kZvLogDebug, kName, "%s Entry", kName);
  return result(kName, controller().Close());
}

// Needs no handle and makes no initialisation test at this level, so a consumer can ask about the
// producer before GCInitLib. Whatever GetInfo refuses is stored as the last error.
GC_ERROR GCGetInfo(TL_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer, size_t* piSize) {
  static const char* const kName = "GenTL::GCGetInfo";
  ZV_LOG(kZvLogDebug, kName, "%s Entry iInfoCmd:%d", kName, iInfoCmd);
  return result(kName, controller().GetInfo(iInfoCmd, piType, pBuffer, piSize));
}

GC_ERROR GCGetLastError(GC_ERROR* piErrorCode, char* sErrText, size_t* piSize) {
  static const char* const kName = "GenTL::GCGetLastError";
  ZV_LOG(kZvLogDebug, kName, "%s Entry", kName);
  // Written out because notInitialized and result both store the code they report, and this
  // function must leave the stored one as it is.
  if (!controller().IsInitialized()) {
    ZV_LOG(kZvLogError, kName, "%s Failed:%d", kName, GC_ERR_NOT_INITIALIZED);
    return GC_ERR_NOT_INITIALIZED;
  }
  // Its own failures are not stored: they would overwrite what is asked for.
  GC_ERROR code = controller().GetLastError(piErrorCode, sErrText, piSize);
  if (code != GC_ERR_SUCCESS) ZV_LOG(kZvLogError, kName, "%s Failed:%d", kName, code);
  return code;
}

// The lambda captures the arguments by reference. That holds because portCall runs it before
// returning; a call that was queued for later would need copies.
GC_ERROR GCReadPort(PORT_HANDLE hPort, uint64_t iAddress, void* pBuffer, size_t* piSize) {
  static const char* const kName = "GenTL::GCReadPort";
  ZV_LOG(kZvLogDebug, kName, "%s Entry hPort:0x%x address:0x%" PRIx64, kName, handleText(hPort), iAddress);
  return portCall(kName, hPort, [&](ZvGenTLModuleBase* m) { return m->ReadPort(iAddress, pBuffer, piSize); });
}

GC_ERROR GCWritePort(PORT_HANDLE hPort, uint64_t iAddress, const void* pBuffer, size_t* piSize) {
  static const char* const kName = "GenTL::GCWritePort";
  ZV_LOG(kZvLogDebug, kName, "%s Entry hPort:0x%x address:0x%" PRIx64, kName, handleText(hPort), iAddress);
  return portCall(kName, hPort, [&](ZvGenTLModuleBase* m) { return m->WritePort(iAddress, pBuffer, piSize); });
}

// The entries and their count go to the module as they came, so null pointers, an empty stack and
// a failure halfway through are all handled there.
GC_ERROR GCReadPortStacked(PORT_HANDLE hPort, PORT_REGISTER_STACK_ENTRY* pEntries, size_t* piNumEntries) {
  static const char* const kName = "GenTL::GCReadPortStacked";
  ZV_LOG(kZvLogDebug, kName, "%s Entry", kName);
  return portCall(kName, hPort, [&](ZvGenTLModuleBase* m) { return m->ReadPortStacked(pEntries, piNumEntries); });
}

GC_ERROR GCWritePortStacked(PORT_HANDLE hPort, PORT_REGISTER_STACK_ENTRY* pEntries, size_t* piNumEntries) {
  static const char* const kName = "GenTL::GCWritePortStacked";
  ZV_LOG(kZvLogDebug, kName, "%s Entry", kName);
  return portCall(kName, hPort, [&](ZvGenTLModuleBase* m) { return m->WritePortStacked(pEntries, piNumEntries); });
}

GC_ERROR GCGetPortInfo(PORT_HANDLE hPort, PORT_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer,
                       size_t* piSize) {
  static const char* const kName = "GenTL::GCGetPortInfo";
  ZV_LOG(kZvLogDebug, kName, "%s Entry hPort:0x%x iInfoCmd:%d", kName, handleText(hPort), iInfoCmd);
  return portCall(kName, hPort,
                  [&](ZvGenTLModuleBase* m) { return m->GetPortInfo(iInfoCmd, piType, pBuffer, piSize); });
}

GC_ERROR GCGetNumPortURLs(PORT_HANDLE hPort, uint32_t* piNumURLs) {
  static const char* const kName = "GenTL::GCGetNumPortURLs";
  ZV_LOG(kZvLogDebug, kName, "%s Entry", kName);
  return portCall(kName, hPort, [&](ZvGenTLModuleBase* m) { return m->GetNumPortURLs(piNumURLs); });
}

GC_ERROR GCGetPortURL(PORT_HANDLE hPort, char* sURL, size_t* piSize) {
  static const char* const kName = "GenTL::GCGetPortURL";
  ZV_LOG(kZvLogDebug, kName, "%s Entry", kName);
  return portCall(kName, hPort, [&](ZvGenTLModuleBase* m) { return m->GetPortURL(sURL, piSize); });
}

// The index is not compared here with the number GCGetNumPortURLs gives, so an index past the end
// is for the module to refuse.
GC_ERROR GCGetPortURLInfo(PORT_HANDLE hPort, uint32_t iURLIndex, URL_INFO_CMD iInfoCmd, INFO_DATATYPE* piType,
                          void* pBuffer, size_t* piSize) {
  static const char* const kName = "GenTL::GCGetPortURLInfo";
  ZV_LOG(kZvLogDebug, kName, "%s Entry", kName);
  return portCall(kName, hPort, [&](ZvGenTLModuleBase* m) {
    return m->GetPortURLInfo(iURLIndex, iInfoCmd, piType, pBuffer, piSize);
  });
}

// Does not use portCall, because an event source needs no port: a module without one can still
// register events. The handle is tested before the output pointer, so when both are bad the
// consumer sees an invalid handle.
GC_ERROR GCRegisterEvent(EVENTSRC_HANDLE hEventSrc, EVENT_TYPE iEventID, EVENT_HANDLE* phEvent) {
  static const char* const kName = "GenTL::GCRegisterEvent";
  ZV_LOG(kZvLogDebug, kName, "%s Entry hEventSrc:0x%x iEventID:%d", kName, handleText(hEventSrc), iEventID);
  if (!controller().IsInitialized()) return notInitialized(kName);
  ZvGenTLModuleBase* module = controller().FindModule(hEventSrc);
  if (module == nullptr) return invalidHandle(kName);
  if (phEvent == nullptr) return invalidParameter(kName);
  return result(kName, module->RegisterEvent(iEventID, phEvent));
}

// Names the event by its source and type, not by the handle that GCRegisterEvent gave out. The
// functions starting with Event take that handle instead.
GC_ERROR GCUnregisterEvent(EVENTSRC_HANDLE hEventSrc, EVENT_TYPE iEventID) {
  static const char* const kName = "GenTL::GCUnregisterEvent";
  ZV_LOG(kZvLogDebug, kName, "%s Entry hEventSrc:0x%x iEventID:%d", kName, handleText(hEventSrc), iEventID);
  if (!controller().IsInitialized()) return notInitialized(kName);
  ZvGenTLModuleBase* module = controller().FindModule(hEventSrc);
  if (module == nullptr) return invalidHandle(kName);
  return result(kName, module->UnregisterEvent(iEventID));
}

// There is no parent handle to look up, as the system is the root of the module tree, so the
// initialisation test stands alone. A null phTL goes on to the controller.
GC_ERROR TLOpen(TL_HANDLE* phTL) {
  static const char* const kName = "GenTL::TLOpen";
  ZV_LOG(kZvLogDebug, kName, "%s Entry", kName);
  if (!controller().IsInitialized()) return notInitialized(kName);
  return result(kName, controller().OpenSystemModule(phTL));
}

// The handle is not looked up first: the controller receives it as given and decides whether it
// names the open system. Interfaces and devices are closed through their parent module instead.
GC_ERROR TLClose(TL_HANDLE hTL) {
  static const char* const kName = "GenTL::TLClose";
  ZV_LOG(kZvLogDebug, kName, "%s Entry", kName);
  if (!controller().IsInitialized()) return notInitialized(kName);
  return result(kName, controller().CloseSystemModule(hTL));
}

GC_ERROR TLGetInfo(TL_HANDLE hTL, TL_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer, size_t* piSize) {
  static const char* const kName = "GenTL::TLGetInfo";
  ZV_LOG(kZvLogDebug, kName, "%s Entry hTL:0x%x iInfoCmd:%d", kName, handleText(hTL), iInfoCmd);
  return systemCall(kName, hTL, [&](ZvGevSystem* s) { return s->GetInfo(iInfoCmd, piType, pBuffer, piSize); });
}

GC_ERROR TLGetNumInterfaces(TL_HANDLE hTL, uint32_t* piNumIfaces) {
  static const char* const kName = "GenTL::TLGetNumInterfaces";
  ZV_LOG(kZvLogDebug, kName, "%s Entry hTL:0x%x", kName, handleText(hTL));
  return systemCall(kName, hTL, [&](ZvGevSystem* s) { return s->GetNumInterfaces(piNumIfaces); });
}

GC_ERROR TLGetInterfaceID(TL_HANDLE hTL, uint32_t iIndex, char* sID, size_t* piSize) {
  static const char* const kName = "GenTL::TLGetInterfaceID";
  // The cast matches %d and affects the log alone: an index of 4294967295 is printed as -1, while
  // the call below still passes the unsigned value.
  ZV_LOG(kZvLogDebug, kName, "%s Entry hTL:0x%x iIndex:%d", kName, handleText(hTL), static_cast<int>(iIndex));
  return systemCall(kName, hTL, [&](ZvGevSystem* s) { return s->GetInterfaceID(iIndex, sID, piSize); });
}

GC_ERROR TLGetInterfaceInfo(TL_HANDLE hTL, const char* sIfaceID, INTERFACE_INFO_CMD iInfoCmd, INFO_DATATYPE* piType,
                            void* pBuffer, size_t* piSize) {
  static const char* const kName = "GenTL::TLGetInterfaceInfo";
  // Passing null for %s is undefined behaviour, so a null ID is replaced in the log. The call
  // below still passes the null pointer itself on to the system.
  ZV_LOG(kZvLogDebug, kName, "%s Entry hTL:0x%x sIfaceID:%s iInfoCmd:%d", kName, handleText(hTL),
         sIfaceID != nullptr ? sIfaceID : "(null)", iInfoCmd);
  return systemCall(kName, hTL,
                    [&](ZvGevSystem* s) { return s->GetInterfaceInfo(sIfaceID, iInfoCmd, piType, pBuffer, piSize); });
}

GC_ERROR TLOpenInterface(TL_HANDLE hTL, const char* sIfaceID, IF_HANDLE* phIface) {
  static const char* const kName = "GenTL::TLOpenInterface";
  ZV_LOG(kZvLogDebug, kName, "%s Entry hTL:0x%x sIfaceID:%s", kName, handleText(hTL),
         sIfaceID != nullptr ? sIfaceID : "(null)");
  if (!controller().IsInitialized()) return notInitialized(kName);
  ZvGevSystem* system = controller().FindSystem(hTL);
  if (system == nullptr) return invalidHandle(kName);
  // These pointers are tested after the handle, which is why systemCall is not used: it has no
  // place for a test with a different error between lookup and call. OpenInterface therefore gets
  // neither pointer as null.
  if (sIfaceID == nullptr || phIface == nullptr) return invalidParameter(kName);
  return result(kName, system->OpenInterface(sIfaceID, phIface));
}

GC_ERROR TLUpdateInterfaceList(TL_HANDLE hTL, bool8_t* pbChanged, uint64_t iTimeout) {
  static const char* const kName = "GenTL::TLUpdateInterfaceList";
  ZV_LOG(kZvLogDebug, kName, "%s Entry hTL:0x%x iTimeout:%" PRIu64, kName, handleText(hTL), iTimeout);
  // The entry line above logs the value asked for, not the one used. A request of 100 becomes
  // 2500, 5000 stays as it is, and the largest 64-bit value, GenTL's mark for waiting without end,
  // also passes unchanged.
  uint64_t timeout = std::max(iTimeout, kInterfaceListTimeoutFloorMs);
  return systemCall(kName, hTL, [&](ZvGevSystem* s) { return s->UpdateInterfaceList(pbChanged, timeout); });
}

GC_ERROR IFClose(IF_HANDLE hIface) {
  static const char* const kName = "GenTL::IFClose";
  ZV_LOG(kZvLogDebug, kName, "%s Entry hIface:0x%x", kName, handleText(hIface));
  return interfaceCall(kName, hIface, [&](ZvGevInterface* i) {
    // An interface is closed by the system that opened it, so the parent is fetched from the
    // module and handed the child. Nothing here uses the interface after that call.
    auto* system = dynamic_cast<ZvGevSystem*>(i->Parent());
    // The handle itself was found, so a parent that is missing or of another class is reported as
    // a general error, where parentOf would report an invalid handle.
    if (system == nullptr) return GC_ERR_ERROR;
    return system->CloseInterface(i);
  });
}

GC_ERROR IFGetInfo(IF_HANDLE hIface, INTERFACE_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer,
                   size_t* piSize) {
  static const char* const kName = "GenTL::IFGetInfo";
  ZV_LOG(kZvLogDebug, kName, "%s Entry hIface:0x%x iInfoCmd:%d", kName, handleText(hIface), iInfoCmd);
  return interfaceCall(kName, hIface, [&](ZvGevInterface* i) { return i->GetInfo(iInfoCmd, piType, pBuffer, piSize); });
}

GC_ERROR IFGetNumDevices(IF_HANDLE hIface, uint32_t* piNumDevices) {
  static const char* const kName = "GenTL::IFGetNumDevices";
  ZV_LOG(kZvLogDebug, kName, "%s Entry", kName);
  return interfaceCall(kName, hIface, [&](ZvGevInterface* i) { return i->GetNumDevices(piNumDevices); });
}

GC_ERROR IFGetDeviceID(IF_HANDLE hIface, uint32_t iIndex, char* sIDeviceID, size_t* piSize) {
  static const char* const kName = "GenTL::IFGetDeviceID";
  ZV_LOG(kZvLogDebug, kName, "%s Entry", kName);
  return interfaceCall(kName, hIface, [&](ZvGevInterface* i) { return i->GetDeviceID(iIndex, sIDeviceID, piSize); });
}

GC_ERROR IFUpdateDeviceList(IF_HANDLE hIface, bool8_t* pbChanged, uint64_t iTimeout) {
  static const char* const kName = "GenTL::IFUpdateDeviceList";
  ZV_LOG(kZvLogDebug, kName, "%s Entry", kName);
  // The device floor is ten times the interface one, so a consumer passing 1000 must expect a
  // search allowed up to 25000. The entry line does not show the timeout, which matters when a
  // long update is traced in the log.
  uint64_t timeout = std::max(iTimeout, kDeviceListTimeoutFloorMs);
  return interfaceCall(kName, hIface, [&](ZvGevInterface* i) { return i->UpdateDeviceList(pbChanged, timeout); });
}

GC_ERROR IFGetDeviceInfo(IF_HANDLE hIface, const char* sDeviceID, DEVICE_INFO_CMD iInfoCmd, INFO_DATATYPE* piType,
                         void* pBuffer, size_t* piSize) {
  static const char* const kName = "GenTL::IFGetDeviceInfo";
  ZV_LOG(kZvLogDebug, kName, "%s Entry", kName);
  if (!controller().IsInitialized()) return notInitialized(kName);
  ZvGevInterface* i = controller().FindInterface(hIface);
  if (i == nullptr) return invalidHandle(kName);
  // A null ID stops here, so GetDeviceInfo can rely on having one. The other three arguments are
  // passed on unchecked.
  if (sDeviceID == nullptr) return invalidParameter(kName);
  return result(kName, i->GetDeviceInfo(sDeviceID, iInfoCmd, piType, pBuffer, piSize));
}

GC_ERROR IFOpenDevice(IF_HANDLE hIface, const char* sDeviceID, DEVICE_ACCESS_FLAGS iOpenFlags, DEV_HANDLE* phDevice) {
  static const char* const kName = "GenTL::IFOpenDevice";
  ZV_LOG(kZvLogDebug, kName, "%s Entry", kName);
  if (!controller().IsInitialized()) return notInitialized(kName);
  ZvGevInterface* i = controller().FindInterface(hIface);
  if (i == nullptr) return invalidHandle(kName);
  // Both pointers are needed, one to name the device and one to receive its handle. The access
  // flags are not tested here, so an unsuitable value is for the interface to refuse.
  if (sDeviceID == nullptr || phDevice == nullptr) return invalidParameter(kName);
  return result(kName, i->OpenDevice(sDeviceID, iOpenFlags, phDevice));
}

// The template arguments name the wanted parent class first and the child's class second, and the
// finder has to belong to the child. The handle given out is the parent object's address, the same
// kind of value the lookups take.
GC_ERROR IFGetParentTL(IF_HANDLE hIface, TL_HANDLE* phSystem) {
  static const char* const kName = "GenTL::IFGetParentTL";
  ZV_LOG(kZvLogDebug, kName, "%s Entry", kName);
  return parentOf<ZvGevSystem, ZvGevInterface>(kName, hIface, phSystem, &ZvGevController::FindInterface);
}

// The handle obtained here is a port handle for the remote device, used with GCReadPort and
// GCWritePort. It is looked up afresh by those calls, as any other handle is.
GC_ERROR DevGetPort(DEV_HANDLE hDevice, PORT_HANDLE* phRemoteDevice) {
  static const char* const kName = "GenTL::DevGetPort";
  ZV_LOG(kZvLogDebug, kName, "%s Entry", kName);
  return deviceCall(kName, hDevice, [&](ZvGevDevice* d) { return d->GetPort(phRemoteDevice); });
}

GC_ERROR DevGetNumDataStreams(DEV_HANDLE hDevice, uint32_t* piNumDataStreams) {
  static const char* const kName = "GenTL::DevGetNumDataStreams";
  ZV_LOG(kZvLogDebug, kName, "%s Entry", kName);
  return deviceCall(kName, hDevice, [&](ZvGevDevice* d) { return d->GetNumDataStreams(piNumDataStreams); });
}

GC_ERROR DevGetDataStreamID(DEV_HANDLE hDevice, uint32_t iIndex, char* sDataStreamID, size_t* piSize) {
  static const char* const kName = "GenTL::DevGetDataStreamID";
  ZV_LOG(kZvLogDebug, kName, "%s Entry", kName);
  return deviceCall(kName, hDevice, [&](ZvGevDevice* d) { return d->GetDataStreamID(iIndex, sDataStreamID, piSize); });
}

// Unlike IFOpenDevice, this passes a null ID or output pointer on to the device, so OpenDataStream
// has to deal with both.
GC_ERROR DevOpenDataStream(DEV_HANDLE hDevice, const char* sDataStreamID, DS_HANDLE* phDataStream) {
  static const char* const kName = "GenTL::DevOpenDataStream";
  ZV_LOG(kZvLogDebug, kName, "%s Entry", kName);
  return deviceCall(kName, hDevice, [&](ZvGevDevice* d) { return d->OpenDataStream(sDataStreamID, phDataStream); });
}

GC_ERROR DevGetInfo(DEV_HANDLE hDevice, DEVICE_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer,
                    size_t* piSize) {
  static const char* const kName = "GenTL::DevGetInfo";
  ZV_LOG(kZvLogDebug, kName, "%s Entry", kName);
  return deviceCall(kName, hDevice, [&](ZvGevDevice* d) { return d->GetInfo(iInfoCmd, piType, pBuffer, piSize); });
}

GC_ERROR DevClose(DEV_HANDLE hDevice) {
  static const char* const kName = "GenTL::DevClose";
  ZV_LOG(kZvLogDebug, kName, "%s Entry", kName);
  return deviceCall(kName, hDevice, [&](ZvGevDevice* d) {
    // As with IFClose, the parent does the closing and nothing here uses the device afterwards.
    // Closing has to go through the interface because that is where IFOpenDevice opened it.
    auto* parent = dynamic_cast<ZvGevInterface*>(d->Parent());
    if (parent == nullptr) return GC_ERR_ERROR;
    return parent->CloseDevice(d);
  });
}

GC_ERROR DevGetParentIF(DEV_HANDLE hDevice, IF_HANDLE* phIface) {
  static const char* const kName = "GenTL::DevGetParentIF";
  ZV_LOG(kZvLogDebug, kName, "%s Entry", kName);
  return parentOf<ZvGevInterface, ZvGevDevice>(kName, hDevice, phIface, &ZvGevController::FindDevice);
}

// The output pointer is tested before anything else, even before the entry line and the
// initialisation test. A null phBuffer therefore gives GC_ERR_INVALID_PARAMETER before GCInitLib
// too, and leaves no entry line in the log.
GC_ERROR DSAnnounceBuffer(DS_HANDLE hDataStream, void* pBuffer, size_t iSize, void* pPrivate, BUFFER_HANDLE* phBuffer) {
  static const char* const kName = "GenTL::DSAnnounceBuffer";
  if (phBuffer == nullptr) {
    ZV_LOG(kZvLogError, kName, "%s GC_ERR_INVALID_PARAMETER", kName);
    return store(GC_ERR_INVALID_PARAMETER);
  }
  // The handle slot is an output: its old content is not read.
  ZV_LOG(kZvLogDebug, kName, "%s Entry hDataStream:0x%x pBuffer:0x%p hBuffer:0x%x", kName, handleText(hDataStream),
         pBuffer, handleText(phBuffer));
  return streamCall(kName, hDataStream,
                    [&](ZvGevDataStream* s) { return s->AnnounceBuffer(pBuffer, iSize, pPrivate, phBuffer); });
}

GC_ERROR DSAllocAndAnnounceBuffer(DS_HANDLE hDataStream, size_t iBufferSize, void* pPrivate, BUFFER_HANDLE* phBuffer) {
  static const char* const kName = "GenTL::DSAllocAndAnnounceBuffer";
  ZV_LOG(kZvLogDebug, kName, "%s Entry", kName);
  // The consumer gives a size and no memory, so nullptr stands where DSAnnounceBuffer passes the
  // consumer's buffer. phBuffer is not tested here, unlike in that function.
  return streamCall(kName, hDataStream,
                    [&](ZvGevDataStream* s) { return s->AssignAndAnnounceBuffer(nullptr, iBufferSize, pPrivate, phBuffer); });
}

GC_ERROR DSFlushQueue(DS_HANDLE hDataStream, ACQ_QUEUE_TYPE iOperation) {
  static const char* const kName = "GenTL::DSFlushQueue";
  ZV_LOG(kZvLogDebug, kName, "%s Entry", kName);
  return streamCall(kName, hDataStream, [&](ZvGevDataStream* s) { return s->FlushQueue(iOperation); });
}

// GenTL uses the largest 64-bit value for an acquisition without end, so iNumToAcquire is passed
// on at full width and logged with PRIu64.
GC_ERROR DSStartAcquisition(DS_HANDLE hDataStream, ACQ_START_FLAGS iStartFlags, uint64_t iNumToAcquire) {
  static const char* const kName = "GenTL::DSStartAcquisition";
  ZV_LOG(kZvLogDebug, kName, "%s Entry hDataStream:0x%x iStartFlags:%d iNumToAcquire:%" PRIu64, kName,
         handleText(hDataStream), iStartFlags, iNumToAcquire);
  return streamCall(kName, hDataStream,
                    [&](ZvGevDataStream* s) { return s->StartAcquisition(iStartFlags, iNumToAcquire); });
}

GC_ERROR DSStopAcquisition(DS_HANDLE hDataStream, ACQ_STOP_FLAGS iStopFlags) {
  static const char* const kName = "GenTL::DSStopAcquisition";
  ZV_LOG(kZvLogDebug, kName, "%s Entry", kName);
  return streamCall(kName, hDataStream, [&](ZvGevDataStream* s) { return s->StopAcquisition(iStopFlags); });
}

GC_ERROR DSGetInfo(DS_HANDLE hDataStream, STREAM_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer,
                   size_t* piSize) {
  static const char* const kName = "GenTL::DSGetInfo";
  ZV_LOG(kZvLogDebug, kName, "%s Entry hDataStream:0x%x iInfoCmd:%d", kName, handleText(hDataStream), iInfoCmd);
  return streamCall(kName, hDataStream,
                    [&](ZvGevDataStream* s) { return s->GetInfo(iInfoCmd, piType, pBuffer, piSize); });
}

GC_ERROR DSGetBufferID(DS_HANDLE hDataStream, uint32_t iIndex, BUFFER_HANDLE* phBuffer) {
  static const char* const kName = "GenTL::DSGetBufferID";
  ZV_LOG(kZvLogDebug, kName, "%s Entry", kName);
  return streamCall(kName, hDataStream, [&](ZvGevDataStream* s) { return s->GetBufferID(iIndex, phBuffer); });
}

// Just the stream handle is looked up in the registry. The buffer handle goes on as given, here
// and in DSQueueBuffer and DSGetBufferInfo, and the stream decides whether it names one of its
// buffers.
GC_ERROR DSRevokeBuffer(DS_HANDLE hDataStream, BUFFER_HANDLE hBuffer, void** ppBuffer, void** ppPrivate) {
  static const char* const kName = "GenTL::DSRevokeBuffer";
  ZV_LOG(kZvLogDebug, kName, "%s Entry", kName);
  return streamCall(kName, hDataStream,
                    [&](ZvGevDataStream* s) { return s->RevokeBuffer(hBuffer, ppBuffer, ppPrivate); });
}

GC_ERROR DSQueueBuffer(DS_HANDLE hDataStream, BUFFER_HANDLE hBuffer) {
  static const char* const kName = "GenTL::DSQueueBuffer";
  ZV_LOG(kZvLogDebug, kName, "%s Entry", kName);
  return streamCall(kName, hDataStream, [&](ZvGevDataStream* s) { return s->QueueBuffer(hBuffer); });
}

// Spelled out where streamCall would do for the checks, because the failure line also carries
// iInfoCmd. Without it the log would not show which query was refused, since the entry line leaves
// it out.
GC_ERROR DSGetBufferInfo(DS_HANDLE hDataStream, BUFFER_HANDLE hBuffer, BUFFER_INFO_CMD iInfoCmd, INFO_DATATYPE* piType,
                         void* pBuffer, size_t* piSize) {
  static const char* const kName = "GenTL::DSGetBufferInfo";
  ZV_LOG(kZvLogDebug, kName, "%s Entry", kName);
  if (!controller().IsInitialized()) return notInitialized(kName);
  ZvGevDataStream* s = controller().FindDataStream(hDataStream);
  if (s == nullptr) return invalidHandle(kName);
  GC_ERROR code = s->GetBufferInfo(hBuffer, iInfoCmd, piType, pBuffer, piSize);
  if (code == GC_ERR_SUCCESS) return code;
  ZV_LOG(kZvLogError, kName, "%s iInfoCmd:%d Failed:%d", kName, iInfoCmd, code);
  return store(code);
}

// A stream closes itself, where an interface or device is closed by its parent. The lambda does
// not use the stream again after Close.
GC_ERROR DSClose(DS_HANDLE hDataStream) {
  static const char* const kName = "GenTL::DSClose";
  ZV_LOG(kZvLogDebug, kName, "%s Entry", kName);
  return streamCall(kName, hDataStream, [&](ZvGevDataStream* s) { return s->Close(); });
}

GC_ERROR DSGetParentDev(DS_HANDLE hDataStream, DEV_HANDLE* phDevice) {
  static const char* const kName = "GenTL::DSGetParentDev";
  ZV_LOG(kZvLogDebug, kName, "%s Entry", kName);
  return parentOf<ZvGevDevice, ZvGevDataStream>(kName, hDataStream, phDevice, &ZvGevController::FindDataStream);
}

// This and the next two functions are present so that a consumer loading the GenTL functions by
// name finds them. The parameters are unnamed because none is read, so even a null handle gets
// GC_ERR_NOT_IMPLEMENTED once the library is initialised.
GC_ERROR DSGetBufferChunkData(DS_HANDLE, BUFFER_HANDLE, SINGLE_CHUNK_DATA*, size_t*) {
  static const char* const kName = "GenTL::DSGetBufferChunkData";
  ZV_LOG(kZvLogDebug, kName, "%s Entry", kName);
  return notImplemented(kName);
}

GC_ERROR DSGetNumBufferParts(DS_HANDLE, BUFFER_HANDLE, uint32_t*) {
  static const char* const kName = "GenTL::DSGetNumBufferParts";
  ZV_LOG(kZvLogDebug, kName, "%s Entry", kName);
  return notImplemented(kName);
}

GC_ERROR DSGetBufferPartInfo(DS_HANDLE, BUFFER_HANDLE, uint32_t, BUFFER_PART_INFO_CMD, INFO_DATATYPE*, void*, size_t*) {
  static const char* const kName = "GenTL::DSGetBufferPartInfo";
  ZV_LOG(kZvLogDebug, kName, "%s Entry", kName);
  return notImplemented(kName);
}

GC_ERROR EventGetData(EVENT_HANDLE hEvent, void* pBuffer, size_t* piSize, uint64_t iTimeout) {
  static const char* const kName = "GenTL::EventGetData";
  ZV_LOG(kZvLogDebug, kName, "%s Entry hEvent:0x%x iTimeout:%" PRIu64, kName, handleText(hEvent), iTimeout);
  // The checks repeat those of eventCall, which cannot be used because it sends each failure to
  // result and so would log every time-out of a polling consumer.
  if (!controller().IsInitialized()) return notInitialized(kName);
  // The call below can wait for as long as iTimeout allows. Holding the shared pointer keeps the
  // event object in existence for that time, even if another thread unregisters it.
  std::shared_ptr<ZvGenTLEvent> event = controller().FindEvent(hEvent);
  if (event == nullptr) {
    ZV_LOG(kZvLogError, kName, "%s GC_ERR_INVALID_HANDLE", kName);
    return store(GC_ERR_INVALID_HANDLE);
  }
  GC_ERROR code = event->EventGetData(pBuffer, piSize, iTimeout);
  // A time-out is the ordinary answer of a poll: stored, not logged.
  if (code == GC_ERR_TIMEOUT) return store(code);
  return result(kName, code);
}

// Interprets data the consumer already has, normally a buffer filled by EventGetData. That buffer
// and its size are separate from the output pair, and both go to the event unchecked.
GC_ERROR EventGetDataInfo(EVENT_HANDLE hEvent, const void* pInBuffer, size_t iInSize, EVENT_DATA_INFO_CMD iInfoCmd,
                          INFO_DATATYPE* piType, void* pOutBuffer, size_t* piOutSize) {
  static const char* const kName = "GenTL::EventGetDataInfo";
  ZV_LOG(kZvLogDebug, kName, "%s Entry hEvent:0x%x iInfoCmd:%d", kName, handleText(hEvent), iInfoCmd);
  return eventCall(kName, hEvent, [&](ZvGenTLEvent& e) {
    return e.EventGetDataInfo(pInBuffer, iInSize, iInfoCmd, piType, pOutBuffer, piOutSize);
  });
}

GC_ERROR EventGetInfo(EVENT_HANDLE hEvent, EVENT_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer,
                      size_t* piSize) {
  static const char* const kName = "GenTL::EventGetInfo";
  ZV_LOG(kZvLogDebug, kName, "%s Entry hEvent:0x%x iInfoCmd:%d", kName, handleText(hEvent), iInfoCmd);
  return eventCall(kName, hEvent, [&](ZvGenTLEvent& e) { return e.EventGetInfo(iInfoCmd, piType, pBuffer, piSize); });
}

GC_ERROR EventFlush(EVENT_HANDLE hEvent) {
  static const char* const kName = "GenTL::EventFlush";
  ZV_LOG(kZvLogDebug, kName, "%s Entry hEvent:0x%x", kName, handleText(hEvent));
  return eventCall(kName, hEvent, [&](ZvGenTLEvent& e) { return e.EventFlush(); });
}

// In GenTL this releases a thread waiting in EventGetData, so it is normally called from a
// different thread than the waiting one. Both calls hold their own shared pointer to the event.
GC_ERROR EventKill(EVENT_HANDLE hEvent) {
  static const char* const kName = "GenTL::EventKill";
  ZV_LOG(kZvLogDebug, kName, "%s Entry hEvent:0x%x", kName, handleText(hEvent));
  return eventCall(kName, hEvent, [&](ZvGenTLEvent& e) { return e.EventKill(); });
}

// Initialisation and the interface handle are still tested, so the call can fail. A success says
// that the handle was accepted, not that a camera has a new address.
GC_ERROR ZvForceIPConfig(IF_HANDLE hIface, uint64_t, uint32_t, uint32_t, uint32_t) {
  static const char* const kName = "GenTL::ZvForceIPConfig";
  ZV_LOG(kZvLogDebug, kName, "%s Entry", kName);
  // The IP configuration of cameras is not offered here: the values are ignored.
  return interfaceCall(kName, hIface, [](ZvGevInterface*) { return GC_ERR_SUCCESS; });
}

GC_ERROR ZvSetIPConfig(DEV_HANDLE hDevice, uint8_t, uint8_t, uint32_t, uint32_t, uint32_t) {
  static const char* const kName = "GenTL::ZvSetIPConfig";
  ZV_LOG(kZvLogDebug, kName, "%s Entry", kName);
  // The answer depends on initialisation and the device handle alone; the five unnamed values are
  // not read. The lambda ignores its argument and needs no capture.
  return deviceCall(kName, hDevice, [](ZvGevDevice*) { return GC_ERR_SUCCESS; });
}

}  // extern "C"
