// Start-up of both programs: the sixteen scalar inputs with their echo, the
// refusals of unusable inputs, the GPU count, the memory-saving switch, the
// decomposition and the host arrays with their bulk reads.
#pragma once

#include "decomposition.h"
#include "host_inputs.h"
#include "solver_model.h"

// Runs the whole start-up up to the moment the host holds every input.
// Returns 0 to go on, or the exit status (1) after its message.
int start_up(const solver_model& model, host_inputs* in, decomposition* d);

// Pieces of start_up, in its order; the checks and warnings between them are
// in input_checks.h and input_warnings.h.
int read_scalar_inputs(scalar_inputs* s);          // echo lines; refuses missing required files
int count_gpus(int* ngpus);                        // "Number of GPUs: %d"; logical GPUs when requested
int parse_memory_saving(const char* text);         // DIVEV_MEMORY_SAVING rule
int read_memory_saving();                          // getenv, notice on standard error
int read_host_inputs(const solver_model& model, host_inputs* in);
