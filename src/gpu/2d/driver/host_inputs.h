// What the host holds of a run's inputs once start-up has read them: the
// sixteen scalars and every map, table and point list.
#pragma once

#include "device_arrays.h"
#include "source_families.h"

struct scalar_inputs {
    int nX, nY, nT, nTic, modT;
    float dX, dY, dT, c0;
    int ncoords, ncoordszero, ncoordsout, ndmap, ncoords_add, ncoords_u, ncoords_w;
    int dY_given; // dY.dat held a value
};

struct host_inputs {
    scalar_inputs s;
    int ngpus;
    int memory_saving;
    float** c;
    float** d_values;              // d.dat, 9 x 2
    float* dmap;                   // 18 * ndmap, entry e of set m at e * ndmap + m
    int** dcmap;                   // nX x nY
    float** maps[arr_count];       // nX x nY host maps by array name (rho, K, beta, and the program's own)
    int count[family_count];       // ncoords, ncoords_add, ncoordszero, ncoords_u, ncoords_w
    int** coords[family_count];    // point lists {x, y}
    float** series[family_count];  // time series [n][nTic], null for icczero
    float* slice_host[family_count]; // memory saving: one sample per source
    int points_read[family_count]; // whole points that the bulk read stored
    int** outc;                    // ncoordsout x 2
};
