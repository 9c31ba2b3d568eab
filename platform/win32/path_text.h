// The texts of Windows names, apart from any file: where a name lies below
// the drive's root, the full path a name stands for, the wildcards of a
// search, and the UTF-16 names of the wide functions in the host's UTF-8.
// Every name comes from a program and is taken as untrusted.
#pragma once

#include <string>
#include <string_view>

namespace win32 {

// The path below the root that a Windows name stands for ('/' between
// components), or false when the name may not be opened: another drive,
// "\\server" and "\\?\" names, "..", device names (CON, NUL, COM1, ...) as
// any component, and alternate streams.
bool pathBelowRoot(std::string_view name, std::string* relative);

// name made absolute against currentDirectory ("C:\..."), "." and ".."
// folded (".." stops at the root); UNC and device names as they stand.
std::string fullPathOf(std::string_view name, std::string_view currentDirectory);

// * and ? as Windows matches them, without regard to ASCII case; "*.*"
// matches every name.
bool matchesPattern(std::string_view pattern, std::string_view name);

// false for a lone surrogate; the terminator ends the input.
bool utf16ToUtf8(const char16_t* wide, std::string* out);
std::u16string utf8ToUtf16(std::string_view text);

}  // namespace win32
