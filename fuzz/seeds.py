#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpus (fuzz/corpus/<target>/) from messages
the tests use: requests, SOCKS5 exchanges, DNS answers, IP packets,
configuration texts, WireGuard records and a server's compressed packets."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
TOKEN = "0123456789abcdef"


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def checksum(b):
    if len(b) % 2:
        b += b"\0"
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def ipv4(proto, payload, src=(10, 0, 0, 2), dst=(10, 0, 0, 1)):
    hdr = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), 1, 0, 64, proto, 0, bytes(src), bytes(dst))
    hdr = hdr[:10] + struct.pack("!H", checksum(hdr)) + hdr[12:]
    if proto in (6, 17):
        pseudo = bytes(src) + bytes(dst) + struct.pack("!BBH", 0, proto, len(payload))
        off = 16 if proto == 6 else 6
        c = checksum(pseudo + payload)
        payload = payload[:off] + struct.pack("!H", c) + payload[off + 2:]
    return hdr + payload


def tcp(sport, dport, flags, seq=1000, ack=0, data=b""):
    return struct.pack("!HHIIBBHHH", sport, dport, seq, ack, 5 << 4, flags, 65535, 0, 0) + data


def udp(sport, dport, data):
    return struct.pack("!HHHH", sport, dport, 8 + len(data), 0) + data


def api():
    auth = "Authorization: Bearer %s\r\n" % TOKEN
    spec = ('{"listen":"127.0.0.1:1080","user":"u","pass":"p","type":"wireguard","idle":300,'
            '"wireguard":{"privateKey":"YWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWE=","address":"10.64.0.2/32",'
            '"dns":["10.64.0.1"],"mtu":1420,"peerPublicKey":"YWFh","presharedKey":"","endpoint":"vpn.example:51820",'
            '"keepalive":25}}')
    ovpn = '{"listen":"127.0.0.1:1081","type":"openvpn","idle":0,"openvpn":{"profile":"client\\ndev tun\\n","username":"me","password":"x","remote":"","port":0}}'
    write("api", "health", "GET /health HTTP/1.1\r\nHost: x\r\n%s\r\n" % auth)
    write("api", "put", "PUT /tunnels/work HTTP/1.1\r\nHost: x\r\n%sContent-Length: %d\r\n\r\n%s" % (auth, len(spec), spec))
    write("api", "put-openvpn", "PUT /tunnels/a%%20b HTTP/1.1\r\nHost: x\r\n%sContent-Length: %d\r\n\r\n%s" % (auth, len(ovpn), ovpn))
    write("api", "put-chunked", "PUT /tunnels/x HTTP/1.1\r\nHost: x\r\n%sTransfer-Encoding: chunked\r\n"
          "Expect: 100-continue\r\n\r\n5\r\n{\"LiS\r\n0\r\n\r\n" % auth)
    write("api", "put-unknown-key", "PUT /tunnels/x HTTP/1.1\r\n%sContent-Length: 24\r\n\r\n{\"foo\":1,\"idle\":1e3} xx" % auth)
    write("api", "wake", "POST /tunnels/my%2Fproxy/wake HTTP/1.1\r\n" + auth + "\r\n")
    write("api", "bad-escape", "GET /tunnels/%zz HTTP/1.1\r\n" + auth + "\r\n")
    write("api", "origin", "DELETE /tunnels/x HTTP/1.1\r\n" + auth + "Origin: http://x\r\n\r\n")


def socks5():
    v4 = bytes([5, 1, 0, 1, 192, 0, 2, 7, 0, 80])
    write("socks5", "noauth-v4", bytes([0, 5, 1, 0]) + v4)
    write("socks5", "noauth-domain", bytes([0, 5, 2, 0, 2, 5, 1, 0, 3, 11]) + b"example.com" + bytes([1, 187]))
    write("socks5", "noauth-v6", bytes([0, 5, 1, 0, 5, 1, 0, 4]) + bytes(15) + bytes([1, 0, 80]))
    write("socks5", "login", bytes([1, 5, 1, 2, 1, 4]) + b"user" + bytes([4]) + b"pass" + v4)
    write("socks5", "bad-login", bytes([1, 5, 1, 2, 1, 1]) + b"u" + bytes([0]))
    write("socks5", "bind", bytes([0, 5, 1, 0, 5, 2, 0, 1, 1, 2, 3, 4, 0, 1]))
    write("socks5", "bad-atyp", bytes([0, 5, 1, 0, 5, 1, 0, 9]))


