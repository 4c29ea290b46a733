#!/usr/bin/env python3
"""Convert a LAS 1.2 or 2.0 well file into a Tolvanexium4K job.

Curves are chosen by mnemonic: each model curve (RHOB, NPHI, PE, DT, GR)
takes the first LAS curve whose mnemonic is one of its aliases, or the one
named with --map (for example --map DT=DTC). Values equal to the file's NULL
value (or the usual -999.25) are written as the missing code -999.25, and so
are values far outside a curve's physical range (an absent-value code the
header does not declare, such as -9999), with a warning that names the curve
and how many. A neutron porosity in percent (unit PU or %) is turned into a
fraction (limestone units, v/v), a slowness in us/m into us/ft and a density
in kg/m3 into g/cm3.

The model is the quartz, calcite, dolomite, clay, water model of
tools/tx4job.py, searched around typical responses and never beyond the
published range of a mineral's response; the job runs G2. On success one
line tells what was written and the command that runs it.

Example:
    tools/las_to_job.py well.las -o well.job --top 6000 --bottom 6500
"""

import argparse
import math
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tx4job  # noqa: E402

ALIASES = {
    "RHOB": ["RHOB", "RHOZ", "DEN", "ZDEN", "DENS", "RHO"],
    "NPHI": ["NPHI", "TNPH", "NPOR", "CNC", "NPHIL", "PHIN", "NEU"],
    "PE": ["PE", "PEF", "PEFZ", "PEFL", "PDPE"],
    "DT": ["DT", "DTC", "DTCO", "AC", "DT4P", "DTP"],
    "GR": ["GR", "SGR", "CGR", "GRC", "GRD", "GAM"],
}
DEPTH_MNEMONICS = ["DEPT", "DEPTH", "MD"]

# Values beyond these (in the units of the model, after conversion) are no
# measurement of the curve: they are taken as missing.
# A photoelectric factor of 0 is no rock's (water's is 0.36): a file's
# filler for an absent value.
PHYSICAL = {"RHOB": (1.0, 3.5, "g/cm3"), "NPHI": (-0.15, 1.5, "v/v"), "PE": (0.05, 20.0, "b/e"),
            "DT": (30.0, 250.0, "us/ft"), "GR": (0.0, 2000.0, "API")}

# Unit names (upper case) and the factor that brings a value into the model's unit.
UNIT_FACTORS = {"NPHI": {"PU": 0.01, "%": 0.01, "P.U.": 0.01},
                "DT": {"US/M": 0.3048, "USEC/M": 0.3048},
                "RHOB": {"K/M3": 0.001, "KG/M3": 0.001}}

# Unit names (upper case) of values already in the model's unit; a curve with
# a unit outside these and UNIT_FACTORS is taken in the model's unit, with a
# warning.
MODEL_UNITS = {"RHOB": {"G/C3", "G/CC", "G/CM3", "GM/CC", "GR/CC", "G/CM^3", "G/CM**3"},
               "NPHI": {"V/V", "DEC", "DECP", "FRAC", "FRACTION", "CFCF", "CF/CF", "M3/M3", "FT3/FT3"},
               "PE": {"B/E", "B/EL", "BARN/E", "BARNS/E", "B/ELEC"},
               "DT": {"US/F", "US/FT", "USEC/F", "USEC/FT", "US/FOOT"},
               "GR": {"GAPI", "API"}}

# Absent-value codes that files use without declaring them.
COMMON_NULLS = (-999.25, -999.0, -9999.0, -99999.0, 9999.0, -999.25 * 10)

def program():
    """The program as the README builds it, as a path from here."""
    built = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "build", "release", "source",
                         "Tolvanexium4K")
    path = os.path.relpath(built)
    return path if path.startswith(("/", "../")) else "./" + path


class LasError(Exception):
    pass


def parse_header_line(line):
    """(mnemonic, unit, value) of a header line 'MNEM.UNIT  VALUE : DESCRIPTION'."""
    dot = line.find(".")
    if dot < 0:
        return None
    mnem = line[:dot].strip().upper()
    rest = line[dot + 1:]
    # The unit ends at the first blank after the dot; the value runs to the
    # last colon (times and dates may contain colons).
    space = rest.find(" ")
    unit = rest[:space] if space >= 0 else rest
    colon = rest.rfind(":")
    value = rest[len(unit):colon if colon >= 0 else len(rest)].strip()
    return mnem, unit.strip(), value


