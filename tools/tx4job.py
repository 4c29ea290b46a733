"""Writing Tolvanexium4K job files for mineral models (standard library only).

A model here is a set of log rows (one per curve) and one automatic unit-sum
row over a set of mineral columns. Every coefficient of a log row gets a lower
limit, an upper limit and an initial value; the unit-sum row is fixed at 1.
The job holds one optimisation run by G2 with real genes, or by the classic
bit-string genetic algorithm (classic_ga_settings with value_counts).

Sample line layout (no static columns, no seismic):
    well 0 carried 0 0 0  sdepth stime samp  depth  log_1..log_L  metric
    tol_1..tol_L  unit
where the three seismic values are 0, every per-sample tolerance is -1 (the
row tolerance), the unit-sum row's value is 1, and the metric flag is 0 for a
sample with a missing log. with_seismic() fills the three seismic values
and adds the seismic settings. With hard bounds the unit-sum row has no
tolerance (it is enforced exactly) and one automatic row per mineral follows
it, x >= 0 without tolerance, its value 0 on every sample line.
"""

import math
import os

MISSING = -999.25

# Volumetric responses of the minerals (and formation water) for the curves
# a user is likely to have: bulk density g/cm3, neutron porosity v/v
# (limestone units), photoelectric factor b/e, compressional slowness us/ft,
# gamma ray API. Typical textbook values; the clay is an illite-rich shale.
RESPONSES = {
    "RHOB": {"quartz": 2.65, "calcite": 2.71, "dolomite": 2.87, "clay": 2.52, "water": 1.00},
    "NPHI": {"quartz": -0.02, "calcite": 0.00, "dolomite": 0.02, "clay": 0.30, "water": 1.00},
    "PE": {"quartz": 1.81, "calcite": 5.08, "dolomite": 3.14, "clay": 3.45, "water": 0.36},
    "DT": {"quartz": 55.5, "calcite": 47.5, "dolomite": 43.5, "clay": 90.0, "water": 189.0},
    "GR": {"quartz": 15.0, "calcite": 10.0, "dolomite": 12.0, "clay": 130.0, "water": 0.0},
}

# Row tolerance of each curve: roughly twice its measurement noise.
TOLERANCES = {"RHOB": 0.025, "NPHI": 0.02, "PE": 0.2, "DT": 2.0, "GR": 6.0}

# Half-width of each coefficient's search interval, relative to the curve's
# spread of mineral responses. Water is fixed (its responses are known).
SEARCH_SHARE = 0.08

# Curves whose responses cannot be negative: their lower limits stop at 0.
NON_NEGATIVE = {"RHOB", "PE", "DT", "GR"}

# The range of each mineral's response that published matrix values allow
# (log interpretation chart books and mineral tables; the slowness ranges are
# the Wyllie matrix velocities of sandstone, limestone and dolomite, 18,000
# to 26,000 ft/s), in the units of RESPONSES. A searched response kept inside
# its range stays a response of that mineral; the clay is an illite-rich
# shale, whose responses spread widely.
PUBLISHED_RANGES = {
    "quartz": {"RHOB": (2.64, 2.66), "NPHI": (-0.05, 0.0), "PE": (1.75, 1.85), "DT": (51.0, 56.0),
               "GR": (0.0, 30.0)},
    "calcite": {"RHOB": (2.70, 2.72), "NPHI": (-0.01, 0.01), "PE": (4.9, 5.2), "DT": (43.5, 50.0),
                "GR": (0.0, 30.0)},
    "dolomite": {"RHOB": (2.85, 2.88), "NPHI": (0.005, 0.04), "PE": (3.0, 3.2), "DT": (38.5, 45.0),
                 "GR": (0.0, 30.0)},
    "clay": {"RHOB": (2.2, 2.8), "NPHI": (0.15, 0.55), "PE": (1.8, 6.4), "DT": (60.0, 170.0),
             "GR": (80.0, 300.0)},
    "water": {"RHOB": (1.0, 1.2), "NPHI": (1.0, 1.0), "PE": (0.36, 1.0), "DT": (180.0, 200.0),
              "GR": (0.0, 0.0)},
}

MINERALS = ["quartz", "calcite", "dolomite", "clay", "water"]
SOLIDS = {"quartz": 1, "calcite": 1, "dolomite": 1, "clay": 1, "water": 0}
UNIT_TOLERANCE = 0.01


# Which responses of each mineral are searched first, most uncertain first.
SEARCH_ORDER = {
    "quartz": ["DT", "GR", "RHOB", "NPHI", "PE"],
    "calcite": ["PE", "DT", "RHOB", "NPHI", "GR"],
    "dolomite": ["RHOB", "DT", "PE", "NPHI", "GR"],
    "clay": ["GR", "NPHI", "DT", "RHOB", "PE"],
    "water": ["DT", "RHOB", "NPHI", "PE", "GR"],
}


