#!/usr/bin/env python3
"""Rate-control figures on the real sequences: one pass at given bit rates, two passes to a target
size, two passes with a video buffer, and the same targets for the peer encoder.

Every sequence of ../shared/content is looped ping-pong to 300 frames. Our streams must be read by
m4vdec -strict, and our decoder must reproduce the encoder's reconstruction byte for byte. PSNR-Y
is measured on m4vdec's pictures for both encoders (yuv_compare, whole run). Prints a Markdown
report; --json writes the raw figures.

    scripts/ratecontrol-measure.py [--build build] [--shared ../shared] [--work /tmp/rc-measure]
                                   [--bframes N] [--only NAME] [--json FILE]

--table prints instead the table of the rate-table test (tests/cli/rate_table_test.cpp) with
quor-press, the near-still sequence included: every sequence at 50, 100 and 300 frames, three
rates, 0 and 2 B-frames; one pass, two passes, and both with a buffer of one second filled at 1.5
times the rate (worst occupancy of its model, in buffers). PSNR-Y is quor-press's mean per frame.
"""
import argparse
import json
import math
import os
import re
import subprocess
import sys

SEQUENCES = [  # file, width, height, frames per second
    ("qcif_gizmo_real.yuv", 176, 144, 30),
    ("qcif_ladybird_pan.yuv", 176, 144, 30),
    ("cif_van_real.yuv", 352, 288, 25),
    ("cif_boats_pan_noise.yuv", 352, 288, 25),
    ("odd322x242_mix.yuv", 322, 242, 30),
    ("hd720_forest_zoom.yuv", 1280, 720, 30),
]
RATES = [300, 700, 1500]  # kbit/s: the targets reported
# The BD-PSNR curves (tools/bd.py wants four points) take the targets and these shares of the rate of
# our first pass (quantizer 2), which every sequence can reach.
CURVE_SHARES = [0.08, 0.15, 0.3, 0.55]
FRAMES = 300


def run(cmd, **kw):
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)
    if r.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(cmd), r.returncode, r.stderr[-2000:]))
    return r.stdout


def ping_pong(src, dst_yuv, dst_y4m, w, h, fps):
    """Frames 0..N-1, N-2..1, 0.. until FRAMES: no jump at the loop."""
    size = w * h * 3 // 2
    with open(src, "rb") as f:
        data = f.read()
    n = len(data) // size
    order, i, step = [], 0, 1
    while len(order) < FRAMES:
        order.append(i)
        if n == 1:
            continue
        if not 0 <= i + step < n:
            step = -step
        i += step
    with open(dst_yuv, "wb") as raw, open(dst_y4m, "wb") as y4m:
        y4m.write(b"YUV4MPEG2 W%d H%d F%d:1 Ip A1:1 C420jpeg\n" % (w, h, fps))
        for k in order:
            frame = data[k * size:(k + 1) * size]
            raw.write(frame)
            y4m.write(b"FRAME\n" + frame)


def vbv_model(frame_bytes, size_bits, initial_bits, max_rate, fps):
    """Decoder buffer: starts at initial, each frame's bits leave at its decoding time, then the
    buffer fills for one frame period at max_rate up to its size. Returns the least occupancy
    seen right after a removal (negative: underflow) and the number of underflows."""
    occ, worst, under = float(initial_bits), float("inf"), 0
    for b in frame_bytes:
        occ -= 8 * b
        worst = min(worst, occ)
        if occ < 0:
            under += 1
        occ = min(size_bits, occ + max_rate / fps)
    return worst, under


def psnr_y(tools, w, h, ref, dec):
    out = run([tools["yuv_compare"], "-w", str(w), "-h", str(h), ref, dec])
    m = re.search(r"frames (\d+)\s+psnr y ([\d.]+)", out)
    return int(m.group(1)), float(m.group(2))


def check_ours(tools, w, h, ref, stream, recon, work):
    """m4vdec -strict reads it; our decoder gives the reconstruction; PSNR-Y on m4vdec's output."""
    m4 = os.path.join(work, "m4vdec.yuv")
    ours = os.path.join(work, "ours.yuv")
    run([tools["m4vdec"], "-strict", stream, m4])
    run([tools["quor-decode"], stream, ours])
    with open(ours, "rb") as a, open(recon, "rb") as b:
        same = a.read() == b.read()
    frames, p = psnr_y(tools, w, h, ref, m4)
    return {"strict_ok": True, "recon_exact": same, "psnr_y": p, "frames": frames}


