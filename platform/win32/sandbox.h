// The files of Windows programs: a Windows path on drive C: ("C:\Users\...")
// names a file below the sandbox root, a host folder that stands for C:\.
// The root is ORVANE_SANDBOX_ROOT when set, else /tmp/orvane-sandbox.
#pragma once

#include <string>

namespace win32 {

std::string sandboxRoot();
// The host path of a Windows path on C: (either case, "\" or "/"); an empty
// text for any other drive, a relative path or a ".." component, so no
// Windows path reaches outside the root.
std::string hostPathOf(const std::string& windowsPath);

}  // namespace win32