def free_per_mineral(curves, minerals):
    """How many responses of one mineral a job can search and still be solved.

    A candidate model M = M_true B, with B fixed on the columns of fixed
    minerals and with columns summing to one (the unit-sum row), reproduces
    every sample exactly with fractions B^-1 f. Such B other than the
    identity exist unless every searched column keeps at least as many
    fixed rows (the unit-sum row included) as there are minerals; with L log
    rows that leaves L + 1 - C searchable responses per mineral. With
    L + 1 <= C every model fits every sample and there is nothing to search.
    """
    return len(curves) + 1 - len(minerals)


def coefficient_limits(curves, minerals, responses=RESPONSES, share=SEARCH_SHARE, wrong=0.7,
                       fixed=("water",), free=None, ranges=None):
    """Limits and initial values, row by row (row i's minerals together).

    `free` responses of every mineral not in `fixed` are searched, chosen in
    SEARCH_ORDER among the curves (default and most: free_per_mineral). Each
    may move share x (largest - smallest response of its curve) either side
    of its response, and no further than `ranges` (mineral -> curve -> (low,
    high), such as PUBLISHED_RANGES) allows where it names the response; its
    initial value is put `wrong` of the way from the response toward one
    limit (alternating upper and lower), so that a run has to find its way
    back. Every other response is fixed at its value, and the unit-sum row
    closes the list with min = max = initial = 1.
    """
    most = free_per_mineral(curves, minerals)
    if most < 1:
        raise ValueError(f"{len(curves)} curves cannot tell {len(minerals)} minerals apart: "
                         f"give at least {len(minerals)} curves")
    free = most if free is None else min(free, most)
    searched = set()
    for m in minerals:
        if m not in fixed:
            order = SEARCH_ORDER.get(m, list(curves))
            searched |= {(c, m) for c in [c for c in order if c in curves][:free]}
    lower, upper, initial = [], [], []
    k = 0
    for curve in curves:
        values = [responses[curve][m] for m in minerals]
        spread = max(values) - min(values)
        for m in minerals:
            v = responses[curve][m]
            if (curve, m) not in searched:
                lower.append(v), upper.append(v), initial.append(v)
                continue
            half = share * spread
            sign = 1.0 if k % 2 == 0 else -1.0
            k += 1
            low, high = (max(v - half, 0.0) if curve in NON_NEGATIVE else v - half), v + half
            if ranges and curve in ranges.get(m, {}):
                low, high = max(low, ranges[m][curve][0]), min(high, ranges[m][curve][1])
            lower.append(low)
            upper.append(high)
            initial.append(min(max(v + sign * wrong * half, lower[-1]), upper[-1]))
    for _ in minerals:
        lower.append(1.0), upper.append(1.0), initial.append(1.0)
    return lower, upper, initial


def job_samples(path, curves=5):
    """[(depth, [the first `curves` logs, None for the missing code])] of the
    sample lines of a job file of this module's layout, up to the closing
    line."""
    with open(path) as f:
        lines = f.read().split("\n")
    first = next(i for i, line in enumerate(lines) if line.startswith("DATA_BEGIN")) + 1
    samples = []
    for line in lines[first:]:
        v = line.split()
        if len(v) < 10 + curves or float(v[0]) < 0:
            break
        samples.append((float(v[9]), [None if abs(float(x) - MISSING) < 1e-6 else float(x)
                                      for x in v[10:10 + curves]]))
    return samples


def results_name(job_path):
    """The results file a job names: its own base name with .rslt."""
    base = os.path.basename(job_path)
    return (base[:-4] if base.lower().endswith(".job") else base) + ".rslt"


def number(x, digits=6):
    """A finite number in plain decimal form; None and NaN as the missing code."""
    if x is None or (isinstance(x, float) and math.isnan(x)):
        return "-999.25"
    text = f"{x:.{digits}f}".rstrip("0").rstrip(".")
    return text if text not in ("-0", "") else "0"


def format_values(values, digits=6):
    return " ".join(number(v, digits) for v in values)


def sample_line(well, carried, depth, logs, bounds=0, tolerances=None):
    """One sample line; `logs` may hold None or NaN for a missing value;
    `bounds` bound rows follow the unit-sum row, each with the value 0;
    `tolerances` are the sample's own log tolerances (default -1, the row's),
    written with 10 significant digits."""
    L = len(logs)
    head = [well, 0, carried, 0, 0, 0, 0, 0, 0, depth]
    # A missing log would make the sample's misfit, and with it every
    # candidate's mean metric, not a number: such a sample is solved and
    # written to the results but left out of the metric.
    missing = any(v is None or (isinstance(v, float) and math.isnan(v)) for v in logs)
    own = " ".join(f"{t:.10g}" for t in tolerances) if tolerances is not None else format_values([-1] * L)
    tail = format_values([1] + [0] * bounds)
    return " ".join([format_values(head, 4), format_values(logs), str(0 if missing else 1), own, tail])


