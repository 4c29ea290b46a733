#!/usr/bin/env python3
"""Write the sample file of the GPU benchmark ("Samps100000.txt").

The benchmark ("Tolvanexium4K custat" on a machine with a usable device)
copies the first n lines of this file into each child job. The child jobs
use the benchmark's built-in model: 7 log rows, 9 automatic rows, 7 columns
(five solids, two liquids), no static columns; a sample line therefore holds
34 values:

    well, 0, carried, 0, 0, 0, seismic depth, time, amplitude (all 0), depth,
    the 7 log values, the metric flag, 7 per-log tolerances (-1: the row's),
    the 9 automatic-row values (closure 1, fraction rows 0, last row 0).

The six curve rows are forward-modelled from random fractions with the
model's initial coefficients, plus noise of half a tolerance; row 7 is the
upper limit of the liquid fraction. Wells change every --well-size samples
(at most 51 wells, the job's well count).

Examples:
    tools/perf_samples.py -o Samps100000.txt
    tools/perf_samples.py -o Samps100000.txt --samples 150 --seed 7
"""

import argparse
import random
import sys

# Initial coefficients of model rows 1 to 6, columns 1 to 7.
INITIAL = [
    [0.0, 0.05, 0.0, 0.0, 0.0, 0.0, 8.75],
    [140.0, 95.0, 44.0, 49.0, 56.0, 220.0, 190.0],
    [600.0, 275.0, 40.0, 12.5, 19.0, 0.0, 0.0],
    [0.45, 0.35, 0.025, 0.0, -0.025, 0.7, 0.85],
    [1.225, 2.7, 2.8, 2.65, 2.64, 0.85, 1.0],
    [0.225, 8.0, 9.0, 13.75, 5.0, 0.1, 1.0],
]
TOLERANCES = [0.01, 1.0, 2.0, 0.006, 0.01, 0.2]
LIQUID_LIMIT = 0.4
WELLS = 51


def number(x):
    text = f"{x:.5f}".rstrip("0").rstrip(".")
    return text if text not in ("-0", "") else "0"


def fractions(rng):
    liquid = rng.uniform(0.02, 0.3)
    oil = rng.uniform(0.0, 1.0) * liquid
    solids = [rng.gammavariate(0.8, 1.0) for _ in range(5)]
    total = sum(solids)
    return [(1.0 - liquid) * s / total for s in solids] + [liquid - oil, oil]


def sample_line(rng, index, well_size):
    well = min(index // well_size, WELLS - 1) + 1
    depth = 1000.0 + 0.5 * (index % well_size)
    f = fractions(rng)
    logs = [sum(c * v for c, v in zip(row, f)) + rng.gauss(0.0, 0.5 * tol)
            for row, tol in zip(INITIAL, TOLERANCES)]
    values = [well, 0, index + 1, 0, 0, 0, 0, 0, 0, depth] + logs + [LIQUID_LIMIT]
    values += [1] + [-1] * 7 + [1] + [0] * 8
    return " ".join(number(v) for v in values)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("-o", "--output", default="Samps100000.txt", help="file to write")
    parser.add_argument("--samples", type=int, default=100000, help="number of sample lines")
    parser.add_argument("--seed", type=int, default=20261212, help="seed of the random fractions and noise")
    parser.add_argument("--well-size", type=int, default=2000, help="samples per well")
    args = parser.parse_args(argv)
    if args.samples < 0 or args.well_size < 1:
        parser.error("--samples must be 0 or more and --well-size 1 or more")
    rng = random.Random(args.seed)
    with open(args.output, "w", encoding="ascii", newline="\n") as out:
        for i in range(args.samples):
            out.write(sample_line(rng, i, args.well_size) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
