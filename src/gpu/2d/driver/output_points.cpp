/*
 * Sizes and builds each GPU's output-point tables. set_up_output_points pins and zeroes one frame
 * of ncoordsout floats. Per GPU, it counts the points gpu_accepts_point gives it and prints a
 * memory report from memory_estimate beside cudaMemGetInfo's figures. Where that count is above 0,
 * it fills a host table of three ints per point and allocates the device values, desc and index
 * arrays.
 */
#include "output_points.h"

#include "cuda_check.h"
#include "frame_slots.h"
#include "logical_gpus.h"
#include "progress_line.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

// The window takes bytes_per_point for each of its L*nY points, and dmap 72 bytes (18 floats) per
// entry. Each icc point takes 8 bytes of list and 4 per sample held: one slice with memory saving,
// else nTic. With 100 points and nTic 1000 that is 800 + 400000 bytes, or 800 + 400 with memory
// saving.
uint64_t memory_estimate(const solver_model& model, const host_inputs& in, int L, int out_count)
{
    const uint64_t nY = static_cast<uint64_t>(in.s.nY);
    uint64_t bytes = model.bytes_per_point * nY * static_cast<uint64_t>(L) + 72 * static_cast<uint64_t>(in.s.ndmap);
    const uint64_t ncoords = static_cast<uint64_t>(in.s.ncoords);
    if (in.s.ncoords > 0)
        bytes += 8 * ncoords + 4 * ncoords * (in.memory_saving ? 1 : static_cast<uint64_t>(in.s.nTic));
    // icczero points carry only their two coordinates, and only models that set count_zero_points
    // count them.
    if (model.count_zero_points && in.s.ncoordszero > 0)
        bytes += 8 * static_cast<uint64_t>(in.s.ncoordszero);
    // 20 bytes per output point match the three allocations below: 4 of values, 12 of desc and 4
    // of index.
    return bytes + 20 * static_cast<uint64_t>(out_count);
}

float* set_up_output_points(const solver_model& model, const host_inputs& in, const decomposition& d,
                            device_state* st)
{
    const int n = in.s.ncoordsout;
    const int* outc = in.outc[0];
    // Nothing is allocated or copied for no points: those pointers stay null.
    float* frame = nullptr;
    if (n > 0) {
        check_cuda(cudaMallocHost(reinterpret_cast<void**>(&frame), 4 * static_cast<size_t>(n)), "cudaMallocHost", -1);
        std::memset(frame, 0, 4 * static_cast<size_t>(n));
    }

    for (int k = 0; k < d.ngpus; ++k) {
        check_cuda(logical_set_device(k), "cudaSetDevice", k);
        int count = 0;
        for (int i = 0; i < n; ++i)
            count += gpu_accepts_point(d, k, outc[2 * i], outc[2 * i + 1], in.s.nY);
        st->out_count[k] = count;

        char host[256] = {0};
        (void)gethostname(host, sizeof host - 1);
        const int L = d.gpu_domain_local_nx[k];
        const uint64_t estimate = memory_estimate(model, in, L, count);
        size_t free_bytes = 0, total_bytes = 0;
        (void)cudaMemGetInfo(&free_bytes, &total_bytes); // a failed query reports 0 / 0
        (void)cudaGetLastError();
        // Used memory is what the device does not report free; a failed query gives 0 - 0 = 0.
        const uint64_t used = static_cast<uint64_t>(total_bytes) - static_cast<uint64_t>(free_bytes);
        const double gb = 1.0 / 1073741824.0;
        char report[2048];
        // The model's format receives, in this order: k, host name, k, L, nY, then in GiB the
        // estimate, used, their sum, free and total.
        std::snprintf(report, sizeof report, model.memory_report_format, k, host, k, L, in.s.nY,
                      static_cast<double>(estimate) * gb, static_cast<double>(used) * gb,
                      static_cast<double>(estimate + used) * gb,
                      static_cast<double>(static_cast<uint64_t>(free_bytes)) * gb,
                      static_cast<double>(static_cast<uint64_t>(total_bytes)) * gb);
        continue_progress_line(report);

        // A GPU with no points gets no tables; its entries in st are left untouched.
        if (count == 0)
            continue;
        const size_t desc_bytes = 12 * static_cast<size_t>(count);
        check_cuda(cudaMallocHost(reinterpret_cast<void**>(&st->out_desc_host[k]), desc_bytes), "cudaMallocHost", k);
        int* desc = st->out_desc_host[k];
        // j advances only on accepted points, the same test as the count above, so it ends at
        // count and never overruns desc.
        for (int i = 0, j = 0; i < n; ++i) {
            const int x = outc[2 * i], y = outc[2 * i + 1];
            if (!gpu_accepts_point(d, k, x, y, in.s.nY))
                continue;
            // Each entry holds the window-local x, then y, then the global x; with output_start
            // 500, x = 512 gives 12, 512, 512.
            desc[3 * j] = x - d.output_start[k];
            desc[3 * j + 1] = y;
            desc[3 * j + 2] = x;
            ++j;
        }
        check_cuda(cudaMalloc(reinterpret_cast<void**>(&st->out_values[k]), 4 * static_cast<size_t>(count)),
                   "cudaMalloc", k);
        check_cuda(cudaMalloc(reinterpret_cast<void**>(&st->out_desc[k]), desc_bytes), "cudaMalloc", k);
        check_cuda(cudaMemcpy(st->out_desc[k], desc, desc_bytes, cudaMemcpyHostToDevice), "cudaMemcpy", k);
        check_cuda(cudaMalloc(reinterpret_cast<void**>(&st->out_index[k]), 4 * static_cast<size_t>(count)),
                   "cudaMalloc", k);
    }
    return frame;
}
