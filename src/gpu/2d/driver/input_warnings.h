// Inputs that run but cannot give the results meant: a line on standard error
// each, and the run goes on.
#pragma once

#include "host_inputs.h"
#include "solver_model.h"

// One line on standard error for each divisor map with values that no update
// can use, each coefficient set unstable at this dT, each source family with
// points that never act, and the output points that read 0 in every frame;
// one more when no source acts or no output point is updated, so that every
// sample is 0, and one for relaxation maps under which slow waves grow.
// Returns 0, or 1 after the host-memory error of the time step check.
int warn_host_inputs(const solver_model& model, const host_inputs& in);
