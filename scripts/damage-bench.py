#!/usr/bin/env python3
"""What decoders recover from damaged streams, with and without the error-resilience tools.

Encodes a sequence of the shared content with quor-press four ways: plain (one packet per
frame), with video packets (-slices), with packets and data partitioning (-dp), and with packets,
data partitioning and reversible codes (-rvlc). Each stream is damaged by replacing a given
fraction of its bytes with random ones (seeded), sparing the sequence headers and the first 8
bytes of every picture (start code and picture header), so that both decoders see every picture;
then decoded by quor-decode and by the peer decoder. Prints, as a Markdown table, the mean PSNR-Y
against the source over the frames (over several seeds), and each stream's size against the
plain one. A second table loses whole video packets instead (as a link that drops packets
does; never the first packet of a picture, which holds its header).

  scripts/damage-bench.py BUILD_DIR [--seq cif_van_real --size 352x288] [--frames 100]
                          [--quant 5] [--slices 9] [--rates 0.001,0.01,0.05] [--seeds 3]
                          [--drops 0.01,0.05,0.2]
"""
import argparse
import concurrent.futures
import os
import random
import shutil
import subprocess
import sys
import tempfile


def run(cmd, check=True):
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if check and r.returncode != 0:
        sys.exit("failed: %s\n%s" % (" ".join(cmd), r.stderr[-2000:]))
    return r


def per_frame(tools, w, h, a, b):
    out = run([tools["yuv_compare"], "-w", str(w), "-h", str(h), "-f", a, b], check=False).stdout
    return [float(line.split()[3]) for line in out.splitlines() if line.startswith("frame ")]


def damage(data, rate, seed):
    """The stream with round(rate * len) bytes replaced, none in the protected ranges."""
    protected = bytearray(len(data))
    first = data.find(b"\x00\x00\x01\xb6")
    for i in range(max(first, 0)):
        protected[i] = 1
    pos = first
    while pos >= 0:
        for i in range(pos, min(pos + 8, len(data))):
            protected[i] = 1
        pos = data.find(b"\x00\x00\x01\xb6", pos + 4)
    free = [i for i in range(len(data)) if not protected[i]]
    rng = random.Random(seed)
    out = bytearray(data)
    for i in rng.sample(free, min(len(free), round(rate * len(data)))):
        out[i] = (out[i] + rng.randrange(1, 256)) & 255  # always a different byte
    return bytes(out)


def packet_starts(data):
    """Byte offsets of the video packets after the first of each picture: their resync markers
    (two zero bytes, then a byte that is neither zero nor the one of a start code)."""
    starts = []
    inside = False
    i = 0
    while i + 3 <= len(data):
        if data[i] == 0 and data[i + 1] == 0:
            if data[i + 2] == 1:
                inside = i + 3 < len(data) and data[i + 3] == 0xB6
                i += 3
                continue
            if inside and data[i + 2] != 0:
                starts.append(i)
        i += 1
    return starts


