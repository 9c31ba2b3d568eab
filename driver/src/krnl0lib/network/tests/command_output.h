// What a shell command prints, for the peer tests that ask tshark and the
// namespace's tools.
#pragma once

#include "net/command_output.h"

namespace QXC {
using net::runAndRead;
}  // namespace QXC
