// The tagged peer for the VLAN interoperation test: the kernel here has no
// VLAN devices, so scapy plays a host on an 802.1Q or 802.1ad + 802.1Q VLAN.
//   ask:    ARP for us, then a 4008-byte echo in fragments; checks the answers' tags.
//   answer: answers our ARP request and two echo requests (fragments reassembled).
// Arguments: interface, mode, our address, its address, tags ("88a8:10,8100:20"),
// a file it creates once it listens. Exit status 0 when everything checked out.
#pragma once

namespace QXC {

// The sniffer starts first, and the ready file appears half a second later, so frames sent after
// that file exists land in got. Both modes walk got by index and skip a frame whose tag list,
// outermost first, differs from tags; "88a8:10,8100:20" becomes [(0x88a8, 10), (0x8100, 20)]. A
// wrong tag therefore shows up as a timeout (10 s for ask, 15 s for answer) and exit status 1. The
// 4000 data bytes plus the 8-byte ICMP header travel as fragments of 1480, 1480 and 1048 bytes.
// reassembled joins them from offset 0 in any arrival order and cuts at ip.len, which drops
// Ethernet padding.
inline const char* kVlanPeerScript = R"PY(
import sys, time, os
from scapy.all import Ether, ARP, IP, ICMP, Raw, Dot1Q, Dot1AD, sendp, AsyncSniffer, fragment, conf
conf.verb = 0
iface, mode, our_ip, peer_ip, tag_text, ready = sys.argv[1:7]
tags = [(int(t.split(':')[0], 16), int(t.split(':')[1])) for t in tag_text.split(',')]
peer_mac = '02:77:00:00:00:26'
data = bytes((i * 7 + 1) & 0xFF for i in range(4000))

def head(dst):
    p = Ether(src=peer_mac, dst=dst)
    for tpid, vid in tags:
        p = p / (Dot1AD(vlan=vid) if tpid == 0x88a8 else Dot1Q(vlan=vid))
    return p

def tags_of(p):
    out, tpid, layer = [], p[Ether].type, p[Ether].payload
    while isinstance(layer, (Dot1Q, Dot1AD)):
        out.append((tpid, layer.vlan))
        tpid, layer = layer.type, layer.payload
    return out

got = []
sniffer = AsyncSniffer(iface=iface, store=False, prn=got.append,
                       lfilter=lambda p: p.haslayer(Ether) and p[Ether].src != peer_mac)
sniffer.start()
time.sleep(0.5)
open(ready, 'w').close()
frags = {}

def reassembled(p):
    ip = p[IP]
    raw = bytes(ip)
    d = frags.setdefault((ip.src, ip.id), {})
    d[ip.frag * 8] = (raw[ip.ihl * 4: ip.len], bool(ip.flags.MF))
    at, payload = 0, b''
    while at in d:
        chunk, more = d[at]
        payload += chunk
        at += len(chunk)
        if not more:
            del frags[(ip.src, ip.id)]
            return ip, payload
    return None

def tagged_right(p):
    return tags_of(p) == tags

def answer_arp(p):
    # As any host: a request for its address is answered.
    if p.haslayer(ARP) and p[ARP].op == 1 and p[ARP].pdst == peer_ip:
        sendp(head(p[ARP].hwsrc) / ARP(op=2, hwsrc=peer_mac, psrc=peer_ip, hwdst=p[ARP].hwsrc,
                                       pdst=p[ARP].psrc), iface=iface)
        return True
    return False

ok = False
if mode == 'ask':
    sendp(head('ff:ff:ff:ff:ff:ff') / ARP(op=1, hwsrc=peer_mac, psrc=peer_ip, pdst=our_ip), iface=iface)
    our_mac, seen, echo_ok, deadline = None, 0, False, time.time() + 10
    while time.time() < deadline and not echo_ok:
        while seen < len(got):
            p = got[seen]
            seen += 1
            if not tagged_right(p) or answer_arp(p):
                continue
            if p.haslayer(ARP) and p[ARP].op == 2 and p[ARP].psrc == our_ip and our_mac is None:
                our_mac = p[ARP].hwsrc
                echo = IP(src=peer_ip, dst=our_ip, id=0x2626) / ICMP(type=8, id=0x2727, seq=1) / Raw(data)
                for f in fragment(echo, fragsize=1480):
                    sendp(head(our_mac) / f, iface=iface)
            elif p.haslayer(IP) and p[IP].src == our_ip:
                r = reassembled(p)
                if r is not None:
                    m = ICMP(r[1])
                    echo_ok = m.type == 0 and m.id == 0x2727 and bytes(m.payload) == data
        time.sleep(0.05)
    ok = our_mac is not None and echo_ok
    print('ask', our_mac, echo_ok)
else:
    answered, arp_ok, seen, deadline = 0, False, 0, time.time() + 15
    while time.time() < deadline and answered < 2:
        while seen < len(got):
            p = got[seen]
            seen += 1
            if not tagged_right(p):
                continue
            if answer_arp(p):
                arp_ok = True
            elif p.haslayer(IP) and p[IP].dst == peer_ip:
                r = reassembled(p)
                if r is None:
                    continue
                m = ICMP(r[1])
                if m.type != 8:
                    continue
                reply = IP(src=peer_ip, dst=r[0].src, id=0x2700 + answered) / ICMP(type=0, id=m.id, seq=m.seq) / Raw(bytes(m.payload))
                for f in fragment(reply, fragsize=1480):
                    sendp(head(p[Ether].src) / f, iface=iface)
                answered += 1
        time.sleep(0.05)
    # Our ARP request came in this phase unless the peer's own request taught us.
    ok = answered == 2
    print('answer', arp_ok, answered)
sniffer.stop()
sys.exit(0 if ok else 1)
)PY";

}  // namespace QXC
