#!/usr/bin/env python3
"""Checks that a case writer leaves a directory holding exactly its case,
whatever case the directory held before: for each pair of writers, writing
the second case over the first (after a run of the first, so that a stale
genout.dat lies there too) leaves the same case files as writing it into a
fresh directory, says what it removed, keeps the user's own files, and a run
then gives the same genout.dat byte for byte.

    case_writers_test.py EXPONENTIAL_PROGRAM EXAMPLE_INPUTS
"""
import os
import subprocess
import sys
from pathlib import Path

from scratch import scratch_dir

exponential, example_inputs = (str(Path(p).resolve()) for p in sys.argv[1:3])
write_inputs = Path(__file__).resolve().parent.parent / "examples" / "write_inputs.py"
env = {k: v for k, v in os.environ.items() if not k.startswith(("TESSARO_", "DIVEV_"))}
env["TESSARO_HOST_THREADS"] = "2"

# Small cases of each writer; each needs a source, a receiver and a few steps.
writers = {
    "check-case": [example_inputs, "check-case", "{dir}", "1", "136", "40", "12"],
    "write": [example_inputs, "write", "{dir}", "100", "80", "30"],
    "write_inputs.py": [sys.executable, str(write_inputs), "{dir}", "nX=60", "nY=50", "nT=30", "layers=0:1500:1000",
                        "source_x=20", "source_y=20", "receiver_at=40", "receiver_from=10", "receiver_to=40"],
}
# first case, second case, the files of the first that the second removes
rows = [
    ("check-case", "write", ["genout.dat", "icc.dat", "divev.dat", "icczero.dat", "icc_u.dat", "divev_u.dat",
                             "icc_w.dat", "divev_w.dat"]),
    ("check-case", "write_inputs.py", ["genout.dat", "icc.dat", "divev.dat", "icczero.dat", "icc_u.dat",
                                       "divev_u.dat", "icc_w.dat", "divev_w.dat"]),
    ("write", "write_inputs.py", ["genout.dat"]),
    ("write_inputs.py", "write", ["genout.dat"]),
]
failures = []


def check(ok, message):
    print(("ok    " if ok else "FAIL  ") + message, flush=True)
    if not ok:
        failures.append(message)


def write(writer, directory):
    command = [part.format(dir=directory) for part in writers[writer]]
    return subprocess.run(command, capture_output=True, text=True, check=True).stdout


def run(directory):
    subprocess.run([exponential], cwd=directory, env=env, check=True, stdout=subprocess.DEVNULL)
    return (Path(directory) / "genout.dat").read_bytes()


with scratch_dir("case_writers", lambda: bool(failures)) as scratch:
    for first, second, removed in rows:
        label = f"{second} over {first}"
        fresh, mixed = Path(scratch) / f"{first}-{second}-fresh", Path(scratch) / f"{first}-{second}-mixed"
        write(second, fresh)
        fresh_files = sorted(p.name for p in fresh.iterdir())
        write(first, mixed)
        run(mixed)
        (mixed / "run.log").write_text("the user's own\n")
        said = write(second, mixed)
        check(f"{mixed}: removed {', '.join(removed)} of another case\n" in said, f"{label}: says {said!r}")
        check(sorted(p.name for p in mixed.iterdir() if p.name != "run.log") == fresh_files,
              f"{label}: the files of the fresh directory")
        check((mixed / "run.log").read_text() == "the user's own\n", f"{label}: run.log kept")
        result = run(mixed)
        check(len(result) > 0 and result == run(fresh), f"{label}: genout.dat as in a fresh directory")

sys.exit(1 if failures else 0)
