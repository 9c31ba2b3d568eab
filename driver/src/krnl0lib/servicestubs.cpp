// Creation of the services after the first and of the modules.
#include "krnl0lib/servicestubs.h"

#include "kernel/handle.h"
#include "krnl0lib/hardwaresvc.h"
#include "krnl0lib/systemsvc.h"
#include "krnl0lib/ioportsvc.h"
#include "krnl0lib/callbacksvc.h"
#include "krnl0lib/clocksvc.h"
#include "krnl0lib/devicenodesvc.h"
#include "krnl0lib/eventsvc.h"
#include "krnl0lib/parcelsvc.h"
#include "krnl0lib/sharedmemsvc.h"
#include "krnl0lib/ruvplussvc.h"
#include "krnl0lib/taskmodule.h"
#include "krnl0lib/timersvc.h"
#include "krnl0lib/tasksvc.h"
#include "krnl0lib/threadsvc.h"

#include <type_traits>

namespace QXC {

// Populates a kernel with its services and modules by expanding two X-macro tables, so a class
// added to a table is created here with no further edit. Objects are allocated with new and handed
// straight to the kernel, in table order, with HandleSvc ahead of the table's services.
void _createServices(Kernel* kernel) {
  kernel->addService(new HandleSvc);
#define QXC_CREATE_SERVICE(Class, Name, ModuleName) kernel->addService(new Class);
#define QXC_CREATE_REAL_SERVICE(Class) kernel->addService(new Class);
  // The table needs a macro for both of its entry kinds; here they expand alike, and Name and
  // ModuleName are dropped.
  QXC_SERVICE_TABLE(QXC_CREATE_SERVICE, QXC_CREATE_REAL_SERVICE)
#undef QXC_CREATE_REAL_SERVICE
#undef QXC_CREATE_SERVICE
}

void _createModules(Kernel* kernel) {
#define QXC_CREATE_MODULE(Class, Name) kernel->modules.append(new Class);
#define QXC_CREATE_REAL_MODULE(Class) kernel->modules.append(new Class);
  QXC_MODULE_TABLE(QXC_CREATE_MODULE, QXC_CREATE_REAL_MODULE)
#undef QXC_CREATE_REAL_MODULE
#undef QXC_CREATE_MODULE
}

}  // namespace QXC
