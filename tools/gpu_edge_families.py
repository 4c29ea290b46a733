"""Whole jobs aimed at one rule each of the device's per-sample work.

tools/gpu_differential.py --family NAME gives every seed such a job (the
families of its own FAMILIES rewrite a few samples of a random job instead).
Each family reaches its rule's threshold from both sides: values at the
threshold exactly, a few units in the last place either side, and a little
further off. The rules are the rows of source/gpu/kernels/README.md:

- penalty-thresholds: metric 343 (now and then the standard metric with flag
  coefficients) with the fraction, liquid and inequality penalties at
  thresholds of exactly 0, within 1e-5 of 0 and at the samples' own
  fractions, liquid fractions and row misfits, interpolating or not, values
  of either sign;
- hs-sum-edge: Hashin-Shtrikman bound rows of K whose sum, (4 x the lower
  shear modulus) / 3 + K or K + (4 x the upper) / 3, lies at 1e-7;
- singular-cut: a row combination whose smallest singular value is
  9.999999999999999e-6 (the cut) or a few units in the last place off;
- combination-cut: an enforced row weighted so that a combination's
  smallest singular value lies at the cut times its largest;
- second-truncation-edge: SOLVER_DOUBLE_TRUNCATE&SCALE with a least-squares
  fraction at 1.0000001;
- explained-edge: a row whose largest coefficient is 1e-7 or a unit in the
  last place above, with values at 1e-7 either side;
- candidate-limit: searches of 20 to 30 row sets per sample (the device's
  candidate list holds 24);
- cache-edge: 250 to 262 tolerance vectors (the device's cache holds 256
  decompositions), or fewer with several row sets each;
- condition-edge: a model whose condition number is 1e4 to within a few
  units in the last place (the device's limit);
- huge-values: coefficients and values from 1e99 to 1e101, tolerances of
  the same size or small;
- tie-edge: samples that are a multiple of one mineral with fraction bound
  rows, so that several row sets scale to the same single mineral (exact
  ties) under metric 343 with a fraction penalty, and logs near 1e-10
  (ties to rounding);
- first-valid-edge: the level limit and SOLVER_ACCEPT_FIRST_VALID with
  violations at each level;
- log-tolerance-edge: sample tolerances at 1e-4 and 1e-7, and model
  tolerances at 1e-7, each a unit in the last place either side;
- caps-edge: sample errors, penalties and their products at 4294967295, the
  largest the device's sums hold;
- real-well-343: the shipped well's logs resampled (windows, every n-th
  sample, shuffled), metric 343 with every sample penalty line, thresholds
  of 0 and near 0 among them, with and without fraction bound rows and flag
  coefficients.

Standard library only.
"""

import math
import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tx4job  # noqa: E402

CURVES = ["RHOB", "NPHI", "PE", "DT", "GR"]
EDGE_FAMILIES = ["penalty-thresholds", "hs-sum-edge", "singular-cut", "combination-cut", "second-truncation-edge",
                 "explained-edge", "candidate-limit", "cache-edge", "condition-edge", "huge-values", "tie-edge",
                 "first-valid-edge", "log-tolerance-edge", "caps-edge", "real-well-343"]

ULP_STEPS = [-3, -2, -1, 0, 0, 0, 1, 2, 3]
CUT = 9.999999999999999e-06


def ulps(x, k):
    """x moved k units in the last place."""
    for _ in range(abs(k)):
        x = math.nextafter(x, math.inf if k > 0 else -math.inf)
    return x


def near(rng, x, spread=1e-12):
    """x exactly, a few units in the last place off, or a little further."""
    kind = rng.random()
    if kind < 0.6:
        return ulps(x, rng.choice(ULP_STEPS))
    return x * (1.0 + rng.choice([-1, 1]) * spread * 10.0 ** rng.uniform(-3, 3)) if x else \
        rng.choice([-1, 1]) * spread * 10.0 ** rng.uniform(-3, 3)


def text(x):
    """A number as the reader reads it back exactly."""
    if isinstance(x, int):
        return str(x)
    if math.isnan(x):
        return "-999.25"
    return repr(float(x))


