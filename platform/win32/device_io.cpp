/*
 * Carries the Win32 device calls over to the simulated kernel's I/O manager. CreateFileW turns a
 * name into an object path and opens it; if the name is missing, it loads the drivers that devices
 * wait for and tries once more. The opened file object goes into the current process's handle
 * table, where DeviceIoControl and CloseHandle look it up again. Kernel statuses become Win32
 * errors through errorOf and end in a last error kept per thread, which other modules set through
 * SetLastError.
 */
#include "win32/device_io.h"

#include "win32/events.h"

#include "nt/io.h"
#include "nt/object.h"
#include "nt/pnp.h"
#include "nt/process.h"
#include "nt/system.h"
#include "win32/process.h"

#include <mutex>
#include <string>

namespace {

thread_local DWORD lastError = ERROR_SUCCESS;
// One load at a time: a second opener waits until the first load (and the
// start of the devices) is done, then finds the device.
std::mutex loadLock;

// \\.\X and \\?\X are DOS devices, \\.\GLOBALROOT\... a path of the object
// namespace; an empty result means the name is no device name.
std::u16string objectPath(std::u16string_view name) {
  const std::u16string_view globalRoot = u"\\\\.\\GLOBALROOT";
  if (name.size() > globalRoot.size() && nt::upcase(name.substr(0, globalRoot.size())) == nt::upcase(globalRoot) &&
      name[globalRoot.size()] == u'\\') {
    return std::u16string(name.substr(globalRoot.size()));
  }
  // Needs at least one character after the prefix, so a bare "\\.\" counts as no device name.
  if (name.size() > 4 && name[0] == u'\\' && name[1] == u'\\' && (name[2] == u'.' || name[2] == u'?') &&
      name[3] == u'\\') {
    return u"\\??\\" + std::u16string(name.substr(4));
  }
  return {};
}

// Devices that wait for a driver that is known but not loaded yet get it now.
bool loadWaitingDrivers() {
  auto& windows = nt::windows();
  bool loaded = false;
  for (const std::u16string& service : windows.pnp().waitingServices()) {
    // Skips services that are already loaded or have no image. A thread that waited for the lock
    // therefore does not load the same driver again.
    if (windows.io().driver(service) != nullptr || !windows.io().hasImage(service)) continue;
    nt::KernelModeCall kernel;
    // Collects with |= so that a later failed load does not hide an earlier success.
    loaded |= NT_SUCCESS(windows.io().loadDriver(service));
  }
  return loaded;
}

// Returns FALSE so that BOOL functions can set the error and return in one statement.
BOOL fail(DWORD error) {
  lastError = error;
  return FALSE;
}

}  // namespace

namespace win32 {

// Several statuses share one error, so the result cannot be mapped back. Statuses without a case
// become ERROR_GEN_FAILURE.
DWORD errorOf(NTSTATUS status) {
  switch (status) {
    case STATUS_SUCCESS:
      return ERROR_SUCCESS;
    case STATUS_ACCESS_DENIED:
      return ERROR_ACCESS_DENIED;
    case STATUS_INVALID_HANDLE:
      return ERROR_INVALID_HANDLE;
    case STATUS_OBJECT_NAME_NOT_FOUND:
    case STATUS_NO_SUCH_DEVICE:
      return ERROR_FILE_NOT_FOUND;
    case STATUS_OBJECT_PATH_NOT_FOUND:
    case STATUS_OBJECT_PATH_SYNTAX_BAD:
      return ERROR_PATH_NOT_FOUND;
    case STATUS_INVALID_PARAMETER:
      return ERROR_INVALID_PARAMETER;
    case STATUS_BUFFER_TOO_SMALL:
      return ERROR_INSUFFICIENT_BUFFER;
    case STATUS_BUFFER_OVERFLOW:
      return ERROR_MORE_DATA;
    case STATUS_ACCESS_VIOLATION:
      return ERROR_NOACCESS;
    case STATUS_INVALID_DEVICE_REQUEST:
      return ERROR_INVALID_FUNCTION;
    case STATUS_NOT_SUPPORTED:
      return ERROR_NOT_SUPPORTED;
    case STATUS_DEVICE_BUSY:
      return ERROR_BUSY;
    case STATUS_NO_MEMORY:
    case STATUS_INSUFFICIENT_RESOURCES:
      return ERROR_NOT_ENOUGH_MEMORY;
    case STATUS_DEVICE_REMOVED:
    case STATUS_DELETE_PENDING:
      return ERROR_DEVICE_REMOVED;
    default:
      return ERROR_GEN_FAILURE;
  }
}

}  // namespace win32

HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, LPVOID securityAttributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile) {
  // Must come before objectPath, whose string view would read through the pointer.
  if (fileName == nullptr) {
    fail(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::u16string path = objectPath(fileName);
  // An ordinary path such as "C:\x" ends here and never reaches the I/O manager.
  if (path.empty()) {
    fail(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  auto& io = nt::windows().io();
  FILE_OBJECT* file = nullptr;
  NTSTATUS status;
  {
    // The inner block ends this call object before any driver is loaded below.
    nt::UserModeCall call;
    status = io.openFile(path, desiredAccess, &file);
  }
  // Only a missing name is worth a load; other failures, such as denied access, go straight to the
  // error path.
  if (status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_OBJECT_PATH_NOT_FOUND) {
    {
      // Held for the load only and released before the second open. That open is tried whatever
      // loadWaitingDrivers returns: a thread that waited here may find nothing left to load, yet
      // the device now exists.
      std::lock_guard guard(loadLock);
      loadWaitingDrivers();
    }
    nt::UserModeCall call;
    status = io.openFile(path, desiredAccess, &file);
  }
  if (!NT_SUCCESS(status)) {
    fail(win32::errorOf(status));
    return INVALID_HANDLE_VALUE;
  }
  lastError = ERROR_SUCCESS;
  return win32::Process::current().addHandle(file);
}

HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode, LPVOID securityAttributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile) {
  if (fileName == nullptr) {
    fail(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::u16string wide = nt::toWide(fileName);
  return CreateFileW(wide.c_str(), desiredAccess, shareMode, securityAttributes, creationDisposition,
                     flagsAndAttributes, templateFile);
}

BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize,
                     LPVOID outBuffer, DWORD outBufferSize, LPDWORD bytesReturned, LPVOID overlapped) {
  FILE_OBJECT* file = win32::Process::current().fileOf(device);
  if (file == nullptr) return fail(ERROR_INVALID_HANDLE);
  // The caller must pass at least one of the two; overlapped is used for nothing but this test.
  if (bytesReturned == nullptr && overlapped == nullptr) return fail(ERROR_INVALID_PARAMETER);
  ULONG_PTR information = 0;
  NTSTATUS status;
  {
    nt::UserModeCall call;
    status = nt::windows().io().deviceControl(file, ioControlCode, inBuffer, inBufferSize, outBuffer,
                                              outBufferSize, &information);
  }
  // Written before the status is judged, so the caller gets the count for failed calls as well.
  if (bytesReturned != nullptr) *bytesReturned = static_cast<DWORD>(information);
  // Warnings (STATUS_BUFFER_OVERFLOW) fail the call too, with the data copied.
  if (status != STATUS_SUCCESS && (static_cast<uint32_t>(status) & 0xC0000000u) != 0) {
    // STATUS_BUFFER_OVERFLOW is 0x80000005, which the mask reduces to 0x80000000, so the caller
    // sees FALSE with ERROR_MORE_DATA.
    return fail(win32::errorOf(status));
  }
  lastError = ERROR_SUCCESS;
  return TRUE;
}

BOOL CloseHandle(HANDLE object) {
  // Events share this call with files, so they are tried first; only a handle that closeEvent does
  // not accept is looked up as a file.
  if (win32::closeEvent(object)) return TRUE;
  // The handle leaves the process's table before the file object is closed.
  FILE_OBJECT* file = win32::Process::current().removeHandle(object);
  if (file == nullptr) return fail(ERROR_INVALID_HANDLE);
  nt::UserModeCall call;
  nt::windows().io().closeFile(file);
  return TRUE;
}

DWORD GetLastError() { return lastError; }

void SetLastError(DWORD error) { lastError = error; }