def dns():
    q = b"\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x03svc\x04test\x00\x00\x01\x00\x01"
    a = bytearray(q)
    a[2], a[3], a[7] = 0x81, 0x80, 1
    write("dns", "answer-a", bytes(a) + bytes([0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 0, 0, 2]))
    aaaa = bytearray(q)
    aaaa[2], aaaa[3], aaaa[7] = 0x81, 0x80, 1
    aaaa[-3] = 28
    write("dns", "answer-aaaa", bytes(aaaa) + bytes([0xC0, 12, 0, 28, 0, 1, 0, 0, 0, 60, 0, 16]) + bytes(15) + b"\x01\x01")
    nx = bytearray(q)
    nx[2], nx[3] = 0x81, 0x83
    write("dns", "nxdomain", bytes(nx))
    sf = bytearray(q)
    sf[2], sf[3] = 0x81, 0x82
    write("dns", "servfail", bytes(sf))
    write("dns", "loop", bytes(a[:12]) + bytes([0xC0, 12, 0, 1, 0, 1]))


def ip():
    write("ip_packet", "tcp-syn", ipv4(6, tcp(40000, 80, 0x02)))
    write("ip_packet", "tcp-data", ipv4(6, tcp(40000, 80, 0x18, ack=1, data=b"hello")))
    write("ip_packet", "udp-dns", ipv4(17, udp(5353, 53, b"\x00" * 12)))
    icmp = bytearray(b"\x08\x00\x00\x00\x00\x01\x00\x01ping")
    icmp[2:4] = struct.pack("!H", checksum(bytes(icmp)))
    write("ip_packet", "icmp-echo", ipv4(1, bytes(icmp)))
    frag = bytearray(ipv4(17, udp(1, 53, b"x" * 32)))
    frag[6] = 0x20
    write("ip_packet", "fragment", bytes(frag))


def tcp_sack():
    def rec(step, mode, body):
        return bytes([step, mode, len(body)]) + body
    # Duplicate ACKs carrying SACK blocks past a hole, then one that fills it.
    sack = struct.pack("!HHHH", 2, 40, 60, 20)
    write("tcp_sack", "dupacks-with-sack", rec(0, 1, sack) * 4 + rec(255, 1, b""))
    # A partial ACK, then raw options: a SACK block, timestamps, a bad length.
    raw = bytes([1, 1, 5, 10]) + struct.pack("!II", 5000, 9000) + bytes([8, 10]) + bytes(8) + bytes([5, 3])
    write("tcp_sack", "partial-and-raw", rec(64, 1, struct.pack("!HH", 10, 10)) + rec(0, 0, raw))
    # An option kind in the options' last byte, with no room for its length.
    write("tcp_sack", "kind-without-length", rec(0, 0, bytes([1, 1, 1, 5])) + rec(0, 0, bytes([1, 1, 1, 2])))
    # An MSS option after the SYN, smaller than the segments already queued.
    write("tcp_sack", "mss-after-syn", rec(0, 0, bytes([2, 4, 0, 1])) + rec(8, 1, b""))
    write("tcp_sack", "acks-in-steps", b"".join(rec(s, 1, b"") for s in (16, 32, 64, 128, 255)))


def wg_config():
    a, b, c = "a" * 64, "b" * 64, "c" * 64
    write("wg_config", "every-key", "private_key=%s\nlisten_port=0\nfwmark=0\nreplace_peers=true\npublic_key=%s\n"
          "preshared_key=%s\nendpoint=[2001:db8::1]:51820\npersistent_keepalive_interval=25\n"
          "replace_allowed_ips=true\nallowed_ip=10.0.0.0/24\nallowed_ip=::/0\nprotocol_version=1\n" % (a, b, c))
    write("wg_config", "update-existing", "public_key=%s\nupdate_only=true\nendpoint=192.0.2.1:1\n"
          "replace_allowed_ips=true\nallowed_ip=bogus\n" % ("22" * 32))
    write("wg_config", "remove", "public_key=%s\nremove=true\n" % ("22" * 32))
    write("wg_config", "low-order", "public_key=%s\n" % ("0" * 64))


def wg_datagram():
    def rec(kind, data):
        return bytes([kind]) + struct.pack("!H", len(data)) + data
    inner = ipv4(17, udp(1000, 53, b"hello"))
    write("wg_datagram", "inner", rec(1, inner))
    write("wg_datagram", "inner-spoofed", rec(1, ipv4(17, udp(1, 2, b"x"), src=(10, 0, 0, 9))))
    write("wg_datagram", "inner-tcp-and-short", rec(1, ipv4(6, tcp(1, 80, 2))) + rec(1, inner[:10]))
    write("wg_datagram", "initiation", rec(0, bytes([1, 0, 0, 0]) + bytes(144)))
    write("wg_datagram", "response", rec(0, bytes([2, 0, 0, 0]) + bytes(88)))
    write("wg_datagram", "cookie", rec(0, bytes([3, 0, 0, 0]) + bytes(60)))
    write("wg_datagram", "transport", rec(0, bytes([4, 0, 0, 0, 1, 2, 3, 4]) + bytes(40)))


