/*
 * Routes register accesses through reserved host addresses to the device model that owns the
 * physical range behind them. A model registers its handlers with claim; map then reserves an
 * inaccessible host range for part of that claim, and the register accessors translate host
 * address to physical address to claim before calling a handler. One registry behind a shared
 * mutex holds both tables: accesses share the lock, changes take it exclusively. Handlers run with
 * the lock released, so several threads may be inside the same model at once.
 */
#include "machine/device_windows.h"

#include "machine/device_access.h"

#include <sys/mman.h>

#include <map>
#include <mutex>
#include <shared_mutex>

namespace machine {
namespace {

struct Claim {
  uint64_t physical;
  uint64_t size;
  DeviceWindows::ReadHandler read;
  DeviceWindows::WriteHandler write;
};

struct Mapping {
  uintptr_t host;     // page-aligned start of the host range
  uint64_t length;    // bytes reserved
  uint64_t physical;  // physical address of host
};

struct Registry {
  std::shared_mutex lock;
  // Owns the claims. claimsByAddress points into these nodes, which std::map keeps in place until
  // they are erased, so both maps must change together under the exclusive lock.
  std::map<DeviceWindows::Token, Claim> claims;
  // Claims never overlap, so the one below an address is the only one that
  // may hold it: every register access looks it up here.
  std::map<uint64_t, const Claim*> claimsByAddress;  // keyed by physical start
  std::map<uintptr_t, Mapping> mappings;  // keyed by host start
  // Starts at 1 because claim returns 0 for failure.
  DeviceWindows::Token next = 1;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

constexpr uint64_t kPage = 4096;

const Claim* findClaim(Registry& r, uint64_t physical, uint64_t size) {
  auto it = r.claimsByAddress.upper_bound(physical);
  if (it == r.claimsByAddress.begin()) return nullptr;
  const Claim& claim = *(--it)->second;
  // The whole access must fit, and testing size first keeps claim.size - size from wrapping. In a
  // claim of 0x400 bytes, 4 bytes at offset 0x3FC fit (0x3FC <= 0x3FC), but 8 bytes there do not
  // (0x3FC > 0x3F8).
  if (size <= claim.size && physical - claim.physical <= claim.size - size) return &claim;
  return nullptr;
}

const Mapping* findMapping(Registry& r, uintptr_t address) {
  auto it = r.mappings.upper_bound(address);
  if (it == r.mappings.begin()) return nullptr;
  --it;
  if (address - it->second.host >= it->second.length) return nullptr;
  return &it->second;
}

}  // namespace

DeviceWindows::Token DeviceWindows::claim(uint64_t physical, uint64_t size, ReadHandler read,
                                          WriteHandler write) {
  // A range whose end wraps past 64 bits would defeat the overlap test below.
  if (size == 0 || physical + size < physical) return 0;
  Registry& r = registry();
  std::unique_lock guard(r.lock);
  // The ranges are half-open: a claim ending at 0x2000 and one starting there do not collide.
  for (auto& [token, c] : r.claims)
    if (physical < c.physical + c.size && c.physical < physical + size) return 0;
  Token token = r.next++;
  const Claim& added = r.claims[token] = Claim{physical, size, std::move(read), std::move(write)};
  r.claimsByAddress[physical] = &added;
  return token;
}

void DeviceWindows::release(Token token) {
  Registry& r = registry();
  std::unique_lock guard(r.lock);
  auto it = r.claims.find(token);
  if (it == r.claims.end()) return;
  // The index entry goes first: its key is read from the claim, and its pointer would dangle
  // afterwards. Mappings of the range stay in place.
  r.claimsByAddress.erase(it->second.physical);
  r.claims.erase(it);
}

bool DeviceWindows::claimed(uint64_t physical, uint64_t size) {
  Registry& r = registry();
  std::shared_lock guard(r.lock);
  return findClaim(r, physical, size) != nullptr;
}

void* DeviceWindows::map(uint64_t physical, uint64_t size) {
  if (size == 0 || physical + size < physical) return nullptr;
  Registry& r = registry();
  std::unique_lock guard(r.lock);
  if (findClaim(r, physical, size) == nullptr) return nullptr;
  // Widens the range to whole pages: physical 0x10010 with size 0x1000 gives first 0x10000 and
  // length 0x2000, and the caller gets start + 0x10.
  uint64_t first = physical & ~(kPage - 1);
  uint64_t length = ((physical + size + kPage - 1) & ~(kPage - 1)) - first;
  void* host = mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (host == MAP_FAILED) return nullptr;
  auto start = reinterpret_cast<uintptr_t>(host);
  r.mappings[start] = Mapping{start, length, first};
  return reinterpret_cast<void*>(start + (physical - first));
}

bool DeviceWindows::unmap(void* address) {
  Registry& r = registry();
  std::unique_lock guard(r.lock);
  const Mapping* m = findMapping(r, reinterpret_cast<uintptr_t>(address));
  if (m == nullptr) return false;
  // map calls mmap under the same exclusive lock, so the freed host range cannot come back for a
  // new mapping while its old entry still exists.
  munmap(reinterpret_cast<void*>(m->host), m->length);
  r.mappings.erase(m->host);
  return true;
}

bool DeviceWindows::read(const volatile void* address, unsigned width, uint64_t& value) {
  Registry& r = registry();
  ReadHandler handler;
  uint64_t offset = 0;
  {
    std::shared_lock guard(r.lock);
    const Mapping* m = findMapping(r, reinterpret_cast<uintptr_t>(address));
    if (m == nullptr) return false;
    uint64_t physical = m->physical + (reinterpret_cast<uintptr_t>(address) - m->host);
    const Claim* c = findClaim(r, physical, width);
    if (c == nullptr) {
      // Also reached for the part of a mapped page outside the claim. Width 8 is separate because
      // shifting a 64-bit value by 64 is undefined; width 2 gives 0xFFFF.
      value = width == 8 ? ~0ull : (1ull << (width * 8)) - 1;
      return true;
    }
    // Copied, because another thread may release the claim once the lock is dropped.
    handler = c->read;
    offset = physical - c->physical;
  }
  // The handler runs outside the registry lock: a model may map or claim.
  {
    detail::DeviceAccess access;
    // The value is stored before the block ends, where interrupts held back during the access may
    // be taken.
    value = handler(offset, width);
  }
  // A handler may return more bits than were asked for: 0x12345678 read with width 2 becomes
  // 0x5678.
  if (width < 8) value &= (1ull << (width * 8)) - 1;
  return true;
}

bool DeviceWindows::write(volatile void* address, unsigned width, uint64_t value) {
  Registry& r = registry();
  WriteHandler handler;
  uint64_t offset = 0;
  {
    std::shared_lock guard(r.lock);
    const Mapping* m = findMapping(r, reinterpret_cast<uintptr_t>(address));
    if (m == nullptr) return false;
    uint64_t physical = m->physical + (reinterpret_cast<uintptr_t>(address) - m->host);
    const Claim* c = findClaim(r, physical, width);
    // True although nothing is stored: false would make writeAny touch the inaccessible page and
    // fault.
    if (c == nullptr) return true;
    handler = c->write;
    offset = physical - c->physical;
  }
  if (width < 8) value &= (1ull << (width * 8)) - 1;
  detail::DeviceAccess access;
  handler(offset, width, value);
  return true;
}

namespace {
// When read finds no mapping, the address is taken as ordinary memory and loaded directly with the
// same width.
template <typename T>
T readAny(const volatile void* address) {
  uint64_t value;
  if (DeviceWindows::read(address, sizeof(T), value)) return static_cast<T>(value);
  return *static_cast<const volatile T*>(address);
}
template <typename T>
void writeAny(volatile void* address, T value) {
  if (!DeviceWindows::write(address, sizeof(T), value)) *static_cast<volatile T*>(address) = value;
}
}  // namespace

uint8_t readRegister8(const volatile void* a) { return readAny<uint8_t>(a); }
uint16_t readRegister16(const volatile void* a) { return readAny<uint16_t>(a); }
uint32_t readRegister32(const volatile void* a) { return readAny<uint32_t>(a); }
uint64_t readRegister64(const volatile void* a) { return readAny<uint64_t>(a); }
void writeRegister8(volatile void* a, uint8_t v) { writeAny(a, v); }
void writeRegister16(volatile void* a, uint16_t v) { writeAny(a, v); }
void writeRegister32(volatile void* a, uint32_t v) { writeAny(a, v); }
void writeRegister64(volatile void* a, uint64_t v) { writeAny(a, v); }

}  // namespace machine
