// Refusals of inputs that no run can use. Each check returns 0 to go on, or
// 1 after one line on standard error.
#pragma once

#include "decomposition.h"
#include "host_inputs.h"

// The no-source refusal.
int check_sources_defined(const scalar_inputs& s);
// The scalars' ranges for `ngpus` GPUs: once they pass, nX can be split among them.
int check_scalar_ranges(const scalar_inputs& s, int ngpus);
// Element counts of the arrays, the GPU windows of `d` among them, against a 32-bit int.
int check_array_sizes(const scalar_inputs& s, const decomposition& d);
// The coefficient set indices of dcmap, the rows of the source points, and
// no source point listed twice.
int check_host_inputs(const host_inputs& in);

// Refuses host memory that was not obtained: 0 when `array` was, otherwise 1
// after the host-memory error with its name and bytes.
int refuse_unobtained(const void* array, const char* name, long long bytes);
