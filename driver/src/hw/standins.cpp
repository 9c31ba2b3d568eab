// Stand-ins for neighbouring parts of the driver (see standins.h).
#include "hw/standins.h"

#include "hw/percpu.h"
#include "nt/object.h"
#include "nt/process.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace QXC {

DriverFlags _driverFlags;

namespace {

DriverImage image{nullptr, nullptr, 0};
std::mutex valuesLock;
std::map<std::string, uint32_t> driverValues;

}  // namespace

const DriverImage& _driverImage() { return image; }
void _setDriverImage(const DriverImage& i) { image = i; }

bool _readDriverDword(const char* name, uint32_t* value) {
  std::lock_guard<std::mutex> guard(valuesLock);
  auto it = driverValues.find(name);
  if (it == driverValues.end()) return false;
  *value = it->second;
  return true;
}

void _setDriverDword(const char* name, uint32_t value) {
  std::lock_guard<std::mutex> guard(valuesLock);
  driverValues[name] = value;
}

void _clearDriverValues() {
  std::lock_guard<std::mutex> guard(valuesLock);
  driverValues.clear();
}

}  // namespace QXC
