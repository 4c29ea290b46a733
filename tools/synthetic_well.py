#!/usr/bin/env python3
"""Forward-model a synthetic well and write it as a Tolvanexium4K job.

The well is a stack of beds, each with its own mix of quartz, calcite,
dolomite and clay and its own water-filled porosity; the composition drifts
a little from sample to sample inside a bed. Every log value is the
volume-weighted sum of the mineral responses (tx4job.RESPONSES), plus
Gaussian noise; a few values are then replaced by the missing code -999.25.

The job searches every response of the four solid minerals within limits
around its true value, starting from deliberately wrong initial values; the
water responses and the unit-sum row are fixed. A run should move the
coefficients back toward the true responses.

Examples:
    tools/synthetic_well.py -o examples/synthetic-small.job --samples 1000
    tools/synthetic_well.py -o bench.job --samples 10000 --population 30 --generations 20
    tools/synthetic_well.py -o well.job --truth well-truth.csv
    tools/synthetic_well.py -o examples/synthetic-seismic.job --seismic --samples 400 --step 2
    tools/synthetic_well.py -o ga.job --samples 300 --classic-ga --value-count 32
    tools/synthetic_well.py -o bounded.job --samples 4000 --noise 8 --hard-bounds
    tools/synthetic_well.py -o quality.job --samples 100000 --tolerances per-sample

With --seismic the well also gets a recorded seismic trace, forward-modelled
from the true density and slowness (tools/seismic_trace.py) with a Ricker
wavelet, and the job switches seismic modelling on with the correlation
penalties in use.

With --hard-bounds the unit-sum row is enforced exactly and every mineral
gets a row x >= 0 without tolerance, which the solver enforces where a
sample's fractions break it (with a high --noise, often several at once).

With --tolerances per-sample every sample carries tolerances of its own:
the row tolerances times a quality factor that grows with depth from 1 to
1.5, a vector per sample. With --tolerances zones:K the depth range falls
into K zones of equal size, and the samples of zone k (1..K) carry the row
tolerances times k: K vectors, exact multiples of one. The default, row,
writes -1 (the row's tolerance) everywhere.

With --classic-ga the job runs the classic bit-string genetic algorithm
instead of G2: each searched coefficient takes --value-count evenly spaced
values between its limits, and --seed also seeds the algorithm.
"""

import argparse
import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import seismic_trace  # noqa: E402
import tx4job  # noqa: E402

# Measurement noise (one standard deviation) of each curve.
NOISE = {"RHOB": 0.012, "NPHI": 0.01, "PE": 0.1, "DT": 1.0, "GR": 3.0}


def bed_fractions(rng, minerals):
    """Mineral and water fractions of one bed, summing to one."""
    porosity = rng.uniform(0.02, 0.30) if "water" in minerals else 0.0
    weights = {m: rng.gammavariate(0.8, 1.0) for m in minerals if m != "water"}
    total = sum(weights.values())
    fractions = {m: (1.0 - porosity) * w / total for m, w in weights.items()}
    if "water" in minerals:
        fractions["water"] = porosity
    return fractions


def drift(base, rng, amount=0.03):
    """A sample's fractions: the bed's, moved a little and closed to one."""
    f = {m: max(0.0, v + rng.gauss(0.0, amount * max(v, 0.05))) for m, v in base.items()}
    total = sum(f.values())
    return {m: v / total for m, v in f.items()}


def forward(fractions, curves, responses=tx4job.RESPONSES):
    return [sum(fractions[m] * responses[c][m] for m in fractions) for c in curves]


def synthetic_samples(count, curves, seed, minerals=tx4job.MINERALS, top=5000.0, step=0.5, missing=0.003,
                      noise=1.0):
    """(samples, truth): job samples with noise and gaps, and the true fractions."""
    rng = random.Random(seed)
    samples, truth = [], []
    bed, left = None, 0
    for i in range(count):
        if left <= 0:
            bed, left = bed_fractions(rng, minerals), rng.randint(10, 80)
        left -= 1
        f = drift(bed, rng)
        logs = [v + rng.gauss(0.0, noise * NOISE[c]) for v, c in zip(forward(f, curves), curves)]
        logs = [None if rng.random() < missing else v for v in logs]
        depth = top + i * step
        samples.append((1, i + 1, depth, logs))
        truth.append((depth, f))
    return samples, truth


# Time sampling of the seismic trace (ms) and its wavelet: a 40 Hz Ricker
# over +-20 ms.
SEISMIC_INTERVAL = 1.0
SEISMIC_WAVELET = seismic_trace.ricker(40.0, SEISMIC_INTERVAL, 41)
SEISMIC_START_MS = 1200.0
SEISMIC_AMPLITUDE = 1000.0
SEISMIC_NOISE = 0.05


