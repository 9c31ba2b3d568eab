// Loading a library in the application for a kernel DLL.
#include "krnl0lib/dataservices/rpclibrary.h"

#include "krnl0lib/dataservices/rpcconnection.h"
#include "qxerror.h"

#include <cstring>

namespace QXC {

namespace {

// A narrow string in a block the application reaches; freed by the caller.
void* _shared(RpcConnection* connection, const char* text) {
  // The count includes the terminating NUL, so "abc" needs 4 bytes.
  const int32_t bytes = int32_t(std::strlen(text) + 1);
  void* block = connection->alloc(bytes, const_cast<char*>(text));
  // When alloc hands back text itself, the bytes are already in place and a copy onto itself is
  // skipped.
  if (block != nullptr && block != text) std::memcpy(block, text, size_t(bytes));
  return block;
}

}  // namespace

int32_t _rpcLoadLibrary(const char* library, const char* exportName, uint64_t* module, uint64_t* address) {
  if (library == nullptr || exportName == nullptr) return qxErrorCode(QXERROR_BAD_PARAMETER, 1);
  RpcConnection* connection = RpcConnection::current();
  void* name = _shared(connection, library);
  // Two 8-byte slots serve both calls: the load uses slot 0, the lookup both.
  uint64_t* slots = static_cast<uint64_t*>(connection->alloc(16, nullptr));
  slots[0] = connection->toRemote(name);
  uint64_t loaded = 0;
  int32_t code = connection->callFunction("kernel32.dll", "LoadLibraryA", slots, 1, &loaded);
  connection->free(name);
  // A call can succeed and still return zero from the application; that zero becomes
  // QXERROR_FAILED, and the lookup is skipped.
  if (code == 0 && loaded == 0) code = QXERROR_FAILED;
  uint64_t found = 0;
  if (code == 0) {
    void* symbol = _shared(connection, exportName);
    slots[0] = loaded;
    slots[1] = connection->toRemote(symbol);
    code = connection->callFunction("kernel32.dll", "GetProcAddress", slots, 2, &found);
    connection->free(symbol);
    if (code == 0 && found == 0) code = QXERROR_FAILED;
  }
  connection->free(slots);
  if (code != 0) return code;
  // Reached only after both calls succeeded, so a failure leaves the caller's variables untouched.
  // Either pointer may be null.
  if (module != nullptr) *module = loaded;
  if (address != nullptr) *address = found;
  return 0;
}

}  // namespace QXC
