#!/usr/bin/env python3
"""Writes a complete input set for both programs into a directory.

    python3 examples/write_inputs.py DIR [name=value ...]

Edit the parameters at the top of this script, or override any of them on
the command line (nX=200 nY=150 nT=500 layers=0:1500:1000,120:1800:1600 ...).
Then run either program in DIR. DIR then holds this case alone: the input
files of another case that this one does not write, and a genout.dat, are
removed (other files stay). A value that cannot give a run, or that would be
written as something else (out of int32, 0, subnormal or inf in float32, a
map or series with NaN or inf, a speed, density or bulk modulus that is not
positive as written), is refused with one line and status 2, and nothing is
written; so is a DIR that looks like an option or a parameter.

layers: top_row:speed:density,... (rows, m/s, kg/m^3), horizontal layers,
the first at row 0, each down to the next one's top row.
Receivers: a line along y in column receiver_at (receiver_axis=y) or along
x in row receiver_at (receiver_axis=x), at receiver_from, receiver_from +
receiver_step, ... below receiver_to.

Keep sources and receivers at least 60 cells inside the absorbing layer's
inner edge (8 + layer cells from each edge of the grid) where amplitudes
matter. Measured: 5 cells inside it, the direct wave read 0.78 of its
interior amplitude 1000 m from the source and 0.59 at 1500 m; 60 cells
inside, the misfit to the 2-D Green's function was 2.6 %, 160 cells inside
1.7 %.
"""
import os
import resource
import sys
from pathlib import Path

import numpy as np

# Grid and time
nX, nY = 400, 300  # cells along x (split over the GPUs) and y
dX = 5.0  # grid step of both axes (m)
dT = 5.0e-4  # time step (s)
nT = 1600  # steps
modT = 10  # one frame of genout.dat every modT steps
# Medium: horizontal layers, each top_row:speed:density (speed in m/s,
# density in kg/m^3), from its top row down to the next layer's; the first
# at row 0, top rows increasing and below nY.
layers = "0:1500:1000,200:2000:1800"
# Source: a Ricker pulse of peak frequency f0 (Hz) peaking at 1.2 / f0,
# added into p at one cell: its samples are pressure increments (Pa)
f0 = 25.0
source_x, source_y = 100, 100
amplitude = 1.0
# Receivers: a line along y in column receiver_at ("y") or along x in row
# receiver_at ("x"), at receiver_from, receiver_from + receiver_step, ...
# below receiver_to
receiver_axis = "y"
receiver_at = 300
receiver_from, receiver_to, receiver_step = 50, 250, 10
# Absorbing layers: the 8 outermost cells of every edge are never updated;
# in the `layer` cells inside them a wave decays at a rate d (1/s) that grows
# with the cube of the depth up to d_max = 2 c ln(1 / R) / (layer dX), which
# would leave it the fraction R of its amplitude on its way through the layer
# and back. The exponential program gets the sponge a_exp = exp(-d dT);
# the two-relaxation program the same decay through its mechanism 1
# (relaxation_layer=1) or neutral maps (relaxation_layer=0).
# Near the layer a wave loses amplitude into it: keep sources and receivers
# at least 60 cells inside its inner edge (8 + layer cells from each edge)
# where amplitudes matter. Measured: 5 cells inside it the direct wave read
# 0.78 of its interior amplitude 1000 m from the source and 0.59 at 1500 m;
# 60 cells inside, the misfit to the 2-D Green's function was 2.6 %, 160
# cells inside 1.7 %.
layer = 32
R = 1e-3
relaxation_layer = 0

parameters = {name: value for name, value in globals().items()
              if not name.startswith("_") and isinstance(value, (int, float, str))}

