#!/usr/bin/env python3
"""tools/las_to_job.py as a user runs it: absent values declared in the LAS
header and absent values it does not declare, a depth window that holds no
depth, too few curves for the minerals, and the search limits of the job it
writes."""

import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOL = os.path.join(ROOT, "tools", "las_to_job.py")
sys.path.insert(0, os.path.join(ROOT, "tools"))
import tx4job  # noqa: E402

# NULL is declared as -999.25; the density also holds -9999 (undeclared) and
# the gamma ray -999 (undeclared), and the neutron is in percent.
LAS = """~VERSION INFORMATION
 VERS.                 2.0 :   CWLS LOG ASCII STANDARD - VERSION 2.0
 WRAP.                  NO :   One line per depth step
~WELL INFORMATION
 STRT.F            5000.0 :
 STOP.F            5002.5 :
 STEP.F               0.5 :
 NULL.            -999.25 :   NULL VALUE
~CURVE INFORMATION
 DEPT.F     :   DEPTH
 RHOB.G/C3  :   DENSITY
 NPHI.PU    :   NEUTRON
 PE  .B/E   :   PHOTOELECTRIC
 DT  .US/F  :   SONIC
 GR  .GAPI  :   GAMMA RAY
~A
 5000.0   2.45   25.0   2.9   80.0    60.0
 5000.5   -999.25 20.0  3.0   75.5    70.0
 5001.0   -9999  18.0   3.1   70.0    65.0
 5001.5   2.55   15.0   3.2   65.0   -999
 5002.0   2.60   12.0   3.3   60.0    40.0
 5002.5   -9999  10.0   3.4   58.0    35.0
"""

MISSING = -999.25


def run(*args):
    return subprocess.run([sys.executable, TOOL, *args], capture_output=True, text=True)


def read_job(path):
    """(settings: keyword -> values as text, sample lines as lists of floats)."""
    settings, samples, in_data = {}, [], False
    with open(path) as f:
        for line in f:
            words = line.split()
            if not words or words[0].startswith("#"):
                continue
            if in_data:
                if words[-1] == "/":
                    break
                samples.append([float(w) for w in words])
            elif words[0] == "DATA_BEGIN":
                in_data = True
            else:
                settings[words[0]] = words[1:]
    return settings, samples


