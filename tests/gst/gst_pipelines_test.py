#!/usr/bin/env python3
"""quorenc and quordec in gst-launch-1.0 pipelines, checked with the shared tools.

    gst_pipelines_test.py BUILD_DIR SOURCE_DIR CASE

CASE: inspect | encode | decode | changes | streams | seek | qos | lost | damaged. Exit status 0 on success, 1 on a failure,
77 (skipped) when GStreamer's tools or the shared material are missing.
"""
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile

SKIP = 77


def shared_dir(source):
    return os.environ.get("QUOR_SHARED") or os.path.join(os.path.dirname(os.path.abspath(source)), "shared")


class Failure(Exception):
    pass


def run(args, env=None, ok_codes=(0,), capture=True):
    p = subprocess.run(args, env=env, stdout=subprocess.PIPE if capture else None, stderr=subprocess.PIPE,
                       timeout=120)
    if p.returncode not in ok_codes:
        raise Failure("%s: status %d\n%s" % (" ".join(args), p.returncode, p.stderr.decode(errors="replace")[-2000:]))
    return p


def gst_launch(env, pipeline):
    p = run(["gst-launch-1.0", "-q"] + pipeline.split(), env=env)
    err = p.stderr.decode(errors="replace")
    if "CRITICAL" in err or "ERROR" in err:
        raise Failure("gst-launch-1.0 %s:\n%s" % (pipeline, err[-2000:]))


def md5(path):
    with open(path, "rb") as f:
        return hashlib.md5(f.read()).hexdigest()


