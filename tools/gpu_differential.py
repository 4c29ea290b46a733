#!/usr/bin/env python3
"""Differential test of the program against the program on the simulated device.

Each seed makes one random but valid GPU job (a synthetic well from
tools/synthetic_well.py, or a window of the real well in examples/, with a
random model: 2 to 5 logs and minerals, inequality and automatic rows,
special logs and their synthetic rock-physics rows, missing and non-finite
values, row and per-sample tolerances giving 1 to 1,500 weight sets, metric
versions, flags and coefficients, penalties, solver settings, limits, seismic
modelling on or off, G2 or the classic genetic algorithm, one or two
optimisations, 1 to 6,000 samples). Now and then a job holds what the reader
takes but an ordinary job does not: huge finite coefficients and limits (1e8
to 1e10, 9999999999.25), inverted and extreme limits, a coefficient,
threshold or value that is NaN or infinite, tolerances just above 1e-7, or an
ill-conditioned model. One job in five without special logs has a few
samples of a family at the edges of the device's per-sample rules
(sample_family; --family gives every job one; two families only --family
gives: moderate-weights, log tolerances from 1e-5 to 1e-4;
violation-edge, samples that are exact mixtures with inequality rows at the
violation limit; and ulp-tolerances, per-sample tolerance vectors that are
copies of a few, 1 to 7 units in the last place from them, chains of 4-unit
steps, exact and near multiples, written in full). The job runs through
build/release/source/Tolvanexium4K
and build/release/source/Tolvanexium4K-simulated-gpu, and the two runs must
give:

- the same exit status and standard error;
- the same records, except that the device run may add its own warnings
  ("*** TX4 Warning: GPU ...") and the CPU's sample loop writes "*SamplePct "
  progress records that the device has no counterpart for (both are left out);
  in an "*Individual " record the generation, the individual and the
  coefficients are the same text, and every other figure (score, mean error,
  mean penalty, condition number, multiplier, mean fractions) agrees within
  1e-6 relative, or within one unit in the CPU's last printed digit where
  that is the larger (figures near zero), not-a-number where the CPU has it;
  in an optimisation that the device refused ("GPU not used") every record is
  the same text;
- identical results files.

The simulated-device program writes the number of model solves its device
ran when TX4_SIMULATED_GPU_SOLVE_COUNT names a file (a run that stops with a
status ends at once and writes none); a seed whose run solved at least one
model reached the device.

Every difference is printed with a one-line reproduction, which keeps the job
and both runs' outputs in a folder:

    tools/gpu_differential.py --seed 1234 --keep /tmp/seed-1234

Examples:
    tools/gpu_differential.py --seeds 0-2999 -j 8       # a range, 8 processes
    tools/gpu_differential.py --ci                      # the seeds CI runs
    tools/gpu_differential.py --seed 17 --print-job     # only write the job
    tools/gpu_differential.py --seeds 0-999 --save DIR  # keep each differing job

With --ci the seeds and the expected state come from
tests/gpu/gpu_differential_ci.txt: "seeds" lines name seeds of the random
jobs, "family NAME SEEDS" lines seeds of a --family; "known SEED CLASS"
lines name the seeds
known to differ (the classes are the tool's CLASSES table), and
"device-floor N" the fewest of the seeds that must reach the device. The
exit status is 1 when a seed differs that is not known, a known one agrees,
or fewer seeds than the floor reach the device; else 0. After a change to the device code:

    tools/gpu_differential.py --ci --update

takes the known seeds that now agree out of the file and raises the floor to
what the seeds now reach, less a margin of 3 %. It never lowers the floor: a
change that rightly keeps more jobs on the CPU lowers it by hand in the file.
A seed that starts to differ goes into the file by hand, as "known SEED
CLASS", with its class added to CLASSES.

Without --ci the exit status is 1 when a seed differs, else 0. Standard
library only.
"""

import argparse
import math
import multiprocessing
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

TOOLS = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(TOOLS)
sys.path.insert(0, TOOLS)
import gpu_edge_families  # noqa: E402
import seismic_trace  # noqa: E402
import synthetic_well  # noqa: E402
import tx4job  # noqa: E402

BUILD = os.path.join(ROOT, "build", "release", "source")
REAL_WELL = os.path.join(ROOT, "examples", "42303347740000.job")
CURVES = ["RHOB", "NPHI", "PE", "DT", "GR"]

# The seeds CI runs and those known to differ until the device is mended,
# each with its class of difference (CLASSES).
CI_FILE = os.path.join(ROOT, "tests", "gpu", "gpu_differential_ci.txt")

# The classes of difference found so far, by the job settings without which
# the two runs agree.
CLASSES = {
    "A": "synthetic rock-physics rows with inequality penalties: the device penalises the synthetic rows",
    "B": "rock-bound penalties with density and P or S special logs, most often entry 7 (SOLIDS_M_UPPER, "
         "some only with metric 343), also 5, 17, 19, 21, 24: the device's mean penalty or solution differs",
    "C": "inequality rows (log, automatic or synthetic; mostly two or more) with the standard metric: "
         "the device's search ends at another solution",
    "D": "inequality rows with inequality penalties and a flag coefficient: the device counts other samples "
         "as penalised (same mean penalty, other score)",
    "E": "SOLVER_DOUBLE_TRUNCATE&SCALE 1: the device's fractions differ",
    "F": "a hard model row tolerance (0 or 1e-8) that every sample's own tolerance softens: the device "
         "takes the job and its solution differs",
    "G": "a huge finite coefficient (1e8 to 1e10) with an inequality row (log or automatic): the device keeps "
         "a solution of a combination far worse conditioned than the model, the CPU another",
    "H": "a metric coefficient, or a penalty's threshold or value, that is NaN or infinite: with "
         "METRIC_FLAG_PENALTY_COEFF the device's scores are not-a-number, with the others (and inequality rows "
         "or penalties) the CPU's",
    "I": "extreme limits (a coefficient near -1e300): the CPU stops with 50001 at an individual the device "
         "goes past",
    "J": "tolerances just above 1e-7 (weights near 1e7) with inequality rows: the device's figures differ "
         "beyond 1e-6 relative",
    "K": "an ill-conditioned model: mean fractions below 1 differ by more than 1e-6 relative",
    "L": "metric 343 with a fraction or liquid penalty at a threshold of 0 or within 1e-5 of it, or a positive "
         "one: the device ramped every fraction and liquid measure (a threshold of 0 penalised all of them) and "
         "penalised fractions above a positive threshold (--family penalty-thresholds, real-well-343, tie-edge, "
         "caps-edge, huge-values)",
    "M": "metric 343 with an inequality penalty at a threshold of 0 or near it, or a row met exactly: the device "
         "compared the weighted misfit with the threshold and ramped every row (--family penalty-thresholds)",
    "N": "a sample penalty value below 0: the device left it out (--family penalty-thresholds)",
    "O": "a singular value at the cut, 9.999999999999999e-6: the CPU cuts it, the device kept it "
         "(--family singular-cut)",
    "P": "a Hashin-Shtrikman bound of K whose sum lies at 1e-7: the device formed it from the stored K in another "
         "order, on the other side of 1e-7 (--family hs-sum-edge)",
    "Q": "a near-exact mixture with a log tolerance of 1e-4: the mean error, the solves' rounding times the weight "
         "1e4, about 1e-8, differs in the last printed digits (--family log-tolerance-edge; not mended)",
    "AB": "synthetic rows with both inequality and rock-bound penalties (classes A and B together)",
    "X": "several of the classes above in one job (no single simplification makes the runs agree)",
}


