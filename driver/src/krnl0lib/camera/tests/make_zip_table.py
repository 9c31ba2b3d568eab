#!/usr/bin/env python3
"""Writes the ZIP table of the description reader's peer test into a folder:
archives made by Python's zipfile (and zip for an encrypted entry), some
damaged on purpose. Prints one line per archive: its file name."""
import io
import os
import struct
import subprocess
import sys
import zipfile

out = sys.argv[1]
XML = ("<?xml version=\"1.0\"?>\n<RegisterDescription>\n"
       + "".join("  <Integer Name=\"F%d\"/>\n" % i for i in range(300))
       + "</RegisterDescription>\n")


def write(name, data):
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
    print(name)


def archive(entries, comment=b"", stream=False):
    buffer = io.BytesIO()
    target = buffer
    if stream:
        # Written to a stream that cannot seek: sizes go into data descriptors.
        class Unseekable(io.RawIOBase):
            def writable(self):
                return True

            def write(self, b):
                return buffer.write(b)
        target = Unseekable()
    with zipfile.ZipFile(target, "w") as z:
        for name, data, method in entries:
            z.writestr(zipfile.ZipInfo(name, (2024, 1, 1, 0, 0, 0)), data, compress_type=method)
        z.comment = comment
    return buffer.getvalue()


D, S = zipfile.ZIP_DEFLATED, zipfile.ZIP_STORED
write("deflated.zip", archive([("camera.xml", XML, D)]))
write("stored.zip", archive([("camera.xml", XML, S)]))
write("comment.zip", archive([("camera.xml", XML, D)], comment=b"made for the test " * 5))
write("utf8_names.zip", archive([("kam\u00e9ra.xml", XML, D), ("camera.xml", XML, D)]))
write("descriptor.zip", archive([("camera.xml", XML, D)], stream=True))
write("two_entries.zip", archive([("a.xml", XML, D), ("b.xml", XML[:100], S)]))

# An encrypted first entry (zip's own encryption), then a plain one.
folder = os.path.join(out, "enc")
os.makedirs(folder, exist_ok=True)
for name, text in (("secret.xml", "secret"), ("camera.xml", XML)):
    with open(os.path.join(folder, name), "w") as f:
        f.write(text)
encrypted = os.path.join(out, "encrypted_first.zip")
subprocess.run(["zip", "-q", "-j", "-P", "pw", encrypted, os.path.join(folder, "secret.xml")], check=True)
subprocess.run(["zip", "-q", "-j", encrypted, os.path.join(folder, "camera.xml")], check=True)
print("encrypted_first.zip")

# Declared sizes 7 bytes short of a stored entry's data: what comes out is
# not what was stored.
good = bytearray(archive([("camera.xml", XML, S)]))
central = good.rfind(b"PK\x01\x02")
for at in (18, 22, central + 20, central + 24):
    struct.pack_into("<I", good, at, len(XML) - 7)
write("size_mismatch.zip", bytes(good))

# A deflate stream cut short: half its bytes are gone, the headers and the
# directory offset say so.
good = bytearray(archive([("camera.xml", XML, D)]))
central = good.rfind(b"PK\x01\x02")
size = struct.unpack_from("<I", good, central + 20)[0]
start = 30 + struct.unpack_from("<H", good, 26)[0] + struct.unpack_from("<H", good, 28)[0]
cut = size // 2
cutArchive = good[:start + cut] + good[start + size:]
struct.pack_into("<I", cutArchive, 18, cut)
central = cutArchive.rfind(b"PK\x01\x02")
struct.pack_into("<I", cutArchive, central + 20, cut)
end = cutArchive.rfind(b"PK\x05\x06")
struct.pack_into("<I", cutArchive, end + 16, central)
write("truncated_deflate.zip", bytes(cutArchive))