def ours(tools, args, seq, extra, tag):
    name, w, h, fps, y4m, yuv, work = seq
    stream = os.path.join(work, tag + ".m4v")
    recon = os.path.join(work, tag + ".rec.yuv")
    cmd = [tools["simple_encoder"]] + extra + ["-recon", recon]
    if args.bframes:
        cmd += ["-bf", str(args.bframes)]
    if args.bquant:
        cmd += ["-bquant", args.bquant]
    out = run(cmd + [y4m, stream])
    lines = re.findall(r"^frame\s+\d+\s+(\S)\s+q\s+(\d+)\s+(\d+) bytes", out, re.M)
    sizes = [int(b) for _, _, b in lines]
    quants = [int(q) for _, q, _ in lines]
    total = os.path.getsize(stream)
    r = {"bytes": total, "kbps": total * 8.0 * fps / FRAMES / 1000, "frame_bytes": sizes,
         "mean_q": sum(quants) / max(1, len(quants)),
         "at_floor": sum(q <= 2 for q in quants) / max(1, len(quants)),
         "at_ceiling": sum(q >= 31 for q in quants) / max(1, len(quants)),
         "types": "".join(t for t, _, _ in lines)}
    r.update(check_ours(tools, w, h, yuv, stream, recon, work))
    os.remove(recon)
    return r


def peer(tools, args, seq, kbps, passes, gop=0):
    name, w, h, fps, y4m, yuv, work = seq
    stream = os.path.join(work, "peer%d_%d%s.m4v" % (passes, kbps, "g" if gop else ""))
    base = [tools["ffmpeg"], "-y", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s",
            "%dx%d" % (w, h), "-r", str(fps), "-i", yuv, "-threads", "1", "-c:v", "mpeg4", "-b:v", "%dk" % kbps]
    if args.bframes:
        base += ["-bf", str(args.bframes)]
    if gop:
        base += ["-g", str(gop)]
    try:
        if passes == 1:
            run(base + ["-f", "m4v", stream])
        else:
            log = os.path.join(work, "peerlog")
            run(base + ["-pass", "1", "-passlogfile", log, "-f", "m4v", os.devnull])
            run(base + ["-pass", "2", "-passlogfile", log, "-f", "m4v", stream])
    except RuntimeError as e:  # the peer refuses some targets ("requested bitrate is too low")
        return {"failed": str(e).splitlines()[-2 if len(str(e).splitlines()) > 1 else -1][-80:]}
    m4 = os.path.join(work, "m4vdec.yuv")
    run([tools["m4vdec"], stream, m4])
    total = os.path.getsize(stream)
    return {"bytes": total, "kbps": total * 8.0 * fps / FRAMES / 1000, "psnr_y": psnr_y(tools, w, h, yuv, m4)[1]}


sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tools"))
import bd as bd_tool  # noqa: E402  (tools/bd.py: BD-PSNR with cubic fits)


# The rate table: sequences with their rates (kbit/s), as in tests/cli/rate_table_test.cpp, and the
# near-still one (still for 40 frames, then camera motion) that the test leaves out.
TABLE = [("cif_boats_pan_noise", 352, 288, 25, (130, 410, 1300)),
         ("cif_van_real", 352, 288, 25, (75, 230, 700)),
         ("odd322x242_mix", 322, 242, 30, (95, 180, 330)),
         ("qcif_ladybird_pan", 176, 144, 30, (36, 48, 66)),
         ("qcif_gizmo_real", 176, 144, 30, (25, 60, 120))]
FAST = ["-quality", "4", "-vhqmode", "0", "-notrellis"]


def press(build, yuv, w, h, fps, frames, bf, extra, out):
    cmd = [os.path.join(build, "quor-press"), "-i", yuv, "-w", str(w), "-h", str(h), "-csp", "i420", "-framerate",
           str(fps), "-frames", str(frames), "-max_bframes", str(bf), "-stats", "-o", out] + FAST + extra
    text = run(cmd)
    sizes = [int(x) for x in re.findall(r"\| type=[IPBS], quant= *\d+, len= *(\d+)", text)]
    m = re.search(r"^Avg: .*psnr y = ([\d.]+)", text, re.M)
    return os.path.getsize(out), sizes, float(m.group(1)) if m else float("nan")