def read_las(path):
    """{'null', 'wrap', 'curves': [(mnemonic, unit)], 'rows': [[values]]}."""
    with open(path, "r", errors="replace") as f:
        lines = f.read().splitlines()
    section, null, wrap, curves, data = None, -999.25, False, [], []
    for number, raw in enumerate(lines, 1):
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        if line.startswith("~"):
            section = line[1:2].upper()
            continue
        if section == "V":
            h = parse_header_line(line)
            if h and h[0] == "WRAP":
                wrap = h[2].split()[0].upper() == "YES" if h[2] else False
            if h and h[0] == "VERS" and h[2] and not h[2].split()[0].startswith(("1.2", "2.0", "2")):
                raise LasError(f"unsupported LAS version {h[2]}")
        elif section == "W":
            h = parse_header_line(line)
            if h and h[0] == "NULL":
                try:
                    null = float(h[2].split()[0])
                except (ValueError, IndexError):
                    # LAS 1.2 may put the value after the colon.
                    pass
        elif section == "C":
            h = parse_header_line(line)
            if h:
                curves.append((h[0], h[1]))
        elif section == "A":
            values = []
            for token in line.split():
                try:
                    values.append(float(token))
                except ValueError:
                    hint = (": decimals are written with a point" if re.fullmatch(r"[-+]?\d*,\d+", token)
                            else "")
                    raise LasError(f"line {number}: not a number in the data: {token!r}{hint}")
            data.append((number, values))
    if not curves:
        raise LasError("no ~Curve section")
    n = len(curves)
    if not wrap:
        # One line per depth: a line of another length would shift every
        # value after it into the wrong curve.
        for number, values in data:
            if len(values) != n:
                raise LasError(f"line {number}: {len(values)} values where the ~Curve section names {n} curves. "
                               f"An absent value is written as the NULL value ({number_text(null)}), not left "
                               f"blank; a file of several lines per depth says WRAP. YES")
    numbers = [v for _, values in data for v in values]
    if len(numbers) % n:
        raise LasError(f"{len(numbers)} data values do not fill rows of {n} curves")
    # Wrapped or not, the data are the curve values in order, one depth after
    # another.
    rows = [numbers[i:i + n] for i in range(0, len(numbers), n)]
    return {"null": null, "wrap": wrap, "curves": curves, "rows": rows}


def choose_curves(las, wanted, mapping):
    """Column index of each wanted model curve."""
    names = [c[0] for c in las["curves"]]
    chosen = {}
    for curve in wanted:
        candidates = [mapping[curve]] if curve in mapping else ALIASES.get(curve, [curve])
        found = next((names.index(a.upper()) for a in candidates if a.upper() in names), None)
        if found is None:
            raise LasError(f"no curve for {curve} (looked for {', '.join(candidates)}; file has {', '.join(names)}); "
                           f"--map {curve}=MNEMONIC names it")
        chosen[curve] = found
    return chosen


def is_null(value, null):
    return not math.isfinite(value) or abs(value - null) < 1e-6 or abs(value - tx4job.MISSING) < 1e-6


def is_absent_depth(depth, null):
    return is_null(depth, null) or any(abs(depth - code) < 1e-6 for code in COMMON_NULLS)


def number_text(x):
    return tx4job.number(x, 4)