def drop(data, rate, seed):
    """The stream without a fraction rate of its video packets (not the first of a picture, so
    that every picture header stays), as a link that loses packets delivers it."""
    starts = packet_starts(data)
    ends = []
    for at in starts:
        nxt = data.find(b"\x00\x00", at + 2)
        ends.append(nxt if nxt >= 0 else len(data))
    rng = random.Random(seed)
    gone = set(i for i in range(len(starts)) if rng.random() < rate)
    out = bytearray()
    pos = 0
    for i in sorted(gone):
        out += data[pos:starts[i]]
        pos = ends[i]
    out += data[pos:]
    return bytes(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--seq", default="cif_van_real")
    ap.add_argument("--size", default="352x288")
    ap.add_argument("--fps", type=int, default=25)
    ap.add_argument("--frames", type=int, default=100)
    ap.add_argument("--quant", type=int, default=5)
    ap.add_argument("--slices", type=int, default=9)
    ap.add_argument("--key", type=int, default=25)
    ap.add_argument("--rates", default="0.001,0.01,0.05")
    ap.add_argument("--drops", default="0.01,0.05,0.2",
                    help="fractions of video packets lost, for a second table ('' for none)")
    ap.add_argument("--seeds", type=int, default=3)
    ap.add_argument("--jobs", type=int, default=6)
    args = ap.parse_args()
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    shared = os.environ.get("QUOR_SHARED", os.path.join(os.path.dirname(root), "shared"))
    w, h = (int(v) for v in args.size.split("x"))
    build = os.path.abspath(args.build)
    tools = {"press": os.path.join(build, "quor-press"), "decode": os.path.join(build, "quor-decode"),
             "yuv_compare": os.path.join(build, "yuv_compare"), "ffmpeg": os.path.join(shared, "tools", "ffmpeg")}
    src = os.path.join(shared, "content", args.seq + ".yuv")
    work = tempfile.mkdtemp(prefix="damage-bench-")
    rates = [float(r) for r in args.rates.split(",")]

    kinds = [("plain", ["-slices", "1"]), ("packets", ["-slices", str(args.slices)]),
             ("packets+DP", ["-slices", str(args.slices), "-dp"]),
             ("packets+DP+RVLC", ["-slices", str(args.slices), "-rvlc"])]
    streams = {}
    for name, opts in kinds:
        path = os.path.join(work, name.replace("+", "_") + ".m4v")
        run([tools["press"], "-i", src, "-w", str(w), "-h", str(h), "-csp", "i420", "-frames", str(args.frames),
             "-cq", str(args.quant), "-max_bframes", "0", "-max_key_interval", str(args.key), "-o", path] + opts)
        with open(path, "rb") as f:
            streams[name] = (path, f.read())

    def decode(which, stream, out):
        if which == "quor":
            run([tools["decode"], stream, out], check=False)
        else:
            run([tools["ffmpeg"], "-v", "quiet", "-y", "-threads", "1", "-i", stream, "-f", "rawvideo",
                 "-pix_fmt", "yuv420p", out], check=False)
        return out

    def measure(name, rate, seed, which, lose=damage):
        path, data = streams[name]
        base = os.path.join(work, "%s-%s-%g-%d-%s" % (name.replace("+", "_"), lose.__name__, rate, seed, which))
        stream = path if rate == 0 else base + ".m4v"
        if rate:
            with open(stream, "wb") as f:
                f.write(lose(data, rate, seed))
        out = decode(which, stream, base + ".yuv")
        got = per_frame(tools, w, h, src, out) if os.path.exists(out) else []
        for p in (out, stream if rate else None):
            if p and os.path.exists(p):
                os.remove(p)
        # A picture a decoder did not deliver counts as 0 dB.
        got = got[:args.frames] + [0.0] * max(args.frames - len(got), 0)
        return sum(got) / args.frames

    drops = [float(r) for r in args.drops.split(",")] if args.drops else []
    jobs = {}
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        for name, _ in kinds:
            for which in ("quor", "peer"):
                jobs[(name, 0, 0, which)] = pool.submit(measure, name, 0, 0, which)
                for rate in rates:
                    for seed in range(args.seeds):
                        jobs[(name, rate, seed, which)] = pool.submit(measure, name, rate, seed, which)
                for rate in drops:
                    for seed in range(args.seeds):
                        jobs[("drop", name, rate, seed, which)] = pool.submit(measure, name, rate, seed, which, drop)
        results = {k: v.result() for k, v in jobs.items()}
    shutil.rmtree(work)

    def cell(key):
        ours = sum(results[key(s) + ("quor",)] for s in range(args.seeds)) / args.seeds
        peer = sum(results[key(s) + ("peer",)] for s in range(args.seeds)) / args.seeds
        return "%.2f / %.2f" % (ours, peer)

    plain = len(streams["plain"][1])
    print("%s %s, %d frames, quantizer %d, key interval %d, packets: %d per frame; damage: fraction of "
          "bytes replaced (%d seeds); mean PSNR-Y in dB, ours / peer\n" %
          (args.seq, args.size, args.frames, args.quant, args.key, args.slices, args.seeds))
    head = "| stream | bytes | cost | clean | " + " | ".join("%g %%" % (100 * r) for r in rates) + " |"
    print(head)
    print("|" + "---|" * (4 + len(rates)))
    for name, _ in kinds:
        size = len(streams[name][1])
        cells = [cell(lambda s, name=name, rate=rate: (name, rate, s)) for rate in rates]
        print("| %s | %d | %+.2f %% | %.2f / %.2f | %s |" %
              (name, size, 100.0 * (size - plain) / plain, results[(name, 0, 0, "quor")],
               results[(name, 0, 0, "peer")], " | ".join(cells)))
    if drops:
        print("\nlost video packets (fraction of the packets after the first of each picture, %d seeds); "
              "mean PSNR-Y in dB, ours / peer\n" % args.seeds)
        print("| stream | " + " | ".join("%g %%" % (100 * r) for r in drops) + " |")
        print("|" + "---|" * (1 + len(drops)))
        for name, _ in kinds[1:]:  # the plain stream has one packet per picture
            cells = [cell(lambda s, name=name, rate=rate: ("drop", name, rate, s)) for rate in drops]
            print("| %s | %s |" % (name, " | ".join(cells)))


if __name__ == "__main__":
    main()
