// The GenTL calls of the system test, from GCInitLib to GCCloseLib, for a
// configuration file whose first line names the adapter. The process has no
// file agent: the first TLOpen fails at the kernel DLL's file, then
// joinFileAgent starts the process's file agent and TLOpen is called again.
#pragma once

#include <functional>
#include <string>

void GenTLConfiguredInterfaceSequence(const std::string& adapter, const std::function<void()>& joinFileAgent);
