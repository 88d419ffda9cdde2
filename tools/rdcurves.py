#!/usr/bin/env python3
"""Rate-distortion curves of our encoder and the peer on the shared sequences.

    tools/rdcurves.py [options] SEQUENCE...

SEQUENCE is a name from ../shared/content (qcif_gizmo_real, cif_van_real, ...) or WxH@FPS:PATH for
any raw I420 file. Each configuration encodes the sequence once per quantizer; every stream is
decoded by ../shared/tools/m4vdec -strict and compared with the source. Prints kbit/s, luma PSNR
and encode frames per second (whole process, wall clock and CPU) per point, then BD-PSNR and
BD-rate of each configuration against the reference (the first one, or --ref).

Configurations (repeatable, in the order given; default: quor= and peer=-bf 0 -flags +mv4):
  --quor NAME=ARGS   build/simple_encoder -w W -h H -q Q -k KEYINT ARGS IN OUT
  --peer NAME=ARGS   ffmpeg ... -threads 1 -c:v mpeg4 -qscale:v Q -g KEYINT ARGS -f m4v OUT
ARGS is split like a shell line, e.g. --quor "hpel4mv=-4mv" --peer "best=-flags +mv4+qpel -bf 2". Encodes run one at a time so their timings compare;
decodes run in parallel (--jobs).
"""
import argparse
import os
import re
import shlex
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bd  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def content_table(shared):
    """name -> (width, height, fps) from the content manifest."""
    table = {}
    try:
        with open(os.path.join(shared, "content", "README.md")) as f:
            for line in f:
                m = re.match(r"\|\s*([\w.]+)\.yuv\s*\|\s*(\d+)x(\d+)\s*\|\s*(\d+)\s*\|\s*([\d.]+)\s*\|", line)
                if m:
                    table[m.group(1)] = (int(m.group(2)), int(m.group(3)), float(m.group(5)))
    except OSError:
        pass
    return table


def resolve(seq, shared, table):
    m = re.match(r"(\d+)x(\d+)@([\d.]+):(.+)$", seq)
    if m:
        return os.path.basename(m.group(4)), m.group(4), int(m.group(1)), int(m.group(2)), float(m.group(3))
    name = seq[:-4] if seq.endswith(".yuv") else seq
    if name not in table:
        raise SystemExit("rdcurves: unknown sequence %s (not in %s/content/README.md)" % (seq, shared))
    w, h, fps = table[name]
    return name, os.path.join(shared, "content", name + ".yuv"), w, h, fps


def run_timed(cmd):
    """Runs cmd; wall-clock and CPU seconds of that one process."""
    start = time.perf_counter()
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    err = p.stderr.read()
    p.stderr.close()
    _, status, usage = os.wait4(p.pid, 0)
    wall = time.perf_counter() - start
    p.returncode = os.waitstatus_to_exitcode(status)
    if p.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (cmd[0], p.returncode, err.decode(errors="replace")[-500:]))
    return wall, usage.ru_utime + usage.ru_stime


