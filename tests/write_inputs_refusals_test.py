#!/usr/bin/env python3
"""Checks that examples/write_inputs.py refuses every parameter that cannot
give a run, or that would be written as another value (out of int32, 0,
subnormal or inf as a float32, a map or series with NaN or inf, rho, K or c
not positive), and a first argument that is an option or a parameter in
place of DIR: one line on standard error with the reason, status 2, no
traceback, and nothing written. -h and --help print the help, status 0.

    write_inputs_refusals_test.py
"""
import resource
import subprocess
import sys
from pathlib import Path

from scratch import scratch_dir

write_inputs = Path(__file__).resolve().parent.parent / "examples" / "write_inputs.py"
# A row's parameters follow the target DIR, unless they begin with AS_GIVEN:
# then the rest is the whole command line (run in the scratch directory).
AS_GIVEN = "as given:"
cases = [
    # parameters, a word of the reason
    (["R=2"], "R=2.0"),  # a layer that amplifies
    (["R=0"], "R=0.0"),
    (["R=1"], "R=1.0"),
    (["R=1e-320"], "a_exp.dat would hold NaN or inf"),  # ln(1 / R) overflows
    (["f0=0"], "f0=0.0"),
    (["f0=-25"], "f0=-25.0"),
    (["f0=1e200"], "f0=1e+200"),  # inf as a float32
    (["receiver_step=0"], "receiver_step=0"),
    (["receiver_step=-10"], "receiver_step=-10"),
    (["receiver_to=50"], "no receiver"),
    (["receiver_axis=z"], "receiver_axis=z"),
    (["receiver_to=10000000000000000000"], "does not fit in a 32-bit integer"),
    (["nT=-5"], "nT=-5"),
    (["nT=2147483648"], "nT=2147483648 does not fit"),
    (["layer=-1"], "layer=-1"),
    (["modT=0"], "modT=0"),
    (["modT=4294967297"], "modT=4294967297 does not fit"),  # would be written as 1
    (["modT=2147483648"], "modT=2147483648 does not fit"),  # would be written as -2^31
    (["dT=0"], "dT=0.0"),
    (["dT=1e-46"], "dT=1e-46 must be finite and positive as a float32, not 0.0"),
    (["dT=1e-40"], "dT=1e-40 is subnormal as a float32"),  # its bytes read as an int
    (["dX=1e-39"], "dX=1e-39 is subnormal as a float32"),
    (["f0=1e-41"], "f0=1e-41 is subnormal as a float32"),
    (["dX=nan"], "dX=nan"),
    (["dX=1e39"], "dX=1e+39 must be finite and positive as a float32, not inf"),
    (["layers=0:1500:1000,200:-2000:1800"], "the speed of layer 2, -2000.0,"),
    (["layers=0:1500:inf,200:2000:1800"], "the density of layer 1, inf,"),
    (["layers=0:1500:1e40,200:2000:1800"], "the density of layer 1, 1e+40, must be finite and positive as a float32"),
    (["layers=0:1e20:1e30", "dT=1e-20"], "K.dat would hold NaN or inf"),  # rho c^2 past float32
    (["layers=0:1500:1e-45"], "the density of layer 1, 1e-45, is subnormal as a float32"),
    (["layers=0:1500:1000,200:2e-39:1800"], "the speed of layer 2, 2e-39, is subnormal as a float32"),
    (["layers=0:1500:1000,200:1e-25:1000"], "K.dat would hold values that are not positive"),  # rho c^2 rounds to 0
    (["layers=0:1500"], "top_row:speed:density"),
    (["layers=0:1500:1000,"], "top_row:speed:density"),
    (["layers=10:1500:1000"], "the first layer's top row must be 0"),
    (["layers=0:1500:1000,200:2000:1800,200:2500:2000"], "the top rows must increase"),
    (["layers=0:1500:1000,300:2000:1800"], "top row 300 is not below nY=300"),
    (["nY=150"], "top row 200 is not below nY=150"),  # the default layers
    (["amplitude=inf"], "amplitude=inf"),
    (["amplitude=1e39"], "amplitude=1e+39 must be finite as a float32"),
    (["relaxation_layer=2"], "relaxation_layer=2"),
    (["nX=16"], "at least 17"),
    (["nX=70000", "nY=40000", "layers=0:1500:1000"], "2147483647 cells"),
    (["nX=20000", "nY=20000"], "memory"),  # about 45 GiB, under a limit of 2 GiB
    (["dT=0.01"], "unstable"),
    (["source_x=3"], "point (3, 100)"),
    (["receiver_at=395"], "point (395, 50)"),
    (["receiver_axis=x"], "point (50, 300)"),  # row 300 of 300
    (["nX=2.5"], "not a value for nX"),
    (["speed=3"], "no parameter speed"),
    (["__doc__=x"], "no parameter __doc__"),
    ([AS_GIVEN, "--hlep"], "no option --hlep; usage:"),  # not a directory "--hlep"
    ([AS_GIVEN, "-", "nX=100"], "no option -;"),
    ([AS_GIVEN, "nX=100"], "give DIR first"),  # not a directory "nX=100"
    ([AS_GIVEN, "nX=100", "case"], "give DIR first"),
]
failures = 0

def limit_memory():
    resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))


with scratch_dir("write_inputs_refusals", lambda: failures > 0) as scratch:
    for parameters, reason in cases:
        target = Path(scratch) / "case"
        # Only the row about memory runs under an address-space limit.
        arguments = parameters[1:] if parameters[:1] == [AS_GIVEN] else [str(target), *parameters]
        run = subprocess.run([sys.executable, str(write_inputs), *arguments], capture_output=True, text=True,
                             cwd=scratch, preexec_fn=limit_memory if reason == "memory" else None)
        lines = run.stderr.splitlines()
        ok = (run.returncode == 2 and len(lines) == 1 and lines[0].startswith("write_inputs.py: ")
              and reason in lines[0] and "Traceback" not in run.stderr and not target.exists() and run.stdout == ""
              and not any(Path(scratch).iterdir()))
        print(("ok    " if ok else "FAIL  ") + f"{' '.join(parameters)}: status {run.returncode}, {run.stderr!r}")
        failures += not ok
    # a file in the target's place is left as it is
    taken = Path(scratch) / "taken"
    taken.write_text("x")
    run = subprocess.run([sys.executable, str(write_inputs), str(taken)], capture_output=True, text=True)
    ok = run.returncode == 2 and run.stderr == f"write_inputs.py: {taken} exists and is not a directory\n"
    ok = ok and taken.read_text() == "x"
    print(("ok    " if ok else "FAIL  ") + f"target a file: status {run.returncode}, {run.stderr!r}")
    failures += not ok
    taken.unlink()
    # the help, on standard output, and nothing written
    for option in ("-h", "--help"):
        run = subprocess.run([sys.executable, str(write_inputs), option, "nX=100"], capture_output=True, text=True,
                             cwd=scratch)
        ok = (run.returncode == 0 and run.stdout.startswith("Writes a complete input set") and "DIR [name=value"
              in run.stdout and run.stderr == "" and not any(Path(scratch).iterdir()))
        print(("ok    " if ok else "FAIL  ") + f"{option}: status {run.returncode}, {run.stderr!r}")
        failures += not ok
sys.exit(1 if failures else 0)
