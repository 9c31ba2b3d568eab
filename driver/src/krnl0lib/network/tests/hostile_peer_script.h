// The hostile peer for the hostile-peer test: scapy in the test's namespace
// sends one group of crafted traffic at the stack and watches for answers the
// stack must not give (echo replies to broadcasts, groups or martians,
// replies for other hosts' addresses).
// Arguments: interface, group, our MAC, our IPv4, its IPv4, our IPv6, its IPv6.
// Prints "unwanted <n>" and exits 0 when the stack answered nothing it should not.
#pragma once

namespace QXC {

// Python text that builds the list of frames for the one group named on its command line, sends it
// in batches of 50 and turns what it overhears into an exit status. The sniffer starts 0.3 seconds
// before the first frame and runs one second past the last, so early and late answers are both
// seen. It looks only at frames sent from our_mac, and counts IPv4 echo replies only with id
// 0x5151, which the crafted requests carry. Fragment offsets are written in bytes and divided by 8
// for the header: 1480 becomes 185. An unknown group sends nothing.
inline const char* kHostilePeerScript = R"PY(
import sys, time
from scapy.all import (Ether, ARP, IP, IPv6, ICMP, UDP, Raw, IPv6ExtHdrFragment, IPv6ExtHdrHopByHop,
                       ICMPv6EchoRequest, ICMPv6ND_NS, ICMPv6ND_NA, ICMPv6NDOptSrcLLAddr,
                       ICMPv6NDOptDstLLAddr, sendp, AsyncSniffer, fragment, conf)
conf.verb = 0
iface, group, our_mac, our4, peer4, our6, peer6 = sys.argv[1:8]
me = '02:51:00:00:00:02'
forged = '02:66:66:66:66:66'
eth = Ether(src=me, dst=our_mac)
frames = []

def raw4(header, payload=b''):
    return eth / Raw(bytes(header) + payload)

def frag4(ident, offset, data, more, src=peer4):
    return eth / IP(src=src, dst=our4, id=ident, frag=offset // 8, flags='MF' if more else 0, proto=17) / Raw(data)

def frag6(ident, offset, data, more):
    return (eth / IPv6(src=peer6, dst=our6) /
            IPv6ExtHdrFragment(id=ident, offset=offset // 8, m=1 if more else 0, nh=17) / Raw(data))

if group == 'malformed4':
    good = bytes(IP(src=peer4, dst=our4, proto=17) / UDP(sport=9, dport=9) / Raw(b'x' * 32))
    cut = bytearray(good); cut[0] = 0x4F                      # IHL 15: the header is past the datagram
    frames.append(eth / Raw(bytes(cut)))
    long = bytearray(good); long[2:4] = (9000).to_bytes(2, 'big')  # total length past the frame
    frames.append(eth / Raw(bytes(long)))
    v5 = bytearray(good); v5[0] = 0x55
    frames.append(eth / Raw(bytes(v5)))
    tiny = bytearray(good); tiny[0] = 0x43
    frames.append(eth / Raw(bytes(tiny)))
    badsum = bytearray(good); badsum[10] ^= 0xFF
    frames.append(eth / Raw(bytes(badsum)))
    frames.append(eth / Raw(good[:12]))                       # cut inside the header
    frames.append(eth / IP(src=peer4, dst=our4, options=b'\x01' * 36) / ICMP() / Raw(b'o' * 16))
    # Echo requests that must stay unanswered: broadcasts, strangers, martian sources.
    for src, dst in ((peer4, '255.255.255.255'), (peer4, '169.254.255.255'), (peer4, '169.254.51.99'),
                     (peer4, '127.0.0.1'), (peer4, '224.0.0.1'), ('127.0.0.1', our4), ('224.0.0.5', our4),
                     ('255.255.255.255', our4), ('0.0.0.0', our4), (our4, our4), ('169.254.255.255', our4)):
        frames.append(Ether(src=me, dst='ff:ff:ff:ff:ff:ff' if dst.endswith('255') else our_mac) /
                      IP(src=src, dst=dst) / ICMP(id=0x5151, seq=1) / Raw(b'a' * 24))
elif group == 'fragments4':
    data = bytes(range(256)) * 16
    frames += [frag4(1, 0, data[:1480], True), frag4(1, 0, data[:800], True), frag4(1, 1480, data[:1480], False)]
    frames += [frag4(2, 0, data[:1480], True), frag4(2, 1000, data[:800], True), frag4(2, 1480, data[:100], False)]
    frames += [frag4(3, 0, data[:1480], True), frag4(3, 1480, data[:100], False), frag4(3, 1584, data[:8], True)]
    frames += [frag4(4, 65528, data[:100], False), frag4(5, 0, b'', True), frag4(5, 0, data[:1480], True),
               frag4(6, 0, data[:1001], True)]
    # Many first fragments that never complete press on the fragment pool.
    frames += [frag4(1000 + i, 0, data[:64], True) for i in range(1100)]
elif group == 'malformed6':
    good = bytes(IPv6(src=peer6, dst=our6) / UDP(sport=9, dport=9) / Raw(b'x' * 32))
    long = bytearray(good); long[4:6] = (9000).to_bytes(2, 'big')
    frames.append(eth / Raw(bytes(long)))
    frames.append(eth / Raw(good[:30]))
    v4 = bytearray(good); v4[0] = 0x40
    frames.append(Ether(src=me, dst=our_mac, type=0x86DD) / Raw(bytes(v4)))
    frames.append(eth / IPv6(src=peer6, dst=our6) / IPv6ExtHdrHopByHop(options=[]) / Raw(b'\xff' * 40))
    frames.append(eth / IPv6(src=peer6, dst=our6, nh=44) / Raw(b'\x11\x00'))
    for src, dst in ((peer6, 'ff02::1'), (peer6, 'fe80::51:99'), (peer6, '2001:db8::1'), (peer6, '::1'),
                     ('ff02::16', our6), ('::', our6), ('::1', our6), (our6, our6)):
        frames.append(Ether(src=me, dst='33:33:00:00:00:01' if dst == 'ff02::1' else our_mac) /
                      IPv6(src=src, dst=dst) / ICMPv6EchoRequest(id=0x5151, seq=1, data=b'a' * 24))
elif group == 'fragments6':
    data = bytes(range(256)) * 16
    frames += [frag6(1, 0, data[:1448], True), frag6(1, 0, data[:800], True), frag6(1, 1448, data[:100], False)]
    frames += [frag6(2, 0, data[:1448], True), frag6(2, 1000, data[:800], True), frag6(2, 1448, data[:100], False)]
    frames += [frag6(3, 0, data[:1448], True), frag6(3, 1448, data[:100], False), frag6(3, 1552, data[:8], True)]
    frames += [frag6(4, 65528, data[:16], True), frag6(5, 0, b'', True)]
    frames += [frag6(1000 + i, 0, data[:64], True) for i in range(300)]
elif group == 'forged':
    # ARP: forged replies and a gratuitous claim of the peer's address.
    frames.append(Ether(src=forged, dst=our_mac) / ARP(op=2, hwsrc=forged, psrc=peer4, hwdst=our_mac, pdst=our4))
    frames.append(Ether(src=forged, dst='ff:ff:ff:ff:ff:ff') / ARP(op=2, hwsrc=forged, psrc=peer4,
                                                                   hwdst='ff:ff:ff:ff:ff:ff', pdst=peer4))
    frames.append(Ether(src=forged, dst=our_mac) / ARP(op=1, hwsrc=forged, psrc='0.0.0.0', pdst='169.254.51.99'))
    # NDP: a solicitation claiming the peer under another MAC, then the
    # advertisement that would answer a question the stack never asks.
    frames.append(Ether(src=forged, dst=our_mac) / IPv6(src=peer6, dst=our6) /
                  ICMPv6ND_NS(tgt=our6) / ICMPv6NDOptSrcLLAddr(lladdr=forged))
    frames.append(Ether(src=forged, dst=our_mac) / IPv6(src=peer6, dst=our6) /
                  ICMPv6ND_NA(tgt=peer6, R=0, S=1, O=1) / ICMPv6NDOptDstLLAddr(lladdr=forged))
    # Solicitations from many sources must not grow the neighbour cache.
    for i in range(2000):
        frames.append(Ether(src=me, dst=our_mac) / IPv6(src='fe80::77:%x' % i, dst=our6) /
                      ICMPv6ND_NS(tgt=our6) / ICMPv6NDOptSrcLLAddr(lladdr=me))
elif group == 'udp':
    payload = b'orvane-udp-check' * 200
    for f in fragment(IP(src=peer4, dst=our4, id=0x5151) / UDP(sport=5151, dport=5151) / Raw(payload), fragsize=1480):
        frames.append(eth / f)

unwanted = []
def watch(p):
    if not p.haslayer(Ether) or p[Ether].src.lower() != our_mac.lower():
        return
    if p.haslayer(ICMP) and p[ICMP].type == 0 and p[ICMP].id == 0x5151:
        unwanted.append(p.summary())
    if p.haslayer(IPv6) and p[IPv6].nh == 58 and bytes(p[IPv6].payload)[:1] == b'\x81':
        unwanted.append(p.summary())
    if p.haslayer(ARP) and p[ARP].op == 1 and p[ARP].pdst in ('0.0.0.0', '127.0.0.1', '224.0.0.5', our4):
        unwanted.append(p.summary())
sniffer = AsyncSniffer(iface=iface, store=False, prn=watch)
sniffer.start()
time.sleep(0.3)
for i in range(0, len(frames), 50):
    sendp(frames[i:i + 50], iface=iface)
time.sleep(1.0)
sniffer.stop()
print('unwanted', len(unwanted))
for u in unwanted[:10]:
    print(' ', u)
sys.exit(0 if not unwanted else 1)
)PY";

}  // namespace QXC
