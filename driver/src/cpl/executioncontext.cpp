/*
 * Stores the context lookup with release order, pairing with _callerContext's acquire load.
 */
#include "cpl/executioncontext.h"

namespace QXC {

ContextLookup _contextLookup = nullptr;

void _installContextLookup(ContextLookup lookup) { __atomic_store_n(&_contextLookup, lookup, __ATOMIC_RELEASE); }

}  // namespace QXC