class LasToJob(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.las = os.path.join(self.dir.name, "well.las")
        with open(self.las, "w") as f:
            f.write(LAS)
        self.job = os.path.join(self.dir.name, "well.job")

    def tearDown(self):
        self.dir.cleanup()

    def test_declared_and_undeclared_absent_values_are_missing_and_said(self):
        r = run(self.las, "-o", self.job)
        self.assertEqual(r.returncode, 0, r.stderr)
        # The undeclared codes are named, with the curve and how many.
        self.assertIn("RHOB: 2 values outside 1 to 3.5 g/cm3 taken as missing, mostly -9999: an absent-value "
                      "code the header does not declare (NULL is -999.25)", r.stderr)
        self.assertIn("GR: 1 value outside 0 to 2000 API taken as missing, mostly -999", r.stderr)
        self.assertNotIn("NPHI", r.stderr)
        # One line on success: what was written and how to run it.
        self.assertEqual(r.stdout.count("\n"), 1)
        self.assertIn("wrote " + self.job + ": 6 samples (4 with a missing log, which are left out of the "
                      "search), depths 5000 to 5002.5 F; run it with: ", r.stdout)
        self.assertTrue(r.stdout.rstrip().endswith("Tolvanexium4K " + self.job + " keep"), r.stdout)

        _, samples = read_job(self.job)
        self.assertEqual(len(samples), 6)
        logs = [s[10:15] for s in samples]
        self.assertEqual([l[0] for l in logs], [2.45, MISSING, MISSING, 2.55, 2.6, MISSING])
        self.assertEqual([l[1] for l in logs], [0.25, 0.2, 0.18, 0.15, 0.12, 0.1])  # percent to v/v
        self.assertEqual([l[4] for l in logs], [60.0, 70.0, 65.0, MISSING, 40.0, 35.0])
        # A sample with a missing log is left out of the metric.
        self.assertEqual([s[15] for s in samples], [1, 0, 0, 0, 1, 0])

    def test_a_photoelectric_factor_of_zero_is_missing(self):
        # Zero is a filler for an absent value here: no rock has it.
        with open(self.las, "w") as f:
            f.write(LAS.replace("   3.1   70.0", "   0.0   70.0").replace("   3.3   60.0", "   0   60.0"))
        r = run(self.las, "-o", self.job)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("PE: 2 values outside 0.05 to 20 b/e taken as missing", r.stderr)
        self.assertEqual([s[12] for s in read_job(self.job)[1]], [2.9, 3.0, MISSING, 3.2, MISSING, 3.4])

    def test_a_repeated_depth_is_named(self):
        # Two logging runs spliced with an overlap, say: each line stays a
        # sample, and the user is told.
        with open(self.las, "w") as f:
            f.write(LAS.replace(" 5002.0 ", " 5001.5 ").replace(" 5002.5 ", " 5001.5 "))
        r = run(self.las, "-o", self.job)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("2 depth lines repeat a depth before them (first 5001.5 F); each is a sample of its own",
                      r.stderr)
        self.assertEqual(len(read_job(self.job)[1]), 6)

    def test_a_depth_window_without_depths_names_the_files_range(self):
        r = run(self.las, "-o", self.job, "--top", "6000", "--bottom", "6500")
        self.assertEqual(r.returncode, 1)
        self.assertIn("no depth from 6000 to 6500: the file's depths run from 5000 to 5002.5 F", r.stderr)
        self.assertFalse(os.path.exists(self.job))

    def test_a_window_where_no_depth_has_every_curve_is_refused(self):
        # Each of these depths lacks the density or the gamma ray: the search
        # would fit nothing, and every score would be not a number.
        r = run(self.las, "-o", self.job, "--top", "5000.5", "--bottom", "5001.5")
        self.assertEqual(r.returncode, 1)
        self.assertIn("none of the 3 depths of the window has a value of every curve (values of RHOB 1, NPHI 3, "
                      "PE 3, DT 3, GR 2), so the search would have nothing to fit. Every curve has a value at depths "
                      "from 5000 to 5002 F", r.stderr)
        self.assertFalse(os.path.exists(self.job))
        # A curve without a value anywhere.
        with open(self.las, "w") as f:
            f.write("\n".join(l if not l.startswith(" 50") else "   ".join(l.split()[:3] + ["-999.25"] + l.split()[4:])
                              for l in LAS.split("\n")))
        r = run(self.las, "-o", self.job)
        self.assertEqual(r.returncode, 1)
        self.assertIn("(values of RHOB 3, NPHI 6, PE 0, DT 6, GR 5), so the search would have nothing to fit. No depth "
                      "of the file has a value of every curve: leave out a curve that lacks them (--curves)", r.stderr)

    def test_paths_that_cannot_be_read_or_written_are_named(self):
        missing = os.path.join(self.dir.name, "no-such.las")
        r = run(missing, "-o", self.job)
        self.assertEqual((r.returncode, r.stderr), (1, f"las_to_job: cannot read {missing}: No such file or "
                                                       "directory\n"))
        job = os.path.join(self.dir.name, "no-folder", "well.job")
        r = run(self.las, "-o", job)
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.endswith(f"las_to_job: cannot write {job}: No such file or directory\n"), r.stderr)

    def test_too_few_curves_name_a_smaller_set_of_minerals(self):
        r = run(self.las, "-o", self.job, "--curves", "RHOB,NPHI,DT")
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("3 curves cannot tell 5 minerals apart: give at least 5 curves, or fewer minerals "
                      "(--minerals quartz,calcite,water)", r.stderr)
        self.assertFalse(os.path.exists(self.job))
        # The set named is one the converter takes.
        self.assertEqual(run(self.las, "-o", self.job, "--curves", "RHOB,NPHI,DT", "--minerals",
                             "quartz,calcite,water").returncode, 0)
        # One curve tells no two minerals apart: no smaller set is named (it
        # named the set it was given).
        r = run(self.las, "-o", self.job, "--curves", "RHOB", "--minerals", "quartz,water")
        self.assertNotEqual(r.returncode, 0)
        self.assertTrue(r.stderr.endswith("1 curves cannot tell 2 minerals apart: give at least 2 curves\n"), r.stderr)

    def test_a_curve_not_found_says_how_to_name_it(self):
        r = run(self.las, "-o", self.job, "--map", "DT=DTCO")
        self.assertEqual(r.returncode, 1)
        self.assertIn("no curve for DT (looked for DTCO; file has DEPT, RHOB, NPHI, PE, DT, GR); --map DT=MNEMONIC "
                      "names it", r.stderr)

    def test_units_are_converted_or_an_unknown_one_is_named(self):
        # A slowness in us/m and a density in kg/m3 are converted; a unit the
        # converter does not know (here a slowness in us/m spelt otherwise,
        # whose values all lie within the range of us/ft) is named, with what
        # its values were taken as.
        def scaled(line):
            v = line.split()
            if len(v) != 6 or not v[0].startswith("50"):
                return line
            if float(v[1]) > 0:
                v[1] = f"{float(v[1]) * 1000:g}"
            v[4] = f"{float(v[4]) / 0.3048:.6f}"
            return " ".join(v)

        text = "\n".join(scaled(l) for l in LAS.replace("RHOB.G/C3 ", "RHOB.KG/M3").replace("DT  .US/F ", "DT  .US/M ")
                          .split("\n"))
        with open(self.las, "w") as f:
            f.write(text)
        r = run(self.las, "-o", self.job)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn("unit", r.stderr)
        first = read_job(self.job)[1][0]
        self.assertAlmostEqual(first[10], 2.45)
        self.assertAlmostEqual(first[13], 80.0, places=4)
        with open(self.las, "w") as f:
            f.write(LAS.replace("DT  .US/F ", "DT  .US/MT"))
        r = run(self.las, "-o", self.job)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("DT: its unit US/MT is not one the converter knows; its values are taken as us/ft (the "
                      "converter converts US/M, USEC/M)", r.stderr)

    def test_a_curve_mostly_out_of_range_is_refused(self):
        with open(self.las, "w") as f:
            f.write(LAS.replace("NPHI.PU", "NPHI.V/V"))  # percent written as a fraction
        r = run(self.las, "-o", self.job)
        self.assertEqual(r.returncode, 1)
        self.assertIn("NPHI: 6 of its 6 values lie outside -0.15 to 1.5 v/v. Is its unit (V/V) right", r.stderr)

    def test_a_data_line_of_another_length_is_refused_with_its_line(self):
        # A blank left for an absent value (here on each of six lines, so that
        # the values still fill whole depths) would shift every value after it
        # into the next curve; a decimal comma is no number.
        lines = LAS.split("\n")
        first = lines.index("~A") + 1
        blanked = ["   ".join(l.split()[:3] + [" " * 4] + l.split()[4:]) if first <= i < first + 6 else l
                   for i, l in enumerate(lines)]
        for text, message in (("\n".join(blanked), f"line {first + 1}: 5 values where the ~Curve section names 6 "
                                                      "curves. An absent value is written as the NULL value "
                                                      "(-999.25), not left blank"),
                              (LAS.replace(" 5002.0   2.60", " 5002.0   2,60"),
                               f"line {first + 5}: not a number in the data: '2,60': decimals are written with a "
                               "point")):
            with open(self.las, "w") as f:
                f.write(text)
            r = run(self.las, "-o", self.job)
            self.assertEqual(r.returncode, 1)
            self.assertIn(message, r.stderr)
            self.assertFalse(os.path.exists(self.job))
        # Wrapped, the depth's values may take several lines.
        wrapped = LAS.replace("WRAP.                  NO", "WRAP.                 YES")
        wrapped = wrapped.replace(" 5000.0   2.45   25.0   2.9   80.0    60.0", " 5000.0\n 2.45   25.0\n 2.9   80.0    60.0")
        with open(self.las, "w") as f:
            f.write(wrapped)
        self.assertEqual(run(self.las, "-o", self.job).returncode, 0)
        self.assertEqual(read_job(self.job)[1][0][10:15], [2.45, 0.25, 2.9, 80.0, 60.0])

    def test_the_search_stays_within_each_minerals_published_range(self):
        minerals = ["quartz", "calcite", "dolomite", "clay", "water"]
        curves = ["RHOB", "NPHI", "PE", "DT", "GR"]
        for search in ("0.15", "0.5"):
            self.assertEqual(run(self.las, "-o", self.job, "--search", search).returncode, 0)
            settings, _ = read_job(self.job)
            low = [float(v) for v in settings["MODEL_MINIMUM_VALUE"]]
            high = [float(v) for v in settings["MODEL_MAXIMUM_VALUE"]]
            start = [float(v) for v in settings["MODEL_INITIAL_VALUE"]]
            searched = 0
            for i, curve in enumerate(curves):
                for j, mineral in enumerate(minerals):
                    k = i * len(minerals) + j
                    lo, hi = tx4job.PUBLISHED_RANGES[mineral][curve]
                    self.assertTrue(lo <= low[k] <= start[k] <= high[k] <= hi, (search, curve, mineral))
                    searched += high[k] > low[k]
            self.assertEqual(searched, 4)  # one response of each solid


if __name__ == "__main__":
    unittest.main()
