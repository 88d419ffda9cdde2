#!/usr/bin/env python3
"""Test inputs for the farm tests: 300 qcif frames at 30 frames a second as NAME.yuv, NAME.y4m
and an I420 AVI NAME.avi.

Usage: test_inputs.py CONTENT_DIR NAME loop|cuts
  loop: the gizmo sequence forward, back and forward (no scene cut)
  cuts: gizmo, ladybird, van (cif halved), gizmo backward: scene cuts at frames 70, 135 and 230
"""
import struct
import sys

content, name, kind = sys.argv[1:4]
Q = 176 * 144 * 3 // 2


def qcif(file, a, b):
    d = open(content + '/' + file, 'rb').read()
    return [d[i * Q:(i + 1) * Q] for i in range(a, b)]


def cif_halved(file, a, b):
    d = open(content + '/' + file, 'rb').read()
    n, out = 352 * 288 * 3 // 2, []
    for i in range(a, b):
        p = d[i * n:(i + 1) * n]
        planes = ((0, 352, 288), (352 * 288, 176, 144), (352 * 288 * 5 // 4, 176, 144))
        out.append(b''.join(p[o + r * w:o + (r + 1) * w:2] for o, w, h in planes for r in range(0, h, 2)))
    return out


if kind == 'loop':
    f = qcif('qcif_gizmo_real.yuv', 0, 100)
    frames = f + f[::-1] + f
else:
    frames = (qcif('qcif_gizmo_real.yuv', 0, 70) + qcif('qcif_ladybird_pan.yuv', 10, 75) +
              cif_halved('cif_van_real.yuv', 0, 95) + qcif('qcif_gizmo_real.yuv', 30, 100)[::-1])
assert len(frames) == 300

open(name + '.yuv', 'wb').write(b''.join(frames))
with open(name + '.y4m', 'wb') as o:
    o.write(b'YUV4MPEG2 W176 H144 F30:1 Ip A1:1 C420jpeg\n')
    for p in frames:
        o.write(b'FRAME\n' + p)


def chunk(tag, body):
    return tag + struct.pack('<I', len(body)) + body + (b'\0' if len(body) & 1 else b'')


def lst(tag, body):
    return chunk(b'LIST', tag + body)


n = len(frames)
avih = struct.pack('<10I4I', 33333, 0, 0, 0x10, n, 0, 1, Q, 176, 144, 0, 0, 0, 0)
strh = b'vids' + b'I420' + struct.pack('<IHHIIIIIIIIhhhh', 0, 0, 0, 0, 1, 30, 0, n, Q, 0, 0, 0, 0, 176, 144)
strf = struct.pack('<IiiHH4sIiiII', 40, 176, 144, 1, 12, b'I420', Q, 0, 0, 0, 0)
movi = b''.join(chunk(b'00dc', p) for p in frames)
idx, off = b'', 4
for p in frames:
    idx += b'00dc' + struct.pack('<III', 0x10, off, Q)
    off += 8 + Q
body = (b'AVI ' + lst(b'hdrl', chunk(b'avih', avih) + lst(b'strl', chunk(b'strh', strh) + chunk(b'strf', strf))) +
        lst(b'movi', movi) + chunk(b'idx1', idx))
open(name + '.avi', 'wb').write(b'RIFF' + struct.pack('<I', len(body)) + body)
