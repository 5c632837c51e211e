// The slots of a frame: GPU k samples the output points in the columns it
// owns, and a frame holds GPU 0's samples, then GPU 1's, and so on, each
// group in outc order; the slots of the points that no GPU accepts come last
// and hold +0.0.
#pragma once

#include "decomposition.h"
#include "host_inputs.h"

// Whether GPU k samples output point {x, y}: x among its owned columns, y in the grid.
bool gpu_accepts_point(const decomposition& d, int k, int x, int y, int nY);

// The outc index of the point whose samples fill `slot` of a frame, or -1 for
// a slot of the points that no GPU accepts.
int outc_point_of_slot(const host_inputs& in, const decomposition& d, int slot);