def decode_and_compare(args, stream, source, w, h, frames):
    decoded = stream + ".yuv"
    p = subprocess.run([args.m4vdec, "-strict", stream, decoded], capture_output=True, text=True)
    if p.returncode != 0:
        raise RuntimeError("m4vdec -strict %s failed: %s" % (stream, (p.stderr + p.stdout)[-500:]))
    m = re.search(r"frames (\d+)", p.stdout)
    if not m or int(m.group(1)) != frames:
        raise RuntimeError("m4vdec decoded %s frames of %s, expected %d" % (m and m.group(1), stream, frames))
    q = subprocess.run([args.yuv_compare, "-w", str(w), "-h", str(h), source, decoded], capture_output=True,
                       text=True)
    if not args.keep:
        os.unlink(decoded)
    m = re.search(r"psnr y ([\d.]+) u ([\d.]+) v ([\d.]+)", q.stdout)
    if q.returncode != 0 or not m:
        raise RuntimeError("yuv_compare failed on %s: %s" % (stream, q.stderr))
    return float(m.group(1))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter, epilog=__doc__)
    ap.add_argument("sequences", nargs="+", metavar="SEQUENCE")
    ap.add_argument("--quor", action="append", metavar="NAME=ARGS", default=[], help="a configuration of ours")
    ap.add_argument("--peer", action="append", metavar="NAME=ARGS", default=[], help="a configuration of the peer")
    ap.add_argument("-q", "--quants", default="3,5,8,12", help="quantizers (default 3,5,8,12)")
    ap.add_argument("-k", "--keyint", type=int, default=250, help="key interval (default 250)")
    ap.add_argument("--frames", type=int, help="encode only the first N frames")
    ap.add_argument("--ref", help="configuration the BD figures are measured against (default the first)")
    ap.add_argument("--build", default=os.path.join(ROOT, "build"), help="build directory (default build)")
    ap.add_argument("--shared", default=os.path.join(os.path.dirname(ROOT), "shared"),
                    help="shared material (default ../shared)")
    ap.add_argument("--jobs", type=int, default=4, help="parallel decodes (default 4)")
    ap.add_argument("--keep", metavar="DIR", help="keep streams and decoded pictures in DIR")
    ap.add_argument("--csv", metavar="FILE", help="also write every point to FILE")
    args = ap.parse_args()

    # keep the command-line order between --quor and --peer
    order = [a.split("=")[0] for a in sys.argv[1:] if a.split("=")[0] in ("--quor", "--peer")]
    qi, pi, configs = iter(args.quor), iter(args.peer), []
    for kind in order:
        config = next(qi) if kind == "--quor" else next(pi)
        if "=" not in config or not config.split("=")[0]:
            raise SystemExit("rdcurves: %s %s: expected NAME=ARGS" % (kind, config))
        n, a = config.split("=", 1)
        configs.append((n, kind[2:], a))
    if not configs:
        configs = [("quor", "quor", ""), ("peer", "peer", "-bf 0 -flags +mv4")]
    names = [c[0] for c in configs]
    if len(set(names)) != len(names):
        raise SystemExit("rdcurves: configuration names must differ")
    ref = args.ref or names[0]
    if ref not in names:
        raise SystemExit("rdcurves: --ref %s names no configuration" % ref)
    quants = [int(q) for q in args.quants.split(",")]

    args.m4vdec = os.path.join(args.shared, "tools", "m4vdec")
    args.ffmpeg = os.path.join(args.shared, "tools", "ffmpeg")
    args.encoder = os.path.join(args.build, "simple_encoder")
    args.yuv_compare = os.path.join(args.build, "yuv_compare")
    for tool in (args.m4vdec, args.encoder, args.yuv_compare) + ((args.ffmpeg,) if args.peer else ()):
        if not os.access(tool, os.X_OK):
            raise SystemExit("rdcurves: %s is missing (build first, or --build/--shared)" % tool)

    table = content_table(args.shared)
    work = args.keep or tempfile.mkdtemp(prefix="rdcurves.")
    os.makedirs(work, exist_ok=True)
    csv = open(args.csv, "w") if args.csv else None
    if csv:
        csv.write("sequence,config,quant,kbits,psnr_y,fps_wall,fps_cpu,bytes\n")
    pool = ThreadPoolExecutor(max_workers=max(1, args.jobs))
    status = 0
    for seq in args.sequences:
        name, path, w, h, fps = resolve(seq, args.shared, table)
        frame_bytes = w * h * 3 // 2
        total = os.path.getsize(path) // frame_bytes
        frames = min(total, args.frames) if args.frames else total
        source = path
        if frames != total or os.path.getsize(path) != total * frame_bytes:
            source = os.path.join(work, "%s.%d.yuv" % (name, frames))
            with open(path, "rb") as f, open(source, "wb") as o:
                o.write(f.read(frames * frame_bytes))
        print("== %s  %dx%d  %d frames at %g fps  key interval %d" % (name, w, h, frames, fps, args.keyint))
        points = {}
        for cname, kind, extra in configs:
            jobs = []
            for q in quants:
                stream = os.path.join(work, "%s.%s.q%d.m4v" % (name, cname, q))
                if kind == "quor":
                    cmd = [args.encoder, "-w", str(w), "-h", str(h), "-q", str(q), "-k", str(args.keyint)]
                    cmd += shlex.split(extra) + [source, stream]
                else:
                    cmd = [args.ffmpeg, "-nostdin", "-loglevel", "error", "-y", "-f", "rawvideo", "-pix_fmt",
                           "yuv420p", "-s", "%dx%d" % (w, h), "-r", "%g" % fps, "-i", source, "-threads", "1",
                           "-c:v", "mpeg4", "-qscale:v", str(q), "-g", str(args.keyint)]
                    cmd += shlex.split(extra) + ["-f", "m4v", stream]
                try:
                    wall, cpu = run_timed(cmd)
                except RuntimeError as e:
                    print("  %-12s q %2d  %s" % (cname, q, e))
                    status = 1
                    continue
                jobs.append((q, stream, wall, cpu,
                             pool.submit(decode_and_compare, args, stream, source, w, h, frames)))
            for q, stream, wall, cpu, job in jobs:
                try:
                    psnr = job.result()
                except RuntimeError as e:
                    print("  %-12s q %2d  %s" % (cname, q, e))
                    status = 1
                    continue
                size = os.path.getsize(stream)
                kbits = size * 8 * fps / frames / 1000
                points.setdefault(cname, []).append((kbits, psnr))
                print("  %-12s q %2d  %9.1f kbit/s  %6.2f dB  %7.1f fps  (cpu %7.1f fps)" %
                      (cname, q, kbits, psnr, frames / wall, frames / max(cpu, 1e-9)))
                if csv:
                    csv.write("%s,%s,%d,%.3f,%.3f,%.2f,%.2f,%d\n" %
                              (name, cname, q, kbits, psnr, frames / wall, frames / max(cpu, 1e-9), size))
                if not args.keep:
                    os.unlink(stream)
        if ref in points and len(points[ref]) >= 4:
            for cname in names:
                if cname == ref or len(points.get(cname, [])) < 4:
                    continue
                try:
                    print("  BD %-12s vs %-12s  %+6.3f dB  %+7.2f %%" %
                          (cname, ref, bd.bd_psnr(points[ref], points[cname]),
                           bd.bd_rate(points[ref], points[cname])))
                except ValueError as e:
                    print("  BD %-12s vs %-12s  %s" % (cname, ref, e))
        sys.stdout.flush()
    if not args.keep:
        for f in os.listdir(work):
            os.unlink(os.path.join(work, f))
        os.rmdir(work)
    return status


if __name__ == "__main__":
    sys.exit(main())