def recorded_trace(truth, seed):
    """(depth, two-way time, amplitude) per sample: the synthetic trace of the
    true density and slowness, scaled to SEISMIC_AMPLITUDE at its largest,
    with Gaussian noise of SEISMIC_NOISE times that."""
    depths = [d for d, _ in truth]
    density, slowness = ([forward(f, [c])[0] for _, f in truth] for c in ("RHOB", "DT"))
    times = seismic_trace.two_way_times(depths, slowness, SEISMIC_START_MS)
    trace = seismic_trace.synthetic_trace(times, density, [1e6 / s for s in slowness], SEISMIC_INTERVAL,
                                          SEISMIC_WAVELET)
    scale = SEISMIC_AMPLITUDE / max(max(abs(v) for v in trace), 1e-30)
    rng = random.Random(seed + 1)
    return [(d, t, scale * v + rng.gauss(0.0, SEISMIC_NOISE * SEISMIC_AMPLITUDE))
            for d, t, v in zip(depths, times, trace)]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("-o", "--output", required=True, help="job file to write")
    parser.add_argument("--samples", type=int, default=1000)
    parser.add_argument("--curves", default="RHOB,NPHI,PE,DT,GR",
                        help="comma-separated log curves, from " + ",".join(tx4job.RESPONSES))
    parser.add_argument("--minerals", default=",".join(tx4job.MINERALS),
                        help="comma-separated minerals, from " + ",".join(tx4job.MINERALS))
    parser.add_argument("--free", type=int,
                        help="responses searched per solid mineral (default and most: curves + 1 - minerals)")
    parser.add_argument("--population", type=int, default=10)
    parser.add_argument("--generations", type=int, default=5)
    parser.add_argument("--seed", type=int, default=20240601, help="seed of the well and of the optimiser")
    parser.add_argument("--classic-ga", action="store_true",
                        help="run the classic bit-string genetic algorithm instead of G2")
    parser.add_argument("--value-count", type=int, default=32,
                        help="with --classic-ga: possible values of each searched coefficient (2 to 2147483647)")
    parser.add_argument("--missing", type=float,
                        help="share of log values written as -999.25 (default 0.003, 0 with --seismic)")
    parser.add_argument("--noise", type=float, default=1.0, help="scale of the measurement noise")
    parser.add_argument("--results", help="results file named in the job (default: the job name with .rslt)")
    parser.add_argument("--truth", help="also write the true fractions per depth to this CSV file")
    parser.add_argument("--step", type=float, default=0.5, help="depth step between samples, ft")
    parser.add_argument("--seismic", action="store_true",
                        help="add a recorded seismic trace and switch seismic modelling on (needs RHOB and DT)")
    parser.add_argument("--hard-bounds", action="store_true",
                        help="enforce the unit sum exactly and add a row x >= 0 without tolerance per mineral")
    parser.add_argument("--tolerances", default="row",
                        help="row (-1 everywhere), per-sample (a vector per sample) or zones:K (K multiples)")
    args = parser.parse_args(argv)

    curves = [c.strip().upper() for c in args.curves.split(",") if c.strip()]
    unknown = [c for c in curves if c not in tx4job.RESPONSES]
    if unknown or not curves:
        parser.error("unknown curve(s): " + ",".join(unknown) if unknown else "no curves")
    minerals = [m.strip().lower() for m in args.minerals.split(",") if m.strip()]
    if [m for m in minerals if m not in tx4job.MINERALS] or len([m for m in minerals if m != "water"]) < 1:
        parser.error("minerals must be some of " + ",".join(tx4job.MINERALS) + ", with at least one solid")
    try:
        limits = tx4job.coefficient_limits(curves, minerals, free=args.free)
    except ValueError as e:
        parser.error(str(e))
    if args.samples < 1 or args.population < 1 or args.generations < 1:
        parser.error("samples, population and generations must be at least 1")
    if args.classic_ga and not 2 <= args.value_count <= 2147483647:
        parser.error("--value-count must be from 2 to 2147483647")

    if args.seismic and not all(c in curves for c in tx4job.SPECIAL_CURVES):
        parser.error("--seismic needs the curves " + ",".join(tx4job.SPECIAL_CURVES))
    # A sample with a missing log has no solution: its modelled density and
    # velocity (0 and 1e13) would dominate the well's synthetic trace.
    missing = args.missing if args.missing is not None else (0.0 if args.seismic else 0.003)
    if not args.step > 0.0:
        parser.error("the depth step must be above 0")

    samples, truth = synthetic_samples(args.samples, curves, args.seed, minerals, step=args.step,
                                       missing=missing, noise=args.noise)
    if args.tolerances != "row":
        zones = None
        if args.tolerances.startswith("zones:"):
            try:
                zones = int(args.tolerances[len("zones:"):])
            except ValueError:
                zones = 0
            if zones < 1:
                parser.error("--tolerances zones:K needs a whole K of at least 1")
        elif args.tolerances != "per-sample":
            parser.error("--tolerances must be row, per-sample or zones:K")
        n = len(samples)
        row = [tx4job.TOLERANCES[c] for c in curves]

        def factor(i):
            return (i * zones // n + 1) if zones else 1.0 + 0.5 * i / n

        samples = [s + ([t * factor(i) for t in row],) for i, s in enumerate(samples)]
    results = args.results or tx4job.results_name(args.output)
    comment = (f"Synthetic well: {args.samples} samples, curves {' '.join(curves)}, seed {args.seed}.\n"
               f"Minerals {' '.join(minerals)}; written by tools/synthetic_well.py.")
    optimiser = counts = None
    if args.classic_ga:
        comment += "\nClassic genetic algorithm, " + str(args.value_count) + " values per searched coefficient."
        optimiser = tx4job.classic_ga_settings(args.population, args.generations, args.seed)
        counts = tx4job.value_counts(limits[0], limits[1], args.value_count)
    text = tx4job.job_text(curves, minerals, samples, results, args.population, args.generations,
                           args.seed, *limits, comment=comment, optimiser=optimiser, counts=counts,
                           hard_bounds=args.hard_bounds)
    if args.seismic:
        text = tx4job.with_seismic(text, tx4job.seismic_settings(curves, SEISMIC_WAVELET, SEISMIC_INTERVAL),
                                   recorded_trace(truth, args.seed))
    with open(args.output, "w") as f:
        f.write(text)
    if args.truth:
        with open(args.truth, "w") as f:
            f.write("depth," + ",".join(minerals) + "\n")
            for depth, fr in truth:
                f.write(tx4job.number(depth, 4) + "," + ",".join(tx4job.number(fr[m]) for m in minerals) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