def read_ci_file(path):
    """(seeds, {known seed: class}, floor) of the CI file; floor: the fewest
    of its seeds that must reach the device. A seed is (family, number):
    family None for "seeds" lines, the family's name for "family NAME"
    lines (a job of that --family)."""
    seeds, known, floor = [], {}, 0
    with open(path) as f:
        for line in f:
            words = line.split("#")[0].split()
            if words and words[0] == "seeds":
                seeds += [(None, n) for n in seed_list(",".join(words[1:]))]
            elif words and words[0] == "family":
                seeds += [(words[1], n) for n in seed_list(",".join(words[2:]))]
            elif words and words[0] == "known":
                known[int(words[1])] = words[2]
            elif words and words[0] == "device-floor":
                floor = int(words[1])
    return seeds, known, floor


def write_ci_file(path, known, floor):
    """The CI file with its known differences replaced by `known` and its
    floor by `floor`."""
    with open(path) as f:
        lines = [line for line in f if not line.startswith(("known ", "device-floor "))]
    lines += [f"device-floor {floor}\n"]
    lines += [f"known {seed} {cls}\n" for seed, cls in sorted(known.items())]
    with open(path, "w") as f:
        f.writelines(lines)


def floor_for(reached):
    """The floor --ci --update sets when `reached` CI seeds reach the device:
    a margin of 3 % below, for changes that rightly keep a few jobs on the CPU."""
    return reached - math.ceil(0.03 * reached)


# Relative bound on the figures of an "*Individual " record; a figure so near
# zero that this is finer than its printed precision may differ by one unit
# in its last printed digit.
RELATIVE = 1e-6

DEVICE_WARNING = "*** TX4 Warning: GPU "
REFUSAL = "*** TX4 Warning: GPU not used: "


# ---------------------------------------------------------------------------
# The generator


def number(x, digits=6):
    """tx4job.number, with the missing and non-finite codes of the job files."""
    if x is None or (isinstance(x, float) and math.isnan(x)):
        return "-999.25"
    if x == math.inf:
        return "9999999999.25"
    if x == -math.inf:
        return "-9999999999.25"
    return tx4job.number(x, digits)


def values(xs, digits=6):
    return " ".join(number(x, digits) for x in xs)


_real_well = None


def real_well_samples():
    """(depth, {curve: value or None}) of every sample of the example well."""
    global _real_well
    if _real_well is None:
        _real_well = [(d, dict(zip(CURVES, logs))) for d, logs in tx4job.job_samples(REAL_WELL, len(CURVES))]
    return _real_well


def pick(rng, weighted):
    """One value of [(weight, value), ...]."""
    total = sum(w for w, _ in weighted)
    x = rng.random() * total
    for w, v in weighted:
        x -= w
        if x < 0:
            return v
    return weighted[-1][1]


def sample_count(rng, seismic):
    if seismic:
        return rng.randint(40, 160)
    return pick(rng, [(15, 1), (40, rng.randint(2, 12)), (30, rng.randint(13, 60)), (11, rng.randint(61, 300)),
                      (4, rng.randint(301, 1500)), (1, rng.randint(1501, 6000))])


def penalty_line(rng, entry, keyword):
    """One penalty keyword with a threshold and value where it may act."""
    use = pick(rng, [(85, 1), (5, 2), (5, 0), (5, -1)])
    if entry in (1, 2):
        threshold = rng.uniform(-0.05, 0.0)
    elif entry in (3, 4):
        threshold = rng.uniform(0.1, 0.45)
    elif entry in (8, 9):
        threshold = rng.uniform(0.05, 3.0)
    elif entry in (10, 11):
        threshold = rng.uniform(1.0, 25.0)
    elif entry in (12, 13):
        threshold = rng.uniform(0.5, 4.0)
    elif entry in (14, 15):
        threshold = rng.uniform(0.3, 0.99)
    else:
        threshold = rng.uniform(0.0, 1.0)
    value = rng.uniform(1.01, 3.0) if entry in (10, 11, 12, 13) else rng.uniform(0.1, 5.0)
    return f"{keyword} {use} {number(threshold)} {number(value)} {number(rng.uniform(0, 1))}"


PENALTIES = {
    1: "PENALTY_SAMPLE_FRACTION_MILD", 2: "PENALTY_SAMPLE_FRACTION_SEVERE", 3: "PENALTY_SAMPLE_LIQUID_MILD",
    4: "PENALTY_SAMPLE_LIQUID_SEVERE", 5: "PENALTY_SAMPLE_REUSS_M_LOWER", 6: "PENALTY_SAMPLE_VOIGT_M_UPPER",
    7: "PENALTY_SAMPLE_SOLIDS_M_UPPER", 8: "PENALTY_SAMPLE_INEQ_MILD", 9: "PENALTY_SAMPLE_INEQ_SEVERE",
    10: "PENALTY_MODEL_COEFF_MILD", 11: "PENALTY_MODEL_COEFF_SEVERE", 12: "PENALTY_MODEL_MATRIX_MILD",
    13: "PENALTY_MODEL_MATRIX_SEVERE", 14: "PENALTY_SEISMIC_SEIS_CORR_MILD", 15: "PENALTY_SEISMIC_SEIS_CORR_SEVERE",
    16: "PENALTY_SAMPLE_HS_K_LOWER", 17: "PENALTY_SAMPLE_HS_K_UPPER", 18: "PENALTY_SAMPLE_HS_MU_LOWER",
    19: "PENALTY_SAMPLE_HS_MU_UPPER", 20: "PENALTY_SAMPLE_HS_M_LOWER", 21: "PENALTY_SAMPLE_HS_M_UPPER",
    22: "PENALTY_SAMPLE_REUSS_K_LOWER", 23: "PENALTY_SAMPLE_VOIGT_K_UPPER", 24: "PENALTY_SAMPLE_REUSS_MU_LOWER",
    25: "PENALTY_SAMPLE_VOIGT_MU_UPPER",
}


# A limit written as the job files' code for a missing value: finite, so the
# optimiser may take a coefficient up to it.
HUGE_LIMIT = 9999999999.25


