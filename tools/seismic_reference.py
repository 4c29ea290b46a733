#!/usr/bin/python3
"""Writes tests/seismic/seismic_reference.inc: expected values for the seismic
unit's tests, computed with numpy and scipy (Debian's python3-numpy and
python3-scipy; run with /usr/bin/python3).

What the libraries give independently of the unit:
  - full discrete convolutions (numpy.convolve);
  - natural and clamped cubic splines inside the knot range
    (scipy.interpolate.CubicSpline);
  - cosine-weighted moving averages where the whole window fits (numpy);
  - Pearson coefficients and least-squares lines (scipy.stats);
  - P-P reflection coefficients from the 4 x 4 Zoeppritz system
    (numpy.linalg.solve), a formulation independent of the closed form.
The unit's own choices (the straight extrapolation along the end chord, the
zeroed ends of the convolution, the truncated smoothing window, one-pass sums)
are tested against hand-worked values in the tests themselves.

Usage: /usr/bin/python3 tools/seismic_reference.py  (from the project root)
"""

import math
import pathlib

import numpy as np
from scipy import interpolate, stats

OUT = pathlib.Path(__file__).resolve().parent.parent / "tests" / "seismic" / "seismic_reference.inc"


def hexlist(values):
    return ", ".join(float(v).hex() for v in values)


class Writer:
    def __init__(self):
        self.lines = []

    def array(self, name, values):
        self.lines.append(f"inline constexpr double {name}[] = {{{hexlist(values)}}};")

    def real(self, name, value):
        self.lines.append(f"inline constexpr double {name} = {float(value).hex()};")

    def integer(self, name, value):
        self.lines.append(f"inline constexpr int {name} = {int(value)};")

    def ints(self, name, values):
        self.lines.append(f"inline constexpr int {name}[] = {{{', '.join(str(int(v)) for v in values)}}};")

    def comment(self, text):
        self.lines.append(f"// {text}")


def convolution_cases(w, rng):
    # A reflection series and a wavelet; the full convolution is what the
    # centred convolution must equal wherever the whole wavelet fits.
    for name, ntime, size in (("Odd", 20, 5), ("Even", 17, 4), ("Long", 30, 9)):
        r = rng.uniform(-0.3, 0.3, ntime)
        wav = rng.uniform(-1.0, 1.0, size)
        full = np.convolve(r, wav)
        w.comment(f"convolution {name}: {ntime} reflection values, wavelet of {size}")
        w.array(f"kConv{name}Reflectivity", r)
        w.array(f"kConv{name}Wavelet", wav)
        w.array(f"kConv{name}Full", full)


def spline_cases(w, rng):
    x = np.cumsum(rng.uniform(0.5, 2.0, 9))
    y = np.sin(x) + 0.1 * x
    q = np.sort(rng.uniform(x[0], x[-1], 25))
    q = np.concatenate(([x[0]], q, [x[3], x[-1]]))
    q.sort()
    natural = interpolate.CubicSpline(x, y, bc_type="natural")
    w.comment("natural spline: knots, values, abscissae inside the knot range, values and second derivatives")
    w.array("kSplineX", x)
    w.array("kSplineY", y)
    w.array("kSplineQuery", q)
    w.array("kSplineNatural", natural(q))
    w.array("kSplineNaturalSecond", natural(x, 2))
    first_slope, last_slope = 0.7, -1.3
    clamped = interpolate.CubicSpline(x, y, bc_type=((1, first_slope), (1, last_slope)))
    w.comment("clamped spline on the same knots")
    w.real("kSplineFirstSlope", first_slope)
    w.real("kSplineLastSlope", last_slope)
    w.array("kSplineClampedSecond", clamped(x, 2))


def smoothing_case(w, rng):
    n, width = 40, 23
    h = width // 2
    data = rng.uniform(2.0, 3.0, n)
    weights = np.cos(np.arange(-h, h + 1) * math.pi / width)
    full = np.convolve(data, weights / weights.sum(), mode="valid")  # rows h+1 .. n-h
    w.comment("cosine smoothing of width 23: data and the means where the whole window fits (rows 12..n-11)")
    w.array("kSmoothData", data)
    w.array("kSmoothInterior", full)


