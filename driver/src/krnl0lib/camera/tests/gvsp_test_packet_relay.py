# A relay in front of aravis's fake camera, which sends no test packet: the
# camera listens on the loopback device of the namespace, the relay on the
# namespace's wire address. GVCP goes through both ways; a write of the
# stream channel's destination is pointed at the relay, which passes the
# stream on to the host unchanged; a write of SCPS with the fire bit is
# answered by a test packet of that size (not fragmented) to the host.
import select, socket, struct, sys

public_ip = sys.argv[1]
camera = ('127.0.0.1', 3956)
SCP, SCPS, SCDA = 0x0D00, 0x0D04, 0x0D18

def bound(address, broadcast=False):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if broadcast:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.bind(address)
    return s

control = bound((public_ip, 3956), True)
discovery = bound(('255.255.255.255', 3956), True)
# A host that sends its discovery to its subnet's broadcast address names it
# as the second argument.
listening = [control, discovery]
if len(sys.argv) > 2:
    listening.append(bound((sys.argv[2], 3956), True))
upstream = bound(('127.0.0.1', 0))
stream_in = bound(('127.0.0.1', 0))
stream_out = bound((public_ip, 0))
stream_out.setsockopt(socket.IPPROTO_IP, 10, 2)  # IP_MTU_DISCOVER: IP_PMTUDISC_DO
host = None
stream_host = [0, 0]

def test_packet(size):
    data = bytearray(8)
    state = 0xFFFF
    for _ in range(size - 28 - 8):
        data.append(state & 0xFF)
        state = (state >> 1) ^ (0x8016 if state & 1 else 0)
    try:
        stream_out.sendto(bytes(data), (socket.inet_ntoa(struct.pack('>I', stream_host[0])), stream_host[1]))
    except OSError:
        pass  # larger than the path: no test packet, as with a real camera

def rewrite(packet):
    if len(packet) < 8 or packet[0] != 0x42 or struct.unpack('>H', packet[2:4])[0] != 0x0082:
        return packet
    out = bytearray(packet)
    fire = []
    for at in range(8, len(out) - 7, 8):
        address, value = struct.unpack('>II', out[at:at + 8])
        if address == SCDA:
            stream_host[0] = value
            value = 0x7F000001 if value else 0
        elif address == SCP:
            stream_host[1] = value & 0xFFFF
            if value & 0xFFFF:
                value = (value & 0xFFFF0000) | stream_in.getsockname()[1]
        elif address == SCPS and value & 0x80000000:
            fire.append(value & 0xFFFF)
            value &= 0x7FFFFFFF
        out[at:at + 8] = struct.pack('>II', address, value)
    for size in fire:
        test_packet(size)
    return bytes(out)

print("ready", flush=True)
while True:
    ready, _, _ = select.select(listening + [upstream, stream_in], [], [])
    for s in ready:
        data, sender = s.recvfrom(65536)
        if s in listening:
            host = sender
            upstream.sendto(rewrite(data), camera)
        elif s is upstream:
            if host is not None:
                control.sendto(data, host)
        elif stream_host[0]:
            stream_out.sendto(data, (socket.inet_ntoa(struct.pack('>I', stream_host[0])), stream_host[1]))