def g2_settings(population, generations, seed, creep=0.02, jump=0.1):
    return [
        f"G2_USE_REAL_GENES 1",
        f"GA_POPULATION_SIZE {population}",
        f"GA_NUM_GENERATIONS {generations}",
        f"GA_CREEP_PROBABILITY {number(creep)}",
        f"GA_JUMP_PROBABILITY {number(jump)}",
        f"G2_RANDOM_NUMBER_ALGORITHM 3",
        f"G2_RANDOM_NUMBER_SEED {seed}",
        "G2_AVG_CENTRALITY 2",
        "G2_SINGLE_XOVER_LIKELY 10",
        "G2_MULTIPLE_XOVER_LIKELY 5",
        "G2_UNIFORM_XOVER_LIKELY 10",
        "G2_MIXING_COMBO_LIKELY 5",
        "G2_AVERAGE_COMBO_LIKELY 2",
        "G2_COMMON_VALUE_COMBO_LIKELY 1",
        "G2_COPY_PARENT_LIKELY 1",
        "G2_RANDOMIZE_INDIV_LIKELY 1",
    ]


def classic_ga_settings(population, generations, seed, children=1, elitism=1, niching=0, crossover=1,
                        crossover_prob=0.5, jump=0.02, creep=0.04, micro=0):
    """The classic bit-string genetic algorithm instead of G2.

    Defaults: uniform crossover, elitism (the best individual is carried to
    the next generation, so the best fitness never falls), jump mutation per
    bit and creep mutation by one step per coefficient.
    """
    return [
        "G2_USE_REAL_GENES 0",
        f"GA_POPULATION_SIZE {population}",
        f"GA_NUM_GENERATIONS {generations}",
        f"GA_NUM_CHILDREN {children}",
        f"GA_USE_MICROGA {micro}",
        f"GA_USE_ELITISM {elitism}",
        f"GA_USE_NICHING {niching}",
        f"GA_CROSSOVER {crossover}",
        f"GA_CROSSOVER_PROBABILITY {number(crossover_prob)}",
        f"GA_USE_JUMP_MUTATION {1 if jump > 0 else 0}",
        f"GA_JUMP_PROBABILITY {number(jump)}",
        f"GA_USE_CREEP_MUTATION {1 if creep > 0 else 0}",
        f"GA_CREEP_PROBABILITY {number(creep)}",
        # The keyword takes two integers; the second is not used.
        f"GA_RANDOM_NUMBER_SEED {seed} 0",
    ]


def value_counts(lower, upper, count=32):
    """Possible values of each coefficient on the classic algorithm's grid:
    `count` (a power of two uses every code of its bits) for a searched
    coefficient, 1 for a fixed one."""
    return [count if hi > lo else 1 for lo, hi in zip(lower, upper)]


