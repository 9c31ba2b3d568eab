// Creation of the services after the first and of the modules.
#include "root/serviceorder.h"
#include "root/composition.h"

#include "kernel/handle.h"
#include "krnl0lib/frame/hardwaresvc.h"
#include "krnl0lib/frame/systemsvc.h"
#include "krnl0lib/frame/ioportsvc.h"
#include "krnl0lib/realtime/callbacksvc.h"
#include "krnl0lib/realtime/clocksvc.h"
#include "krnl0lib/devices/devicenodesvc.h"
#include "krnl0lib/devices/pcinodesvc.h"
#include "krnl0lib/devices/uart/uartsvc.h"
#include "krnl0lib/realtime/eventsvc.h"
#include "krnl0lib/realtime/parcelsvc.h"
#include "krnl0lib/camera/cameramodule.h"
#include "krnl0lib/camera/camerasvc.h"
#include "krnl0lib/dataservices/filesvc.h"
#include "krnl0lib/dataservices/rpcsvc.h"
#include "krnl0lib/dataservices/sharedmemsvc.h"
#include "krnl0lib/dataservices/xmlfileapi.h"
#include "krnl0lib/kerneldll/kernelmodule.h"
#include "krnl0lib/kerneldll/ruvplussvc.h"
#include "krnl0lib/sockets/networkmodule.h"
#include "krnl0lib/network/packetsvc.h"
#include "krnl0lib/realtime/taskmodule.h"
#include "krnl0lib/realtime/timersvc.h"
#include "krnl0lib/realtime/tasksvc.h"
#include "krnl0lib/realtime/threadsvc.h"
#include "krnl0lib/sockets/socketsvc.h"
#include "w32/core/w32svc.h"

#include <type_traits>

namespace QXC {

void _createServices(Kernel* kernel) {
  // The handle service is added by hand because the table lists only what follows it. It has to
  // stay ahead of the expansion below to keep the first place in the registration order.
  kernel->addService(new HandleSvc);
#define QXC_CREATE_SERVICE(Class, Name, ModuleName) kernel->addService(new Class);
#define QXC_CREATE_REAL_SERVICE(Class) kernel->addService(new Class);
  // Both macros expand to the same addService call, so a row that changes between X and R is still
  // created here in its place. Table order is creation order: SharedMemSvc comes first, FileSvc
  // last.
  QXC_SERVICE_TABLE(QXC_CREATE_SERVICE, QXC_CREATE_REAL_SERVICE)
#undef QXC_CREATE_REAL_SERVICE
#undef QXC_CREATE_SERVICE
  // The XML file functions are the Kernel's own: no service owns them.
  _registerXmlFileApi();
}

void _createModules(Kernel* kernel) {
#define QXC_CREATE_MODULE(Class, Name) kernel->modules.append(new Class);
#define QXC_CREATE_REAL_MODULE(Class) kernel->modules.append(new Class);
  // ClockModule is the one X row. Its name string is dropped here, since the class defined in the
  // header already returns it from getName. Modules are appended in table order, from CameraModule
  // to TaskModule.
  QXC_MODULE_TABLE(QXC_CREATE_MODULE, QXC_CREATE_REAL_MODULE)
#undef QXC_CREATE_REAL_MODULE
#undef QXC_CREATE_MODULE
}

}  // namespace QXC
