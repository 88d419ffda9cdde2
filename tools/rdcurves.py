#!/usr/bin/env python3
"""Rate-distortion curves of our encoder and the peer on the shared sequences.

    tools/rdcurves.py [options] SEQUENCE...

SEQUENCE is a name from ../shared/content (qcif_gizmo_real, cif_van_real, ...) or WxH@FPS:PATH for
any raw I420 file. Each configuration encodes the sequence once per quantizer; every stream is
decoded by ../shared/tools/m4vdec -strict and compared with the source. Prints kbit/s, luma PSNR,
luma SSIM and encode frames per second (whole process, wall clock and CPU) per point, then BD-PSNR
and BD-rate of each configuration against the reference (the first one, or --ref), and beside them
BD-SSIM: the same delta on SSIM in decibels, -10 log10(1 - SSIM) (8x8 windows on a 4-sample grid,
yuv_compare -s), which judges changes that trade PSNR for what the eye sees (masking).

Configurations (repeatable, in the order given; default: quor= and peer=-bf 0 -flags +mv4):
  --quor NAME=ARGS   build/simple_encoder -w W -h H -q Q -k KEYINT ARGS IN OUT
  --press NAME=ARGS  build/quor-press -i IN -w W -h H -cq Q -max_key_interval KEYINT -threads 1 ARGS -o OUT
  --peer NAME=ARGS   ffmpeg ... -threads 1 -c:v mpeg4 -qscale:v Q -g KEYINT ARGS -f m4v OUT
ARGS is split like a shell line, e.g. --quor "hpel4mv=-4mv" --peer "best=-flags +mv4+qpel -bf 2". Encodes run one at a time so their timings compare;
decodes run in parallel (--jobs). --ref takes a comma-separated list: BD figures against each.

--pairs N measures speed: for every configuration of ours against every peer configuration, N
pairs of whole-process encodes (ours, the peer's, ours, the peer's, ...) at the quantizer --speed-q;
the ratio is the median of the per-pair CPU time ratios (wall-clock median beside it). A summary
table per sequence closes the run.

--plot DIR draws the points as pictures: DIR/rd-SEQUENCE.png (PSNR-Y over kbit/s of every
configuration whose name does not end in "-threads") and DIR/speed.png (encode frames per second
of each configuration: one thread from its CPU time, and for a configuration NAME-threads beside
NAME all threads from the wall clock), and writes the command line into DIR/rdcurves-command.txt.
With --from-csv FILE it draws the points of an earlier --csv run instead of measuring;
--speed-sequences limits the speed chart to some sequences (whole-process figures of small
pictures are mostly start-up).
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


def median(values):
    v = sorted(values)
    n = len(v)
    return v[n // 2] if n % 2 else (v[n // 2 - 1] + v[n // 2]) / 2


def decode_and_compare(args, stream, source, w, h, frames):
    decoded = stream + ".yuv"
    p = subprocess.run([args.m4vdec, "-strict", stream, decoded], capture_output=True, text=True)
    if p.returncode != 0:
        raise RuntimeError("m4vdec -strict %s failed: %s" % (stream, (p.stderr + p.stdout)[-500:]))
    m = re.search(r"frames (\d+)", p.stdout)
    if not m or int(m.group(1)) != frames:
        raise RuntimeError("m4vdec decoded %s frames of %s, expected %d" % (m and m.group(1), stream, frames))
    q = subprocess.run([args.yuv_compare, "-w", str(w), "-h", str(h), "-s", source, decoded], capture_output=True,
                       text=True)
    if not args.keep:
        os.unlink(decoded)
    m = re.search(r"psnr y ([\d.]+) u ([\d.]+) v ([\d.]+)", q.stdout)
    s = re.search(r"ssim y ([\d.]+) \(([\d.]+) dB", q.stdout)
    if q.returncode != 0 or not m or not s:
        raise RuntimeError("yuv_compare failed on %s: %s" % (stream, q.stderr))
    return float(m.group(1)), float(s.group(1)), float(s.group(2))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter, epilog=__doc__)
    ap.add_argument("sequences", nargs="*", metavar="SEQUENCE")
    ap.add_argument("--quor", action="append", metavar="NAME=ARGS", default=[], help="a configuration of ours")
    ap.add_argument("--press", action="append", metavar="NAME=ARGS", default=[], help="a quor-press configuration")
    ap.add_argument("--peer", action="append", metavar="NAME=ARGS", default=[], help="a configuration of the peer")
    ap.add_argument("--pairs", type=int, default=0, help="paired speed runs per comparison (default 0: none)")
    ap.add_argument("--speed-q", type=int, default=5, help="quantizer of the speed runs (default 5)")
    ap.add_argument("--taskset", metavar="CPUS", help="pin every encode to these processors (taskset -c)")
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
    ap.add_argument("--plot", metavar="DIR", help="draw rate-distortion curves and a speed chart into DIR")
    ap.add_argument("--from-csv", metavar="FILE", help="with --plot: draw the points of FILE, measure nothing")
    ap.add_argument("--speed-sequences", metavar="LIST", help="sequences of the speed chart (default all)")
    args = ap.parse_args()
    if args.from_csv:
        if not args.plot:
            raise SystemExit("rdcurves: --from-csv needs --plot")
        plot(args, args.from_csv)
        return 0
    if not args.sequences:
        raise SystemExit("rdcurves: no sequence given")
    if args.plot and not args.csv:
        args.csv = os.path.join(tempfile.mkdtemp(prefix="rdcurves-plot."), "points.csv")

    # keep the command-line order between --quor and --peer
    order = [a.split("=")[0] for a in sys.argv[1:] if a.split("=")[0] in ("--quor", "--press", "--peer")]
    its, configs = {"--quor": iter(args.quor), "--press": iter(args.press), "--peer": iter(args.peer)}, []
    for kind in order:
        config = next(its[kind])
        if "=" not in config or not config.split("=")[0]:
            raise SystemExit("rdcurves: %s %s: expected NAME=ARGS" % (kind, config))
        n, a = config.split("=", 1)
        configs.append((n, kind[2:], a))
    if not configs:
        configs = [("quor", "quor", ""), ("peer", "peer", "-bf 0 -flags +mv4")]
    names = [c[0] for c in configs]
    if len(set(names)) != len(names):
        raise SystemExit("rdcurves: configuration names must differ")
    refs = (args.ref or names[0]).split(",")
    for ref in refs:
        if ref not in names:
            raise SystemExit("rdcurves: --ref %s names no configuration" % ref)
    quants = [int(q) for q in args.quants.split(",")]

    args.m4vdec = os.path.join(args.shared, "tools", "m4vdec")
    args.ffmpeg = os.path.join(args.shared, "tools", "ffmpeg")
    args.encoder = os.path.join(args.build, "simple_encoder")
    args.press_bin = os.path.join(args.build, "quor-press")
    args.yuv_compare = os.path.join(args.build, "yuv_compare")
    for tool in (args.m4vdec, args.encoder, args.yuv_compare) + ((args.ffmpeg,) if args.peer else ()) + \
            ((args.press_bin,) if args.press else ()):
        if not os.access(tool, os.X_OK):
            raise SystemExit("rdcurves: %s is missing (build first, or --build/--shared)" % tool)

    table = content_table(args.shared)
    work = args.keep or tempfile.mkdtemp(prefix="rdcurves.")
    os.makedirs(work, exist_ok=True)
    csv = open(args.csv, "w") if args.csv else None
    if csv:
        csv.write("sequence,config,quant,kbits,psnr_y,fps_wall,fps_cpu,bytes,ssim_y,ssim_db\n")
    pool = ThreadPoolExecutor(max_workers=max(1, args.jobs))
    status = 0
    summary = {}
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
        points, ssim_points = {}, {}

        def command(kind, extra, q, stream):
            if kind == "quor":
                cmd = [args.encoder, "-w", str(w), "-h", str(h), "-q", str(q), "-k", str(args.keyint)]
                cmd += shlex.split(extra) + [source, stream]
            elif kind == "press":
                cmd = [args.press_bin, "-i", source, "-w", str(w), "-h", str(h), "-csp", "i420", "-cq", str(q),
                       "-max_key_interval", str(args.keyint), "-threads", "1"] + shlex.split(extra) + ["-o", stream]
            else:
                cmd = [args.ffmpeg, "-nostdin", "-loglevel", "error", "-y", "-f", "rawvideo", "-pix_fmt",
                       "yuv420p", "-s", "%dx%d" % (w, h), "-r", "%g" % fps, "-i", source, "-threads", "1",
                       "-c:v", "mpeg4", "-qscale:v", str(q), "-g", str(args.keyint)]
                cmd += shlex.split(extra) + ["-f", "m4v", stream]
            return (["taskset", "-c", args.taskset] if args.taskset else []) + cmd

        for cname, kind, extra in configs:
            jobs = []
            for q in quants:
                stream = os.path.join(work, "%s.%s.q%d.m4v" % (name, cname, q))
                cmd = command(kind, extra, q, stream)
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
                    psnr, ssim, ssim_db = job.result()
                except RuntimeError as e:
                    print("  %-12s q %2d  %s" % (cname, q, e))
                    status = 1
                    continue
                size = os.path.getsize(stream)
                kbits = size * 8 * fps / frames / 1000
                points.setdefault(cname, []).append((kbits, psnr))
                ssim_points.setdefault(cname, []).append((kbits, ssim_db))
                print("  %-12s q %2d  %9.1f kbit/s  %6.2f dB  %7.1f fps  (cpu %7.1f fps)  ssim %.5f" %
                      (cname, q, kbits, psnr, frames / wall, frames / max(cpu, 1e-9), ssim))
                if csv:
                    csv.write("%s,%s,%d,%.3f,%.3f,%.2f,%.2f,%d,%.6f,%.3f\n" %
                              (name, cname, q, kbits, psnr, frames / wall, frames / max(cpu, 1e-9), size, ssim,
                               ssim_db))
                if not args.keep:
                    os.unlink(stream)
        for ref in refs:
            if ref not in points or len(points[ref]) < 4:
                continue
            for cname in names:
                if cname == ref or len(points.get(cname, [])) < 4:
                    continue
                try:
                    b = bd.bd_psnr(points[ref], points[cname])
                    rate = bd.bd_rate(points[ref], points[cname])
                except ValueError as e:
                    print("  BD %-12s vs %-12s  %s" % (cname, ref, e))
                    continue
                row = summary.setdefault(name, {}).setdefault(cname, {})
                row["bd " + ref] = "%+.2f" % b
                try:
                    bs = bd.bd_psnr(ssim_points[ref], ssim_points[cname])
                    rs = bd.bd_rate(ssim_points[ref], ssim_points[cname])
                    ssim_text = "  BD-SSIM %+6.3f dB  %+7.2f %%" % (bs, rs)
                    row["bd-ssim " + ref] = "%+.2f (%+.1f %%)" % (bs, rs)
                except ValueError as e:
                    ssim_text = "  BD-SSIM %s" % e
                print("  BD %-12s vs %-12s  %+6.3f dB  %+7.2f %%%s" % (cname, ref, b, rate, ssim_text))
        peers = [c for c in configs if c[1] == "peer"]
        for cname, kind, extra in configs if args.pairs > 0 else []:
            if kind == "peer":
                continue
            for pname, _, pextra in peers:
                ratios, wall_ratios = [], []
                a_stream = os.path.join(work, "speed.a.m4v")
                b_stream = os.path.join(work, "speed.b.m4v")
                try:
                    for _ in range(args.pairs):
                        wa, ca = run_timed(command(kind, extra, args.speed_q, a_stream))
                        wb, cb = run_timed(command("peer", pextra, args.speed_q, b_stream))
                        ratios.append(ca / max(cb, 1e-9))
                        wall_ratios.append(wa / max(wb, 1e-9))
                except RuntimeError as e:
                    print("  speed %-12s vs %-12s  %s" % (cname, pname, e))
                    status = 1
                    continue
                r, rw = median(ratios), median(wall_ratios)
                print("  speed %-12s vs %-12s  %.2fx CPU time  (%.2fx wall, median of %d pairs at q %d)" %
                      (cname, pname, r, rw, args.pairs, args.speed_q))
                summary.setdefault(name, {}).setdefault(cname, {})["time " + pname] = "%.2fx" % r
                for f in (a_stream, b_stream):
                    if os.path.exists(f):
                        os.unlink(f)
        sys.stdout.flush()
    if summary:
        columns = ["bd " + r for r in refs] + (["time " + p[0] for p in configs if p[1] == "peer"]
                                                if args.pairs > 0 else []) + ["bd-ssim " + r for r in refs]
        print("\n| sequence | configuration | " + " | ".join(columns) + " |")
        print("|---|---|" + "---|" * len(columns))
        for seq, rows in summary.items():
            for cname in names:
                if cname in rows:
                    print("| %s | %s | %s |" % (seq, cname, " | ".join(rows[cname].get(c, "") for c in columns)))
    if not args.keep:
        for f in os.listdir(work):
            os.unlink(os.path.join(work, f))
        os.rmdir(work)
    if csv:
        csv.close()
    if args.plot:
        plot(args, args.csv)
    return status


def plot(args, csv_path):
    """Draws the points of a --csv file into PNG files under args.plot."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        raise SystemExit("rdcurves: --plot needs matplotlib (Debian package python3-matplotlib)")
    rows = []
    with open(csv_path) as f:
        header = f.readline().strip().split(",")
        for line in f:
            if line.strip():
                rows.append(dict(zip(header, line.strip().split(","))))
    if not rows:
        raise SystemExit("rdcurves: %s holds no point" % csv_path)
    os.makedirs(args.plot, exist_ok=True)
    sequences, configs = [], []
    for r in rows:
        if r["sequence"] not in sequences:
            sequences.append(r["sequence"])
        if r["config"] not in configs:
            configs.append(r["config"])
    plt.rcParams.update({"font.size": 9, "svg.hashsalt": "rdcurves"})
    markers = ["o", "s", "^", "D", "v", "P", "X", "*"]
    for seq in sequences:
        fig, ax = plt.subplots(figsize=(6.4, 4.2), dpi=100)
        for i, cname in enumerate(c for c in configs if not c.endswith("-threads")):
            pts = sorted((float(r["kbits"]), float(r["psnr_y"])) for r in rows
                         if r["sequence"] == seq and r["config"] == cname)
            if not pts:
                continue
            peer = cname.startswith("peer")
            ax.plot([p[0] for p in pts], [p[1] for p in pts], marker=markers[i % len(markers)], label=cname,
                    linewidth=1.2, markersize=4, linestyle="--" if peer else "-")
        ax.set_xscale("log")
        ax.set_xlabel("kbit/s")
        ax.set_ylabel("PSNR-Y (dB)")
        ax.set_title(seq)
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(loc="lower right")
        fig.tight_layout()
        fig.savefig(os.path.join(args.plot, "rd-%s.png" % seq), metadata={"Software": None})
        plt.close(fig)

    def fps(seq, cname, column):
        values = [float(r[column]) for r in rows if r["sequence"] == seq and r["config"] == cname]
        return median(values) if values else None

    speed_seqs = args.speed_sequences.split(",") if args.speed_sequences else sequences
    speed_seqs = [s for s in speed_seqs if s in sequences]
    singles = [c for c in configs if not c.endswith("-threads")]
    fig, axes = plt.subplots(len(speed_seqs), 1, figsize=(6.4, 2.6 * len(speed_seqs)), dpi=100, squeeze=False)
    for ax, seq in zip(axes[:, 0], speed_seqs):
        one = [fps(seq, c, "fps_cpu") or 0 for c in singles]
        many = [fps(seq, c + "-threads", "fps_wall") or 0 for c in singles]
        x = range(len(singles))
        ax.bar([i - 0.2 for i in x], one, 0.4, label="one thread (CPU time)")
        if any(many):
            ax.bar([i + 0.2 for i in x], many, 0.4, label="all threads (wall clock)")
        ax.set_xticks(list(x))
        ax.set_xticklabels(singles)
        ax.set_ylabel("frames per second")
        ax.set_title(seq)
        ax.grid(True, axis="y", which="both", alpha=0.3)
        ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(os.path.join(args.plot, "speed.png"), metadata={"Software": None})
    plt.close(fig)
    with open(os.path.join(args.plot, "rdcurves-command.txt"), "w") as f:
        f.write("tools/rdcurves.py " + " ".join(shlex.quote(a) for a in sys.argv[1:]) + "\n")
    print("rdcurves: pictures in %s" % args.plot)


if __name__ == "__main__":
    sys.exit(main())