class Job:
    """One optimisation: log rows, automatic rows, minerals, fixed or free
    coefficients, samples, extra settings."""

    def __init__(self, minerals):
        self.minerals = list(minerals)
        self.logs = []    # (relation, tolerance, special code, [coefficients], [free half-widths] or None)
        self.autos = []   # (relation, tolerance, [coefficients])
        self.samples = []  # (logs, metric flag, [per-sample tolerances of the logs], [automatic values])
        self.settings = []
        self.generations = (2, 2)

    def log(self, coefficients, relation=0, tolerance=0.1, special=0, free=None):
        self.logs.append((relation, tolerance, special, list(coefficients), free))

    def auto(self, coefficients, relation=0, tolerance=0.01):
        self.autos.append((relation, tolerance, list(coefficients)))

    def sample(self, logs, autos=None, tolerances=None, metric=1):
        autos = autos if autos is not None else [1.0 if all(c == 1.0 for c in a[2]) else 0.0 for a in self.autos]
        self.samples.append((list(logs), metric, list(tolerances or [-1.0] * len(self.logs)), list(autos)))

    def mixture(self, f):
        """Log and automatic values of an exact mixture with fractions f."""
        logs = [sum(c * x for c, x in zip(row[3], f)) for row in self.logs]
        autos = [sum(c * x for c, x in zip(row[2], f)) for row in self.autos]
        return logs, autos

    def text(self, seed, results, rng):
        L, A, C = len(self.logs), len(self.autos), len(self.minerals)
        lower, upper, initial = [], [], []
        for relation, tolerance, special, coefficients, free in self.logs:
            for j, c in enumerate(coefficients):
                half = free[j] if free else 0.0
                lower.append(c - half), upper.append(c + half), initial.append(c)
        for relation, tolerance, coefficients in self.autos:
            lower += coefficients
            upper += coefficients
            initial += coefficients
        special = [row[2] for row in self.logs] + [0] * A
        population, generations = self.generations
        out = ["# Edge job of tools/gpu_differential.py, seed %d." % seed, "BATCH_SETTINGS_BEGIN ", "FORMAT 348",
               "OPTIMIZATION_COUNT 1", "USE_CUDA 1", "BATCH_SETTINGS_END ", "OPTIMIZATION_BEGIN 1", "SETTINGS_BEGIN ",
               "FORMAT 348", "CONTROL_WRITE_TO_STDOUT 1", "CONTROL_USE_CUDA_DEVICE 0",
               f"INPUT_SAMPLE_COUNT {len(self.samples)}", f"INPUT_USE_SAMPLE_RANGE 1 {len(self.samples)}",
               "INPUT_WELL_COUNT 1", f"OUTPUT_RESULTS {results}", f"MODEL_NUMS_LOG_AUTO_ROWS {L} {A}",
               f"MODEL_NUM_MINERALS_COLUMNS {C}",
               "MODEL_ROW_RELATION " + " ".join(str(r[0]) for r in self.logs + self.autos),
               "MODEL_ROW_IS_CURVE " + " ".join(["1"] * L + ["0"] * A),
               "MODEL_AUTOMATICALLY_ADDED " + " ".join(["0"] * L + ["1"] * A),
               "MODEL_LOG_TOLERANCE " + " ".join(text(r[1]) for r in self.logs + self.autos),
               "MODEL_MINERAL_SOLID " + " ".join(str(tx4job.SOLIDS.get(m, 1)) for m in self.minerals),
               "MODEL_MINIMUM_VALUE " + " ".join(text(v) for v in lower),
               "MODEL_MAXIMUM_VALUE " + " ".join(text(v) for v in upper),
               "MODEL_INITIAL_VALUE " + " ".join(text(v) for v in initial)]
        if any(special):
            out.append("MODEL_SPECIAL_LOG " + " ".join(str(c) for c in special))
        out += ["METRIC_BASE_ERROR_COEFF 1"] + self.settings
        out += tx4job.g2_settings(population, generations, rng.randrange(1, 1 << 30))
        out += ["SETTINGS_END ", "DATA_BEGIN well - carried - - - sdepth stime samp depth logs metric tolerances auto"]
        for i, (logs, metric, tolerances, autos) in enumerate(self.samples):
            out.append(" ".join(["1 0", str(i + 1), "0 0 0 0 0 0", text(6000.0 + 0.5 * i)] +
                                [text(v) for v in logs] + [str(metric)] + [text(t) for t in tolerances] +
                                [text(v) for v in autos]))
        out.append("-1 -1 -1 -1 /")
        return "\n".join(out) + "\n"


