// Relaxation maps under which slow waves grow whatever the time step.
//
// For a change slow against its decay, a memory variable settles at
// apml*G/(1 - bpml), so the velocity update sees the gradient G times
// Mx = 1/kappax + apmlx1/(1 - bpmlx1) + apmlx2/(1 - bpmlx2), and the pressure
// update the divergence times Mu, the same with the u maps. How far the memory
// variables lag behind G adds the lag L = -sum apml*bpml/(1 - bpml)^2 times the
// change per step. A wave of a slow enough frequency then obeys
// (z-1)^2 + w^2 z (Mx + Lx (z-1)) (Mu + Lu (z-1)) = 0 for its step factor z,
// with w its Courant number times its stencil symbol: where Mx*Mu < 0 one root
// is real and above 1, and where Mx*Mu >= 0 the pair has |z|^2 = 1/(1 + w^2 Q)
// with Q = Mx*Lu + Mu*Lx, above 1 where Q < 0. Either grows at every dT,
// however small.
#pragma once

#include "solver_model.h"
#include "startup.h"

// One update's stretching and mechanisms at one point.
struct relaxation_point {
    float kappa, apml1, bpml1, apml2, bpml2;
};

// The settled factor M and lag L of one update at one point. A point is
// judged only where kappa is finite and positive and every mechanism that the
// derivative feeds (apml not 0) decays (|bpml| < 1), every value finite. A
// factor within what rounding the maps to float32 can move it counts as 0, so
// that a layer built to settle at 0 (apml = (bpml - 1)/kappa) is not taken
// for a negative one.
struct settled_update {
    bool judged;
    double factor, lag;
};
settled_update settle(const relaxation_point& r);

// Slow waves grow where the velocity update settles at x and the pressure
// update at u: Mx*Mu < 0 or Mx*Lu + Mu*Lx < 0.
bool slow_waves_grow(const settled_update& x, const settled_update& u);

// One line on standard error when the model's relaxation maps let slow waves
// grow at points that the updates reach: the count, the first point and its
// factors and lags.
void warn_relaxation_growth(const solver_model& model, const host_inputs& in);
