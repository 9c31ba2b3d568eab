// Stand-ins for neighbouring parts of the driver (see standins.h).
#include "hw/standins.h"

namespace QXC {

namespace {

DriverImage image{nullptr, nullptr, 0};

}  // namespace

const DriverImage& _driverImage() { return image; }
void _setDriverImage(const DriverImage& i) { image = i; }

}  // namespace QXC