def lz4_literals(data):
    """An LZ4 block of literals alone (what a stream ends with)."""
    n = len(data)
    if n < 15:
        return bytes([n << 4]) + data
    rest, ext = n - 15, b""
    while rest >= 255:
        ext += b"\xff"
        rest -= 255
    return bytes([0xF0]) + ext + bytes([rest]) + data


def lzo_literals(data):
    """An LZO1X stream of one literal run (at most 238 bytes) and the end marker."""
    return bytes([17 + len(data)]) + data + b"\x11\x00\x00"


def ovpn_decompress():
    # [cfg][edit count][edits][payload]: framing in bits 0-1 (none, LZO,
    # swap, v2); bit 2 has the target compress the payload itself (bit 3
    # LZO), bits 5-7 cut bytes off that.
    packet = ipv4(17, udp(53, 53, b"line 00001: the quick brown fox jumps over the lazy dog\n" * 3))
    text = b"".join(b"line %05d: the quick brown fox jumps over the lazy dog\n" % i for i in range(40))
    block = lz4_literals(packet)
    write("ovpn_decompress", "lzo-raw", bytes([1, 0, 0x66]) + lzo_literals(packet))
    write("ovpn_decompress", "lz4-swap-raw", bytes([2, 0, 0x69]) + block[1:] + block[:1])
    write("ovpn_decompress", "lz4-v2-raw", bytes([3, 0, 0x50, 1]) + block)
    write("ovpn_decompress", "plain-lzo", bytes([1, 0, 0xFA]) + packet)
    write("ovpn_decompress", "plain-swap", bytes([2, 0, 0xFB]) + packet[1:] + packet[:1])
    write("ovpn_decompress", "plain-v2", bytes([3, 0, 0x50, 0]) + packet)
    write("ovpn_decompress", "lzo-text", bytes([1 | 4 | 8, 0]) + text)
    write("ovpn_decompress", "lz4-swap-text", bytes([2 | 4, 0]) + text)
    write("ovpn_decompress", "lz4-v2-text", bytes([3 | 4, 0]) + text)
    write("ovpn_decompress", "lzo-text-edited", bytes([1 | 4 | 8, 1, 0, 9, 0x40]) + text)
    write("ovpn_decompress", "lz4-v2-text-cut", bytes([3 | 4 | 2 << 5, 0]) + text)

    # The same packets through the whole data channel (fuzz/ovpn_data.cpp):
    # cfg, then a record [kind 1: a framed packet the peer seals][length][bytes].
    def sealed(cfg, framed):
        return bytes([cfg, 1]) + struct.pack("!H", len(framed)) + framed
    write("ovpn_data", "lzo-compressed", sealed(1, b"\x66" + lzo_literals(packet)))
    write("ovpn_data", "lz4-swap-compressed", sealed(1 | 8, b"\x69" + block[1:] + block[:1]))
    write("ovpn_data", "lz4-v2-compressed", sealed(16, b"\x50\x01" + block))


def ovpn_stream():
    # A TCP server's stream: its reset, a control packet and data packets
    # behind their lengths, cut anywhere by the first byte.
    reset = bytes([7 << 3]) + bytes(range(8)) + b"\x00" + struct.pack("!I", 0)
    data = bytes([9 << 3, 0, 0, 0]) + bytes(range(40))
    stream = b"".join(struct.pack("!H", len(p)) + p for p in (reset, data, data * 20))
    write("ovpn_stream", "reset-and-data", b"\x02" + stream)
    write("ovpn_stream", "out-of-step", b"\x03" + stream[:20] + b"\x00\x00" + stream)


def ovpn_cbc():
    # Packets the peer seals (kind 1), one tampered with (kind 2), and a
    # datagram of the right size that is no packet (kind 0).
    payload = bytes(range(60))
    rec = lambda kind, b: bytes([kind]) + struct.pack("!H", len(b)) + b
    write("ovpn_cbc", "sha256-v2", bytes([2 | 4 | 16]) + rec(1, payload) + rec(2, b"\x05" + payload) + rec(1, b""))
    write("ovpn_cbc", "sha512-v1", bytes([2 | 8]) + rec(1, payload * 20) + rec(0, bytes([6 << 3]) + bytes(64 + 16 + 32)))


if __name__ == "__main__":
    api()
    socks5()
    dns()
    ip()
    tcp_sack()
    wg_config()
    wg_datagram()
    ovpn_decompress()
    ovpn_stream()
    ovpn_cbc()
