// The file agent's memory files: a Windows file opened for reading only is
// read whole into a view in the application's memory, which the kernel
// locks as the memory file's own bytes (classic 12), so reads are copies in
// the kernel and a kernel DLL can map the file. Files opened for writing
// stay Windows files: each write reaches the file as it is made, so nothing
// is lost when a file is never closed (its process ends, the agent stops).
#pragma once

#include "win32/files.h"

#include <cstdint>

namespace orvanedrv {

// The largest file served as a memory file: its view holds the whole file
// in the machine's memory. Larger files stay Windows files.
constexpr int64_t kMemFileLimit = int64_t(16) << 20;

// One memory file of the agent: the Windows file it was read from and the
// allocation that holds the agent's record and the view behind it.
struct MemFileView {
  HANDLE handle = INVALID_HANDLE_VALUE;
  void* base = nullptr;
  int64_t size = 0;
};

// Whether an open of this mode and these flags asks for what a memory file
// gives: reading only, and not the Windows file that QXF_ALTERNATIVE names.
bool servesAsMemFile(uint32_t mode, uint32_t flags);

// Reads the open Windows file into a new view and has the kernel make its
// memory file. Answers the new kernel handle, with *view filled (the
// Windows handle is the caller's until then); 0 when the file stays a
// Windows file: empty, over the limit, unreadable, no memory, or refused by
// the kernel.
int32_t makeMemFile(HANDLE file, uint32_t mode, MemFileView* view);

// Gives back the view once the kernel has let go of it, and closes the
// Windows file.
void closeMemFile(MemFileView& view);

}  // namespace orvanedrv