def tight_i420(path, width, height):
    """GStreamer's I420 rows are padded to four bytes: the visible samples only."""
    def up4(x):
        return (x + 3) & ~3
    cw, ch = (width + 1) // 2, (height + 1) // 2
    ys, cs = up4(width), up4(cw)
    frame = ys * height + 2 * cs * ch
    data = open(path, "rb").read()
    if len(data) % frame:
        raise Failure("%s: %d bytes are not whole %dx%d pictures" % (path, len(data), width, height))
    out = bytearray()
    for k in range(len(data) // frame):
        f = data[k * frame:(k + 1) * frame]
        for y in range(height):
            out += f[y * ys:y * ys + width]
        for plane in range(2):
            base = ys * height + plane * cs * ch
            for y in range(ch):
                out += f[base + y * cs:base + y * cs + cw]
    return hashlib.md5(bytes(out)).hexdigest(), len(data) // frame


def peer_packets(ffmpeg, path):
    """(dts, pts, duration) of every packet and the time base, as the peer reads the container."""
    p = run([ffmpeg, "-v", "error", "-i", path, "-c", "copy", "-f", "framecrc", "-"])
    tb = None
    packets = []
    for line in p.stdout.decode().splitlines():
        m = re.match(r"#tb 0: (\d+)/(\d+)", line)
        if m:
            tb = (int(m.group(1)), int(m.group(2)))
        m = re.match(r"0,\s*(-?\d+),\s*(-?\d+),\s*(\d+),\s*(\d+)", line)
        if m:
            packets.append(tuple(int(m.group(i)) for i in range(1, 5)))
    return tb, packets


def peer_rate(ffmpeg, path):
    p = subprocess.run([ffmpeg, "-hide_banner", "-i", path], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    m = re.search(r"Video: .*?, ([\d.]+) fps", p.stderr.decode(errors="replace"))
    return float(m.group(1)) if m else None


class Context:
    def __init__(self, build, source):
        self.build = os.path.abspath(build)
        self.shared = shared_dir(source)
        self.ffmpeg = os.path.join(self.shared, "tools", "ffmpeg")
        self.m4vdec = os.path.join(self.shared, "tools", "m4vdec")
        self.tmp = tempfile.mkdtemp(prefix="quor-gst-")
        self.env = dict(os.environ)
        self.env["GST_PLUGIN_PATH"] = os.path.join(self.build, "gst")
        # a registry of its own: no stale entry of an older build, no race between tests
        self.env["GST_REGISTRY"] = os.path.join(self.tmp, "registry.bin")
        self.env.pop("GST_PLUGIN_PATH_1_0", None)

    def path(self, name):
        return os.path.join(self.tmp, name)

    def program(self, name):
        return os.path.join(self.build, name)

    def need_shared(self):
        for p in (self.ffmpeg, self.m4vdec, os.path.join(self.shared, "content")):
            if not os.path.exists(p):
                print("shared test material not found at %s: skipped" % self.shared)
                raise SystemExit(SKIP)


def case_inspect(ctx):
    wanted = {"quorenc": ("GstVideoEncoder", "video/mpeg", "max-bframes", "I420"),
              "quordec": ("GstVideoDecoder", "video/mpeg", "I420"),
              "quorenc quordec": ("quor",)}
    for args, needed in wanted.items():
        p = run(["gst-inspect-1.0"] + args.split(), env=ctx.env)
        text = p.stdout.decode() + p.stderr.decode()
        for bad in ("CRITICAL", "WARNING", "No such element", "Could not"):
            if bad in text:
                raise Failure("gst-inspect-1.0 %s:\n%s" % (args, text[-2000:]))
        for n in needed:
            if n not in text:
                raise Failure("gst-inspect-1.0 %s: %r missing" % (args, n))


# (sequence, width, height, rate, frames, rawvideoparse properties, quorenc properties, quor-press options)
SETTINGS = [
    ("qcif_gizmo_real.yuv", 176, 144, 30, 100, "", "", ""),
    ("cif_van_real.yuv", 352, 288, 25, 40, "", "max-bframes=1 quarter-sample=true quantizer=6 key-interval=12",
     "-max_bframes 1 -qpel -cq 6 -max_key_interval 12"),
    ("cif_boats_pan_noise.yuv", 352, 288, 25, 30, "interlaced=true top-field-first=true", "max-bframes=1 bitrate=600",
     "-max_bframes 1 -interlaced 2 -bitrate 600"),
]


def check_stream(ctx, container, es, frames, rate):
    """The peer and m4vdec read the container; returns the peer's elementary stream."""
    tb, packets = peer_packets(ctx.ffmpeg, container)
    if len(packets) != frames:
        raise Failure("%s: the peer reads %d packets, expected %d" % (container, len(packets), frames))
    got = peer_rate(ctx.ffmpeg, container)
    if got is None or abs(got - rate) > 0.01:
        raise Failure("%s: the peer finds %s frames per second, expected %s" % (container, got, rate))
    if not container.endswith(".avi"):
        # presentation times: every frame once, one frame apart, from 0; decoding times in order
        # and never after the presentation time
        step = tb[1] / (tb[0] * rate)
        pts = sorted(p[1] for p in packets)
        want = [round(k * step) for k in range(frames)]
        if any(abs(a - b) > 1 for a, b in zip(pts, want)):
            raise Failure("%s: presentation times %s, expected %s" % (container, pts[:8], want[:8]))
        dts = [p[0] for p in packets]
        if dts != sorted(dts) or any(p[0] > p[1] for p in packets):
            raise Failure("%s: decoding times out of order or after presentation" % container)
    run([ctx.ffmpeg, "-v", "error", "-y", "-i", container, "-c", "copy", "-f", "m4v", es])
    p = run([ctx.m4vdec, "-strict", container if container.endswith(".avi") else es])
    last = p.stdout.decode().strip().splitlines()[-1]
    if not last.startswith("frames %d " % frames):
        raise Failure("m4vdec -strict %s: %s, expected %d frames" % (container, last, frames))
    return open(es, "rb").read()


def case_encode(ctx):
    ctx.need_shared()
    for seq, w, h, rate, frames, parse, props, press_opts in SETTINGS:
        src = os.path.join(ctx.shared, "content", seq)
        name = seq.split(".")[0]
        raw = ctx.path(name + ".yuv")
        with open(src, "rb") as f, open(raw, "wb") as o:
            o.write(f.read(w * h * 3 // 2 * frames))
        press = ctx.path(name + ".press.m4v")
        run([ctx.program("quor-press"), "-i", raw, "-w", str(w), "-h", str(h), "-csp", "i420", "-framerate",
             str(rate), "-frames", str(frames), "-nopacked", "-o", press] + press_opts.split())
        press_bytes = open(press, "rb").read()
        for mux, ext in (("mp4mux", "mp4"), ("matroskamux", "mkv"), ("avimux", "avi")):
            out = ctx.path("%s.%s" % (name, ext))
            gst_launch(ctx.env, "filesrc location=%s ! rawvideoparse width=%d height=%d format=i420 framerate=%d/1 %s ! "
                       "quorenc %s ! %s ! filesink location=%s" % (raw, w, h, rate, parse, props, mux, out))
            es = check_stream(ctx, out, ctx.path("%s.%s.m4v" % (name, ext)), frames, rate)
            if ext == "avi":
                # the peer puts the stream headers it finds in front of an AVI's stream once more
                at = len(es) - len(press_bytes)
                if at < 0 or es[at:] != press_bytes or b"\x00\x00\x01\xb6" in es[:at]:
                    raise Failure("%s: the stream differs from quor-press's" % out)
            elif es != press_bytes:
                raise Failure("%s: the stream differs from quor-press's (%d and %d bytes)" %
                              (out, len(es), len(press_bytes)))
    # presets and the other tools, elementary streams only: the same bytes as quor-press
    w, h, rate, frames = 176, 144, 30, 20
    raw = ctx.path("tools.yuv")
    with open(os.path.join(ctx.shared, "content", "qcif_gizmo_real.yuv"), "rb") as f, open(raw, "wb") as o:
        o.write(f.read(w * h * 3 // 2 * frames))
    for props, opts in (("preset=ultrafast", "-preset ultrafast"), ("preset=fast", "-preset fast"),
                        ("preset=slow", "-preset slow"),
                        ("preset=fast bframe-early-direct=false", "-preset fast -nobdirect"),
                        ("quarter-sample=false bframe-rd=false bframe-strict=false", "-noqpel -nobvhq -nobstrict"),
                        ("preset=best", "-preset best"), ("preset=best trellis=false", "-preset best -notrellis"),
                        ("vhq-level=3", "-vhqmode 3"), ("quantizer=2", "-cq 2"),
                        ("quantizer=2 drift-refresh=off", "-cq 2 -nodriftrefresh"),
                        ("bitrate=300 drift-refresh=on", "-bitrate 300 -driftrefresh"),
                        ("data-partitioned=true", "-dp"), ("reversible-vlc=true quantizer=3", "-rvlc -cq 3"),
                        ("idct=spec quantizer=2", "-idct spec -cq 2"), ("mpeg-quant=true gmc=true", "-qtype 1 -gmc")):
        ours, press = ctx.path("tools.m4v"), ctx.path("tools.press.m4v")
        gst_launch(ctx.env, "filesrc location=%s ! rawvideoparse width=%d height=%d format=i420 framerate=%d/1 ! "
                   "quorenc %s ! filesink location=%s" % (raw, w, h, rate, props, ours))
        run([ctx.program("quor-press"), "-i", raw, "-w", str(w), "-h", str(h), "-csp", "i420", "-framerate",
             str(rate), "-frames", str(frames), "-nopacked", "-o", press] + opts.split())
        if open(ours, "rb").read() != open(press, "rb").read():
            raise Failure("quorenc %s: other bytes than quor-press %s" % (props, opts))
    # a synthetic source into each container
    for mux, ext in (("mp4mux", "mp4"), ("matroskamux", "mkv"), ("avimux", "avi")):
        out = ctx.path("vts." + ext)
        gst_launch(ctx.env, "videotestsrc num-buffers=40 pattern=smpte ! video/x-raw,format=I420,width=176,height=144,"
                   "framerate=15/1 ! quorenc ! %s ! filesink location=%s" % (mux, out))
        check_stream(ctx, out, ctx.path("vts.%s.m4v" % ext), 40, 15)
    # a synthetic source in other layouts, straight into an elementary stream
    for fmt in ("I420", "YV12", "YUY2", "BGRx", "RGB16"):
        out = ctx.path("vts_%s.m4v" % fmt)
        gst_launch(ctx.env, "videotestsrc num-buffers=30 pattern=ball ! video/x-raw,format=%s,width=320,height=240,"
                   "framerate=30/1 ! quorenc ! filesink location=%s" % (fmt, out))
        p = run([ctx.m4vdec, "-strict", out])
        if not p.stdout.decode().strip().endswith("frames 30 320x240"):
            raise Failure("m4vdec -strict %s: %s" % (out, p.stdout.decode().strip()))
        mp4 = ctx.path("vts_%s.mp4" % fmt)
        gst_launch(ctx.env, "videotestsrc num-buffers=30 pattern=ball ! video/x-raw,format=%s,width=320,height=240,"
                   "framerate=30/1 ! quorenc ! mp4mux ! filesink location=%s" % (fmt, mp4))
        check_stream(ctx, mp4, ctx.path("vts_%s.mp4.m4v" % fmt), 30, 30)
    # the colour signal of the caps, on request, goes into the headers and comes back out
    for fmt, want in (("I420", "tv, bt709"), ("BGRx", "tv, smpte170m/bt709/bt709")):
        out = ctx.path("colour_%s.m4v" % fmt)
        gst_launch(ctx.env, "videotestsrc num-buffers=5 ! video/x-raw,format=%s,width=320,height=240,framerate=30/1,"
                   "colorimetry=bt709 ! quorenc colorimetry=true ! filesink location=%s" % (fmt, out))
        info = subprocess.run([ctx.ffmpeg, "-hide_banner", "-i", out], stderr=subprocess.PIPE).stderr.decode()
        if "yuv420p(%s)" % want not in info:
            raise Failure("%s input with colorimetry=true: the peer reads %s" % (fmt, info[-300:]))
    p = run(["gst-launch-1.0", "-v", "filesrc", "location=" + ctx.path("colour_I420.m4v"), "!", "quordec", "!",
             "fakesink"], env=ctx.env)
    if "colorimetry=(string)bt709" not in p.stdout.decode():
        raise Failure("quordec does not give the stream's colorimetry")
    # the planar layouts hold the same samples: the same stream
    if open(ctx.path("vts_I420.m4v"), "rb").read() != open(ctx.path("vts_YV12.m4v"), "rb").read():
        raise Failure("YV12 input gives another stream than I420 input")


def case_decode(ctx):
    """Our MP4 back through qtdemux ! quordec equals quor-decode's pictures; so do our elementary
    stream, Matroska and AVI files, and the stream sent through RTP."""
    ctx.need_shared()
    w, h, rate, frames = 352, 288, 25, 50
    raw = ctx.path("van.yuv")
    with open(os.path.join(ctx.shared, "content", "cif_van_real.yuv"), "rb") as f, open(raw, "wb") as o:
        o.write(f.read(w * h * 3 // 2 * frames))
    es = ctx.path("van.m4v")
    gst_launch(ctx.env, "filesrc location=%s ! rawvideoparse width=%d height=%d format=i420 framerate=%d/1 ! "
               "quorenc ! tee name=t ! queue ! mp4mux ! filesink location=%s t. ! queue ! matroskamux ! "
               "filesink location=%s t. ! queue ! avimux ! filesink location=%s t. ! queue ! filesink location=%s" %
               (raw, w, h, rate, ctx.path("van.mp4"), ctx.path("van.mkv"), ctx.path("van.avi"), es))
    ref = ctx.path("van.ref.yuv")
    run([ctx.program("quor-decode"), es, ref])
    want = md5(ref)
    for demux, ext in (("qtdemux", "mp4"), ("matroskademux", "mkv"), ("avidemux", "avi"), ("", "m4v")):
        out = ctx.path("van.%s.yuv" % ext)
        gst_launch(ctx.env, "filesrc location=%s ! %s quordec ! video/x-raw,format=I420 ! filesink location=%s" %
                   (ctx.path("van." + ext), demux + " !" if demux else "", out))
        got, n = tight_i420(out, w, h)
        if got != want or n != frames:
            raise Failure("van.%s through quordec: %d pictures, md5 %s; quor-decode: %s" % (ext, n, got, want))
    # through RTP: the payloader takes the headers from codec_data
    out = ctx.path("van.rtp.yuv")
    gst_launch(ctx.env, "filesrc location=%s ! rawvideoparse width=%d height=%d format=i420 framerate=%d/1 ! "
               "quorenc ! rtpmp4vpay ! rtpmp4vdepay ! quordec ! video/x-raw,format=I420 ! filesink location=%s" %
               (raw, w, h, rate, out))
    got, n = tight_i420(out, w, h)
    if got != want or n != frames:
        raise Failure("through RTP: %d pictures, not quor-decode's" % n)


def output_times(ctx, pipeline):
    """Presentation times (ns) of the buffers reaching the final fakesink of a pipeline."""
    p = run(["gst-launch-1.0", "-v"] + (pipeline + " ! fakesink name=out silent=false").split(), env=ctx.env)
    times = []
    for m in re.finditer(r"out: last-message = chain .*?pts: (\d+):(\d+):(\d+)\.(\d+)", p.stdout.decode()):
        h, mi, se, ns = (int(g) for g in m.groups())
        times.append(((h * 60 + mi) * 60 + se) * 10**9 + ns)
    return times


def case_lost(ctx):
    """A picture the decoder cannot show (a B-frame whose time lies beyond its references) leaves
    a gap: the pictures after it keep their own times and contents."""
    ctx.need_shared()
    w, h, rate, frames = 352, 288, 25, 30
    raw = ctx.path("lost.yuv")
    with open(os.path.join(ctx.shared, "content", "cif_van_real.yuv"), "rb") as f, open(raw, "wb") as o:
        o.write(f.read(w * h * 3 // 2 * frames))
    mp4 = ctx.path("lost.mp4")
    gst_launch(ctx.env, "filesrc location=%s ! rawvideoparse width=%d height=%d format=i420 framerate=%d/1 ! "
               "quorenc ! mp4mux ! filesink location=%s" % (raw, w, h, rate, mp4))
    good = output_times(ctx, "filesrc location=%s ! qtdemux ! quordec" % mp4)
    data = bytearray(open(mp4, "rb").read())
    # the fourth B-frame: its tick count set to 24, after the reference that follows it
    at, seen = data.find(b"\x00\x00\x01\xb6"), 0
    while at >= 0:
        if data[at + 4] >> 6 == 2:
            seen += 1
            if seen == 4:
                break
        at = data.find(b"\x00\x00\x01\xb6", at + 4)
    if at < 0 or data[at + 4] & 0x30 != 0x10:
        raise Failure("no B-frame of the expected header layout in %s" % mp4)
    data[at + 4] = 0x9C
    data[at + 5] &= 0x7F
    bad = ctx.path("lost_bad.mp4")
    open(bad, "wb").write(bytes(data))
    times = output_times(ctx, "filesrc location=%s ! qtdemux ! quordec" % bad)
    if len(good) != frames or len(times) != frames - 1 or not set(times) < set(good):
        raise Failure("times after a lost picture: %s\nundamaged: %s" % (times, good))
    gone = sorted(set(good) - set(times))[0]
    out = ctx.path("lost.gst.yuv")
    ref = ctx.path("lost.ref.yuv")
    gst_launch(ctx.env, "filesrc location=%s ! qtdemux ! quordec ! video/x-raw,format=I420 ! filesink location=%s"
               % (bad, out))
    gst_launch(ctx.env, "filesrc location=%s ! qtdemux ! quordec ! video/x-raw,format=I420 ! filesink location=%s"
               % (mp4, ref))
    size = w * h * 3 // 2
    a, b = open(out, "rb").read(), open(ref, "rb").read()
    k = good.index(gone)
    if a != b[:k * size] + b[(k + 1) * size:]:
        raise Failure("the pictures around the lost one differ from the undamaged stream's")


def case_damaged(ctx):
    """Damaged MP4 files (bytes of the pictures changed) through the plugin as gst-launch-1.0 loads
    it: the pipeline ends, with or without an error, and never crashes."""
    ctx.need_shared()
    import random
    mp4 = ctx.path("damaged_src.mp4")
    run([ctx.ffmpeg, "-v", "error", "-y", "-i", os.path.join(ctx.shared, "streams", "asp_qpel.m4v"), "-c", "copy",
         mp4])
    data = open(mp4, "rb").read()
    start = data.find(b"mdat") + 4
    end = start + max(0, int.from_bytes(data[start - 8:start - 4], "big") - 8)
    if start < 4 or end <= start or end > len(data):
        raise Failure("no picture data found in %s" % mp4)
    rand = random.Random(7)
    for k in range(12):
        d = bytearray(data)
        for _ in range(rand.randint(1, 40)):
            at = rand.randrange(start, end)
            d[at] = rand.randrange(256) if k % 2 else d[at] ^ (1 << rand.randrange(8))
        bad = ctx.path("damaged%d.mp4" % k)
        open(bad, "wb").write(bytes(d))
        p = subprocess.run(["gst-launch-1.0", "-q", "filesrc", "location=" + bad, "!", "qtdemux", "!", "quordec", "!",
                            "fakesink"], env=ctx.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        err = p.stderr.decode(errors="replace")
        if (p.returncode not in (0, 1) or "AddressSanitizer" in err or "runtime error" in err or "CRITICAL" in err
                or "no element" in err):
            raise Failure("damaged MP4 %d: status %d\n%s" % (k, p.returncode, err[-3000:]))


def case_changes(ctx):
    """Packed B-frames (quor-press's AVI, quorenc packed=true into avimux: the same chunks) and a
    size change inside an elementary stream decode to quor-decode's pictures."""
    ctx.need_shared()
    content = os.path.join(ctx.shared, "content")
    parts = []
    for seq, w, h, frames in (("qcif_gizmo_real.yuv", 176, 144, 20), ("cif_van_real.yuv", 352, 288, 12)):
        raw = ctx.path(seq)
        with open(os.path.join(content, seq), "rb") as f, open(raw, "wb") as o:
            o.write(f.read(w * h * 3 // 2 * frames))
        es = ctx.path(seq + ".m4v")
        avi = ctx.path(seq + ".avi")
        # packed B-frames, as quor-press writes them by default
        run([ctx.program("quor-press"), "-i", raw, "-w", str(w), "-h", str(h), "-csp", "i420", "-frames",
             str(frames), "-o", es, "-avi", avi])
        ref = ctx.path(seq + ".ref.yuv")
        run([ctx.program("quor-decode"), avi, ref])
        out = ctx.path(seq + ".avi.yuv")
        gst_launch(ctx.env, "filesrc location=%s ! avidemux ! quordec ! video/x-raw,format=I420 ! filesink location=%s"
                   % (avi, out))
        got, n = tight_i420(out, w, h)
        if got != md5(ref) or n != frames:
            raise Failure("packed %s through avidemux ! quordec: %d pictures, not quor-decode's" % (avi, n))
        # quorenc packed=true writes the same AVI chunks
        ours = ctx.path(seq + ".packed.avi")
        gst_launch(ctx.env, "filesrc location=%s ! rawvideoparse width=%d height=%d format=i420 framerate=25/1 ! "
                   "quorenc packed=true ! avimux ! filesink location=%s" % (raw, w, h, ours))
        a = check_stream(ctx, ours, ctx.path(seq + ".packed.m4v"), frames, 25)
        b = check_stream(ctx, avi, ctx.path(seq + ".press.m4v"), frames, 25)
        # (the peer repeats the stream headers in front of the first chunk of avimux's file)
        if not a.endswith(b) or b"\x00\x00\x01\xb6" in a[:len(a) - len(b)]:
            raise Failure("quorenc packed=true into AVI: other chunks than quor-press -avi")
        out = ctx.path(seq + ".packed.yuv")
        gst_launch(ctx.env, "filesrc location=%s ! avidemux ! quordec ! video/x-raw,format=I420 ! filesink location=%s"
                   % (ours, out))
        if tight_i420(out, w, h) != (md5(ref), frames):
            raise Failure("quorenc packed=true into AVI decodes to other pictures")
        parts.append(open(es, "rb").read())
    both = ctx.path("sizes.m4v")
    with open(both, "wb") as o:
        o.write(b"".join(parts))
    ref = ctx.path("sizes.ref.yuv")
    run([ctx.program("quor-decode"), both, ref])
    out = ctx.path("sizes.gst.yuv")
    env = dict(ctx.env)
    env["GST_PLUGIN_PATH"] = ""  # the elements are compiled into the program
    p = run([os.path.join(ctx.build, "tests", "gst_elements_test"), "decode", both, out], env=env)
    if md5(out) != md5(ref):
        raise Failure("a stream changing size through quordec: %s, not quor-decode's pictures" %
                      p.stdout.decode().strip())


def case_streams(ctx):
    """The shared streams wrapped in MP4 by the peer decode to quor-decode's pictures."""
    ctx.need_shared()
    streams = os.path.join(ctx.shared, "streams")
    names = sorted(n for n in os.listdir(streams) if n.endswith(".m4v"))
    if not names:
        print("no shared streams: skipped")
        raise SystemExit(SKIP)
    for n in names:
        s = os.path.join(streams, n)
        mp4 = ctx.path(n + ".mp4")
        run([ctx.ffmpeg, "-v", "error", "-y", "-i", s, "-c", "copy", mp4])
        ref = ctx.path(n + ".ref.yuv")
        p = run([ctx.program("quor-decode"), "-v", s, ref], ok_codes=(0, 1))
        m = re.search(r"(\d+)x(\d+)", p.stderr.decode())
        if not m:
            raise Failure("quor-decode -v %s printed no size" % n)
        w, h = int(m.group(1)), int(m.group(2))
        out = ctx.path(n + ".gst.yuv")
        gst_launch(ctx.env, "filesrc location=%s ! qtdemux ! quordec ! video/x-raw,format=I420 ! filesink location=%s"
                   % (mp4, out))
        got, frames = tight_i420(out, w, h)
        if got != md5(ref):
            raise Failure("%s in MP4 through quordec: %d pictures, not quor-decode's" % (n, frames))
        # interlacing and field order in the caps (the library does not report them)
        p = run(["gst-launch-1.0", "-v", "filesrc", "location=" + mp4, "!", "qtdemux", "!", "quordec", "!",
                 "fakesink"], env=ctx.env)
        caps = re.findall(r"quordec0\.GstPad:src: caps = (.*)", p.stdout.decode())
        want = ("interlace-mode=(string)interleaved, field-order=(string)top-field-first" if "interlaced" in n
                else "interlace-mode=(string)progressive")
        if not caps or want not in caps[-1]:
            raise Failure("%s through quordec: caps %s, expected %s" % (n, caps[-1:] or None, want))


def case_seek(ctx):
    """Seeking in an MP4 gives the pictures at the target time (the elements in a test program)."""
    ctx.need_shared()
    w, h, rate, frames = 176, 144, 30, 60
    raw = ctx.path("gizmo.yuv")
    with open(os.path.join(ctx.shared, "content", "qcif_gizmo_real.yuv"), "rb") as f, open(raw, "wb") as o:
        o.write(f.read(w * h * 3 // 2 * frames))
    mp4 = ctx.path("gizmo.mp4")
    es = ctx.path("gizmo.m4v")
    gst_launch(ctx.env, "filesrc location=%s ! rawvideoparse width=%d height=%d format=i420 framerate=%d/1 ! "
               "quorenc key-interval=15 ! tee name=t ! queue ! mp4mux ! filesink location=%s t. ! queue ! "
               "filesink location=%s" % (raw, w, h, rate, mp4, es))
    ref = ctx.path("gizmo.ref.yuv")
    run([ctx.program("quor-decode"), es, ref])
    ref_bytes = open(ref, "rb").read()
    size = w * h * 3 // 2
    test = os.path.join(ctx.build, "tests", "gst_elements_test")
    env = dict(ctx.env)
    env["GST_PLUGIN_PATH"] = ""  # the elements are compiled into the program
    for first, count in ((0, 3), (7, 4), (15, 2), (31, 5), (58, 2)):
        out = ctx.path("seek%d.yuv" % first)
        run([test, "seek", mp4, str(rate), "1", str(first), str(count), out], env=env)
        if open(out, "rb").read() != ref_bytes[first * size:(first + count) * size]:
            raise Failure("seeking to frame %d gives other pictures than quor-decode's" % first)


def case_qos(ctx):
    """A sink that falls behind makes quordec skip late B-pictures and drop late pictures; the
    stream still plays to its end."""
    ctx.need_shared()
    w, h, rate, frames = 176, 144, 30, 45
    raw = ctx.path("qos.yuv")
    with open(os.path.join(ctx.shared, "content", "qcif_gizmo_real.yuv"), "rb") as f, open(raw, "wb") as o:
        o.write(f.read(w * h * 3 // 2 * frames))
    mp4 = ctx.path("qos.mp4")
    gst_launch(ctx.env, "filesrc location=%s ! rawvideoparse width=%d height=%d format=i420 framerate=%d/1 ! "
               "quorenc ! mp4mux ! filesink location=%s" % (raw, w, h, rate, mp4))
    p = run(["gst-launch-1.0", "-v"] + ("filesrc location=%s ! qtdemux ! quordec ! identity sleep-time=50000 ! "
                                        "fakesink name=out sync=true qos=true silent=false" % mp4).split(),
            env=ctx.env)
    shown = len(re.findall(r"out: last-message = chain", p.stdout.decode()))
    if not 0 < shown < frames:
        raise Failure("a late sink saw %d of %d pictures: quordec dropped none or all" % (shown, frames))


CASES = {"inspect": case_inspect, "encode": case_encode, "decode": case_decode, "changes": case_changes,
         "streams": case_streams, "seek": case_seek, "qos": case_qos,
         "lost": case_lost, "damaged": case_damaged}


def main():
    if len(sys.argv) != 4 or sys.argv[3] not in CASES:
        print(__doc__)
        return 2
    for tool in ("gst-launch-1.0", "gst-inspect-1.0"):
        if not shutil.which(tool):
            print("%s not found (GStreamer tools not installed): skipped" % tool)
            return SKIP
    ctx = Context(sys.argv[1], sys.argv[2])
    try:
        CASES[sys.argv[3]](ctx)
    except Failure as e:
        print("FAILED: %s" % e)
        print("(files kept in %s)" % ctx.tmp)
        return 1
    shutil.rmtree(ctx.tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
