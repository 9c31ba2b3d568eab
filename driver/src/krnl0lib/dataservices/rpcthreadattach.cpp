/*
 * Publishes one attach object: the release store pairs with the acquire load, so readers see it
 * fully built.
 */
#include "krnl0lib/dataservices/rpcthreadattach.h"

namespace QXC {

namespace {
RpcThreadAttach* installed = nullptr;
}  // namespace

void _installRpcThreadAttach(RpcThreadAttach* attach) { __atomic_store_n(&installed, attach, __ATOMIC_RELEASE); }

RpcThreadAttach* _rpcThreadAttach() { return __atomic_load_n(&installed, __ATOMIC_ACQUIRE); }

}  // namespace QXC
