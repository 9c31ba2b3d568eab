// The random generator answered from the host's entropy source.
#include "nt/random.h"

#include "nt/status.h"

#include <cerrno>
#include <sys/random.h>

NTSTATUS BCryptGenRandom(void* algorithm, PUCHAR buffer, ULONG size, ULONG flags) {
  if (algorithm != nullptr || (flags & BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0) return STATUS_INVALID_HANDLE;
  if (buffer == nullptr && size != 0) return STATUS_INVALID_PARAMETER;
  ULONG done = 0;
  while (done < size) {
    // getrandom may hand over fewer bytes than asked, so done advances by what came and the next
    // call asks for the rest only.
    const ssize_t n = getrandom(buffer + done, size - done, 0);
    if (n < 0) {
      // A signal interrupted the call before any bytes came; done is unchanged, so the same range
      // is asked for again.
      if (errno == EINTR) continue;
      return STATUS_UNSUCCESSFUL;
    }
    done += ULONG(n);
  }
  return STATUS_SUCCESS;
}