# Every input file either program reads, and genout.dat: those of another case
# that this one does not write are removed from DIR before it is written.
case_files = ["genout.dat", "nX.dat", "nY.dat", "nT.dat", "nTic.dat", "modT.dat", "dX.dat", "dY.dat", "dT.dat",
              "c0.dat", "ncoords.dat", "ncoordszero.dat", "ncoordsout.dat", "ndmap.dat", "ncoords_add.dat",
              "ncoords_u.dat", "ncoords_w.dat", "d.dat", "dmap.dat", "dcmap.dat", "c.dat", "rho.dat", "K.dat",
              "beta.dat", "a_exp.dat", "icc.dat", "divev.dat", "outc.dat", "icczero.dat", "icc_add.dat",
              "divev_add.dat", "icc_u.dat", "divev_u.dat", "icc_w.dat", "divev_w.dat", "kappax.dat", "kappau.dat",
              "apmlx1.dat", "bpmlx1.dat", "apmlu1.dat", "bpmlu1.dat", "apmlx2.dat", "bpmlx2.dat", "apmlu2.dat",
              "bpmlu2.dat"]
# Values out of float32 range are refused by name, not warned about.
np.seterr(all="ignore")


def refuse(reason):
    """A parameter that cannot give a run: one line and status 2, before anything is written."""
    print(f"write_inputs.py: {reason}", file=sys.stderr)
    sys.exit(2)


if len(sys.argv) < 2:
    print(__doc__.strip(), file=sys.stderr)
    sys.exit(2)
if sys.argv[1] in ("-h", "--help"):
    print(__doc__.strip())
    sys.exit(0)
if sys.argv[1].startswith("-"):
    refuse(f"no option {sys.argv[1]}; usage: write_inputs.py DIR [name=value ...], or -h for help")
if "=" in sys.argv[1]:
    refuse(f"give DIR first, then name=value ...: {sys.argv[1]} is taken for a parameter, not a directory")
for arg in sys.argv[2:]:  # name=value overrides of the parameters above
    name, _, value = arg.partition("=")
    if name not in parameters:
        refuse(f"no parameter {name}")
    try:
        globals()[name] = type(parameters[name])(value)
    except ValueError:
        refuse(f"not a value for {name}: {value}")


def positive_float32(text, value):
    """A value as it is written, a float32, must be finite, positive and normal
    (a subnormal float32 in a scalar file reads as a small int)."""
    written, tiny = np.float32(value), np.finfo(np.float32).tiny
    if not (np.isfinite(written) and written > 0):
        refuse(f"{text} must be finite and positive"
               + (f" as a float32, not {written}" if np.isfinite(value) and value > 0 else ""))
    if written < tiny:
        refuse(f"{text} is subnormal as a float32, {float(written):.7g}: it must be at least {float(tiny):.7g}")


def finite_positive(**values):
    for name, value in values.items():
        positive_float32(f"{name}={value}", value)


def memory_available():
    """Bytes of memory available (MemAvailable, or less under an address-space
    limit), or None where the system says neither."""
    limits = []
    soft, _ = resource.getrlimit(resource.RLIMIT_AS)
    if soft != resource.RLIM_INFINITY:
        limits.append(soft)
    try:
        with open("/proc/meminfo") as info:
            limits += [int(line.split()[1]) * 1024 for line in info if line.startswith("MemAvailable:")]
    except OSError:
        pass
    return min(limits) if limits else None


def parse_layers():
    """[(top row, speed, density)] from `layers`."""
    result = []
    for item in layers.split(","):
        fields = item.split(":")
        try:
            if len(fields) != 3:
                raise ValueError
            result.append((int(fields[0]), float(fields[1]), float(fields[2])))
        except ValueError:
            refuse(f"layers={layers}: each layer is top_row:speed:density, not {item!r}")
    tops = [top for top, _, _ in result]
    if tops[0] != 0:
        refuse(f"layers={layers}: the first layer's top row must be 0, not {tops[0]}")
    if any(upper >= lower for upper, lower in zip(tops, tops[1:])):
        refuse(f"layers={layers}: the top rows must increase")
    if tops[-1] >= nY:
        refuse(f"layers={layers}: top row {tops[-1]} is not below nY={nY}")
    for i, (_, speed, density) in enumerate(result, 1):
        positive_float32(f"layers={layers}: the speed of layer {i}, {speed},", speed)
        positive_float32(f"layers={layers}: the density of layer {i}, {density},", density)
    return result


