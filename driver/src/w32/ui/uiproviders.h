// The providers of the user-interface libraries, and those of this family
// that offer nothing.
#pragma once

#include "w32/core/w32exports.h"
#include "w32/ui/gdi32provider.h"

namespace QXC::W32 {

QXC_W32_PROVIDER(ApiComctl32, ExportProvider, "comctl32.dll")
QXC_W32_PROVIDER(ApiComdlg32, ExportProvider, "comdlg32.dll")
QXC_W32_PROVIDER(ApiImm32, ExportProvider, "imm32.dll")
QXC_W32_PROVIDER(ApiLpk, ExportProvider, "lpk.dll")
QXC_W32_PROVIDER(ApiMsctf, ExportProvider, "msctf.dll")
QXC_W32_PROVIDER(ApiMsVfw32, ExportProvider, "msvfw32.dll")
QXC_W32_PROVIDER(ApiUser32, ExportProvider, "user32.dll")
QXC_W32_PROVIDER(ApiUsp10, ExportProvider, "usp10.dll")
QXC_W32_PROVIDER(ApiUxTheme, ExportProvider, "uxtheme.dll")

}  // namespace QXC::W32