def extreme_model(rng, L, C, lower, upper, initial, relations, tags):
    """Now and then: huge finite coefficients or limits (most often on an
    inequality row, where the search forms combinations far worse conditioned
    than the model), inverted or extreme limits, or a model whose minerals two
    logs hardly tell apart (ill-conditioned)."""
    searched = [k for k in range(L * C) if upper[k] > lower[k]]
    if searched and rng.random() < 0.07:
        k = rng.choice(searched)
        kind = pick(rng, [(40, "limit"), (40, "coefficient"), (20, "fixed")])
        if kind == "limit":  # the optimiser may go there
            upper[k] = pick(rng, [(50, HUGE_LIMIT), (50, rng.uniform(1e8, 1e10))])
            if rng.random() < 0.5:
                initial[k] = rng.uniform(0.05, 1.0) * upper[k]
        elif kind == "coefficient":
            upper[k] = pick(rng, [(50, HUGE_LIMIT), (50, 1e9)])
            initial[k] = rng.uniform(1e8, min(upper[k], 1e10))
        else:
            lower[k] = upper[k] = initial[k] = rng.uniform(1e8, 1e10)
        if rng.random() < 0.6:
            relations[k // C] = rng.choice([-1, 1])
        tags.append(f"huge-{kind}")
    if searched and rng.random() < 0.03:
        k = rng.choice(searched)
        lower[k], upper[k] = upper[k], lower[k]
        tags.append("inverted-limits")
    if searched and rng.random() < 0.02:
        k = rng.choice(searched)
        lower[k], upper[k] = pick(rng, [(40, (1.0, -1e308)), (30, (-1e308, 1e308)), (30, (-1e300, -1e299))])
        initial[k] = min(max(initial[k], min(lower[k], upper[k])), max(lower[k], upper[k]))
        tags.append("extreme-limits")
    if C >= 2 and L >= 2 and rng.random() < 0.08:
        # Column b copies column a on every log row, moved by a relative eps,
        # all fixed: the model's condition grows as 1/eps.
        a, b = rng.sample(range(C), 2)
        eps = rng.choice([1e-2, 1e-3, 1e-4, 1e-5, 1e-6])
        for r in range(L):
            v = initial[r * C + a] * (1.0 + eps * rng.uniform(-1.0, 1.0))
            lower[r * C + b] = upper[r * C + b] = initial[r * C + b] = v
        tags.append(f"ill-conditioned={eps:g}")


# Families of samples at the edges of the device's per-sample rules (the
# table in source/gpu/kernels/README.md). A job gets one now and then, or
# always with --family; its choices come from a generator of their own, so a
# seed's other choices stay as they were.
FAMILIES = ["tiny-values", "all-zero", "tiny-positive", "large-error"]
# Families only --family gives (no seed gets one otherwise, so the seeds CI
# runs keep their jobs).
FORCED_FAMILIES = ["moderate-weights", "violation-edge", "ulp-tolerances"]
_forced_family = None
# Tolerances are written in full (the ulp-tolerances family).
_full_tolerances = False


def seed_rng(rng):
    """A generator for the sample families, seeded from the state of the
    job's own without drawing from it."""
    return random.Random("families " + repr(rng.getstate()[1]))


def _set_family(family):
    global _forced_family
    _forced_family = family


def sample_family(fam, L, C, autos, relations, initial, tolerances, logs, metric, auto_values, tags):
    """Rewrites a few counted samples into one family:
    - tiny-values: log values below and near 1e-9 in magnitude (the whole
      sample scaled down, or single values), which the CPU uses as they are;
    - all-zero: logs a negative multiple of one mineral's responses, so that
      every least-squares fraction is at or below 0 (an all-zero truncated
      solve the CPU keeps and searches on from);
    - tiny-positive: the same with other minerals' responses mixed in at
      5e-8 to 2e-7, a tiny positive part against the raw solution;
    - large-error: one log of a sample moved 1e4 to 1e10 tolerances away
      (sample errors past the fit norm's cap, 65,536, and the error's,
      4294967295).
    The samples rewritten, whose logs are written in full."""
    if _forced_family == "violation-edge":
        return violation_edge(fam, L, C, autos, relations, initial, logs, metric, auto_values, tags)
    forced = _forced_family if _forced_family in FAMILIES else None
    family = forced or (fam.choice(FAMILIES) if fam.random() < 0.2 else None)
    counted = [i for i in range(len(logs)) if metric[i] == 1 and all(
        v is not None and math.isfinite(v) for v in logs[i])]
    if family is None or not counted:
        return set()
    chosen = fam.sample(counted, min(len(counted), fam.choice([1, 1, 2, 3, len(counted)])))
    column = [[initial[r * C + c] for r in range(L)] for c in range(C)]  # the first model's responses
    if family in ("all-zero", "tiny-positive"):
        # The unit row an inequality now and then, its sample value 0.
        if fam.random() < 0.3:
            relations[L] = fam.choice([1, -1])
    for i in chosen:
        if family == "tiny-values":
            if fam.random() < 0.5:
                scale = 10.0 ** fam.uniform(-11, -6)
                logs[i] = [v * scale for v in logs[i]]
            else:
                for r in fam.sample(range(L), fam.randint(1, L)):
                    logs[i][r] = fam.choice([1, -1]) * 10.0 ** fam.uniform(-12, -8)
        elif family in ("all-zero", "tiny-positive"):
            a = fam.randrange(C)
            q = 10.0 ** fam.uniform(-2.5, -0.5)
            mix = [0.0] * C
            mix[a] = -q
            others = [c for c in range(C) if c != a]
            if family == "tiny-positive" and others:
                part = fam.uniform(5e-8, 2e-7)
                picked = fam.sample(others, fam.randint(1, len(others)))
                shares = [fam.random() + 1e-3 for _ in picked]
                for c, w in zip(picked, shares):
                    mix[c] = part * w / sum(shares)
            elif others and fam.random() < 0.5:
                mix[fam.choice(others)] = -q * fam.uniform(0.0, 1.0)
            logs[i] = [sum(mix[c] * column[c][r] for c in range(C)) * (1.0 + 1e-6 * fam.uniform(-1, 1))
                       for r in range(L)]
            auto_values[i] = [0.0] * len(autos)
        else:
            r = fam.randrange(L)
            t = abs(tolerances[r]) if tolerances[r] > 0 else 0.1
            logs[i][r] += fam.choice([1, -1]) * t * 10.0 ** fam.uniform(4, 10)
    tags.append(f"family={family}x{len(chosen)}")
    return set(chosen)


def violation_edge(fam, L, C, autos, relations, initial, logs, metric, auto_values, tags):
    """A few counted samples whose logs are an exact mixture of the first
    model's responses (fractions above 0.05 summing to 1), with each
    inequality log row's value moved to the violation limit (the mixture's
    value less 1e-7 for a "<=" row, plus 1e-7 for a ">=" row), exactly or
    within 1e-15 to 1e-10 of it. A job without an inequality log row gets
    one. The samples rewritten, whose logs are written in full."""
    counted = [i for i in range(len(logs)) if metric[i] == 1 and all(
        v is not None and math.isfinite(v) for v in logs[i])]
    if not counted:
        return set()
    inequality = [r for r in range(L) if relations[r] != 0]
    if not inequality:
        r = fam.randrange(L)
        relations[r] = fam.choice([1, -1])
        inequality = [r]
    column = [[initial[r * C + c] for r in range(L)] for c in range(C)]
    chosen = fam.sample(counted, min(len(counted), fam.choice([1, 2, 5, len(counted)])))
    for i in chosen:
        f = [fam.random() + 0.05 for _ in range(C)]
        f = [x / sum(f) for x in f]
        logs[i] = [sum(f[c] * column[c][r] for c in range(C)) for r in range(L)]
        for r in inequality:
            lhs = logs[i][r]
            shift = fam.choice([0.0, 0.0, 1e-12, -1e-12, 1e-10, -1e-10, 1e-15, -1e-15]) * max(1.0, abs(lhs))
            logs[i][r] = (lhs - 1e-7 if relations[r] < 0 else lhs + 1e-7) + shift
        auto_values[i] = [1.0 if kind in ("unit", "closure") else auto_values[i][j]
                          for j, (kind, _, _) in enumerate(autos)]
    tags.append(f"family=violation-edgex{len(chosen)}")
    return set(chosen)


def moderate_weights(fam, L, tolerances, sample_tols, tags):
    """Log tolerances from 1e-5, the smallest the device takes, to 1e-4
    (weights 1e4 to 1e5), in the model or in the samples' own columns: the
    weights magnify the solves' rounding the most of any the device takes."""
    choices = [1e-5, 1.0000000000000002e-05, 1.5e-5, 2e-5, 3e-5, 5e-5, 1e-4]
    rows = fam.sample(range(L), fam.randint(1, L))
    if fam.random() < 0.5:
        for r in rows:
            tolerances[r] = fam.choice(choices)
        tags.append("moderate-weights=model")
    else:
        n = len(sample_tols)
        for r in rows:
            t = fam.choice(choices)
            for i in fam.sample(range(n), max(1, n // fam.choice([1, 1, 5, 50]))):
                sample_tols[i][r] = t
        tags.append("moderate-weights=samples")


def ulp_tolerances(fam, L, tolerances, sample_tols, tags):
    """Every sample's tolerances from a few base vectors (the model's times
    0.5 to 2): a copy, 1 to 7 units in the last place away in some rows, a
    step of a chain 4 units apart, an exact multiple (2, 3 or 0.5) or a
    near one (1 + 1e-9): vectors that only a bit-for-bit rule tells apart."""
    global _full_tolerances
    _full_tolerances = True
    bases = [[abs(tolerances[r]) * fam.uniform(0.5, 2.0) if tolerances[r] > 0 else 0.1 * fam.uniform(0.5, 2.0)
              for r in range(L)] for _ in range(fam.randint(1, 4))]

    for i in range(len(sample_tols)):
        t = list(fam.choice(bases))
        kind = fam.choice(["copy", "copy", "ulps", "ulps", "chain", "multiple", "near"])
        if kind == "ulps":
            for r in fam.sample(range(L), fam.randint(1, L)):
                t[r] = gpu_edge_families.ulps(t[r], fam.choice([1, 2, 3, 4, 5, 6, 7, -1, -2, -3]))
        elif kind == "chain":
            step = 4 * fam.randint(1, 3)
            t = [gpu_edge_families.ulps(v, step) for v in t]
        elif kind == "multiple":
            f = fam.choice([2.0, 3.0, 0.5])
            t = [v * f for v in t]
        elif kind == "near":
            t = [v * (1 + 1e-9) for v in t]
        sample_tols[i] = t
    tags.append(f"ulp-tolerances={len(bases)}")


def limit(x):
    """A limit or coefficient; extreme ones in exponent form."""
    if x == math.inf:
        return "Infinity"
    return repr(x) if abs(x) >= 1e12 else number(x)


def tolerance(t):
    """A tolerance; small ones in exponent form, which keeps 1.0000001e-7 above 1e-7."""
    if _full_tolerances and math.isfinite(t) and t > 0:
        return repr(t)
    return repr(t) if 0 < abs(t) < 1e-4 and not math.isnan(t) else number(t, 9)


def optimisation(rng, results):
    """(settings and data lines of one optimisation, its tags)."""
    tags = []
    seismic = rng.random() < 0.12
    L = pick(rng, [(10, 2), (20, 3), (30, 4), (40, 5)])
    curves = sorted(rng.sample(CURVES, L), key=CURVES.index)
    if seismic:
        curves = sorted(set(curves) | {"RHOB", "DT"}, key=CURVES.index)
        L = len(curves)
        tags.append("seismic")
    solids = [m for m in tx4job.MINERALS if m != "water"]
    C = rng.randint(2, min(L, 5))
    water = C == 5 or rng.random() < 0.7
    chosen = set(rng.sample(solids, C - 1 if water else C)) | ({"water"} if water else set())
    minerals = [m for m in tx4job.MINERALS if m in chosen]
    C = len(minerals)
    free = rng.randint(1, tx4job.free_per_mineral(curves, minerals))
    lower, upper, initial = tx4job.coefficient_limits(
        curves, minerals, share=rng.choice([0.02, 0.05, 0.08, 0.15, 0.3]), wrong=rng.uniform(0.0, 0.95), free=free)
    lower, upper, initial = lower[:L * C], upper[:L * C], initial[:L * C]  # the log rows
    if rng.random() < 0.03:
        k = rng.choice([k for k in range(L * C) if upper[k] > lower[k]])
        upper[k] = math.inf
        tags.append("infinite-limit")

    # Automatic rows: the unit sum, and now and then a closure row (sum at
    # least one) or a liquid row (fluids at most a porosity).
    autos = [("unit", rng.choice([0, 0, 0, 0, 1, -1]), pick(rng, [(80, 0.01), (10, 0.05), (5, 0.002), (5, -1)]))]
    if rng.random() < 0.12:
        autos.append(("closure", 1, 0.01))
    if water and rng.random() < 0.15:
        autos.append(("liquid", -1, rng.choice([0.02, 0.05])))
    A = len(autos)
    R = L + A
    for kind, _, _ in autos:
        for m in minerals:
            v = 1.0 if kind in ("unit", "closure") or (kind == "liquid" and m == "water") else 0.0
            lower.append(v), upper.append(v), initial.append(v)

    relations = [0] * L + [rel for _, rel, _ in autos]
    if rng.random() < 0.45:
        sign = rng.choice([1, -1, 0])
        for r in rng.sample(range(L), rng.randint(1, min(3, L))):
            relations[r] = sign or rng.choice([1, -1])
    extreme_model(rng, L, C, lower, upper, initial, relations, tags)
    inequality = sum(1 for r in relations[:L] if r != 0)
    if inequality:
        tags.append(f"inequality-logs={inequality}")
    if A > 1:
        tags.append("automatic=" + ",".join(k for k, _, _ in autos[1:]))

    special = [0] * R
    if seismic:
        for c, code in tx4job.SPECIAL_CURVES.items():
            special[curves.index(c)] = code
    elif rng.random() < 0.45:
        for c, code, p in (("RHOB", 2, 0.85), ("DT", 1, 0.7), ("PE", 4, 0.25), ("GR", 8, 0.2)):
            if c in curves and rng.random() < p:
                special[curves.index(c)] = code
    registered = {code for code, rel in zip(special, relations) if code and rel == 0}
    if 2 in registered and registered & {1, 3}:
        tags.append("synthetic-rows")
    if special != [0] * R:
        tags.append("special=" + "".join(str(c) for c in special))

    # Row tolerances.
    tolerances = []
    for c in curves:
        t = tx4job.TOLERANCES[c] * (rng.uniform(0.3, 3.0) if rng.random() < 0.3 else 1.0)
        tolerances.append(pick(rng, [(92, t), (6, -1.0), (2, rng.choice([0.0, 1e-8]))]))
    tolerances += [t for _, _, t in autos]
    if rng.random() < 0.04:  # weights near 1e7, the largest a soft row gets
        for r in rng.sample(range(len(tolerances)), rng.randint(1, len(tolerances))):
            tolerances[r] = rng.choice([1.0000001e-7, 1.0000001e-7, 1.5e-7, 2e-7, 1e-6])
        tags.append("near-hard-rows")
    if any(0 <= t <= 1e-7 for t in tolerances):
        tags.append("hard-row")

    # Samples.
    n = sample_count(rng, seismic)
    missing = 0.0 if seismic else pick(rng, [(60, 0.0), (30, 0.003), (10, 0.05)])
    real = not seismic and n <= 1001 and rng.random() < 0.25
    if real:
        well = real_well_samples()
        start = rng.randint(0, len(well) - n)
        rows = [(d, [v[c] for c in curves]) for d, v in well[start:start + n]]
        truth = None
        tags.append("real-well")
    else:
        samples, truth = synthetic_well.synthetic_samples(
            n, curves, rng.randrange(1 << 30), minerals, step=2.0 if seismic else rng.choice([0.5, 1.0, 2.0]),
            missing=missing, noise=pick(rng, [(80, 1.0), (10, 0.0), (10, 3.0)]))
        rows = [(d, logs) for _, _, d, logs in samples]
    wells = 1 if rng.random() < 0.8 or n < 4 else rng.randint(2, min(3, n // 20 if seismic else n // 2))
    if seismic:  # each well long enough for its own trace
        cuts = [w * n // wells for w in range(1, wells)]
    else:
        cuts = sorted(rng.sample(range(1, n), wells - 1)) if wells > 1 else []
    bounds = [0] + cuts + [n]
    well_numbers = rng.sample(range(1, 10), wells) if rng.random() < 0.3 else list(range(1, wells + 1))
    well_of = [well_numbers[w] for w in range(wells) for _ in range(bounds[w + 1] - bounds[w])]
    if wells > 1:
        tags.append(f"wells={wells}")

    metric = [0 if any(v is None for v in logs) else 1 for _, logs in rows]
    if not seismic and rng.random() < 0.12:
        for i in range(n):
            if rng.random() < 0.25:
                metric[i] = 0
    logs = [list(v) for _, v in rows]
    outside = [i for i in range(n) if metric[i] == 0]
    if not seismic and outside and rng.random() < 0.15:
        i = rng.choice(outside)
        logs[i][rng.randrange(L)] = rng.choice([math.inf, -math.inf, math.nan])
        tags.append("non-finite-outside-metric")
    if not seismic and rng.random() < 0.04:
        i = rng.randrange(n)
        logs[i][rng.randrange(L)] = rng.choice([math.inf, -math.inf, math.nan])
        metric[i] = 1
        tags.append("non-finite-in-metric")
    auto_values = []
    for i in range(n):
        v = []
        for kind, _, _ in autos:
            v.append(1.0 if kind in ("unit", "closure") else round(rng.uniform(0.05, 0.35), 4))
        auto_values.append(v)

    exact = set()
    if not any(special):  # the rock-physics rows of special logs are not finite for such samples
        exact = sample_family(seed_rng(rng), L, C, autos, relations, initial, tolerances, logs, metric, auto_values,
                              tags)

    # Per-sample tolerances: the row's (-1), a few sets, or one per sample.
    mode = pick(rng, [(50, "row"), (35, "sets"), (15, "each")])
    sample_tols = [[-1.0] * L for _ in range(n)]
    if mode == "sets":
        k = rng.randint(2, max(2, min(n, 24)))
        vectors = [[(-1.0 if rng.random() < 0.3 else abs(tx4job.TOLERANCES[c]) * rng.uniform(0.5, 2.0))
                    for c in curves] for _ in range(k)]
        for i in range(n):
            sample_tols[i] = list(vectors[rng.randrange(k)])
        tags.append(f"tolerance-sets<={k}")
    elif mode == "each":
        r = rng.randrange(L)
        for i in range(n):
            sample_tols[i][r] = tx4job.TOLERANCES[curves[r]] * (1.0 + 0.001 * i)
        tags.append(f"tolerance-sets={n}")
    if rng.random() < 0.05:
        i = rng.randrange(n)
        sample_tols[i][rng.randrange(L)] = rng.choice([0.0, 1e-9, math.nan, 1.0000001e-7])
        tags.append("odd-sample-tolerance" + ("" if metric[i] == 0 else "-in-metric"))

    if _forced_family == "moderate-weights":
        moderate_weights(random.Random("weights " + repr(rng.getstate()[1])), L, tolerances, sample_tols, tags)
    if _forced_family == "ulp-tolerances":
        ulp_tolerances(random.Random("ulps " + repr(rng.getstate()[1])), L, tolerances, sample_tols, tags)

    seis = None
    if seismic:
        interval = 1.0
        size = rng.choice([11, 21, 41])
        wavelet = seismic_trace.ricker(rng.choice([25.0, 40.0, 60.0]), interval, size)
        seis = [None] * n
        for w in range(wells):
            part = truth[bounds[w]:bounds[w + 1]]
            for i, t in enumerate(synthetic_well.recorded_trace(part, rng.randrange(1 << 20))):
                seis[bounds[w] + i] = t

    # Settings.
    out = ["SETTINGS_BEGIN ", "FORMAT 348",
           f"CONTROL_WRITE_TO_STDOUT {0 if rng.random() < 0.03 else 1}", "CONTROL_USE_CUDA_DEVICE 0"]
    first, last = 1, n
    if n >= 4 and rng.random() < 0.08 and not seismic:  # seismic modelling needs every well whole
        first = rng.randint(1, n // 2)
        last = rng.randint(first, n)
        tags.append(f"range={first}-{last}")
    out += [f"INPUT_SAMPLE_COUNT {n}", f"INPUT_USE_SAMPLE_RANGE {first} {last}", f"INPUT_WELL_COUNT {wells}",
            f"OUTPUT_RESULTS {results}",
            f"MODEL_NUMS_LOG_AUTO_ROWS {L} {A}", f"MODEL_NUM_MINERALS_COLUMNS {C}",
            "MODEL_ROW_RELATION " + " ".join(str(r) for r in relations),
            "MODEL_ROW_IS_CURVE " + " ".join(["1"] * L + ["0"] * A),
            "MODEL_AUTOMATICALLY_ADDED " + " ".join(["0"] * L + ["1"] * A),
            "MODEL_LOG_TOLERANCE " + " ".join(tolerance(t) for t in tolerances),
            "MODEL_MINERAL_SOLID " + " ".join(str(tx4job.SOLIDS[m]) for m in minerals),
            "MODEL_MINIMUM_VALUE " + " ".join(limit(v) for v in lower),
            "MODEL_MAXIMUM_VALUE " + " ".join(limit(v) for v in upper),
            "MODEL_INITIAL_VALUE " + " ".join(limit(v) for v in initial)]
    if special != [0] * R:
        out.append("MODEL_SPECIAL_LOG " + " ".join(str(c) for c in special))

    version = pick(rng, [(45, 0), (15, 342), (40, 343)])
    if version:
        out.append(f"METRIC_COMPUTE_VERSION {version}")
        tags.append(f"metric={version}")
    if rng.random() < 0.4:
        out.append("METRIC_INTERPOLATE_PENALTIES 1")
        tags.append("interpolate")
    if rng.random() < 0.3:
        out.append("METRIC_BONUS_WITHIN_1_TOL 1")
        tags.append("bonus")
    out.append(f"METRIC_BASE_ERROR_COEFF {number(1.0 if rng.random() < 0.6 else rng.uniform(0.1, 3.0), 4)}")
    for keyword, p in (("METRIC_PENALTY_COEFF", 0.65), ("METRIC_BASE*PENALTY_COEFF", 0.4),
                       ("METRIC_FLAG_PENALTY_COEFF", 0.4), ("METRIC_FLAG_NO_PENALTY_COEFF", 0.3)):
        if rng.random() < p:
            out.append(f"{keyword} {number(rng.uniform(0.05, 2.0), 4)}")

    used = []
    for entry, keyword in PENALTIES.items():
        seismic_entry, model_entry = entry in (14, 15), 10 <= entry <= 13
        p = (0.8 if seismic else 0.05) if seismic_entry else 0.15 if model_entry else 0.22
        if rng.random() < p:
            out.append(penalty_line(rng, entry, keyword))
            used.append(entry)
    if used:
        tags.append("penalties=" + ",".join(str(e) for e in used))
    if rng.random() < 0.03:
        # A coefficient, threshold or value that is not finite (the reader
        # takes NaN, Inf and Infinity).
        lines = [i for i, line in enumerate(out) if line.startswith(("METRIC_", "PENALTY_"))
                 and not line.startswith(("METRIC_COMPUTE_VERSION", "METRIC_INTERPOLATE", "METRIC_BONUS"))]
        i = rng.choice(lines)
        words = out[i].split()
        w = 1 if words[0].startswith("METRIC_") else rng.randint(2, len(words) - 1)
        words[w] = rng.choice(["NaN", "Inf", "-Infinity"])
        out[i] = " ".join(words)
        tags.append(f"non-finite-setting={words[0]}")

    for keyword, choices in (("SOLVER_CONSTRAINT_LOOPS", ["1", "2", "4", "6"]),
                             ("SOLVER_MIN_NONZERO_COLS", ["1", "2", "4"]),
                             ("SOLVER_DOUBLE_TRUNCATE&SCALE", ["1", "0"]), ("SOLVER_ACCEPT_FIRST_VALID", ["0", "1"])):
        if rng.random() < 0.2:
            out.append(f"{keyword} {rng.choice(choices)}")
            tags.append(keyword.lower().replace("solver_", "") + "=" + out[-1].split()[-1])

    if seismic:
        out += ["SEISMIC_MODEL_AMPLITUDE 1", f"SEISMIC_WAVELET_SIZE {len(wavelet)}",
                "SEISMIC_WAVELET_VALUES " + values(wavelet, 8), f"SEISMIC_SAMPLE_INTERVAL {number(interval)}",
                "SEISMIC_LOG_SMOOTHING_WINDOW 0", "SEISMIC_TRACE_OFFSET 0"]

    evaluations = 6 if n > 300 else 30
    population = rng.randint(1, 3 if n > 1500 else 8)
    generations = rng.randint(1, max(1, min(5, evaluations // population)))
    seed = rng.randrange(1, 1 << 30)
    if rng.random() < 0.7:
        g2 = tx4job.g2_settings(population, generations, seed, creep=rng.choice([0.0, 0.02, 0.2]),
                                jump=rng.choice([0.0, 0.1, 0.5]))
        g2 = [line.replace("G2_RANDOM_NUMBER_ALGORITHM 3", f"G2_RANDOM_NUMBER_ALGORITHM {rng.randint(0, 4)}")
              .replace("G2_AVG_CENTRALITY 2", f"G2_AVG_CENTRALITY {rng.randint(1, 4)}") for line in g2]
        if rng.random() < 0.2:
            g2.append("GA_USE_MICROGA 1")
        out += g2
        tags.append("g2")
    else:
        out += tx4job.classic_ga_settings(population, generations, seed, children=rng.choice([1, 2]),
                                          elitism=rng.choice([0, 1]), niching=rng.choice([0, 0, 1]),
                                          crossover=rng.choice([0, 1, 2]), crossover_prob=rng.uniform(0.2, 0.9),
                                          jump=rng.choice([0.0, 0.02, 0.1]), creep=rng.choice([0.0, 0.04, 0.2]),
                                          micro=rng.choice([0, 0, 0, 1]))
        out.append("MODEL_VALUE_COUNT " + " ".join(
            str(c) for c in tx4job.value_counts(lower, upper, rng.choice([2, 8, 32, 100]))))
        tags.append("classic-ga")
    tags.append(f"samples={n}")
    tags.append(f"pop={population}x{generations}")

    out += ["SETTINGS_END ",
            "DATA_BEGIN well - carried - - - sdepth stime samp depth logs metric tolerances automatic"]
    for i in range(n):
        s = seis[i] if seis else (0, 0, 0)
        out.append(" ".join([values([well_of[i], 0, i + 1, 0, 0, 0], 4), number(s[0], 4), number(s[1], 4), number(s[2]),
                             number(rows[i][0], 4),
                             " ".join(repr(v) for v in logs[i]) if i in exact else values(logs[i]), str(metric[i]),
                             " ".join(tolerance(t) for t in sample_tols[i]), values(auto_values[i])]))
    out.append("-1 -1 -1 -1 /")
    return out, tags


def make_job(seed):
    """(job text, tags) of a seed."""
    global _full_tolerances
    _full_tolerances = False
    if _forced_family in gpu_edge_families.EDGE_FAMILIES:
        return gpu_edge_families.edge_job(_forced_family, seed)
    rng = random.Random(seed)
    count = 2 if rng.random() < 0.1 else 1
    lines = [f"# Random GPU job of tools/gpu_differential.py, seed {seed}.", "BATCH_SETTINGS_BEGIN ", "FORMAT 348",
             f"OPTIMIZATION_COUNT {count}"]
    if rng.random() < 0.7:
        lines.append("USE_CUDA 1")
    lines.append("BATCH_SETTINGS_END ")
    tags = []
    for k in range(1, count + 1):
        body, t = optimisation(rng, f"out-{k}.rslt")
        lines += [f"OPTIMIZATION_BEGIN {k}"] + body
        tags += ([f"[{k}]"] if count > 1 else []) + t
    return "\n".join(lines) + "\n", tags


# ---------------------------------------------------------------------------
# Running and comparing


# The simulated-device program writes the number of model solves its device
# ran to the file this names (the program itself knows no such variable).
SOLVE_COUNT = "TX4_SIMULATED_GPU_SOLVE_COUNT"


def run(program, folder, job, timeout, threads):
    """(exit status, standard output, standard error, {results file: bytes})."""
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "job.job"), "w") as f:
        f.write(job)
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    env[SOLVE_COUNT] = os.path.join(folder, "device-solves.txt")
    try:
        p = subprocess.run([program, "job.job", "keep"], cwd=folder, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=timeout, env=env)
        status, out, err = p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")
    except subprocess.TimeoutExpired:
        status, out, err = "timeout", "", ""
    for name, text in (("stdout.txt", out), ("stderr.txt", err)):
        with open(os.path.join(folder, name), "w") as f:
            f.write(text)
    results = {}
    for name in sorted(os.listdir(folder)):
        if name.endswith(".rslt"):
            with open(os.path.join(folder, name), "rb") as f:
                results[name] = f.read()
    return status, out, err, results


def parse(text):
    try:
        return float(text)
    except ValueError:
        return None


def printed_unit(text):
    """One unit in the last printed digit of a number's text (1e-8 for
    "0.41449416", 1e-3 for "1.234e+05")."""
    mantissa, _, exponent = text.lower().partition("e")
    decimals = len(mantissa.partition(".")[2])
    return 10.0 ** ((int(exponent) if exponent else 0) - decimals)


FIELDS = ["score", "mean error", "mean penalty", "condition number", "multiplier"]


def compare_individual(d, c, nC, exact):
    """(class, first differing figure) of a device and a CPU "*Individual " record, or None."""
    fd, fc = d.split(), c.split()
    if len(fd) != len(fc) or fd[:3] != fc[:3]:
        return "individual", "record layout or numbers"
    if exact:
        return None if d == c else ("individual (refused job)", "not the same text")
    differing, first = [], None
    for k in range(3, len(fc)):
        i = k - 3
        name = FIELDS[i] if i < 5 else "mean fractions" if i < 5 + nC else "coefficients"
        if name == "coefficients":
            same = fd[k] == fc[k]
        else:
            a, b = parse(fd[k]), parse(fc[k])
            if a is None or b is None:
                same = fd[k] == fc[k]
            elif math.isnan(b) or math.isinf(b):
                same = (math.isnan(a) and math.isnan(b)) or a == b
            else:
                same = abs(a - b) <= max(RELATIVE * abs(b), printed_unit(fc[k]))
        if not same:
            if name not in differing:
                differing.append(name)
            first = first or f"{name}: device {fd[k]} CPU {fc[k]}"
    return ("individual: " + ", ".join(differing), first) if differing else None


def compare(cpu, gpu, minerals):
    """(differences [(class, detail)], device notes) of two runs."""
    diffs, notes = [], []
    cs, co, ce, cr = cpu
    gs, go, ge, gr = gpu
    if cs != gs:
        diffs.append(("exit status", f"device {gs} CPU {cs}"))
    if ce != ge:
        diffs.append(("standard error", f"device {ge.strip()[-80:]!r} CPU {ce.strip()[-80:]!r}"))
    if "Cuda not ready after solve" in go:
        diffs.append(("device solve failed", "*** TX4 Error: Cuda not ready after solve."))
    clines = [x for x in co.split("\n") if not x.strip().startswith("*SamplePct")]
    glines = []
    refused = set()
    optimisation = 0
    for x in go.split("\n"):
        t = x.strip()
        if t.startswith("*Optimization"):
            optimisation += 1
        if t.startswith(DEVICE_WARNING):
            notes.append(t[len("*** TX4 Warning: "):].split(";")[0].split(":")[0])
            if t.startswith(REFUSAL):
                refused.add(optimisation)
            continue
        if not t.startswith("*SamplePct"):
            glines.append(x)
    optimisation = 0
    for i in range(min(len(clines), len(glines))):
        c, d = clines[i], glines[i]
        if c.strip().startswith("*Optimization"):
            optimisation += 1
        if c.startswith("*Individual ") and d.startswith("*Individual "):
            nC = minerals[min(optimisation, len(minerals)) - 1] if minerals else 0
            found = compare_individual(d, c, nC, optimisation in refused)
            if found:
                diffs.append((found[0], f"record {i + 1}: {found[1]}"))
                break
        elif c != d:
            diffs.append(("records", f"record {i + 1}: device {d.strip()[:70]!r} CPU {c.strip()[:70]!r}"))
            break
    if len(clines) != len(glines) and not any(k == "records" or k.startswith("individual") for k, _ in diffs):
        diffs.append(("record count", f"device {len(glines)} CPU {len(clines)}"))
    for name in sorted(set(cr) | set(gr)):
        if cr.get(name) != gr.get(name):
            diffs.append(("results file", name + (" missing on one side" if name not in cr or name not in gr
                                                   else " differs")))
    return diffs, notes


def device_counts(folder):
    """(model solves the device ran, candidates whose figures were the
    device's) in the run in `folder`; (0, 0) when the program wrote no count."""
    try:
        with open(os.path.join(folder, "device-solves.txt")) as f:
            words = f.read().split()
        return int(words[0]), int(words[1]) if len(words) > 1 else 0
    except (OSError, ValueError, IndexError):
        return 0, 0


def device_solves(folder):
    """The model solves the device ran in the run in `folder` (0 when the
    program wrote no count)."""
    return device_counts(folder)[0]


def check(seed, cpu, gpu, keep=None, timeout=300, threads=1, explaining=False):
    """(seed, differences, device notes, tags, seconds, (device solves, candidates
    whose figures were the device's, candidates evaluated)) of one seed."""
    start = time.monotonic()
    job, tags = make_job(seed)
    folder = keep or tempfile.mkdtemp(prefix=f"tx4-differential-{seed}-")
    try:
        if keep:
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, f"seed-{seed}.job"), "w") as f:
                f.write(job)
        c = run(cpu, os.path.join(folder, "cpu"), job, timeout, threads)
        g = run(gpu, os.path.join(folder, "gpu"), job, timeout, threads)
        solves, answered = device_counts(os.path.join(folder, "gpu"))
        candidates = sum(1 for line in c[1].split("\n") if line.startswith("*Individual "))
        minerals = [int(line.split()[1]) for line in job.split("\n") if line.startswith("MODEL_NUM_MINERALS_COLUMNS")]
        diffs, notes = compare(c, g, minerals)
        if c[0] == "timeout" and g[0] == "timeout":
            notes.append("both runs timed out")
        if diffs and explaining:
            gone = explain(job, cpu, gpu, timeout, threads)
            tags.append("agrees without: " + (", ".join(gone) if gone else "(none of the simplifications)"))
    finally:
        if not keep:
            shutil.rmtree(folder, ignore_errors=True)
    return seed, diffs, notes, tags, time.monotonic() - start, (solves, answered, candidates)


def _relations_to_equalities(line):
    return " ".join(["MODEL_ROW_RELATION"] + ["0"] * (len(line.split()) - 1))


# Simplifications of a job that --explain tries one at a time: (name, the
# line filter). A difference that goes away under one of them points at what
# the device does differently.
SIMPLIFICATIONS = [
    ("metric flag coefficients", lambda l: None if l.startswith("METRIC_FLAG_") else l),
    ("special logs", lambda l: None if l.startswith("MODEL_SPECIAL_LOG") else l),
    ("inequality penalties", lambda l: None if l.startswith("PENALTY_SAMPLE_INEQ_") else l),
    ("fraction and liquid penalties", lambda l: None if l.startswith(
        ("PENALTY_SAMPLE_FRACTION_", "PENALTY_SAMPLE_LIQUID_")) else l),
    ("rock-bound penalties", lambda l: None if l.startswith("PENALTY_SAMPLE_") and not l.startswith(
        ("PENALTY_SAMPLE_FRACTION_", "PENALTY_SAMPLE_LIQUID_", "PENALTY_SAMPLE_INEQ_")) else l),
    ("inequality rows", lambda l: _relations_to_equalities(l) if l.startswith("MODEL_ROW_RELATION") else l),
    ("hard row tolerances", lambda l: " ".join(
        "0.1" if w in ("0", "0.00000001") else w for w in l.split()) if l.startswith("MODEL_LOG_TOLERANCE") else l),
    ("the standard metric (343 instead)",
     lambda l: None if l.startswith("METRIC_COMPUTE_VERSION") else
     l + "\nMETRIC_COMPUTE_VERSION 343" if l.startswith("METRIC_BASE_ERROR_COEFF") else l),
    ("metric 343 (the standard metric instead)",
     lambda l: None if l.startswith("METRIC_COMPUTE_VERSION 343") else l),
    ("interpolation", lambda l: None if l.startswith("METRIC_INTERPOLATE_PENALTIES") else l),
] + [(keyword, (lambda k: lambda l: None if l.startswith(k) else l)(keyword))
     for keyword in ("SOLVER_CONSTRAINT_LOOPS", "SOLVER_MIN_NONZERO_COLS", "SOLVER_DOUBLE_TRUNCATE&SCALE",
                     "SOLVER_ACCEPT_FIRST_VALID")]


def explain(job, cpu, gpu, timeout, threads):
    """The simplifications under which the job's two runs agree."""
    gone = []
    for name, change in SIMPLIFICATIONS:
        lines = [change(l) for l in job.split("\n")]
        simpler = "\n".join(l for l in lines if l is not None)
        if simpler == job:
            continue
        folder = tempfile.mkdtemp(prefix="tx4-differential-explain-")
        try:
            c = run(cpu, os.path.join(folder, "cpu"), simpler, timeout, threads)
            g = run(gpu, os.path.join(folder, "gpu"), simpler, timeout, threads)
            minerals = [int(l.split()[1]) for l in simpler.split("\n") if l.startswith("MODEL_NUM_MINERALS_COLUMNS")]
            if not compare(c, g, minerals)[0]:
                gone.append(name)
        finally:
            shutil.rmtree(folder, ignore_errors=True)
    return gone


def seed_name(family, seed):
    """How a seed is named in the output: its number, or FAMILY/number."""
    return seed if family is None else f"{family}/{seed}"


def _check(args):
    (family, seed), rest = args[0], args[1:]
    _set_family(family)
    result = check(seed, *rest)
    return (seed_name(family, seed),) + result[1:]


def seed_list(text):
    seeds = []
    for part in text.split(","):
        if "-" in part.strip()[1:]:
            a, b = part.split("-", 1)
            seeds += range(int(a), int(b) + 1)
        else:
            seeds.append(int(part))
    return seeds


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    which = parser.add_mutually_exclusive_group(required=True)
    which.add_argument("--seed", type=int, help="one seed")
    which.add_argument("--seeds", type=seed_list, help="seeds, e.g. 0-2999 or 3,17,40-49")
    which.add_argument("--ci", action="store_true", help="the seeds CI runs, with the known differences")
    parser.add_argument("--ci-file", default=CI_FILE, help="with --ci: the seeds and known differences")
    parser.add_argument("--update", action="store_true",
                        help="with --ci: take the known differences that now agree out of the CI file and "
                             "raise its device floor to what the seeds now reach, less the margin")
    parser.add_argument("-j", "--jobs", type=int, default=os.cpu_count() or 1, help="parallel processes")
    parser.add_argument("--cpu", default=os.path.join(BUILD, "Tolvanexium4K"), help="the program")
    parser.add_argument("--gpu", default=os.path.join(BUILD, "Tolvanexium4K-simulated-gpu"),
                        help="the program on the simulated device")
    parser.add_argument("--keep", help="with --seed: keep the job and both runs in this folder")
    parser.add_argument("--save", help="write the job of each differing seed to this folder as seed-N.job")
    parser.add_argument("--print-job", action="store_true", help="with --seed: write the job to standard output")
    parser.add_argument("--threads", type=int, default=1, help="OMP_NUM_THREADS of each run (default 1)")
    parser.add_argument("--timeout", type=float, default=300, help="seconds per run")
    parser.add_argument("--explain", action="store_true",
                        help="for each differing seed, name the simplifications of its job under which the runs agree")
    parser.add_argument("--tags", action="store_true", help="print the tags of every seed, not only differing ones")
    parser.add_argument("--family", choices=FAMILIES + FORCED_FAMILIES + gpu_edge_families.EDGE_FAMILIES,
                        help="give every optimisation this family of samples (see sample_family and "
                             "violation_edge) or, with moderate-weights, of log tolerances (see moderate_weights); "
                             "or make every seed's job one aimed at a rule of the device (tools/gpu_edge_families.py)")
    args = parser.parse_args(argv)
    _set_family(args.family)

    if args.print_job:
        if args.seed is None:
            parser.error("--print-job needs --seed")
        sys.stdout.write(make_job(args.seed)[0])
        return 0
    if args.keep and args.seed is None:
        parser.error("--keep needs --seed")
    args.cpu, args.gpu = os.path.abspath(args.cpu), os.path.abspath(args.gpu)  # each run has its own folder
    for program in (args.cpu, args.gpu):
        if not os.access(program, os.X_OK):
            parser.error(f"{program} is not an executable: build the release preset first")
    known, floor = {}, 0
    if args.ci:
        seeds, known, floor = read_ci_file(args.ci_file)
    else:
        seeds = [(args.family, s) for s in ([args.seed] if args.seed is not None else args.seeds)]
    families = {seed_name(f, s): f for f, s in seeds}
    work = [((f, s), args.cpu, args.gpu, args.keep, args.timeout, args.threads, args.explain) for f, s in seeds]
    here = os.path.relpath(os.path.abspath(__file__))
    start = time.monotonic()
    classes, notes_count, differing, unexpected, agreeing = {}, {}, [], [], []
    slowest = (0.0, None)
    reached, solves_total, answered_total, candidates_total = [], 0, 0, 0
    with multiprocessing.Pool(max(1, min(args.jobs, len(work))), _set_family, (args.family,)) as pool:
        for seed, diffs, notes, tags, seconds, (solves, answered, candidates) in pool.imap(_check, work, chunksize=1):
            slowest = max(slowest, (seconds, str(seed)))
            solves_total += solves
            if solves:
                answered_total += answered
                candidates_total += candidates
            if solves:
                reached.append(seed)
            tags.append(f"device-solves={solves}")
            for n in set(notes):
                notes_count[n] = notes_count.get(n, 0) + 1
            if args.tags and not diffs:
                print(f"seed {seed}: agrees ({seconds:.1f} s) [{' '.join(tags)}]" +
                      (f" device: {'; '.join(sorted(set(notes)))}" if notes else ""), flush=True)
            if not diffs:
                if seed in known:
                    agreeing.append(seed)
                    if not args.update:
                        unexpected.append(seed)
                    print(f"seed {seed}: now agrees; it was known to differ (class {known[seed]}): "
                          f"take it out of {os.path.relpath(args.ci_file)} (--ci --update does)", flush=True)
                continue
            differing.append(seed)
            for k, _ in diffs:
                classes.setdefault(k, []).append(seed)
            if seed in known:
                label = f"known difference, class {known[seed]}: "
            else:
                unexpected.append(seed)
                label = ""
            print(f"seed {seed}: {label}" + "; ".join(f"{k}: {d}" for k, d in diffs), flush=True)
            print(f"  [{' '.join(tags)}]" + (f" device: {'; '.join(sorted(set(notes)))}" if notes else ""))
            family = families.get(seed)
            number = seed if family is None else int(str(seed).rsplit("/", 1)[1])
            option = f" --family {family}" if family else ""
            tag = str(seed).replace("/", "-")
            print(f"  reproduce: {here}{option} --seed {number} --keep /tmp/tx4-differential-{tag}", flush=True)
            if args.save:
                os.makedirs(args.save, exist_ok=True)
                _set_family(family)
                with open(os.path.join(args.save, f"seed-{tag}.job"), "w") as f:
                    f.write(make_job(number)[0])
                _set_family(args.family)
    elapsed = time.monotonic() - start
    print(f"{len(seeds)} seeds in {elapsed:.0f} s (slowest: seed {slowest[1]}, {slowest[0]:.1f} s): "
          f"{len(seeds) - len(differing)} agree, {len(differing)} differ; {len(reached)} reached the device "
          f"({solves_total} device solves); of their {candidates_total} candidates the device's figures were taken "
          f"for {answered_total}")
    for k, s in sorted(classes.items()):
        print(f"  {k}: {len(s)} seeds, e.g. {' '.join(str(x) for x in s[:8])}")
    for n, count in sorted(notes_count.items()):
        print(f"  device note (allowed): {n}: {count} seeds")
    if args.ci:
        gone = [s for s in known if s not in families or s in agreeing]
        print(f"known differences: {len(known)} of {len(seeds)} CI seeds; "
              f"{len([s for s in differing if s in known])} still differ, {len(agreeing)} now agree; "
              f"{len([s for s in unexpected if s not in known])} new")
        for cls in sorted(set(known.values())):
            still = [s for s in differing if known.get(s) == cls]
            print(f"  class {cls} ({CLASSES.get(cls, '?')}): {len(still)} still differ")
        below = len(reached) < floor
        print(f"{len(reached)} CI seeds reached the device; the floor is {floor}" +
              (": FEWER THAN THE FLOOR (a change keeps jobs off the device)" if below else ""))
        new_floor = max(floor, floor_for(len(reached)))
        if args.update and (gone or new_floor != floor):
            write_ci_file(args.ci_file, {s: c for s, c in known.items() if s not in gone}, new_floor)
            print(f"took {len(gone)} seeds out of {os.path.relpath(args.ci_file)}; device floor {floor} -> {new_floor}")
        if below:
            return 1
    if args.keep:
        print(f"kept in {args.keep}: seed-{args.seed}.job; cpu/ and gpu/, each with job.job, stdout.txt, stderr.txt "
              f"and the results")
    return 1 if unexpected else 0


if __name__ == "__main__":
    sys.exit(main())
