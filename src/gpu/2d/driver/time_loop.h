// The time-stepping loop, shared by both programs; the program's model
// supplies its update kernels, exchanges and time shifts.
#pragma once

#include "decomposition.h"
#include "device_state.h"
#include "float_writer.h"
#include "host_inputs.h"
#include "solver_model.h"

// Runs the nT steps; at each step boundary a stop signal ends the run (run_end.h).
void run_time_loop(const solver_model& model, const host_inputs& in, const decomposition& d, const device_state& st,
                   float* genout_frame_host, float_writer* writer);
