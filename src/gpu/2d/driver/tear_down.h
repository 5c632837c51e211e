// The end of a run that completes its steps (the other ends: run_end.h).
#pragma once

#include "decomposition.h"
#include "device_state.h"
#include "float_writer.h"
#include "host_inputs.h"
#include "solver_model.h"

// Prints "\nDone.", ends the writer (genout.dat closed), releases the frame
// buffer, the slice buffers and every GPU's arrays and streams. Returns the
// exit status: 1 when genout.dat is incomplete, else 0.
int tear_down(const solver_model& model, const host_inputs& in, const decomposition& d, device_state* st,
              float* genout_frame_host, const float_writer* writer);
