// One update kernel of one program as the shared kernel tests see it: how it
// runs on a window, its scalar evaluation, the fields it writes, and the
// alternative evaluations whose bits it must not give. Each program's kernel
// test file defines its two.
#pragma once

#include "kernel_reference.h"

#include <ostream>
#include <vector>

namespace kernel_reference {

// The window most kernel tests launch on, and a launch over its body.
constexpr int window_nx = 32;
constexpr int window_ny = 24;
const launch_region body_launch{0, {8, 16}, 16};

struct named_field {
    const char* name;
    std::vector<float> window::*field;
};

struct alternative_evaluation {
    const char* name;
    variant v;
};

struct update_kernel {
    const char* name;                                // test-name suffix, e.g. exponential_fd_u
    void (*run)(window& win, const launch_region& lr); // launches it and reads back its outputs
    void (*evaluate)(window& win, region rg, variant v);
    std::vector<named_field> outputs; // written at the next level
    std::vector<alternative_evaluation> alternatives;
};

inline void PrintTo(const update_kernel* kernel, std::ostream* os) { *os << kernel->name; }

extern const update_kernel exponential_velocity_kernel, exponential_pressure_kernel;
extern const update_kernel relaxation_velocity_kernel, relaxation_pressure_kernel;

// `win` with the kernel's outputs at the next level set to the sentinel, so
// that every point the launch stores shows.
inline window prepared_for(const update_kernel& kernel, window win)
{
    for (const named_field& f : kernel.outputs)
        fill_next(win.*f.field, win, sentinel);
    return win;
}

inline bool outputs_differ(const update_kernel& kernel, const window& a, const window& b)
{
    for (const named_field& f : kernel.outputs)
        if (any_difference(a.*f.field, b.*f.field))
            return true;
    return false;
}

} // namespace kernel_reference