def standard_model(rng, curves=None, minerals=None, free=0.0):
    """The textbook responses of some curves and minerals as log rows (a
    share `free` of each searched), and the unit-sum row."""
    curves = curves or sorted(rng.sample(CURVES, rng.randint(3, 5)), key=CURVES.index)
    if minerals is None:
        solids = rng.sample([m for m in tx4job.MINERALS if m != "water"], rng.randint(2, min(4, len(curves))))
        minerals = [m for m in tx4job.MINERALS if m in solids or (m == "water" and len(solids) < len(curves))]
    job = Job(minerals)
    for c in curves:
        values = [tx4job.RESPONSES[c][m] for m in minerals]
        spread = max(values) - min(values)
        job.log(values, tolerance=tx4job.TOLERANCES[c],
                free=[free * spread if m != "water" and rng.random() < 0.3 else 0.0 for m in minerals] if free else None)
    job.auto([1.0] * len(minerals))
    return job, curves


def random_fractions(rng, C, negative=0):
    f = [rng.random() + 0.05 for _ in range(C)]
    s = sum(f)
    f = [x / s for x in f]
    for j in rng.sample(range(C), min(negative, C - 1)):
        f[j] = -rng.uniform(0.01, 0.3)
    return f


def bound_rows(job, tolerance=0.01):
    """Soft rows "fraction j at least 0", one per mineral."""
    C = len(job.minerals)
    for j in range(C):
        job.auto([1.0 if k == j else 0.0 for k in range(C)], relation=1, tolerance=tolerance)


def penalty(entry, use, threshold, value):
    names = {1: "PENALTY_SAMPLE_FRACTION_MILD", 2: "PENALTY_SAMPLE_FRACTION_SEVERE",
             3: "PENALTY_SAMPLE_LIQUID_MILD", 4: "PENALTY_SAMPLE_LIQUID_SEVERE", 8: "PENALTY_SAMPLE_INEQ_MILD",
             9: "PENALTY_SAMPLE_INEQ_SEVERE", 16: "PENALTY_SAMPLE_HS_K_LOWER", 17: "PENALTY_SAMPLE_HS_K_UPPER",
             18: "PENALTY_SAMPLE_HS_MU_LOWER", 19: "PENALTY_SAMPLE_HS_MU_UPPER"}
    return f"{names[entry]} {use} {text(threshold)} {text(value)} 0.5"


NEAR_ZERO = [0.0, 0.0, 1e-6, -1e-6, 5e-6, -5e-6, 9.99e-6, -9.99e-6, 1e-5, -1e-5, 1.00001e-5, -1.00001e-5, 2e-5, -2e-5,
             1e-7, -1e-7, 1e-9]


def metric_lines(rng, job, tags, v343=0.8):
    if rng.random() < v343:
        job.settings.append("METRIC_COMPUTE_VERSION 343")
        tags.append("metric=343")
    if rng.random() < 0.5:
        job.settings.append("METRIC_INTERPOLATE_PENALTIES 1")
        tags.append("interpolate")
    if rng.random() < 0.3:
        job.settings.append("METRIC_BONUS_WITHIN_1_TOL 1")
    job.settings.append("METRIC_PENALTY_COEFF 1")
    if rng.random() < 0.5:
        job.settings += ["METRIC_FLAG_PENALTY_COEFF 1", "METRIC_FLAG_NO_PENALTY_COEFF 0.5"]
        tags.append("flags")