for name, value in parameters.items():
    if isinstance(value, int) and not -2**31 <= globals()[name] < 2**31:
        refuse(f"{name}={globals()[name]} does not fit in a 32-bit integer")
if nX < 17 or nY < 17:
    refuse(f"nX={nX}, nY={nY}: each must be at least 17, the 8 frozen cells on either side and one updated")
if nX * nY > 2147483647:
    refuse(f"nX={nX}, nY={nY}: the programs take at most 2147483647 cells, not {nX * nY}")
if nT < 0:
    refuse(f"nT={nT} must not be negative")
if modT < 1:
    refuse(f"modT={modT} must be at least 1")
finite_positive(dX=dX, dT=dT, f0=f0)
if not np.isfinite(np.float32(amplitude)):
    refuse(f"amplitude={amplitude} must be finite as a float32")
medium = parse_layers()
if receiver_axis not in ("x", "y"):
    refuse(f"receiver_axis={receiver_axis} must be x or y")
if receiver_step <= 0:
    refuse(f"receiver_step={receiver_step} must be positive")
if receiver_to <= receiver_from:
    refuse(f"receiver_from={receiver_from}, receiver_to={receiver_to}: no receiver, from must be below to")
if layer < 0:
    refuse(f"layer={layer} must not be negative")
if not 0 < R < 1:
    refuse(f"R={R} must lie strictly between 0 and 1: the layer leaves the fraction R of a wave")
if relaxation_layer not in (0, 1):
    refuse(f"relaxation_layer={relaxation_layer} must be 0 or 1")
# About 120 bytes per cell at the peak (the maps in float64 and their
# intermediates) and 24 per step.
needed, available = 120 * nX * nY + 24 * nT, memory_available()
if available is not None and needed > available:
    refuse(f"nX={nX}, nY={nY}, nT={nT} need about {needed / 2**30:.1f} GiB of memory, "
           f"{available / 2**30:.1f} GiB are available")
out = Path(sys.argv[1])
if out.exists() and not out.is_dir():
    refuse(f"{out} exists and is not a directory")


# The exact 16th-order staggered weights: sum c_k (2k - 1)^(2m - 1) = [m == 1], m = 1 ... 8
weights = np.array([41409225 / 33554432, -3578575 / 33554432, 3864861 / 167772160, -1254825 / 234881024,
                    325325 / 301989888, -61425 / 369098752, 7425 / 436207616, -143 / 167772160])
speeds = [speed for _, speed, _ in medium]
courant = max(speeds) * dT / dX
limit = 1 / (np.sqrt(2) * np.abs(weights).sum())
if courant >= limit:
    refuse(f"unstable: c dT / dX = {courant:.3f} is not below {limit:.3f}")
# The receivers' first and last points are checked before the line is made.
last = receiver_from + (receiver_to - receiver_from - 1) // receiver_step * receiver_step
line = [(receiver_at, receiver_from), (receiver_at, last)]
if receiver_axis == "x":
    line = [(x, y) for y, x in line]
for px, py in [(source_x, source_y)] + line:
    if not (8 <= px < nX - 8 and 8 <= py < nY - 8):
        refuse(f"point ({px}, {py}) is not in the updated part of the grid")
along = range(receiver_from, receiver_to, receiver_step)
outc = [(receiver_at, r) for r in along] if receiver_axis == "y" else [(r, receiver_at) for r in along]


