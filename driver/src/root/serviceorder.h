// The services and modules of later subsystems in their least form: each is
// a singleton with its name, registered in its place and driven through the
// phases, and does nothing else yet. Their own Parts replace them one by one.
#pragma once

#include "krnl0lib/frame/kernel.h"

namespace QXC {

#define QXC_SERVICE(Class, Name, ModuleName)                                 \
  class Class final : public Service, public _SingleInstance<Class> {       \
   public:                                                                   \
    Class() : _SingleInstance<Class>(this) {}                                \
    const char* getName() const override { return Name; }                    \
    const char* getModuleName() const override { return ModuleName; }        \
  };

// In registration order after the handle service; the Kernel constructor
// creates the first. X names a stand-in defined here, R a service built in
// its own files (its header is included where the services are created).
#define QXC_SERVICE_TABLE(X, R)               \
  R(SharedMemSvc)                             \
  R(ThreadSvc)                                \
  R(HardwareSvc)                              \
  R(SystemSvc)                                \
  R(RuvPlusSvc)                               \
  R(W32Svc)                                   \
  R(EventSvc)                                 \
  R(CallBackSvc)                              \
  R(IoPortSvc)                                \
  R(ClockSvc)                                 \
  R(TaskSvc)                                  \
  R(RpcSvc)                                   \
  R(ParcelSvc)                                \
  R(DeviceNodeSvc)                            \
  R(PciNodeSvc)                               \
  R(UartSvc)                                  \
  R(PacketSvc)                                \
  R(SocketSvc)                                \
  R(CameraSvc)                                \
  R(FileSvc)

#define QXC_REAL_SERVICE(Class)
QXC_SERVICE_TABLE(QXC_SERVICE, QXC_REAL_SERVICE)
#undef QXC_REAL_SERVICE

#define QXC_MODULE(Class, Name)                                              \
  class Class final : public Module, public _SingleInstance<Class> {        \
   public:                                                                   \
    Class() : _SingleInstance<Class>(this) {}                                \
    const char* getName() const override { return Name; }                    \
  };

// In creation order, the order of registerApi. X names a stand-in defined
// here, R a module built in its own files.
#define QXC_MODULE_TABLE(X, R)                \
  R(CameraModule)                             \
  X(ClockModule, "Clock Module")              \
  R(KernelModule)                             \
  R(NetworkModule)                            \
  R(RealTimeModule)                           \
  R(SerialModule)                             \
  R(TaskModule)

#define QXC_REAL_MODULE(Class)
QXC_MODULE_TABLE(QXC_MODULE, QXC_REAL_MODULE)
#undef QXC_REAL_MODULE

}  // namespace QXC