def penalty_thresholds(rng, tags):
    job, curves = standard_model(rng)
    C = len(job.minerals)
    if rng.random() < 0.5:
        bound_rows(job)
        tags.append("bounds")
    unit_relation = rng.choice([0, 0, 1, -1])
    job.autos[0] = (unit_relation, job.autos[0][1], job.autos[0][2])
    inequality = None
    if rng.random() < 0.5:
        inequality = rng.randrange(len(job.logs))
        r = job.logs[inequality]
        job.logs[inequality] = (rng.choice([1, -1]),) + r[1:]
        tags.append("inequality-log")
    metric_lines(rng, job, tags)
    # Samples: exact mixtures, some with a fraction, the water fraction or a
    # row's misfit placed at a threshold.
    n = rng.randint(1, 8)
    mixtures = [random_fractions(rng, C, negative=rng.choice([0, 0, 1, 2])) for _ in range(n)]
    water = job.minerals.index("water") if "water" in job.minerals else None
    entries = rng.sample([1, 2, 3, 4, 8, 9], rng.randint(1, 3))
    for e in entries:
        f = mixtures[rng.randrange(n)]
        if e in (1, 2):
            T = rng.choice(NEAR_ZERO + [-0.01, 0.05, "fraction"])
            if T == "fraction":
                j = rng.randrange(C)
                T = f[j] = near(rng, rng.choice([0.0, 1e-6, -0.02, 0.1]), 1e-12)
        elif e in (3, 4):
            T = rng.choice(NEAR_ZERO[:9] + [0.2, 0.35, "water"])
            if T == "water" and water is not None:
                # Liquid = 1 - solids = the water fraction when nothing is
                # negative: put it at the threshold.
                T = near(rng, rng.choice([0.35, 0.2, 0.1]), 1e-12)
                rest = [x for j, x in enumerate(f) if j != water]
                total = sum(max(x, 0.0) for x in rest)
                for j in range(C):
                    if j != water:
                        f[j] = max(f[j], 0.0) * (1.0 - T) / total if total > 0 else (1.0 - T) / (C - 1)
                f[water] = T
            elif T == "water":
                T = 0.35
        else:
            T = rng.choice(NEAR_ZERO[:9] + [1e-3, 0.5, 1.0])
        value = rng.choice([1.5, 1.5, 0.5, 2.0, -1.0, 0.0])
        job.settings.append(penalty(e, rng.choice([1, 1, 1, 2]), T, value))
        tags.append(f"penalty={e}:{T:g}:{value:g}")
    for f in mixtures:
        logs, autos = job.mixture(f)
        if inequality is not None:
            # The inequality row met exactly, or missed by a little.
            logs[inequality] = near(rng, logs[inequality], 1e-9) if rng.random() < 0.7 else \
                logs[inequality] + rng.choice([-1, 1]) * job.logs[inequality][1] * rng.uniform(0.0, 2.0)
        job.sample(logs, autos)
    return job


def hs_sum_edge(rng, tags):
    """Density, P velocity and S velocity logs (special codes 2, 3, 4), their
    synthetic rows, and samples whose K puts a K bound's sum at 1e-7."""
    minerals = rng.sample(["quartz", "calcite", "dolomite", "clay"], rng.randint(2, 3))
    job = Job(minerals)
    rho = [tx4job.RESPONSES["RHOB"][m] for m in minerals]
    vp = [rng.uniform(3.0, 6.5) for _ in minerals]
    vs = [rng.uniform(1.5, 3.5) for _ in minerals]
    job.log(rho, tolerance=0.025, special=2)
    job.log(vp, tolerance=0.05, special=3)
    job.log(vs, tolerance=0.05, special=4)
    if rng.random() < 0.5:
        job.log([tx4job.RESPONSES["GR"][m] for m in minerals], tolerance=6.0)
    job.auto([1.0] * len(minerals))
    # The model's extreme shear moduli, as the CPU forms them.
    mu = [(r * s) * s for r, s in zip(rho, vs)]
    mu_min, mu_max = min(mu), max(mu)
    lower = rng.random() < 0.5
    entries = [16 if lower else 17] + ([17 if lower else 16] if rng.random() < 0.3 else [])
    for e in entries:
        job.settings.append(penalty(e, 1, 0.0, rng.choice([1.0, 2.5])))
    tags.append("hs-" + ("lower" if lower else "upper"))
    if rng.random() < 0.4:
        job.settings.append("METRIC_FLAG_PENALTY_COEFF 1")
    for _ in range(rng.randint(1, 6)):
        f = random_fractions(rng, len(minerals))
        logs, autos = job.mixture(f)
        # K of the sample: (Vp^2 - (4 Vs) Vs / 3) rho; its sum with the
        # bound's term at 1e-7, or a few units off.
        r, s = logs[0], logs[2]
        term = (4.0 * (mu_min if lower else mu_max)) / 3.0
        target = near(rng, 1e-7, 1e-3)
        K = target - term
        p = math.sqrt(max(K / r + ((4.0 * s) * s) / 3.0, 0.0))
        for _ in range(60):  # a nudge of a unit at a time towards the target
            k_eval = (p * p - ((4.0 * s) * s) / 3.0) * r
            x = term + k_eval if lower else k_eval + term
            if abs(x - target) <= abs(target) * 1e-12 or x == target:
                break
            p = math.nextafter(p, math.inf if x < target else -math.inf)
        logs[1] = p
        job.sample(logs, autos)
    return job


