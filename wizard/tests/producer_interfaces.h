// The interfaces that the producer's system module publishes from the
// adapter configuration file (its own translation unit: the GenTL types
// share names with the machine's).
#pragma once

#include <functional>
#include <string>
#include <vector>

// Opens the GenTL library and its system module, lists the interface ids,
// closes both. The process has no file agent: the first open stops at the
// kernel DLL's file, joinFileAgent starts the process's file agent and the
// open is repeated. Returns false with a reason when a GenTL call fails.
bool publishedInterfaces(std::vector<std::string>* ids, std::string* failure,
                         const std::function<void()>& joinFileAgent);
