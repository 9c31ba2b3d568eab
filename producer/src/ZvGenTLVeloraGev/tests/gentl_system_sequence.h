// The GenTL calls of the system test, from GCInitLib to GCCloseLib, for a
// configuration file whose first line names the adapter; the backend starts
// the process's file agent, through which the kernel DLL is read.

#pragma once

#include <functional>
#include <string>

void GenTLConfiguredInterfaceSequence(const std::string& adapter);