def singular_cut(rng, tags):
    """Logs that each see one mineral: singular values the coefficients
    themselves; one at the cut."""
    minerals = ["quartz", "calcite", "dolomite"][:rng.randint(2, 3)]
    job = Job(minerals)
    C = len(minerals)
    c = near(rng, CUT, 1e-10)
    scales = [0.05] + [c] + [rng.uniform(0.001, 0.05)] * (C - 2)
    for j in range(C):
        job.log([scales[j] if k == j else 0.0 for k in range(C)], tolerance=1.0)
    # The unit sum an inequality, so that the first row set is the logs'.
    job.auto([1.0] * C, relation=rng.choice([1, -1]), tolerance=0.01)
    tags.append(f"cut={c!r}")
    for _ in range(rng.randint(1, 5)):
        f = random_fractions(rng, C, negative=rng.choice([0, 1]))
        logs, autos = job.mixture(f)
        job.sample([v + rng.uniform(-1e-6, 1e-6) for v in logs], [1.0])
    return job


def combination_cut(rng, tags):
    """An inequality log row with a small tolerance whose enforcement makes
    the combination's largest singular value 1e5 times another."""
    minerals = ["quartz", "calcite", "dolomite"]
    job = Job(minerals)
    small = 0.05
    job.log([small, 0.0, 0.0], tolerance=1.0)
    job.log([0.0, 1.0, 0.0], tolerance=1.0)
    job.log([0.0, 0.0, 1.0], tolerance=1.0)
    # sqrt(1 + w^2) = small / cut: w = 1 / t.
    w = math.sqrt((small / CUT) ** 2 - 1.0)
    t = near(rng, 1.0 / w, 1e-9)
    job.log([0.0, 1.0, 0.0], relation=1, tolerance=max(t, 1e-4))
    job.auto([1.0] * 3, relation=1, tolerance=0.01)
    tags.append(f"inequality-tolerance={t!r}")
    for _ in range(rng.randint(1, 5)):
        f = random_fractions(rng, 3)
        logs, autos = job.mixture(f)
        logs[3] = logs[1] + rng.uniform(0.001, 0.1)  # violated: enforced at the second level
        job.sample(logs, [1.0], tolerances=[-1.0, -1.0, -1.0, max(t, 1e-4)])
    return job


def second_truncation_edge(rng, tags):
    job, curves = standard_model(rng, curves=["RHOB", "NPHI", "PE", "DT"], minerals=["quartz", "calcite",
                                                                                     "dolomite", "clay"])
    job.settings.append("SOLVER_DOUBLE_TRUNCATE&SCALE 1")
    if rng.random() < 0.5:
        metric_lines(rng, job, tags, v343=0.5)
    for _ in range(rng.randint(1, 6)):
        f1 = near(rng, 1.0000001, 1e-9)
        neg = -rng.uniform(0.05, 0.4)
        rest = 1.0 - f1 - neg
        a = rng.uniform(0.1, 0.9) * rest
        f = [f1, neg, a, rest - a]
        rng.shuffle(f)
        logs, autos = job.mixture(f)
        job.sample(logs, autos)
    return job


