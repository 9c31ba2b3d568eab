#include "krnl0lib/realtime/parceldevices.h"

namespace QXC {

namespace {
// Installed by the driver entry before the Kernel exists.
ParcelDeviceDirectory* installedDirectory = nullptr;
}  // namespace

void _installParcelDeviceDirectory(ParcelDeviceDirectory* directory) { installedDirectory = directory; }

ParcelDeviceDirectory* _parcelDeviceDirectory() { return installedDirectory; }

}  // namespace QXC
