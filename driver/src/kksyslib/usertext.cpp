/*
 * Copies zero-terminated text out of an application's memory one page piece at a time and stops at
 * the piece that holds the zero. The second overload puts a fixed stack buffer around the first
 * and turns success into a string.
 */
#include "kksyslib/usertext.h"

#include "nt/mm.h"

#include <cstring>

namespace QXC {

UserTextResult _copyUserText(const char* user, char* out, int32_t capacity) {
  if (capacity <= 0) return UserTextResult::kTooLong;
  out[0] = 0;
  if (user == nullptr) return UserTextResult::kBadAddress;
  constexpr uintptr_t kPage = 4096;
  int32_t done = 0;
  while (done < capacity) {
    // A piece never crosses a page: a readable text that ends just before an
    // unreadable page is copied whole.
    const auto at = reinterpret_cast<uintptr_t>(user + done);
    // At an address ending in 0xFF0 the first piece is 4096 - 4080 = 16 bytes; later pieces start
    // on a page boundary.
    int32_t piece = int32_t(kPage - (at & (kPage - 1)));
    if (piece > capacity - done) piece = capacity - done;
    if (nt::copyFromUser(out + done, user + done, size_t(piece)) != 0) {
      out[0] = 0;
      return UserTextResult::kBadAddress;
    }
    if (std::memchr(out + done, 0, size_t(piece)) != nullptr) return UserTextResult::kCopied;
    done += piece;
  }
  out[0] = 0;
  return UserTextResult::kTooLong;
}

bool _copyUserText(const char* text, _string<char>* out) {
  // Includes the zero, so the longest text accepted here has 1023 characters.
  constexpr int32_t kMaxUserText = 1024;
  char copy[kMaxUserText];
  if (_copyUserText(text, copy, kMaxUserText) != UserTextResult::kCopied) return false;
  *out = _string<char>(copy);
  return true;
}

}  // namespace QXC