def explained_edge(rng, tags):
    job, curves = standard_model(rng)
    C = len(job.minerals)
    k = rng.randrange(len(job.logs))
    top = near(rng, 1e-7, 1e-9)
    coefficients = [rng.uniform(-1e-7, 1e-7) for _ in range(C)]
    coefficients[rng.randrange(C)] = top * rng.choice([1, -1])
    relation = rng.choice([0, 1, -1])
    job.logs[k] = (relation, job.logs[k][1], 0, coefficients, None)
    tags.append(f"row={k}:{top!r}:{relation}")
    if rng.random() < 0.5:
        job.settings += ["METRIC_COMPUTE_VERSION 343", penalty(8, 1, 0.5, 1.0)]
    for _ in range(rng.randint(1, 6)):
        logs, autos = job.mixture(random_fractions(rng, C))
        logs[k] = rng.choice([1, -1]) * near(rng, rng.choice([1e-7, 1e-7, 2e-7, 0.0]), 1e-9)
        job.sample(logs, autos)
    return job


def bound_search(rng, tags, inequality_logs, loops, first_valid, negative, v343):
    """The five minerals with their bound rows, some logs inequalities, the
    search's level limit and first-valid rule, and mixtures with negative
    fractions."""
    job, curves = standard_model(rng, curves=CURVES, minerals=["quartz", "calcite", "dolomite", "clay", "water"])
    bound_rows(job)
    for r in rng.sample(range(5), rng.randint(*inequality_logs)):
        row = job.logs[r]
        job.logs[r] = (rng.choice([1, -1]),) + row[1:]
    levels = rng.randint(*loops)
    job.settings += [f"SOLVER_CONSTRAINT_LOOPS {levels}", f"SOLVER_ACCEPT_FIRST_VALID {rng.choice(first_valid)}"]
    if rng.random() < v343:
        job.settings.append("METRIC_COMPUTE_VERSION 343")
    tags.append(f"loops={levels}")
    for _ in range(rng.randint(1, 6)):
        logs, autos = job.mixture(random_fractions(rng, 5, negative=rng.randint(*negative)))
        job.sample(logs, autos)
    return job


def candidate_limit(rng, tags):
    return bound_search(rng, tags, (0, 2), (2, 6), [0, 0, 1], (2, 4), 0.0)


def cache_edge(rng, tags):
    job, curves = standard_model(rng, curves=["RHOB", "NPHI", "PE", "DT"], minerals=["quartz", "calcite", "water"])
    several = rng.random() < 0.4
    if several:
        bound_rows(job)
        vectors = rng.randint(40, 130)
    else:
        vectors = rng.randint(250, 262)
    tags.append(f"tolerance-vectors={vectors}")
    base = [row[1] for row in job.logs]
    for i in range(vectors):
        f = random_fractions(rng, 3, negative=1 if several and rng.random() < 0.5 else 0)
        logs, autos = job.mixture(f)
        tolerances = [t * (1.0 + 0.003 * i) if r == 0 else -1.0 for r, t in enumerate(base)]
        job.sample(logs, autos, tolerances)
    job.generations = (1, 2)
    return job


def condition_edge(rng, tags):
    """Diagonal logs whose ratio, the model's condition, is 1e4 to within a
    few units."""
    minerals = ["quartz", "calcite"]
    job = Job(minerals)
    small = near(rng, 1e-4, 1e-9)
    job.log([1.0, 0.0], tolerance=1.0)
    job.log([0.0, small], tolerance=1.0)
    job.auto([1.0, 1.0], relation=1, tolerance=0.01)
    tags.append(f"small={small!r}")
    for _ in range(rng.randint(1, 4)):
        logs, autos = job.mixture(random_fractions(rng, 2))
        job.sample(logs, [1.0])
    return job


