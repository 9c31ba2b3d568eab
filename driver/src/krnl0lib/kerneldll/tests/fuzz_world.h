// The simulated PC and Windows that a fuzzer of the loader needs for process
// records and image memory, made once on the first call.
#pragma once

void _kernelDllFuzzWorld();