def correlation_cases(w, rng):
    # Pooled pairs of two wells, wavelet 5: windows first+2 .. last-2.
    wells = [(1, 30), (31, 55)]
    size = 5
    x = rng.normal(0.0, 1.0, 55)
    y = 0.8 * x + rng.normal(0.0, 0.5, 55) + 0.3
    pairs_x, pairs_y = [], []
    for first, last in wells:
        lo, hi = first + size // 2, last - size // 2
        pairs_x.extend(x[lo - 1:hi])
        pairs_y.extend(y[lo - 1:hi])
    fit = stats.linregress(pairs_x, pairs_y)
    w.comment("pooled correlation: wells 1..30 and 31..55, wavelet size 5")
    w.integer("kPooledWaveletSize", size)
    w.ints("kPooledWells", [v for well in wells for v in well])
    w.array("kPooledRecorded", x)
    w.array("kPooledSynthetic", y)
    w.real("kPooledR", stats.pearsonr(pairs_x, pairs_y)[0])
    w.real("kPooledSlope", fit.slope)
    w.real("kPooledIntercept", fit.intercept)

    # One well 1..100 with wavelet 21: window 11..90, thirds 11..37, 38..63,
    # 64..90. The middle third matches well, the others poorly.
    x = rng.normal(0.0, 1.0, 100)
    y = x + rng.normal(0.0, 2.5, 100)
    y[37:63] = 2.0 * x[37:63] + rng.normal(0.0, 0.2, 26)
    bins = [(11, 37), (38, 63), (64, 90)]
    third_r = [stats.pearsonr(x[a - 1:b], y[a - 1:b])[0] for a, b in bins]
    pooled_r = stats.pearsonr(x[10:90], y[10:90])[0]
    fit = stats.linregress(x[10:90], y[10:90])
    w.comment("thirds: well 1..100, wavelet 21; pooled and per-third coefficients, pooled line")
    w.array("kThirdsRecorded", x)
    w.array("kThirdsSynthetic", y)
    w.real("kThirdsPooledR", pooled_r)
    w.array("kThirdsR", third_r)
    w.real("kThirdsSlope", fit.slope)
    w.real("kThirdsIntercept", fit.intercept)

    # Two long wells share the bins: wells 1..80 and 81..200, wavelet 0.
    x = rng.normal(0.0, 1.0, 200)
    y = 0.5 * x + rng.normal(0.0, 1.0, 200)
    shared = {1: ([], []), 2: ([], []), 3: ([], [])}
    for lo, hi in ((1, 80), (81, 200)):
        for i in range(lo, hi + 1):
            k = min(max((3 * (i - lo)) // (hi - lo) + 1, 1), 3)
            shared[k][0].append(x[i - 1])
            shared[k][1].append(y[i - 1])
    w.comment("shared thirds: wells 1..80 and 81..200, wavelet 0; coefficient of each shared bin")
    w.array("kSharedRecorded", x)
    w.array("kSharedSynthetic", y)
    w.real("kSharedPooledR", stats.pearsonr(x, y)[0])
    w.array("kSharedThirdR", [stats.pearsonr(*shared[k])[0] for k in (1, 2, 3)])


def zoeppritz_rpp(theta_deg, rho1, a1, b1, rho2, a2, b2):
    t1 = math.radians(theta_deg)
    p = math.sin(t1) / a1
    t2 = math.asin(p * a2)
    f1 = math.asin(p * b1)
    f2 = math.asin(p * b2)
    m = np.array([
        [-math.sin(t1), -math.cos(f1), math.sin(t2), math.cos(f2)],
        [math.cos(t1), -math.sin(f1), math.cos(t2), -math.sin(f2)],
        [math.sin(2 * t1), (a1 / b1) * math.cos(2 * f1),
         (rho2 * b2 ** 2 * a1) / (rho1 * b1 ** 2 * a2) * math.sin(2 * t2),
         (rho2 * b2 * a1) / (rho1 * b1 ** 2) * math.cos(2 * f2)],
        [-math.cos(2 * f1), (b1 / a1) * math.sin(2 * f1),
         (rho2 * a2) / (rho1 * a1) * math.cos(2 * f2),
         -(rho2 * b2) / (rho1 * a1) * math.sin(2 * f2)],
    ])
    rhs = np.array([math.sin(t1), math.cos(t1), math.sin(2 * t1), math.cos(2 * f1)])
    return np.linalg.solve(m, rhs)[0]


def zoeppritz_cases(w):
    layers = [
        (2.30, 2800.0, 1400.0, 2.45, 3200.0, 1750.0),
        (2.50, 3500.0, 2000.0, 2.20, 2900.0, 1500.0),
        (2.10, 2100.0, 900.0, 2.60, 4000.0, 2300.0),
    ]
    angles = [0.0, 5.0, 15.0, 25.0, 30.0]
    rows = []
    for layer in layers:
        for angle in angles:
            rows.extend([angle, *layer, zoeppritz_rpp(angle, *layer)])
    w.comment("reflection coefficients from the Zoeppritz system: angle, rho1, vp1, vs1, rho2, vp2, vs2, Rpp")
    w.array("kZoeppritz", rows)


def main():
    rng = np.random.default_rng(20240611)
    w = Writer()
    w.comment("Generated by tools/seismic_reference.py with numpy "
              f"{np.__version__} and scipy {__import__('scipy').__version__}; do not edit.")
    w.lines.append("namespace seismic_reference {")
    convolution_cases(w, rng)
    spline_cases(w, rng)
    smoothing_case(w, rng)
    correlation_cases(w, rng)
    zoeppritz_cases(w)
    w.lines.append("}  // namespace seismic_reference")
    OUT.write_text("\n".join(w.lines) + "\n")


if __name__ == "__main__":
    main()
