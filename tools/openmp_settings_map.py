#!/usr/bin/env python3
"""Maps the OpenMP run-time's settings that end a process.

A small OpenMP program, built against the run-time under test, is run once
per setting, value and team size, with nothing else in its environment; the
runs that do not end with status 0 are listed: ended by a signal (the
run-time's fatal errors abort, some values make it fault), with another
status, or not ended within the time allowed. The settings are the names
that the run-time's library holds (KMP_*, OMP_*, GOMP_*); the values are
probes of the kinds a setting takes (numbers at the edges of an int, sizes,
lists, places, words, nothing). The probe program uses the run-time as the
sample loops do: a team of the size asked for, a dynamic team, a static
loop, a critical section, a barrier and atomics, then a normal end (which
runs the run-time's own clean-up, where some settings fault). Settings are
run one at a time: one that ends the process only beside another is not
found.

With --program, each finding is run again through Tolvanexium4K on a job
of 256 samples, with the largest team it ended the probe at in
OMP_NUM_THREADS (and KMP_DYNAMIC_MODE=thread_limit, so that the sample
loops have that team on a busy machine), to show whether the program takes
the setting out ("ignored", its warning) or still ends so: what the
start-up's table of settings (source/startup/OpenMpSettings.cpp) has to
cover.

To map another version of the run-time (after an upgrade of libomp, or for
libgomp), build the program against it and rerun this tool on its library,
then bring the table and the README's list in line with what it finds:
    python3 tools/openmp_settings_map.py --library /usr/lib/llvm-NN/lib/libomp.so \\
        --program build/release/source/Tolvanexium4K
    python3 tools/openmp_settings_map.py --gnu --program build/release-libgomp/source/Tolvanexium4K
It takes a few minutes (-j sets the runs at once).
"""
import argparse
import concurrent.futures
import glob
import os
import re
import signal
import subprocess
import sys
import tempfile

PROBE = r"""
#include <omp.h>
#include <cstdio>
#include <cstdlib>
#if defined(PROBE_LLVM)
extern "C" void kmp_set_blocktime(int milliseconds);
#endif
int main(int argc, char** argv) {
  const int team = argc > 1 ? std::atoi(argv[1]) : 1;
#if defined(PROBE_LLVM)
  kmp_set_blocktime(0);
#endif
  double sum = 0;
#pragma omp parallel num_threads(team)
  {
  }
  omp_set_dynamic(1);
#pragma omp parallel for schedule(static) num_threads(team) reduction(+ : sum)
  for (int i = 0; i < 1000; ++i) sum += i;
  omp_set_dynamic(0);
#pragma omp parallel num_threads(team)
  {
#pragma omp critical
    sum += 1;
#pragma omp barrier
#pragma omp atomic
    sum += 1;
  }
  std::printf("%g\n", sum);
  return 0;
}
"""

# Values of every kind the settings take, and values at the edges of the
# run-time's readers.
VALUES = [
    "", " ", "0", "00", " 0", "1", "2", "3", "4", "-1", "abc", "1x", "0x10", "1.5", "true", "false",
    "2147483647", "2147483648", "-2147483648", "4294967296", "99999999999", "99999999999999999999999",
    "100", "32k", "1T", "0k", "2 3", ",", "0,0", "1,0", "2,abc",
    "threads(2147483648)", "{0}:2147483648", "{0:2}:2:-2147483648", "0-2147483648",
    "explicit,proclist=[2147483648]", "compact,2147483648", "no-such-file", "/dev/null",
]

# A job for --program: enough samples for the sample loops' teams.
SAMPLES = 256
JOB = """BATCH_SETTINGS_BEGIN
FORMAT 348
OPTIMIZATION_COUNT 1
BATCH_SETTINGS_END
OPTIMIZATION_BEGIN 1
SETTINGS_BEGIN
INPUT_SAMPLE_COUNT %d
INPUT_USE_SAMPLE_RANGE 1 %d
MODEL_NUMS_LOG_AUTO_ROWS 1 0
MODEL_NUM_MINERALS_COLUMNS 1
MODEL_MINIMUM_VALUE 1
MODEL_MAXIMUM_VALUE 1
MODEL_INITIAL_VALUE 1
OUTPUT_RESULTS r.txt
SETTINGS_END
DATA_BEGIN samples
""" % (SAMPLES, SAMPLES) + "1 0 0 0 0 0 0 0 0 100 1 1 -1\n" * SAMPLES


def library_names(library):
    with open(library, "rb") as f:
        data = f.read()
    found = re.findall(rb"(?<![A-Za-z0-9_])(?:KMP|OMP|GOMP)_[A-Z0-9_]{2,}(?![A-Za-z0-9_])", data)
    return sorted({name.decode() for name in found})