def huge_values(rng, tags):
    """A row, or one mineral's coefficient of it, from 1e98 to 1e101 in
    magnitude (the device takes values up to 1e100), with a tolerance of
    the same size, or small, in the model or in the samples."""
    job, curves = standard_model(rng)
    C = len(job.minerals)
    k = rng.randrange(len(job.logs))
    scale = 10.0 ** rng.uniform(98.0, 101.0)
    if rng.random() < 0.5:
        big = [v * scale for v in job.logs[k][3]]
        tags.append(f"row={k}")
    else:
        big = list(job.logs[k][3])
        big[rng.randrange(C)] = scale * rng.choice([1, -1])
        tags.append(f"coefficient={k}")
    tolerance = rng.choice([scale, scale * 0.01, 1.0, 1e-4 * scale])
    job.logs[k] = (job.logs[k][0], tolerance, 0, big, None)
    own = rng.choice([None, scale, 1.0, 1e-4])
    tags.append(f"scale={scale:.3g} tolerance={tolerance:.3g} sample-tolerance={own}")
    if rng.random() < 0.5:
        metric_lines(rng, job, tags)
        job.settings.append(penalty(rng.choice([1, 3, 8]), 1, rng.choice([0.0, -0.01, 0.3, 1.0]), 1.5))
    for _ in range(rng.randint(1, 5)):
        logs, autos = job.mixture(random_fractions(rng, C, negative=rng.choice([0, 1])))
        logs[k] *= 1.0 + rng.uniform(-1e-3, 1e-3)
        tolerances = [-1.0] * len(job.logs)
        if own is not None:
            tolerances[k] = own
        job.sample(logs, autos, tolerances)
    return job


def tie_edge(rng, tags):
    job, curves = standard_model(rng, curves=["RHOB", "NPHI", "PE", "DT", "GR"])
    C = len(job.minerals)
    bound_rows(job)
    job.settings += ["METRIC_COMPUTE_VERSION 343" if rng.random() < 0.7 else "METRIC_FLAG_PENALTY_COEFF 1",
                     penalty(rng.choice([1, 2]), 1, rng.choice([-0.01, 0.0, -0.05]), 1.5)]
    if rng.random() < 0.3:
        job.settings.append("SOLVER_ACCEPT_FIRST_VALID 0")
    tiny = rng.random() < 0.3
    for _ in range(rng.randint(1, 6)):
        j = rng.randrange(C)
        f = [0.0] * C
        f[j] = rng.uniform(0.5, 2.0)
        others = [c for c in range(C) if c != j]
        for c in rng.sample(others, rng.randint(0, len(others))):
            f[c] = -rng.uniform(0.0, 0.05)
        logs, autos = job.mixture(f)
        if tiny:
            logs = [v * 1e-10 for v in logs]
        job.sample(logs, [1.0] + [0.0] * (len(job.autos) - 1))
    tags.append("tiny" if tiny else "single-mineral")
    return job


def first_valid_edge(rng, tags):
    return bound_search(rng, tags, (0, 0), (1, 5), [0, 1], (0, 3), 0.5)


def log_tolerance_edge(rng, tags):
    job, curves = standard_model(rng)
    L = len(job.logs)
    r = rng.randrange(L)
    edge = rng.choice([1e-4, 1e-7])
    if rng.random() < 0.3:
        t = near(rng, 1e-7, 1e-9)
        job.logs[r] = job.logs[r][:1] + (t,) + job.logs[r][2:]
        tags.append(f"model-tolerance={t!r}")
    for _ in range(rng.randint(1, 5)):
        logs, autos = job.mixture(random_fractions(rng, len(job.minerals)))
        tolerances = [-1.0] * L
        tolerances[r] = near(rng, edge, 1e-9)
        job.sample(logs, autos, tolerances)
    tags.append(f"sample-tolerance-edge={edge:g}")
    return job


