#!/usr/bin/env python3
"""Drift of long P-frame chains between decoders with different inverse transforms.

Loops a sequence of the shared content back and forth to FRAMES frames, encodes it as one intra
frame followed by P-frames only at a fixed quantizer, with half-sample and with quarter-sample
vectors, by quor-press (with each inverse transform, and with the accurate one and the drift refresh)
and by the peer encoder, and decodes every
stream with quor-decode (its automatic choice, and each transform forced), m4vdec and the peer
decoder with its integer and its float inverse transforms. For each decoder it prints the PSNR-Y
difference against the stream's own reconstruction (for quor-press streams quor-decode's
automatic choice, which equals the encoder's reconstruction; for the peer's streams the peer's
own decoding), both measured against the source: mean over frames and worst frame, and the mean
PSNR-Y between the two decodings. Markdown table on standard output.

  scripts/idct-drift.py BUILD_DIR [--seq NAME --size WxH --fps N] [--frames 300] [--quant 3]
"""
import argparse
import concurrent.futures
import os
import subprocess
import sys
import tempfile


def run(cmd, **kw):
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)
    if r.returncode != 0:
        sys.exit("failed: %s\n%s" % (" ".join(cmd), r.stderr[-2000:]))
    return r.stdout


def per_frame(tools, w, h, a, b):
    out = run([tools["yuv_compare"], "-w", str(w), "-h", str(h), "-f", a, b])
    return [float(line.split()[3]) for line in out.splitlines() if line.startswith("frame ")]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--seq", default="hd720_forest_zoom")
    ap.add_argument("--size", default="1280x720")
    ap.add_argument("--fps", type=int, default=30)
    ap.add_argument("--frames", type=int, default=300)
    ap.add_argument("--quant", type=int, default=3)
    ap.add_argument("--jobs", type=int, default=6)
    args = ap.parse_args()
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    shared = os.environ.get("QUOR_SHARED", os.path.join(os.path.dirname(root), "shared"))
    w, h = (int(v) for v in args.size.split("x"))
    build = os.path.abspath(args.build)
    tools = {"press": os.path.join(build, "quor-press"), "decode": os.path.join(build, "quor-decode"),
             "yuv_compare": os.path.join(build, "yuv_compare"),
             "m4vdec": os.path.join(shared, "tools", "m4vdec"), "ffmpeg": os.path.join(shared, "tools", "ffmpeg")}
    work = tempfile.mkdtemp(prefix="idct-drift-")
    frame = w * h * 3 // 2

    # The source, looped back and forth.
    with open(os.path.join(shared, "content", args.seq + ".yuv"), "rb") as f:
        data = f.read()
    count = len(data) // frame
    period = max(2 * (count - 1), 1)
    src = os.path.join(work, "src.yuv")
    with open(src, "wb") as f:
        for n in range(args.frames):
            k = n % period
            i = k if k < count else period - k
            f.write(data[i * frame:(i + 1) * frame])

    q = str(args.quant)
    streams = {}  # name -> (path, encoder)
    for qpel in (False, True):
        sample = "quarter" if qpel else "half"
        for idct, refresh in (("spec", False), ("accurate", False), ("accurate", True)):
            path = os.path.join(work, "quor-%s-%d-%s.m4v" % (idct, refresh, sample))
            run([tools["press"], "-i", src, "-w", str(w), "-h", str(h), "-csp", "i420", "-frames", str(args.frames),
                 "-cq", q, "-max_bframes", "0", "-max_key_interval", str(args.frames + 1), "-threads", "6",
                 "-idct", idct, "-driftrefresh" if refresh else "-nodriftrefresh", "-o", path] +
                (["-qpel"] if qpel else []))
            streams["quor-press -idct %s%s, %s-sample, %d bytes" %
                    (idct, " (refresh)" if refresh else "", sample, os.path.getsize(path))] = (path, "quor")
        path = os.path.join(work, "peer-%s.m4v" % sample)
        run([tools["ffmpeg"], "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", args.size, "-r",
             str(args.fps), "-i", src, "-threads", "1", "-c:v", "mpeg4", "-qscale:v", q, "-bf", "0", "-g",
             str(args.frames + 1), "-sc_threshold", "1000000000"] + (["-flags", "+qpel"] if qpel else []) +
            ["-f", "m4v", path])
        streams["peer encoder, %s-sample, %d bytes" % (sample, os.path.getsize(path))] = (path, "peer")

    def decoders(kind):
        d = {"quor-decode": lambda s, o: [tools["decode"], s, o],
             "quor-decode --idct spec": lambda s, o: [tools["decode"], "--idct", "spec", s, o],
             "quor-decode --idct accurate": lambda s, o: [tools["decode"], "--idct", "accurate", s, o],
             "m4vdec": lambda s, o: [tools["m4vdec"], s, o]}
        for name, opt in (("peer -idct int", ["-idct", "int"]), ("peer -idct faani", ["-idct", "faani"]),
                          ("peer (its default)", [])):
            d[name] = (lambda opt: lambda s, o: [tools["ffmpeg"], "-v", "error", "-y", "-threads", "1"] + opt +
                       ["-i", s, "-f", "rawvideo", "-pix_fmt", "yuv420p", o])(opt)
        return d

    def measure(label, path, kind):
        decs = decoders(kind)
        ref_name = "quor-decode" if kind == "quor" else "peer (its default)"
        base = os.path.join(work, os.path.basename(path))
        ref = base + ".ref.yuv"
        run(decs[ref_name](path, ref))
        ref_psnr = per_frame(tools, w, h, src, ref)
        rows = [(label, ref_name + " (reference)", "%.2f" % (sum(ref_psnr) / len(ref_psnr)), "", "", "")]
        for name, cmd in decs.items():
            if name == ref_name:
                continue
            out = base + "." + name.replace(" ", "_").replace("-", "") + ".yuv"
            run(cmd(path, out))
            got = per_frame(tools, w, h, src, out)
            between = per_frame(tools, w, h, ref, out)
            os.remove(out)
            n = min(len(got), len(ref_psnr))
            diff = [got[i] - ref_psnr[i] for i in range(n)]
            rows.append((label, name, "%.2f" % (sum(got[:n]) / n), "%+.3f" % (sum(diff) / n), "%+.3f" % min(diff),
                         "%.1f" % (sum(between) / len(between))))
        os.remove(ref)
        return rows

    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        results = list(pool.map(lambda kv: measure(kv[0], *kv[1]), streams.items()))
    print("%s looped to %d frames, one intra frame then P-frames, quantizer %s" % (args.seq, args.frames, q))
    print()
    print("| stream | decoder | PSNR-Y | mean diff | worst frame | PSNR-Y between |")
    print("|---|---|---|---|---|---|")
    for rows in results:
        for r in rows:
            print("| " + " | ".join(r) + " |")
    for path, _ in streams.values():
        os.remove(path)
    os.remove(src)
    os.rmdir(work)


if __name__ == "__main__":
    main()