def job_text(curves, minerals, samples, results, population, generations, seed,
             lower=None, upper=None, initial=None, tolerances=TOLERANCES, comment=None,
             optimiser=None, counts=None, hard_bounds=False):
    """The whole job: batch header, one optimisation, settings, samples.

    `samples` is a list of (well, carried, depth, [log values]) in file order,
    each optionally with [log tolerances] of its own as a fifth item;
    consecutive samples with the same well number form one well. `optimiser`
    replaces the G2 settings (e.g. classic_ga_settings); `counts` writes
    MODEL_VALUE_COUNT, the grid of the classic algorithm (see value_counts).
    `hard_bounds` makes the unit sum exact and adds the rows x >= 0, one per
    mineral, without tolerance (their coefficients fixed, after the limits
    given).
    """
    if lower is None:
        lower, upper, initial = coefficient_limits(curves, minerals)
    L, C = len(curves), len(minerals)
    N = (L + 1) * C
    if not (len(lower) == len(upper) == len(initial) == N):
        raise ValueError(f"expected {N} coefficient values")
    if counts is not None and len(counts) != N:
        raise ValueError(f"expected {N} value counts")
    B = C if hard_bounds else 0
    if hard_bounds:
        fixed = [1.0 if j == k else 0.0 for k in range(C) for j in range(C)]
        lower, upper, initial = lower + fixed, upper + fixed, initial + fixed
        if counts is not None:
            counts = list(counts) + [1] * len(fixed)
    wells = 0
    last = None
    for s in samples:
        if s[0] != last:
            wells, last = wells + 1, s[0]
    n = len(samples)
    out = []
    if comment:
        # Lines before the batch header are passed over by the keyword search.
        out += ["# " + line.rstrip() for line in comment.splitlines()]
    # A marker alone on its line ends in a blank: a one-word line would hide
    # the line after it from the keyword search.
    out += ["BATCH_SETTINGS_BEGIN ", "FORMAT 348", "OPTIMIZATION_COUNT 1", "BATCH_SETTINGS_END ",
            "OPTIMIZATION_BEGIN 1", "SETTINGS_BEGIN ", "FORMAT 348",
            "CONTROL_WRITE_TO_STDOUT 1", "CONTROL_USE_CUDA_DEVICE -1",
            f"INPUT_SAMPLE_COUNT {n}", f"INPUT_USE_SAMPLE_RANGE 1 {n}", f"INPUT_WELL_COUNT {wells}",
            f"OUTPUT_RESULTS {results}",
            f"MODEL_NUMS_LOG_AUTO_ROWS {L} {1 + B}", f"MODEL_NUM_MINERALS_COLUMNS {C}",
            "MODEL_ROW_RELATION " + " ".join(["0"] * (L + 1) + ["1"] * B),
            "MODEL_ROW_IS_CURVE " + " ".join(["1"] * L + ["0"] * (1 + B)),
            "MODEL_AUTOMATICALLY_ADDED " + " ".join(["0"] * L + ["1"] * (1 + B)),
            "MODEL_LOG_TOLERANCE " + format_values([tolerances[c] for c in curves]
                                                   + [0.0 if hard_bounds else UNIT_TOLERANCE] + [0.0] * B),
            "MODEL_MINERAL_SOLID " + " ".join(str(SOLIDS.get(m, 1)) for m in minerals),
            "MODEL_MINIMUM_VALUE " + format_values(lower),
            "MODEL_MAXIMUM_VALUE " + format_values(upper),
            "MODEL_INITIAL_VALUE " + format_values(initial),
            "METRIC_BASE_ERROR_COEFF 1"]
    if counts is not None:
        out.append("MODEL_VALUE_COUNT " + " ".join(str(int(c)) for c in counts))
    out += optimiser if optimiser is not None else g2_settings(population, generations, seed)
    out += ["SETTINGS_END ",
            # Text after DATA_BEGIN on its line keeps the first sample line.
            "DATA_BEGIN well - carried - - - sdepth stime samp depth " + " ".join(curves)
            + " metric " + " ".join("tol_" + c for c in curves) + " unit"
            + "".join(" min_" + m for m in minerals[:B])]
    for well, carried, depth, logs, *own in samples:
        out.append(sample_line(well, carried, depth, logs, B, own[0] if own else None))
    out.append("-1 -1 -1 -1 /")
    return "\n".join(out) + "\n"


# Special-curve codes of the curves the seismic modelling reads: bulk
# density (2) and compressional slowness (1).
SPECIAL_CURVES = {"RHOB": 2, "DT": 1}


def seismic_settings(curves, wavelet, interval, mild=(0.8, 1.0, 0.1), severe=(0.5, 5.0, 0.5)):
    """Settings lines that switch seismic modelling on for a model whose log
    rows are `curves` (plus the unit-sum row): the density and slowness rows
    as special curves, the wavelet and the time sampling, and the mild and
    severe seismic-correlation penalties as (threshold, value, quality)."""
    if not all(c in curves for c in SPECIAL_CURVES):
        raise ValueError("seismic modelling needs the curves " + ",".join(SPECIAL_CURVES))
    codes = [SPECIAL_CURVES.get(c, 0) for c in curves] + [0]
    return ["MODEL_SPECIAL_LOG " + " ".join(str(c) for c in codes),
            "SEISMIC_MODEL_AMPLITUDE 1",
            f"SEISMIC_WAVELET_SIZE {len(wavelet)}",
            "SEISMIC_WAVELET_VALUES " + format_values(wavelet, 8),
            f"SEISMIC_SAMPLE_INTERVAL {number(interval)}",
            "PENALTY_SEISMIC_SEIS_CORR_MILD 1 " + format_values(mild),
            "PENALTY_SEISMIC_SEIS_CORR_SEVERE 1 " + format_values(severe)]


def with_seismic(text, settings, traces):
    """The job `text` with the seismic `settings` lines added to its settings
    section and (seismic depth, seismic time, amplitude) of `traces`, one per
    sample line in order, in positions 7 to 9 of the sample lines."""
    lines = text.split("\n")
    end = lines.index("SETTINGS_END ")
    lines[end:end] = settings
    first = next(i for i, line in enumerate(lines) if line.startswith("DATA_BEGIN")) + 1
    if lines[first + len(traces)] != "-1 -1 -1 -1 /":
        raise ValueError("one seismic value triple per sample line expected")
    for i, values in enumerate(traces):
        fields = lines[first + i].split(" ")
        fields[6:9] = [number(values[0], 4), number(values[1], 4), number(values[2])]
        lines[first + i] = " ".join(fields)
    return "\n".join(lines)
