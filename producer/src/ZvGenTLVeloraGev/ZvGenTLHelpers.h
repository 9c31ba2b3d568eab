// Small helpers shared by the modules.
#pragma once

#include "ZvString.h"
#include "win32/modules.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// Six hexadecimal fields joined by "-", first field most significant; 0
// for anything else.
uint64_t MacTextToNumber(const ZvString& text);
// The file version of the module's version resource, "1.0.0.0" without one.
ZvString FileVersionText(HMODULE instance);
// Copies a resource of the library: a null buffer asks for the size only.
bool LoadXmlResource(HMODULE instance, int id, const char* type, void* buffer, size_t* size);
// The lines of a text file without their line feeds; a carriage return
// before a line feed is dropped as text mode does. Empty when it cannot be opened.
std::vector<ZvString> ReadTextLines(const ZvString& path);
// Every space becomes "%20".
ZvString EncodeSpaces(const ZvString& text);
// The producer library's own instance.
HMODULE ZvLibraryInstance();
// Its file path (at most 260 characters).
ZvString ZvLibraryPath();