def convert(las, curves, mapping, top=None, bottom=None, every=1, well=1, warn=None):
    """The samples (well, carried, depth, logs) of the depth window, and the
    LAS mnemonic of each curve. Values outside a curve's physical range become
    missing; `warn` is told of each such curve."""
    names = [c[0] for c in las["curves"]]
    depth_index = next((names.index(d) for d in DEPTH_MNEMONICS if d in names), 0)
    depth_unit = las["curves"][depth_index][1]
    columns = choose_curves(las, curves, mapping)
    scale = {curve: UNIT_FACTORS.get(curve, {}).get(las["curves"][i][1].upper(), 1.0) for curve, i in columns.items()}

    def value(row, curve):
        """The curve's value in the model's unit, or None when absent."""
        raw = row[columns[curve]]
        if is_null(raw, las["null"]):
            return None
        low, high, _ = PHYSICAL[curve]
        v = raw * scale[curve]
        return v if low <= v <= high else None

    samples = []
    kept = 0
    absent_depths = 0
    depths = []
    outside = {curve: [] for curve in curves}
    present = {curve: 0 for curve in curves}
    complete_depths = []  # depths of the file with a value of every curve
    for row in las["rows"]:
        depth = row[depth_index]
        if is_absent_depth(depth, las["null"]):
            absent_depths += 1
            continue
        depths.append(depth)
        if all(value(row, curve) is not None for curve in curves):
            complete_depths.append(depth)
        if (top is not None and depth < top) or (bottom is not None and depth > bottom):
            continue
        kept += 1
        if (kept - 1) % every:
            continue
        logs = []
        for curve in curves:
            raw = row[columns[curve]]
            v = None if is_null(raw, las["null"]) else raw * scale[curve]
            if v is not None:
                present[curve] += 1
                low, high, _ = PHYSICAL[curve]
                if not low <= v <= high:
                    outside[curve].append(raw)
                    v = None
            logs.append(v)
        samples.append((well, len(samples) + 1, depth, logs))
    if not samples:
        if not depths:
            raise LasError("the file holds no depth with a value")
        window = (f"from {number_text(top)} to {number_text(bottom)}" if top is not None and bottom is not None
                  else f"from {number_text(top)} down" if top is not None else f"down to {number_text(bottom)}")
        raise LasError(f"no depth {window}: the file's depths run from {number_text(min(depths))} to "
                       f"{number_text(max(depths))} {depth_unit} (--top and --bottom choose the window)")
    if warn and absent_depths:
        warn(f"{absent_depths} depth line{'s' if absent_depths > 1 else ''} without a depth value left out")
    seen, repeated = set(), []
    for s in samples:
        if s[2] in seen:
            repeated.append(s[2])
        seen.add(s[2])
    if warn and repeated:
        many = len(repeated) > 1
        warn(f"{len(repeated)} depth line{'s repeat' if many else ' repeats'} a depth before {'them' if many else 'it'} "
             f"(first {number_text(repeated[0])} {depth_unit}); each is a sample of its own")
    for curve in curves:
        mnemonic, file_unit = las["curves"][columns[curve]]
        known = MODEL_UNITS[curve] | set(UNIT_FACTORS.get(curve, {}))
        if warn and file_unit and file_unit.upper() not in known:
            what = f"{curve} ({mnemonic})" if mnemonic != curve else curve
            others = f" (the converter converts {', '.join(UNIT_FACTORS[curve])})" if curve in UNIT_FACTORS else ""
            warn(f"{what}: its unit {file_unit} is not one the converter knows; its values are taken as "
                 f"{PHYSICAL[curve][2]}{others}")
    for curve in curves:
        values = outside[curve]
        if not values:
            continue
        low, high, unit = PHYSICAL[curve]
        mnemonic, file_unit = las["curves"][columns[curve]]
        common = max(set(values), key=values.count)
        what = f"{curve} ({mnemonic})" if mnemonic != curve else curve
        hint = (f", mostly {number_text(common)}: an absent-value code the header does not declare (NULL is "
                f"{number_text(las['null'])})" if any(abs(common - c) < 1e-6 for c in COMMON_NULLS) else "")
        if 2 * len(values) > present[curve]:
            raise LasError(f"{what}: {len(values)} of its {present[curve]} values lie outside {number_text(low)} "
                           f"to {number_text(high)} {unit}{hint}. Is its unit ({file_unit or 'none'}) right, or is "
                           f"it another curve (--map {curve}=MNEMONIC)?")
        if warn:
            warn(f"{what}: {len(values)} value{'s' if len(values) > 1 else ''} outside {number_text(low)} to "
                 f"{number_text(high)} {unit} taken as missing{hint}")
    if all(any(v is None for v in s[3]) for s in samples):
        # Every sample would be left out of the search: it would fit nothing.
        counts = ", ".join(f"{curve} {sum(1 for s in samples if s[3][k] is not None)}"
                           for k, curve in enumerate(curves))
        where = (f"Every curve has a value at depths from {number_text(min(complete_depths))} to "
                 f"{number_text(max(complete_depths))} {depth_unit} (--top and --bottom choose the window)"
                 if complete_depths else
                 "No depth of the file has a value of every curve: leave out a curve that lacks them (--curves) or "
                 "name another (--map)")
        raise LasError(f"none of the {len(samples)} depths of the window has a value of every curve (values of "
                       f"{counts}), so the search would have nothing to fit. {where}")
    return samples, {c: names[i] for c, i in columns.items()}, depth_unit


def fewer_minerals(curves, minerals):
    """The minerals a job of these curves can tell apart: water and the first
    solids, as many as there are curves."""
    solids = [m for m in minerals if m != "water"]
    keep = solids[:max(len(curves) - ("water" in minerals), 1)]
    return keep + (["water"] if "water" in minerals else [])


