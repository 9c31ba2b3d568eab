# A scripted GigE Vision camera for the driver's peer test: it answers
# discovery, register and memory reads and writes; a write to 0x30000 is
# answered first with PENDING_ACK (600 ms) and acknowledged 450 ms later; once
# the message channel is programmed, and again on a write to 0x30004, it
# sends an EVENT_CMD of three items from port 40000 and notes the EVENT_ACK
# that comes back to that port.
import socket, struct, sys, time

ip, log_path = sys.argv[1], sys.argv[2]
log = open(log_path, 'w', buffering=1)
gvcp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
gvcp.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
gvcp.bind(('', 3956))
events = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
events.bind((ip, 40000))
events.settimeout(2)
registers = {0x0000: 0x00020000, 0x0900: 1, 0x0904: 0, 0x0934: 0x00000040, 0x092C: 0, 0x0938: 3000}

def ack(status, code, request, data):
    return struct.pack('>HHHH', status, code, len(data), request) + data

def send_events(request):
    host = (socket.inet_ntoa(struct.pack('>I', registers.get(0x0B10, 0))), registers.get(0x0B00, 0) & 0xFFFF)
    items = b''.join(struct.pack('>HHHHQ', 0, event_id, 0, 0, 0x1000 + event_id) for event_id in (0x9005, 0x00AB, 0x1234))
    events.sendto(struct.pack('>BBHHH', 0x42, 0x01, 0x00C0, len(items), request) + items, host)
    try:
        data, sender = events.recvfrom(100)
        code, answered = struct.unpack('>H', data[2:4])[0], struct.unpack('>H', data[6:8])[0]
        log.write('event ack %04x id %d from %s\n' % (code, answered, sender[0]))
    except socket.timeout:
        log.write('no event ack for %d\n' % request)

print('ready', flush=True)
sent_events = False
while True:
    data, host = gvcp.recvfrom(2048)
    if len(data) < 8 or data[0] != 0x42:
        continue
    flag, command, length, request = data[1], *struct.unpack('>HHH', data[2:8])
    if command == 0x0002:
        info = bytearray(248)
        struct.pack_into('>HHIHHI', info, 0, 2, 0, 0, 0, 0x024F, 0x52560042)
        info[36:40] = socket.inet_aton(ip)
        info[52:56] = socket.inet_aton('255.255.0.0')
        info[72:72 + 8] = b'Scripted'
        info[104:104 + 6] = b'GVCP-1'
        gvcp.sendto(ack(0, 0x0003, request, bytes(info)), host)
    elif command == 0x0080:
        values = [registers.get(struct.unpack('>I', data[at:at + 4])[0], 0) for at in range(8, 8 + length, 4)]
        gvcp.sendto(ack(0, 0x0081, request, b''.join(struct.pack('>I', v) for v in values)), host)
    elif command == 0x0082:
        address, value = struct.unpack('>II', data[8:16])
        if address == 0x30000:
            gvcp.sendto(ack(0, 0x0089, request, struct.pack('>HH', 0, 600)), host)
            time.sleep(0.45)
            log.write('pending write done\n')
        registers[address] = value
        if flag & 0x01:
            gvcp.sendto(ack(0, 0x0083, request, struct.pack('>HH', 0, 1)), host)
        if address == 0x0B00 and value != 0 and not sent_events:
            sent_events = True
            send_events(1)
        elif address == 0x30004:
            send_events(2)
    elif command == 0x0084:
        address, count = struct.unpack('>IxxH', data[8:16])
        gvcp.sendto(ack(0, 0x0085, request, struct.pack('>I', address) + bytes(count)), host)
