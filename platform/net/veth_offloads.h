// The start of the Python peer scripts: a veth end leaves checksums and
// segmentation to offloads that a packet socket on the wire's side never sees
// done, so a script calls offloads_off(dev) on its end first.
#pragma once

namespace net {

inline const char* kVethOffloadsOff = R"(import array, fcntl, socket, struct
def offloads_off(dev):
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for command in (0x17, 0x1f, 0x24):
        value = array.array('I', [command, 0])
        try:
            fcntl.ioctl(probe, 0x8946, struct.pack('16sQ', dev.encode(), value.buffer_info()[0]))
        except OSError:
            pass
)";

}  // namespace net
