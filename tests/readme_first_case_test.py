#!/usr/bin/env python3
"""Runs the README's first case of one's own as written there: the indented
command block under "## A case of one's own", in a scratch directory, with
the repository's write_inputs.py, this build's exponential program and
example tool in place of the paths it names, and the Python running this test
in place of python3. It must end with status 0, the summary must count 160
frames of 20 samples from receivers along x in row 100, x = 105 to 295, and
the numpy lines must print the shape (160, 20).

    readme_first_case_test.py EXPONENTIAL_PROGRAM EXAMPLE_INPUTS
"""
import os
import re
import shlex
import subprocess
import sys
from pathlib import Path

from scratch import scratch_dir

root = Path(__file__).resolve().parent.parent
paths = {  # as the README names them, run from the repository root
    "../build/src/gpu/2d/exponential_attenuation/tessaro_2d_exponential_attenuation_multi_gpu":
        str(Path(sys.argv[1]).resolve()),
    "build/examples/tessaro_example_inputs": str(Path(sys.argv[2]).resolve()),
    "examples/write_inputs.py": str(root / "examples" / "write_inputs.py"),
}
failures = []


def check(ok, message):
    print(("ok    " if ok else "FAIL  ") + message, flush=True)
    if not ok:
        failures.append(message)


readme = (root / "README.md").read_text()
section = readme.split("\n## A case of one's own\n", 1)[-1].split("\n## ", 1)[0]
block = re.search(r"(?m)(^    \S.*\n)(^    .*\n)*", section)
if block is None:
    sys.exit("FAIL  no indented command block under \"## A case of one's own\" in README.md")
script = re.sub(r"(?m)^    ", "", block.group(0))
script = re.sub(r"(?m)^python3(?= )", shlex.quote(sys.executable), script)
for named, path in paths.items():
    check(named in script, f"the block names {named}")
    script = script.replace(named, shlex.quote(path))
print(script, flush=True)

env = {k: v for k, v in os.environ.items() if not k.startswith(("TESSARO_", "DIVEV_"))}
env["TESSARO_HOST_THREADS"] = "4"
with scratch_dir("readme_first_case", lambda: bool(failures)) as scratch:
    run = subprocess.run(["bash", "-e", "-c", script], cwd=scratch, env=env, capture_output=True, text=True)
    check(run.returncode == 0, f"status {run.returncode}")
    if run.returncode != 0:
        print(run.stdout + run.stderr)
    lines = run.stdout.splitlines()
    check(any(line.startswith("mycase/genout.dat: 160 frames of 20 float32 pressure samples") for line in lines),
          "the summary counts 160 frames of 20 samples")
    receivers = [line.split()[1:3] for line in lines if re.match(r" {6,7}\d+ +\d+ +\d+  ", line)]
    check(receivers == [[str(x), "100"] for x in range(105, 300, 10)], f"receivers {receivers}")
    check(any(line.startswith("(160, 20) ") for line in lines), "the shape (160, 20) printed")
sys.exit(1 if failures else 0)