def maps():
    """The maps in grid order, element (x, y) at x * nY + y, by file stem, in float32."""
    # The medium by row, the same in every column
    c_row, rho_row = np.empty(nY), np.empty(nY)
    for (top, speed, density), bottom in zip(medium, [top for top, _, _ in medium[1:]] + [nY]):
        c_row[top:bottom], rho_row[top:bottom] = speed, density
    rows = {"c": c_row, "rho": rho_row, "K": rho_row * c_row * c_row}
    result = {name: np.broadcast_to(row.astype(np.float32), (nX, nY)) for name, row in rows.items()}
    # Depth into the absorbing layer: 0 inside it, 1 next to the frozen cells
    x, y = np.meshgrid(np.arange(nX), np.arange(nY), indexing="ij")
    edge = np.minimum(np.minimum(x, nX - 1 - x), np.minimum(y, nY - 1 - y)) - 8
    depth = np.clip(1 - edge / layer, 0, 1) if layer > 0 else np.zeros((nX, nY))
    d = 2 * max(speeds) * np.log(1 / R) / (max(layer, 1) * dX) * depth**3
    a_exp = np.exp(-d * dT).astype(np.float32)
    # bpml1 = a_exp and apml1 = a_exp - 1 decay the wave as the sponge does
    bpml1 = a_exp if relaxation_layer else np.ones((nX, nY), np.float32)
    zeros, ones = np.zeros((nX, nY), np.float32), np.ones((nX, nY), np.float32)
    result.update({"beta": zeros, "a_exp": a_exp, "kappax": ones, "kappau": ones})
    for side in "xu":
        result.update({f"apml{side}1": bpml1 - 1, f"bpml{side}1": bpml1, f"apml{side}2": zeros, f"bpml{side}2": ones})
    return result


try:
    fields = maps()
    t = np.arange(nT) * dT - 1.2 / f0
    a = (np.pi * f0 * t) ** 2
    ricker = (amplitude * (1 - 2 * a) * np.exp(-a)).astype(np.float32)
except MemoryError:
    refuse(f"nX={nX}, nY={nY}, nT={nT}: the arrays do not fit in memory")
# What each written array comes from, should it hold NaN or inf
sources = {"c": f"layers={layers}", "rho": f"layers={layers}", "K": f"layers={layers}",
           "divev_add": f"f0={f0}, dT={dT}, amplitude={amplitude}"}
for name, values in list(fields.items()) + [("divev_add", ricker)]:
    cause = sources.get(name, f"R={R}, layer={layer}, dX={dX}, dT={dT}, speeds up to {max(speeds)}")
    if not np.isfinite(values).all():
        refuse(f"{name}.dat would hold NaN or inf values: from {cause}")
    # rho c^2 may round to 0 in float32
    if name in ("c", "rho", "K") and not (values > 0).all():
        refuse(f"{name}.dat would hold values that are not positive as float32: from {cause}")

dmap = np.zeros(18)
dmap[2:17:2] = weights  # entries 2, 4, ..., 16; entry 3 (transverse) stays 0
i4, f4 = "<i4", "<f4"
files = [(name + ".dat", [value], i4) for name, value in [
    ("nX", nX), ("nY", nY), ("nT", nT), ("nTic", nT), ("modT", modT), ("ndmap", 1), ("ncoords", 0),
    ("ncoordszero", 0), ("ncoords_add", 1), ("ncoords_u", 0), ("ncoords_w", 0), ("ncoordsout", len(outc))]]
files += [(name + ".dat", [value], f4) for name, value in [("dX", dX), ("dY", dX), ("dT", dT), ("c0", speeds[0])]]
files += [("dmap.dat", dmap, f4), ("d.dat", np.zeros(18), f4), ("dcmap.dat", np.zeros((nX, nY)), i4)]
files += [(name + ".dat", value, f4) for name, value in fields.items()]
files += [("icc_add.dat", [source_x, source_y], i4), ("divev_add.dat", ricker, f4), ("outc.dat", outc, i4)]
written = {name for name, _, _ in files}
try:
    out.mkdir(parents=True, exist_ok=True)
    stale = [name for name in case_files if name not in written and os.path.lexists(out / name)]
    for name in stale:
        (out / name).unlink()
    if stale:
        print(f"{out}: removed {', '.join(stale)} of another case")
    for name, values, dtype in files:
        np.asarray(values, dtype).ravel().tofile(out / name)
except OSError as error:
    print(f"write_inputs.py: cannot write {out}: {error.strerror}" + (f" ({error.filename})" if error.filename else ""),
          file=sys.stderr)
    sys.exit(1)
print(f"{out}: {nX} x {nY} cells, {nT} steps, c dT / dX = {courant:.3f} (limit {limit:.3f}), "
      f"{min(speeds) / (2.5 * f0 * dX):.1f} cells per shortest wavelength, {len(outc)} receivers")
