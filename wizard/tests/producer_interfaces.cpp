/*
 * Lists the interface ids that the GenTL producer publishes, going from library to system to
 * interface list, and names the failing step in *failure. Handles are released in reverse order.
 */
#include "producer_interfaces.h"

#include "include/QnGenTL.h"

bool publishedInterfaces(std::vector<std::string>* ids, std::string* failure,
                         const std::function<void()>& joinFileAgent) {
  ids->clear();
  if (GCInitLib() != GC_ERR_SUCCESS) {
    *failure = "GCInitLib";
    return false;
  }
  TL_HANDLE system = nullptr;
  bool ok = TLOpen(&system) == GC_ERR_SUCCESS;
  // Opening is tried once more after joinFileAgent, which must hold a callable: an empty
  // std::function throws here.
  if (!ok) {
    joinFileAgent();
    ok = TLOpen(&system) == GC_ERR_SUCCESS;
  }
  if (!ok) *failure = "TLOpen";
  bool8_t changed = 0;
  uint32_t count = 0;
  if (ok && (TLUpdateInterfaceList(system, &changed, 0) != GC_ERR_SUCCESS ||
             TLGetNumInterfaces(system, &count) != GC_ERR_SUCCESS)) {
    *failure = "interface list";
    ok = false;
  }
  for (uint32_t i = 0; ok && i < count; ++i) {
    char id[512] = {};
    // In and out value: the buffer size goes in, so it is set afresh for each interface.
    size_t size = sizeof id;
    if (TLGetInterfaceID(system, i, id, &size) != GC_ERR_SUCCESS) {
      *failure = "TLGetInterfaceID";
      ok = false;
    }
    ids->push_back(id);
  }
  if (system != nullptr) TLClose(system);
  GCCloseLib();
  return ok;
}
