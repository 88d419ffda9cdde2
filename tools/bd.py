#!/usr/bin/env python3
"""Bjontegaard delta between two rate-distortion curves.

    tools/bd.py REFERENCE TEST

Each file holds one point a line, "KBITS PSNR" (blank lines and # comments ignored), at least four
points. Prints BD-PSNR (dB, positive: TEST is better) and BD-rate (%, negative: TEST needs fewer
bits). A cubic is fitted through each curve (PSNR against log rate, and log rate against PSNR) and
the difference is averaged over the range both curves cover.

Import it for bd_psnr(ref, test) and bd_rate(ref, test), where ref and test are lists of
(kbit/s, PSNR) pairs.
"""
import math
import sys


def _polyfit3(xs, ys):
    """Least-squares cubic through the points; coefficients c0..c3 of c0 + c1 x + c2 x^2 + c3 x^3."""
    n = 4
    # normal equations, centred on the mean for conditioning
    m = sum(xs) / len(xs)
    a = [[0.0] * (n + 1) for _ in range(n)]
    for x, y in zip(xs, ys):
        p = [(x - m) ** k for k in range(n)]
        for r in range(n):
            for c in range(n):
                a[r][c] += p[r] * p[c]
            a[r][n] += p[r] * y
    for col in range(n):
        piv = max(range(col, n), key=lambda r: abs(a[r][col]))
        if abs(a[piv][col]) < 1e-300:
            raise ValueError("the points do not determine a cubic (repeated values?)")
        a[col], a[piv] = a[piv], a[col]
        for r in range(n):
            if r != col:
                f = a[r][col] / a[col][col]
                for c in range(col, n + 1):
                    a[r][c] -= f * a[col][c]
    centred = [a[k][n] / a[k][k] for k in range(n)]
    return centred, m


def _integral(fit, lo, hi):
    coef, m = fit

    def prim(x):
        t = x - m
        return sum(c * t ** (k + 1) / (k + 1) for k, c in enumerate(coef))

    return prim(hi) - prim(lo)


def _check(points):
    if len(points) < 4:
        raise ValueError("need at least four (kbit/s, PSNR) points, got %d" % len(points))
    for r, _ in points:
        if r <= 0:
            raise ValueError("rate must be positive, got %r" % r)


def _delta(ref_x, ref_y, test_x, test_y):
    lo = max(min(ref_x), min(test_x))
    hi = min(max(ref_x), max(test_x))
    if hi <= lo:
        raise ValueError("the curves do not overlap")
    fr, ft = _polyfit3(ref_x, ref_y), _polyfit3(test_x, test_y)
    return (_integral(ft, lo, hi) - _integral(fr, lo, hi)) / (hi - lo)


def bd_psnr(ref, test):
    """Average PSNR difference (dB) of test over ref at equal rate."""
    _check(ref)
    _check(test)
    return _delta([math.log10(r) for r, _ in ref], [p for _, p in ref],
                  [math.log10(r) for r, _ in test], [p for _, p in test])


def bd_rate(ref, test):
    """Average rate difference (%) of test over ref at equal PSNR."""
    _check(ref)
    _check(test)
    d = _delta([p for _, p in ref], [math.log10(r) for r, _ in ref],
               [p for _, p in test], [math.log10(r) for r, _ in test])
    return (10 ** d - 1) * 100


def read_points(path):
    points = []
    with open(path) as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].split()
            if not line:
                continue
            if len(line) < 2:
                raise ValueError("%s:%d: expected \"KBITS PSNR\"" % (path, number))
            points.append((float(line[0]), float(line[1])))
    return points


def main(argv):
    if len(argv) != 3 or argv[1] in ("-h", "--help"):
        sys.stderr.write(__doc__.split("\n\n")[1] + "\n")
        return 2
    try:
        ref, test = read_points(argv[1]), read_points(argv[2])
        print("BD-PSNR %+.3f dB  BD-rate %+.2f %%" % (bd_psnr(ref, test), bd_rate(ref, test)))
    except (OSError, ValueError) as e:
        sys.stderr.write("bd.py: %s\n" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
