/*
 * Ends a completed run: closes the progress line, ends output and stop-signal handling, then frees
 * the host frame and slice buffers and, GPU by GPU, the device arrays, source buffers, output
 * tables and streams. Every CUDA result goes to check_cuda with its GPU index, or -1 for host
 * memory. The exit status comes from the writer's failure flag, read only after all releases.
 */
#include "tear_down.h"

#include "cuda_check.h"
#include "logical_gpus.h"
#include "progress_line.h"
#include "run_end.h"

#include <cstdlib>

namespace {

void release(void* ptr, int k)
{
    check_cuda(cudaFree(ptr), "cudaFree", k);
}

} // namespace

int tear_down(const solver_model& model, const host_inputs& in, const decomposition& d, device_state* st,
              float* genout_frame_host, const float_writer* writer)
{
    close_progress_line("Done.");
    // The frame buffer goes after the writer: a failure to release either
    // then finds genout.dat closed, with every frame in it.
    const cudaError_t released = release_output();
    release_stop_signals(in.s.nT > 0 ? in.s.nT : 0, in.s.nT);
    check_cuda(released, "cudaFreeHost", -1);
    if (genout_frame_host != nullptr) // none without output points
        check_cuda(cudaFreeHost(genout_frame_host), "cudaFreeHost", -1);

    for (int f = 0; f < family_count; ++f)
        std::free(in.slice_host[f]);

    for (int k = 0; k < d.ngpus; ++k) {
        // Each GPU is made current before its buffers and streams are released.
        check_cuda(logical_set_device(k), "cudaSetDevice", k);
        for (int i = 0; i < model.release_order.count; ++i) {
            const array_id id = model.release_order.ids[i];
            // dcmap lives in its own int array, so its id is taken from st->dcmap instead of the
            // float arrays.
            release(id == arr_dcmap ? static_cast<void*>(st->dcmap[k]) : st->arrays[id][k], k);
        }
        for (family_id f : table_order) {
            // Families with no points are skipped; only families with a series name hold a series
            // buffer.
            if (in.count[f] <= 0)
                continue;
            if (source_families[f].series_name)
                release(st->series[f][k], k);
            release(st->coords[f][k], k);
        }
        release(st->out_desc[k], k);
        release(st->out_values[k], k);
        release(st->out_index[k], k);
        cudaStream_t streams[] = {st->compute_stream[k], st->halo_stream[k], st->memvar_x_stream[k],
                                  st->memvar_y_stream[k], st->output_stream[k]};
        for (cudaStream_t s : streams)
            check_cuda(cudaStreamDestroy(s), "cudaStreamDestroy", k);
    }

    if (float_writer_failed(writer)) {
        print_message("Error: genout.dat is incomplete: a write, flush, sync or close of it failed\n");
        return 1;
    }
    return 0;
}
