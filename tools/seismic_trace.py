"""Synthetic seismic traces for Tolvanexium4K jobs (standard library only).

A well's recorded trace is forward-modelled from its true density and P
velocity at the depth samples the way the program models a candidate's:

  1. density and P velocity are smoothed in depth with a normalised cosine
     window of 23 samples (weights cos(k pi / 23), k = -11..11, truncated and
     renormalised at the ends);
  2. the well is resampled onto a regular two-way-time grid (the multiples of
     the sample interval from the one at or below the earliest time) by a
     natural cubic spline through the depth samples' times, extended along
     the end chords outside them;
  3. the normal-incidence reflection coefficient between consecutive grid
     samples, (Z2 - Z1) / (Z2 + Z1) with the impedance Z = density x velocity,
     is stored at the upper sample (the first and the last grid sample get 0);
  4. the coefficients are convolved with the wavelet, centred on its middle
     sample; grid samples where the whole wavelet does not fit stay 0;
  5. the trace is resampled back to the depth samples' times by the same
     spline through the grid.

So a model that reproduces the true density and velocity reproduces the
recorded trace up to the noise added to it, and its correlation with the
recorded trace is close to 1.
"""

import math

SMOOTHING_WIDTH = 23


def ricker(peak_hz, interval_ms, size):
    """A Ricker wavelet of `size` samples (odd) centred on its middle sample."""
    h = size // 2
    values = []
    for k in range(size):
        a = (math.pi * peak_hz * (k - h) * interval_ms / 1000.0) ** 2
        values.append((1.0 - 2.0 * a) * math.exp(-a))
    return values


def two_way_times(depths, slowness_us_per_ft, start_ms):
    """Two-way times in ms at the depths (ft) from the slowness (us/ft)."""
    times = [start_ms]
    for i in range(1, len(depths)):
        mean = 0.5 * (slowness_us_per_ft[i - 1] + slowness_us_per_ft[i])
        times.append(times[-1] + 2.0 * (depths[i] - depths[i - 1]) * mean / 1000.0)
    return times


def smooth(values, width=SMOOTHING_WIDTH):
    h = width // 2
    weights = {k: math.cos(k * math.pi / width) for k in range(-h, h + 1)}
    n = len(values)
    out = []
    for i in range(n):
        total = weight = 0.0
        for k in range(max(-i, -h), min(n - 1 - i, h) + 1):
            total += values[i + k] * weights[k]
            weight += weights[k]
        out.append(total / weight if weight > 1e-6 else total)
    return out


def resample(x, y, points):
    """Natural cubic spline through (x, y) at ascending points; straight
    lines along the end chords outside the knots."""
    n = len(x)
    ypp, u = [0.0] * n, [0.0] * n
    for i in range(1, n - 1):
        sig = (x[i] - x[i - 1]) / (x[i + 1] - x[i - 1])
        p = sig * ypp[i - 1] + 2.0
        ypp[i] = (sig - 1.0) / p
        u[i] = (6.0 * ((y[i + 1] - y[i]) / (x[i + 1] - x[i]) - (y[i] - y[i - 1]) / (x[i] - x[i - 1]))
                / (x[i + 1] - x[i - 1]) - sig * u[i - 1]) / p
    ypp[n - 1] = 0.0
    for k in range(n - 2, -1, -1):
        ypp[k] = ypp[k] * ypp[k + 1] + u[k]
    out, j = [], 0
    for v in points:
        if v < x[0]:
            out.append(y[0] + (v - x[0]) * (y[1] - y[0]) / (x[1] - x[0]))
            continue
        if v > x[-1]:
            out.append(y[-1] + (v - x[-1]) * (y[-2] - y[-1]) / (x[-2] - x[-1]))
            continue
        while j < n - 2 and v >= x[j + 1]:
            j += 1
        hw = x[j + 1] - x[j]
        a, b = (x[j + 1] - v) / hw, (v - x[j]) / hw
        out.append(a * y[j] + b * y[j + 1] + ((a ** 3 - a) * ypp[j] + (b ** 3 - b) * ypp[j + 1]) * hw * hw / 6.0)
    return out


def synthetic_trace(times, density, velocity, interval, wavelet):
    """The synthetic at the depth samples (times strictly increasing)."""
    tmin, tmax = min(times), max(times)
    ntime = int(math.floor((tmax - tmin) / interval)) + 1
    k = int(math.floor(tmin / interval))
    grid = [i * interval + k * interval for i in range(ntime)]
    grid_time = resample(times, times, grid)
    rho = resample(times, smooth(density), grid)
    vp = resample(times, smooth(velocity), grid)
    reflectivity = [0.0] * ntime
    for i in range(1, ntime - 1):
        z1, z2 = rho[i] * vp[i], rho[i + 1] * vp[i + 1]
        reflectivity[i] = (z2 - z1) / (z2 + z1) if z1 + z2 > 0.0 else 0.0
    size = len(wavelet)
    h = size // 2
    trace = [0.0] * ntime
    for i in range(h, ntime - (size - h) + 1):
        # True convolution: the wavelet runs backwards as j rises.
        trace[i] = sum(reflectivity[j] * wavelet[i - j + size - h - 1] for j in range(i - h, i - h + size))
    return resample(grid_time, trace, times)