def worst_buffer(sizes, size, rate, fps):
    occ = worst = size * 0.75
    for b in sizes:
        occ -= 8 * b
        worst = min(worst, occ)
        occ = min(size, occ + rate / fps)
    return worst / size


def table(args):
    from concurrent.futures import ThreadPoolExecutor

    def cell(job):
        name, w, h, fps, rates, frames, bf, yuv, work = job
        tag = os.path.join(work, "t%d_%d" % (frames, bf))
        press(args.build, yuv, w, h, fps, frames, bf, ["-pass1", tag + ".stats"], tag + ".m4v")
        rows = []
        for k in rates:
            vbv = ["-vbvsize", str(k * 1000), "-vbvmax", str(k * 1500)]
            kbps = lambda b: b * 8.0 * fps / frames / 1000
            one = press(args.build, yuv, w, h, fps, frames, bf, ["-bitrate", str(k)], tag + ".1.m4v")
            two = press(args.build, yuv, w, h, fps, frames, bf, ["-bitrate", str(k), "-pass2", tag + ".stats"], tag + ".2.m4v")
            v1 = press(args.build, yuv, w, h, fps, frames, bf, ["-bitrate", str(k)] + vbv, tag + ".v1.m4v")
            v2 = press(args.build, yuv, w, h, fps, frames, bf, ["-bitrate", str(k), "-pass2", tag + ".stats"] + vbv,
                       tag + ".v2.m4v")
            rows.append((name, frames, bf, k, kbps(one[0]), one[2], kbps(two[0]), two[2],
                         worst_buffer(v1[1], k * 1000.0, k * 1500.0, fps), kbps(v1[0]),
                         worst_buffer(v2[1], k * 1000.0, k * 1500.0, fps), kbps(v2[0])))
        return rows

    jobs = []
    for name, w, h, fps, rates in TABLE:
        if args.only and args.only not in name:
            continue
        work = os.path.join(args.work, "table", name)
        os.makedirs(work, exist_ok=True)
        yuv, y4m = os.path.join(work, "in.yuv"), os.path.join(work, "in.y4m")
        ping_pong(os.path.join(args.shared, "content", name + ".yuv"), yuv, y4m, w, h, fps)
        jobs += [(name, w, h, fps, rates, frames, bf, yuv, work) for frames in (50, 100, 300) for bf in (0, 2)]
    with ThreadPoolExecutor(max(1, min(6, os.cpu_count() or 1))) as ex:
        rows = [r for rs in ex.map(cell, jobs) for r in rs]
    print("| sequence | frames | B-frames | asked kbit/s | one pass kbit/s | error | PSNR-Y | two passes kbit/s |"
          " error | PSNR-Y | one pass + VBV: worst buffer, kbit/s | two passes + VBV: worst buffer, kbit/s |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    bad = 0
    for (name, frames, bf, k, one, p1, two, p2, w1, r1, w2, r2) in rows:
        e1, e2 = 100 * (one - k) / k, 100 * (two - k) / k
        miss = abs(e1) > 5 or abs(e2) > 2 or w1 < 0 or w2 < 0
        bad += miss
        print("| %s | %d | %d | %d | %.1f | %+.1f %% | %.2f | %.1f | %+.1f %% | %.2f | %.2f, %.1f | %.2f, %.1f |%s" % (
            name, frames, bf, k, one, e1, p1, two, e2, p2, w1, r1, w2, r2, " miss" if miss else ""))
    print("\ncells outside one pass +-5 %%, two passes +-2 %%, or with a buffer underflow: %d of %d" % (bad, len(rows)))


def main():
    ap = argparse.ArgumentParser()
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ap.add_argument("--build", default=os.path.join(here, "build"))
    ap.add_argument("--shared", default=os.path.join(os.path.dirname(here), "shared"))
    ap.add_argument("--work", default="/tmp/rc-measure")
    ap.add_argument("--bframes", type=int, default=0)
    ap.add_argument("--bquant", default="", help="R,O: our B-frame quantizer rule (simple_encoder -bquant)")
    ap.add_argument("--only", default="")
    ap.add_argument("--json", default="", help="write the figures here (before the report)")
    ap.add_argument("--from-json", default="", help="only report the figures of an earlier --json")
    ap.add_argument("--table", action="store_true", help="the rate table of quor-press (see above)")
    args = ap.parse_args()
    if args.table:
        table(args)
        return
    if args.from_json:
        with open(args.from_json) as f:
            raw = json.load(f)
        args.bframes = raw.pop("_bframes", 0)
        results = {n: {(int(k) if k.isdigit() else k): v for k, v in r.items()} for n, r in raw.items()}
        report(results, args)
        return
    tools = {"simple_encoder": os.path.join(args.build, "simple_encoder"),
             "quor-decode": os.path.join(args.build, "quor-decode"),
             "yuv_compare": os.path.join(args.build, "yuv_compare"),
             "m4vdec": os.path.join(args.shared, "tools", "m4vdec"),
             "ffmpeg": os.path.join(args.shared, "tools", "ffmpeg")}
    results = {}
    for name, w, h, fps in SEQUENCES:
        if args.only and args.only not in name:
            continue
        work = os.path.join(args.work, name.split(".")[0])
        os.makedirs(work, exist_ok=True)
        yuv, y4m = os.path.join(work, "in.yuv"), os.path.join(work, "in.y4m")
        ping_pong(os.path.join(args.shared, "content", name), yuv, y4m, w, h, fps)
        seq = (name, w, h, fps, y4m, yuv, work)
        res = results.setdefault(name, {})
        stats = os.path.join(work, "pass1.stats")
        res["pass1"] = ours(tools, args, seq, ["-pass1", stats], "pass1")
        curve = sorted(set(RATES) | {max(20, int(round(res["pass1"]["kbps"] * f / 10.0)) * 10) for f in CURVE_SHARES})
        res["curve"] = curve
        for k in curve:
            target = k in RATES
            size_kb = round(k * 1000.0 * FRAMES / fps / 8 / 1024)
            vbv = (k * 1000, k * 750, k * 1500)  # one second of buffer, 3/4 full, fill at 1.5 x the rate
            e = {"target_kb": size_kb}
            e["single"] = ours(tools, args, seq, ["-bitrate", str(k)], "single%d" % k)
            e["single10"] = ours(tools, args, seq, ["-bitrate", str(k), "-smoother", "10"], "single10_%d" % k)
            e["twopass"] = ours(tools, args, seq, ["-pass2", stats, "-size", str(size_kb)], "two%d" % k)
            if target:
                e["vbv"] = ours(tools, args, seq,
                                ["-pass2", stats, "-size", str(size_kb), "-vbv", "%d,%d,%d" % vbv], "vbv%d" % k)
                e["vbv"]["settings"] = vbv
                e["vbv"]["worst_bits"], e["vbv"]["underflows"] = vbv_model(e["vbv"]["frame_bytes"], *vbv, fps)
            e["peer1"] = peer(tools, args, seq, k, 1)
            e["peer2"] = peer(tools, args, seq, k, 2)
            # The peer with our key interval (10 s) instead of its default of 12 frames.
            e["peer1g"] = peer(tools, args, seq, k, 1, 10 * fps)
            e["peer2g"] = peer(tools, args, seq, k, 2, 10 * fps)
            res[k] = e
            print("done %s %d" % (name, k), file=sys.stderr)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(dict(results, _bframes=args.bframes), f)
    report(results, args)


def report(results, args):
    print("B-frames: %d%s; 300 frames ping-pong; PSNR-Y of m4vdec's pictures, whole run\n" %
          (args.bframes, ", ours with -bquant " + args.bquant if getattr(args, "bquant", "") else ""))
    print("Quantizer columns: mean quantizer, share of frames at 2 (floor) / 31 (ceiling). A run whose"
          " frames sit at the floor (or ceiling) cannot reach a higher (lower) target.\n")
    print("| sequence | target kbit/s | ours 1-pass kbit/s (dev) | PSNR-Y | q mean, floor/ceil | peer 1-pass kbit/s (dev) | PSNR-Y |"
          " target KB | ours 2-pass KB (dev) | PSNR-Y | q mean, floor/ceil | peer 2-pass KB (dev) | PSNR-Y |"
          " VBV: ours KB (dev), worst occupancy |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    qs = lambda r: "%.1f, %d/%d %%" % (r["mean_q"], round(100 * r["at_floor"]), round(100 * r["at_ceiling"]))
    all_ok = True
    for name, res in results.items():
        for k in RATES:
            e = res[k]
            t = e["target_kb"] * 1024
            dev = lambda got, want: "%+.1f %%" % (100.0 * (got - want) / want)
            v = e["vbv"]
            for tag in ("peer1", "peer2", "peer1g", "peer2g"):
                if "failed" in e[tag] and "psnr_y" not in e[tag]:
                    e[tag].update({"kbps": float("nan"), "bytes": float("nan"), "psnr_y": float("nan")})
            print("| %s | %d | %.1f (%s) | %.2f | %s | %.1f (%s) | %.2f | %d | %.1f (%s) | %.2f | %s | %.1f (%s) | %.2f | "
                  "%.1f (%s), %.0f of %d bits, %d underflows |" % (
                      name.split(".")[0], k, e["single"]["kbps"], dev(e["single"]["kbps"], k), e["single"]["psnr_y"],
                      qs(e["single"]),
                      e["peer1"]["kbps"], dev(e["peer1"]["kbps"], k), e["peer1"]["psnr_y"], e["target_kb"],
                      e["twopass"]["bytes"] / 1024, dev(e["twopass"]["bytes"], t), e["twopass"]["psnr_y"],
                      qs(e["twopass"]),
                      e["peer2"]["bytes"] / 1024, dev(e["peer2"]["bytes"], t), e["peer2"]["psnr_y"],
                      v["bytes"] / 1024, dev(v["bytes"], t), v["worst_bits"], v["settings"][0], v["underflows"]))
            for tag in ("single", "single10", "twopass", "vbv"):
                if not e[tag]["recon_exact"] or e[tag]["frames"] != FRAMES:
                    all_ok = False
                    print("  %s %d %s: reconstruction differs or frames missing" % (name, k, tag))
    print("\nOne pass with -smoother 10 (the overflow weighs ten times more than by default):\n")
    print("| sequence | target kbit/s | kbit/s (dev) | PSNR-Y | q mean, floor/ceil |")
    print("|---|---|---|---|---|")
    for name, res in results.items():
        for k in RATES:
            r = res[k]["single10"]
            print("| %s | %d | %.1f (%+.1f %%) | %.2f | %s |" % (name.split(".")[0], k, r["kbps"],
                                                          100.0 * (r["kbps"] - k) / k, r["psnr_y"], qs(r)))
    print("\nBD-PSNR, ours minus peer, over the runs at the targets and at 8, 15, 30, 55 % of our first"
          " pass's rate (tools/bd.py; positive: ours better at equal rate; n/a: fewer than four distinct"
          " points):\n")
    print("| sequence | curve rates kbit/s | 1-pass (dB) | 1-pass, ours -smoother 10 | 2-pass |"
          " 1-pass, peer -g 10 s | 2-pass, peer -g 10 s |")
    print("|---|---|---|---|---|---|---|")
    for name, res in results.items():
        def pts(tag):  # runs held at a quantizer bound repeat a point: keep one of each rate
            d = {}
            for k in res["curve"]:
                r = res[k][tag]
                if "failed" not in r:
                    d.setdefault(round(r["kbps"], 1), r["psnr_y"])
            return sorted(d.items())
        def bd(a, b):
            try:
                return bd_tool.bd_psnr(pts(b), pts(a))
            except ValueError:
                return None
        vals = [bd("single", "peer1"), bd("single10", "peer1"), bd("twopass", "peer2"),
                bd("single", "peer1g"), bd("twopass", "peer2g")]
        fmt = lambda x: "n/a" if x is None else "%+.2f" % x
        print("| %s | %s | %s |" % (name.split(".")[0], " ".join(map(str, res["curve"])), " | ".join(map(fmt, vals))))
    print("\nall streams read by m4vdec -strict, reconstruction reproduced by our decoder: %s" %
          ("yes" if all_ok else "NO"))


if __name__ == "__main__":
    main()
