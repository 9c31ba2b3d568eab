// Stand-in pagers (see pager.h).
#include "hw/pager.h"

#include "hw/memory.h"
#include "hw/percpu.h"
#include "hw/standins.h"
#include "nt/mm.h"

namespace QXC {

namespace {
constexpr uintptr_t kPage = 4096;
constexpr int kStickyCount = 7;
}  // namespace

PHYSICAL_ADDRESS PhysicalAddress::init(const void* address) {
  PHYSICAL_ADDRESS result{};
  if (_executionLevel() == kLevelTask) {
    Process* process = Process::current();
    if (process != nullptr) {
      auto translate = [&] { result = MmGetPhysicalAddress(const_cast<void*>(address)); };
      _LambdaClosure<decltype(translate), decltype(&decltype(translate)::operator())> closure(translate);
      ApcThread::execute(process->apcThread, nullptr, closure, true);
      return result;
    }
  }
  return MmGetPhysicalAddress(const_cast<void*>(address));
}

void Pager::operator delete(void* pager) { Memory::free(_memoryRoot, pager); }

void Amd64Pager::map(void* address, uint64_t length, bool cacheable) {
  auto first = reinterpret_cast<uintptr_t>(address) & ~(kPage - 1);
  auto end = reinterpret_cast<uintptr_t>(address) + length;
  std::lock_guard<std::mutex> guard(lock_);
  for (uintptr_t page = first; page < end; page += kPage) {
    Entry& e = pages_[page];
    if (e.count < kStickyCount) ++e.count;
    e.cacheable = cacheable;
  }
}

void Amd64Pager::unmap(void* address, uint64_t length) {
  auto first = reinterpret_cast<uintptr_t>(address) & ~(kPage - 1);
  auto end = reinterpret_cast<uintptr_t>(address) + length;
  std::lock_guard<std::mutex> guard(lock_);
  for (uintptr_t page = first; page < end; page += kPage) {
    auto it = pages_.find(page);
    if (it == pages_.end() || it->second.count == kStickyCount) continue;
    if (--it->second.count == 0) pages_.erase(it);
  }
}

int Amd64Pager::mappingCount(const void* address) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = pages_.find(reinterpret_cast<uintptr_t>(address) & ~(kPage - 1));
  return it != pages_.end() ? it->second.count : 0;
}

bool Amd64Pager::isCacheable(const void* address) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = pages_.find(reinterpret_cast<uintptr_t>(address) & ~(kPage - 1));
  return it != pages_.end() && it->second.cacheable;
}

size_t Amd64Pager::mappedPages() const {
  std::lock_guard<std::mutex> guard(lock_);
  return pages_.size();
}

}  // namespace QXC