def caps_edge(rng, tags):
    job, curves = standard_model(rng)
    C = len(job.minerals)
    cap = 4294967295.0
    which = rng.choice(["error", "penalty", "product"])
    tags.append(which)
    if which != "error":
        job.settings += ["METRIC_COMPUTE_VERSION 343", "METRIC_PENALTY_COEFF 1e-9"]
    for _ in range(rng.randint(1, 4)):
        f = random_fractions(rng, C)
        logs, autos = job.mixture(f)
        r = rng.randrange(len(job.logs))
        t = job.logs[r][1]
        if which == "error":
            logs[r] += near(rng, cap, 1e-9) * t
        elif which == "penalty":
            job.settings.append(penalty(3, 1, 0.0, near(rng, cap, 1e-9)))
        else:
            logs[r] += rng.uniform(1e3, 1e5) * t
            job.settings.append(penalty(3, 1, 0.0, near(rng, cap, 1e-9) / 1e4))
        job.sample(logs, autos)
    return job


def shipped_well():
    """[(depth, [RHOB NPHI PE DT GR] or None when one is missing)] of the shipped well."""
    path = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples", "42303347740000.job")
    return [(d, None if None in logs else logs) for d, logs in tx4job.job_samples(path, len(CURVES))]


def real_well_343(rng, tags):
    well = [s for s in shipped_well() if s[1] is not None]
    minerals = ["quartz", "calcite", "dolomite", "clay", "water"]
    job, curves = standard_model(rng, curves=CURVES, minerals=minerals, free=rng.choice([0.0, 0.05, 0.15]))
    if rng.random() < 0.4:
        bound_rows(job)
        tags.append("bounds")
    way = rng.choice(["window", "every", "shuffled"])
    n = rng.randint(20, 400)
    if way == "window":
        start = rng.randrange(len(well) - n)
        chosen = well[start:start + n]
    elif way == "every":
        step = rng.randint(2, 8)
        chosen = well[rng.randrange(step)::step][:n]
    else:
        chosen = rng.sample(well, n)
    tags.append(f"{way}x{len(chosen)}")
    job.settings.append("METRIC_COMPUTE_VERSION 343")
    if rng.random() < 0.5:
        job.settings.append("METRIC_INTERPOLATE_PENALTIES 1")
        tags.append("interpolate")
    job.settings.append("METRIC_PENALTY_COEFF 1")
    if rng.random() < 0.5:
        job.settings += ["METRIC_FLAG_PENALTY_COEFF 1", "METRIC_FLAG_NO_PENALTY_COEFF 0.5"]
        tags.append("flags")
    for e in rng.sample([1, 2, 3, 4, 8, 9], rng.randint(1, 6)):
        if e in (1, 2):
            T = rng.choice([0.0, 0.0, -5e-6, 5e-6, -1e-5, -0.01, -0.02, 0.02])
        elif e in (3, 4):
            T = rng.choice([0.0, 5e-6, 0.2, 0.35, 0.45])
        else:
            T = rng.choice([0.0, 0.0, 5e-6, 0.5, 1.0, 3.0])
        job.settings.append(penalty(e, 1, T, rng.choice([1.5, 0.5, 2.0])))
        tags.append(f"penalty={e}:{T:g}")
    for depth, logs in chosen:
        job.sample(logs)
    job.generations = (rng.randint(2, 5), rng.randint(1, 3))
    return job


BUILDERS = {"penalty-thresholds": penalty_thresholds, "hs-sum-edge": hs_sum_edge, "singular-cut": singular_cut,
            "combination-cut": combination_cut, "second-truncation-edge": second_truncation_edge,
            "explained-edge": explained_edge, "candidate-limit": candidate_limit, "cache-edge": cache_edge,
            "condition-edge": condition_edge, "huge-values": huge_values, "tie-edge": tie_edge,
            "first-valid-edge": first_valid_edge, "log-tolerance-edge": log_tolerance_edge, "caps-edge": caps_edge,
            "real-well-343": real_well_343}


def edge_job(family, seed):
    """(job text, tags) of a seed of an edge family."""
    rng = random.Random(f"edge {family} {seed}")
    tags = [f"family={family}"]
    job = BUILDERS[family](rng, tags)
    tags.append(f"samples={len(job.samples)}")
    return job.text(seed, "out-1.rslt", rng), tags
