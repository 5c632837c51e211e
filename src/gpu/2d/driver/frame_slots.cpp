/*
 * Relates output points to the GPUs that sample them and to frame slots.
 */
#include "frame_slots.h"

bool gpu_accepts_point(const decomposition& d, int k, int x, int y, int nY)
{
    return d.output_start[k] <= x && x < d.output_end[k] && y < nY;
}

int outc_point_of_slot(const host_inputs& in, const decomposition& d, int slot)
{
    const int* outc = in.outc[0];
    // Example: GPU 0 accepts points 1 and 4, GPU 1 point 0; slots 0, 1, 2 give 1, 4, 0.
    for (int k = 0, next = 0; k < d.ngpus; ++k)
        for (int i = 0; i < in.s.ncoordsout; ++i)
            if (gpu_accepts_point(d, k, outc[2 * i], outc[2 * i + 1], in.s.nY) && next++ == slot)
                return i;
    return -1;
}
