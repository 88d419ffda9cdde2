#!/usr/bin/env python3
"""Picture times of an elementary stream as a standard decoder works them out.

Usage: picture_times.py STREAM [INCREMENT]
Prints "resolution R", then one line per coded picture in stream order: its type (I, P, B, S)
and its time in ticks. A group header's time code is the time base of the picture after it;
every other picture counts its seconds from its past reference's second. With INCREMENT (ticks
per frame) it checks instead that the pictures' times, sorted, are 0, INCREMENT, 2 INCREMENT ...
with none twice, and exits with 1 naming the first fault.
"""
import sys


class Bits:
    def __init__(self, data, pos):
        self.d, self.p = data, pos * 8

    def get(self, n):
        v = 0
        for _ in range(n):
            byte = self.d[self.p >> 3] if (self.p >> 3) < len(self.d) else 0
            v = v << 1 | (byte >> (7 - (self.p & 7))) & 1
            self.p += 1
        return v


def vol_resolution(d, i):
    b = Bits(d, i + 4)
    b.get(1 + 8)
    if b.get(1):
        b.get(4 + 3)
    if b.get(4) == 15:
        b.get(16)
    if b.get(1):
        b.get(2 + 1)
        if b.get(1):
            b.get(15 + 1 + 15 + 1 + 15 + 1 + 3 + 11 + 1 + 15 + 1)
    b.get(2 + 1)
    return b.get(16)


def times(d):
    res = bits = None
    base = last_base = 0
    gov = None
    out = []
    i = 0
    while True:
        i = d.find(b'\x00\x00\x01', i)
        if i < 0 or i + 4 > len(d):
            break
        code = d[i + 3]
        if 0x20 <= code <= 0x2F:
            res = vol_resolution(d, i)
            bits = max((res - 1).bit_length(), 1)
        elif code == 0xB3:
            b = Bits(d, i + 4)
            h, m, _, s = b.get(5), b.get(6), b.get(1), b.get(6)
            gov = (h * 60 + m) * 60 + s
        elif code == 0xB6 and res:
            b = Bits(d, i + 4)
            kind = b.get(2)
            count = 0
            while b.get(1):
                count += 1
            b.get(1)
            inc = b.get(bits)
            b.get(1)
            coded = b.get(1)
            if kind == 2:  # B: from the past reference's second
                t = (last_base + count) * res + inc
            else:
                last_base = base
                base = (gov if gov is not None else base) + count
                t = base * res + inc
            gov = None
            if coded:
                out.append(('IPBS'[kind], t))
        i += 4
    return res, out


def main():
    d = open(sys.argv[1], 'rb').read()
    res, out = times(d)
    if res is None:
        sys.exit('no sequence header')
    if len(sys.argv) < 3:
        print('resolution', res)
        for kind, t in out:
            print(kind, t)
        return
    step = int(sys.argv[2])
    got = sorted(t for _, t in out)
    for k, t in enumerate(got):
        if t != k * step:
            sys.exit('picture %d of %d in time order is at %d ticks, not %d' % (k, len(got), t, k * step))


main()
