#!/usr/bin/env python3
"""Draws the wizard's images: the three link-state icons (XPM), the logo (PNG)
and the loading animation (GIF). Run once; the outputs are kept in the tree."""
import math
import struct
import zlib

def circle_xpm(name, fill, shade):
    size = 32
    rows = []
    for y in range(size):
        row = ""
        for x in range(size):
            d = math.hypot(x - 15.5, y - 15.5)
            if d > 14.5:
                row += " "
            elif d > 13.0:
                row += "k"
            else:
                row += "s" if (x - 15.5) + (y - 15.5) > 8 else "f"
        rows.append(row)
    with open(name + ".xpm", "w") as out:
        out.write("/* XPM */\nstatic const char *%s[] = {\n" % name)
        out.write('"32 32 4 1",\n"  c None",\n"k c #000000",\n"f c %s",\n"s c %s",\n' % (fill, shade))
        out.write(",\n".join('"%s"' % r for r in rows))
        out.write("};\n")

def png(path, width, height, pixel):
    raw = b"".join(b"\0" + b"".join(bytes(pixel(x, y)) for x in range(width)) for y in range(height))
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n")
        out.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        out.write(chunk(b"IDAT", zlib.compress(raw, 9)))
        out.write(chunk(b"IEND", b""))

def logo(x, y):
    # A dark band with a lighter stripe: the maker's colours.
    if 26 <= y <= 38:
        return (0xE0, 0x80, 0x20)
    return (0x20, 0x30, 0x50)

def gif_frame_lzw(indices):
    # Uncompressed LZW with 3-bit codes after a 2-bit minimum: a clear code
    # before every two pixels keeps the code width fixed.
    clear, end = 4, 5
    bits, nbits, out = 0, 0, bytearray()
    def emit(code):
        nonlocal bits, nbits
        bits |= code << nbits
        nbits += 3
        while nbits >= 8:
            out.append(bits & 0xFF)
            bits >>= 8
            nbits -= 8
    for i, value in enumerate(indices):
        if i % 2 == 0:
            emit(clear)
        emit(value)
    emit(end)
    if nbits:
        out.append(bits & 0xFF)
    data = bytearray()
    for i in range(0, len(out), 255):
        block = out[i:i + 255]
        data.append(len(block))
        data += block
    data.append(0)
    return bytes([2]) + bytes(data)

def loading_gif(path):
    # 512 by 512, 30 frames: a dot of 64 by 64 going round; each frame
    # draws only the dot's square over a white screen.
    size, dot, frames = 512, 64, 30
    out = bytearray(b"GIF89a")
    out += struct.pack("<HHBBB", size, size, 0xF1, 0, 0)  # 4-colour global table
    out += bytes([255, 255, 255, 0x20, 0x60, 0xC0, 0xFF, 0xFF, 0xFF, 0, 0, 0])
    out += b"\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00"
    for f in range(frames):
        angle = 2 * math.pi * f / frames
        left = int(size / 2 + 180 * math.cos(angle) - dot / 2)
        top = int(size / 2 + 180 * math.sin(angle) - dot / 2)
        out += b"\x21\xF9\x04" + bytes([0x08]) + struct.pack("<H", 3) + b"\x00\x00"  # restore to background
        out += b"\x2C" + struct.pack("<HHHHB", left, top, dot, dot, 0)
        pixels = [1 if math.hypot(x - dot / 2 + 0.5, y - dot / 2 + 0.5) < dot / 2 - 2 else 0
                  for y in range(dot) for x in range(dot)]
        out += gif_frame_lzw(pixels)
    out += b"\x3B"
    with open(path, "wb") as f:
        f.write(out)

circle_xpm("green", "#00FF00", "#008000")
circle_xpm("red", "#FF0000", "#800000")
circle_xpm("white", "#FFFFFF", "#C0C0C0")
png("lumetra.png", 171, 65, logo)
loading_gif("loading.gif")
