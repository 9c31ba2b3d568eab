# Receives frames from a GigE Vision camera with Aravis (through GObject
# introspection) and writes the bytes of the first complete ones to a file,
# one after the other, and their frame (block) ids to OUTPUT.ids, one a line,
# so that a test can set them beside the frames the driver receives from the
# same camera.
#
#   aravis_frames.py ADDRESS WIDTH HEIGHT RATE COUNT OUTPUT
#
# Exits 0 when COUNT frames were written, 1 otherwise (within 20 s).
import sys
import time

import gi

gi.require_version('Aravis', '0.8')
from gi.repository import Aravis  # noqa: E402

address, width, height, rate, count, output = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5]), sys.argv[6]

camera = Aravis.Camera.new(address)
camera.set_region(0, 0, width, height)
camera.set_pixel_format(Aravis.PIXEL_FORMAT_MONO_8)
camera.set_frame_rate(rate)
payload = camera.get_payload()
stream = camera.create_stream(None, None)
for _ in range(8):
    stream.push_buffer(Aravis.Buffer.new_allocate(payload))

frames = []
camera.start_acquisition()
deadline = time.monotonic() + 20
while len(frames) < count and time.monotonic() < deadline:
    buffer = stream.timeout_pop_buffer(1000000)  # 1 s, in microseconds
    if buffer is None:
        continue
    if buffer.get_status() == Aravis.BufferStatus.SUCCESS:
        frames.append((buffer.get_frame_id(), bytes(buffer.get_data())))
    stream.push_buffer(buffer)
camera.stop_acquisition()

with open(output, 'wb') as f:
    for _, data in frames:
        f.write(data)
with open(output + '.ids', 'w') as f:
    for frame_id, _ in frames:
        f.write('%d\n' % frame_id)
print('frames', len(frames), 'payload', payload)
sys.exit(0 if len(frames) == count else 1)
