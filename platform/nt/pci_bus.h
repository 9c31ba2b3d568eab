// The PCI bus driver's share of the PnP manager: configuration-space
// requests (IRP_MN_READ_CONFIG, IRP_MN_WRITE_CONFIG) of a PCI function's
// physical device object, and the resources its start hands the stack: one
// port or memory range per decoded BAR and its interrupt line, read from the
// simulated PC's function at the node's bus and address.
#pragma once

#include "nt/io.h"
#include "nt/pnp.h"

#include <vector>

namespace nt {

// Completes nothing: the status of a read or write of the request's range
// (STATUS_INVALID_DEVICE_REQUEST for another space or a range past 256 bytes,
// STATUS_NO_SUCH_DEVICE when the machine has no such function).
// information receives the bytes moved.
NTSTATUS pciConfigRequest(const DeviceNode& node, bool write, IO_STACK_LOCATION* location, ULONG_PTR* information);

// The function's ranges and its line interrupt, raw or translated form.
std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> pciResources(const DeviceNode& node, bool translated);

}  // namespace nt