def too_few_curves(message, curves, minerals):
    """The refusal of too many minerals, with a smaller set that works when
    there is one (a single curve tells no two minerals apart)."""
    fewer = fewer_minerals(curves, minerals)
    return message if len(fewer) >= len(minerals) else f"{message}, or fewer minerals (--minerals {','.join(fewer)})"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("las", help="LAS 1.2 or 2.0 file")
    parser.add_argument("-o", "--output", required=True, help="job file to write")
    parser.add_argument("--curves", default="RHOB,NPHI,PE,DT,GR",
                        help="comma-separated model curves, from " + ",".join(tx4job.RESPONSES))
    parser.add_argument("--map", action="append", default=[], metavar="CURVE=MNEMONIC",
                        help="take a model curve from the LAS curve of this mnemonic")
    parser.add_argument("--top", type=float, help="shallowest depth kept")
    parser.add_argument("--bottom", type=float, help="deepest depth kept")
    parser.add_argument("--every", type=int, default=1, help="keep every n-th depth")
    parser.add_argument("--minerals", default=",".join(tx4job.MINERALS),
                        help="comma-separated minerals, from " + ",".join(tx4job.MINERALS))
    parser.add_argument("--free", type=int,
                        help="responses searched per solid mineral (default and most: curves + 1 - minerals)")
    parser.add_argument("--population", type=int, default=20)
    parser.add_argument("--generations", type=int, default=10)
    parser.add_argument("--seed", type=int, default=12345, help="G2 random number seed")
    parser.add_argument("--search", type=float, default=0.15,
                        help="half-width of each coefficient's interval, as a share of its curve's response spread; "
                             "never beyond the published range of the mineral's response")
    parser.add_argument("--results", help="results file named in the job (default: the job name with .rslt)")
    args = parser.parse_args(argv)

    curves = [c.strip().upper() for c in args.curves.split(",") if c.strip()]
    unknown = [c for c in curves if c not in tx4job.RESPONSES]
    if unknown or not curves:
        parser.error("unknown curve(s): " + ",".join(unknown) if unknown else "no curves")
    mapping = {}
    for item in args.map:
        key, sep, value = item.partition("=")
        if not sep or key.strip().upper() not in tx4job.RESPONSES or not value.strip():
            parser.error(f"--map expects CURVE=MNEMONIC, got {item!r}")
        mapping[key.strip().upper()] = value.strip().upper()
    minerals = [m.strip().lower() for m in args.minerals.split(",") if m.strip()]
    if [m for m in minerals if m not in tx4job.MINERALS] or len([m for m in minerals if m != "water"]) < 1:
        parser.error("minerals must be some of " + ",".join(tx4job.MINERALS) + ", with at least one solid")
    # The true responses of a real well are unknown: start from the typical
    # ones and let each searched coefficient move further than in a synthetic
    # job.
    try:
        lower, upper, initial = tx4job.coefficient_limits(curves, minerals, share=args.search, wrong=0.0,
                                                          free=args.free, ranges=tx4job.PUBLISHED_RANGES)
    except ValueError as e:
        parser.error(too_few_curves(str(e), curves, minerals))
    if args.every < 1 or args.population < 1 or args.generations < 1:
        parser.error("every, population and generations must be at least 1")

    def warn(text):
        print(f"las_to_job: warning: {text}", file=sys.stderr)

    try:
        las = read_las(args.las)
        samples, used, depth_unit = convert(las, curves, mapping, args.top, args.bottom, args.every, warn=warn)
    except OSError as e:
        print(f"las_to_job: cannot read {args.las}: {e.strerror}", file=sys.stderr)
        return 1
    except LasError as e:
        print(f"las_to_job: {e}", file=sys.stderr)
        return 1
    results = args.results or tx4job.results_name(args.output)
    comment = (f"Converted from {os.path.basename(args.las)} by tools/las_to_job.py: {len(samples)} samples, "
               f"depths {tx4job.number(samples[0][2], 4)} to {tx4job.number(samples[-1][2], 4)}.\n"
               "Curves " + " ".join(f"{c}={used[c]}" for c in curves)
               + f"; minerals {' '.join(minerals)}.")
    text = tx4job.job_text(curves, minerals, samples, results, args.population, args.generations,
                           args.seed, lower, upper, initial, comment=comment)
    try:
        with open(args.output, "w") as f:
            f.write(text)
    except OSError as e:
        print(f"las_to_job: cannot write {args.output}: {e.strerror}", file=sys.stderr)
        return 1
    missing = sum(1 for s in samples if any(v is None for v in s[3]))
    print(f"las_to_job: wrote {args.output}: {len(samples)} samples ({missing} with a missing log, which are left "
          f"out of the search), depths {number_text(samples[0][2])} to {number_text(samples[-1][2])} "
          f"{depth_unit or '(no unit)'}; run it with: {program()} {args.output} keep")
    return 0


if __name__ == "__main__":
    sys.exit(main())
