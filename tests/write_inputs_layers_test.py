#!/usr/bin/env python3
"""Checks a layered case of examples/write_inputs.py with a receiver line
along x: three layers (two interfaces 60 cells apart below the source row)
and receivers on the source's row at offsets 0 to 200 m.

    write_inputs_layers_test.py EXPONENTIAL_PROGRAM

The reflections are the layered run less a run in the top layer's medium
alone. Each is picked at its largest |p| and compared with the same pick of
the 2-D wave of straight-ray travel time T (through the upper interface by
Snell's law for the lower reflection):
- its moveout, the time at an offset less the time at offset 0, within one
  step of theory;
- its time at offset 0 within dX / c of the layer above the interface (3.3
  and 2.9 ms here, 4 to 5 steps), half of what a top row one row off would
  shift it by (each interface lies half a row above its top row, between the
  pressure rows).
The grid locates an interface only to first order in dX, so the looser bound
at offset 0: the deeper reflection lands about 2 steps early (1.6 ms), the
shallower one within a fraction of a step. The moveouts, differences of two
picks of one reflection, stay within a step.
"""
import os
import subprocess
import sys
from pathlib import Path

import numpy as np

from scratch import scratch_dir

program = str(Path(sys.argv[1]).resolve())
write_inputs = Path(__file__).resolve().parent.parent / "examples" / "write_inputs.py"
env = {k: v for k, v in os.environ.items() if not k.startswith(("TESSARO_", "DIVEV_"))}
env["TESSARO_HOST_THREADS"] = "4"

dX, dT, nT, f0 = 5.0, 7.0e-4, 1250, 25.0
speeds, densities, tops = [1500.0, 1700.0, 1900.0], [1000.0, 2000.0, 3000.0], [0, 140, 200]
source_x, source_y = 80, 80
offsets = range(0, 41, 10)  # cells along x from the source
case = ["nX=200", "nY=260", f"nT={nT}", "modT=1", f"dT={dT}", f"f0={f0}", f"source_x={source_x}",
        f"source_y={source_y}", "receiver_axis=x", f"receiver_at={source_y}", f"receiver_from={source_x}",
        f"receiver_to={source_x + offsets[-1] + 1}", f"receiver_step={offsets.step}"]
failures = []


def check(ok, message):
    print(("ok    " if ok else "FAIL  ") + message, flush=True)
    if not ok:
        failures.append(message)


def pressure_derivative_of_ricker(t):
    # A source adds its samples into p: the wave carries the pulse's derivative.
    b, s = (np.pi * f0) ** 2, t - 1.2 / f0
    return -2 * b * s * (3 - 2 * b * s * s) * np.exp(-b * s * s)


trapezoid = getattr(np, "trapezoid", None) or np.trapz  # np.trapz is deprecated in NumPy 2


def theory(T, times):
    # The 2-D wave at travel time T: the pulse through H(t - T) / sqrt(t^2 - T^2),
    # t = T cosh(u) making the integral regular.
    u = np.linspace(0, np.arccosh((times[-1] + 0.2) / T), 4000)
    return trapezoid(pressure_derivative_of_ricker(times[:, None] - T * np.cosh(u)[None, :]), u, axis=1)


def peak(trace, times, near):
    # time of the largest |value| within 20 ms of `near`, interpolated by a parabola
    inside = np.flatnonzero(np.abs(times - near) <= 0.02)
    k = inside[np.argmax(np.abs(trace[inside]))]
    a, b, c = np.abs(trace[k - 1:k + 2])
    return times[k] + 0.5 * (a - c) / (a - 2 * b + c) * dT


def snell_time(h, thicknesses):
    # two-way straight rays through `thicknesses` (m) of speeds[0], speeds[1], ... at offset h
    def way(p):
        cos = [np.sqrt(1 - (p * c) ** 2) for c in speeds[:len(thicknesses)]]
        return (2 * sum(z * p * c / q for z, c, q in zip(thicknesses, speeds, cos)),
                2 * sum(z / (c * q) for z, c, q in zip(thicknesses, speeds, cos)))
    lo, hi = 0.0, (1 - 1e-12) / max(speeds[:len(thicknesses)])
    for _ in range(100):
        p = (lo + hi) / 2
        lo, hi = (p, hi) if way(p)[0] < h else (lo, p)
    return way(p)[1]


with scratch_dir("write_inputs_layers", lambda: bool(failures)) as scratch:
    runs = {}
    layered = ",".join(f"{t}:{c}:{r}" for t, c, r in zip(tops, speeds, densities))
    for name, layers in [("layered", layered), ("plain", f"0:{speeds[0]}:{densities[0]}")]:
        directory = Path(scratch) / name
        subprocess.run([sys.executable, str(write_inputs), str(directory), *case, f"layers={layers}"], check=True,
                       stdout=subprocess.DEVNULL)
        runs[name] = subprocess.Popen([program], cwd=directory, env=env, stdout=subprocess.DEVNULL)
    traces = {}
    for name, run in runs.items():
        check(run.wait() == 0, f"{name} run: status {run.returncode}")
        outc = np.fromfile(Path(scratch) / name / "outc.dat", "<i4").reshape(-1, 2)
        check(outc.tolist() == [[source_x + o, source_y] for o in offsets], f"{name}: receivers {outc.tolist()}")
        traces[name] = np.fromfile(Path(scratch) / name / "genout.dat", "<f4").reshape(nT, -1)
    reflections = traces["layered"] - traces["plain"]
    times = (np.arange(nT) + 1) * dT  # frame k holds p after step k
    # depths below the source row of the interfaces, then the layer between them
    thicknesses = [(tops[1] - 0.5 - source_y) * dX, (tops[2] - tops[1]) * dX]
    for which in (1, 2):
        picks = []
        for i, offset in enumerate(offsets):
            T = snell_time(offset * dX, thicknesses[:which])
            expected = theory(T, times)
            near = peak(expected, times, times[np.argmax(np.abs(expected))])
            picks.append((peak(reflections[:, i], times, near), near))
        (got0, expected0), above = picks[0], speeds[which - 1]
        check(abs(got0 - expected0) <= dX / above,
              f"reflection {which} at offset 0: {got0 * 1e3:.2f} ms, theory {expected0 * 1e3:.2f} ms "
              f"(within {dX / above * 1e3:.2f} ms)")
        for offset, (got, expected) in zip(offsets[1:], picks[1:]):
            moveout, theory_moveout = got - got0, expected - expected0
            check(abs(moveout - theory_moveout) <= dT,
                  f"reflection {which} at {offset * dX:.0f} m: moveout {moveout * 1e3:.2f} ms, "
                  f"theory {theory_moveout * 1e3:.2f} ms")

sys.exit(1 if failures else 0)
