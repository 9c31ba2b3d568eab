// The application's user32.dll and comctl32.dll: a small window system
// without a screen. Classes, windows (records with a parent, a rectangle,
// long values and extra bytes), one message queue per thread and the
// delivery of messages to window procedures, which may be the thunks of a
// kernel DLL's procedures. Message boxes are answered by a setting. Every
// call of the libraries is written to a log that tests read step by step.
#pragma once

#include "win32/modules.h"

#include <cstdint>
#include <string>
#include <vector>

namespace win32 {

// The exports of "user32.dll" and "comctl32.dll", as LoadLibraryA finds them.
ModuleExports user32Exports();
ModuleExports comctl32Exports();

// The log of the libraries' calls, one line per call ("Name arguments").
std::vector<std::string> windowSystemLog();
void clearWindowSystemLog();

// What MessageBoxA/W answer (IDOK unless set).
void setMessageBoxAnswer(int32_t answer);

// The device contexts of windows are drawn on by gdi32: it answers GetDC,
// BeginPaint and ReleaseDC for a window of the given client size. Without
// one, each window has a device-context handle of its own that draws nothing.
class WindowDcProvider {
 public:
  virtual uint64_t windowDc(uint64_t hwnd, int32_t width, int32_t height) = 0;
  virtual int32_t releaseDc(uint64_t hwnd, uint64_t dc) = 0;

 protected:
  ~WindowDcProvider() = default;
};
void setWindowDcProvider(WindowDcProvider* provider);

// Forgets every class, window and queue (between tests).
void resetWindowSystem();

}  // namespace win32