def default_llvm_library():
    found = sorted(glob.glob("/usr/lib/llvm-*/lib/libomp.so"))
    return found[-1] if found else None


def build_probe(folder, library, gnu):
    source = os.path.join(folder, "probe.cpp")
    with open(source, "w") as f:
        f.write(PROBE)
    probe = os.path.join(folder, "probe")
    if gnu:
        command = ["g++", "-O1", "-fopenmp", source, "-o", probe]
    else:
        objects = os.path.join(folder, "probe.o")
        subprocess.run(["g++", "-O1", "-fopenmp", "-DPROBE_LLVM", "-c", source, "-o", objects], check=True)
        command = ["g++", objects, "-o", probe, library, "-Wl,-rpath," + os.path.dirname(library), "-lpthread"]
    subprocess.run(command, check=True)
    return probe


def outcome(command, environment, cwd, timeout):
    """'ok', 'ignored' (the program's warning, status 0), or how the run ended."""
    try:
        r = subprocess.run(command, env=environment, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=timeout)
    except subprocess.TimeoutExpired:
        return "no end within %g s" % timeout
    if r.returncode < 0:
        return "ends by " + signal.Signals(-r.returncode).name
    if r.returncode != 0:
        return "ends with status %d" % r.returncode
    return "ignored" if b"OpenMP setting ignored" in r.stdout else "ok"


def base_environment():
    return {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}


def shown(value):
    return '"' + value.encode("unicode_escape").decode().replace('"', '\\"') + '"'


def program_outcome(program, name, value, team, timeout):
    with tempfile.TemporaryDirectory(prefix="tx4-settings-") as folder:
        with open(os.path.join(folder, "job.txt"), "w") as f:
            f.write(JOB)
        environment = base_environment()
        # Teams of the size asked for, whatever the machine's load.
        environment["KMP_DYNAMIC_MODE"] = "thread_limit"
        environment["OMP_NUM_THREADS"] = str(team)
        environment[name] = value
        return outcome([program, "job.txt"], environment, folder, timeout)


def main():
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)  # ends quietly when the reader of the map does
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--library", help="the libomp to map (default: the newest /usr/lib/llvm-*/lib/libomp.so)")
    parser.add_argument("--gnu", action="store_true", help="map GNU libgomp (the compiler's own) instead")
    parser.add_argument("--teams", default="1,2,3,4,5,8", help="team sizes to run (default 1,2,3,4,5,8)")
    parser.add_argument("--names", help="only these settings, comma-separated")
    parser.add_argument("--program", help="also run each finding through this Tolvanexium4K")
    parser.add_argument("--timeout", type=float, default=10.0, help="seconds a run may take (default 10)")
    parser.add_argument("-j", "--jobs", type=int, default=3, help="runs at once (default 3)")
    args = parser.parse_args()

    if args.gnu:
        library = subprocess.run(["g++", "-print-file-name=libgomp.so.1"], capture_output=True, text=True,
                                 check=True).stdout.strip()
    else:
        library = args.library or default_llvm_library()
    if not library or not os.path.exists(library):
        sys.exit("no run-time library found: give --library")
    library = os.path.realpath(library)
    names = args.names.split(",") if args.names else library_names(library)
    teams = [int(t) for t in args.teams.split(",")]

    with tempfile.TemporaryDirectory(prefix="tx4-openmp-map-") as folder:
        probe = build_probe(folder, library, args.gnu)
        cases = [(name, value, team) for name in names for value in VALUES for team in teams]

        def run(case):
            name, value, team = case
            environment = base_environment()
            environment[name] = value
            return case, outcome([probe, str(team)], environment, folder, args.timeout)

        # How the runs of each setting and value ended, and at which teams
        # (a run-time's fatal error may end its process in more than one way).
        endings = {}
        with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
            for (name, value, team), how in pool.map(run, cases):
                if how != "ok":
                    endings.setdefault((name, value), {}).setdefault(how, []).append(team)

    print("# %s: %d settings, %d values, teams %s" % (library, len(names), len(VALUES), args.teams))
    for (name, value), hows in sorted(endings.items()):
        line = "%s=%s: " % (name, shown(value))
        line += "; ".join("%s at teams %s" % (how, ",".join(str(t) for t in sorted(at)))
                          for how, at in sorted(hows.items()))
        if args.program:
            team = max(max(at) for at in hows.values())
            line += "; the program: " + program_outcome(os.path.abspath(args.program), name, value, team,
                                                        args.timeout * 3)
        print(line, flush=True)


if __name__ == "__main__":
    main()
