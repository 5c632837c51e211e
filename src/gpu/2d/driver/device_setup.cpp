/*
 * Prepares every GPU in turn for the time loop, using sizes taken from the host inputs and the
 * per-GPU windows of the decomposition. For each GPU it creates five streams, opens peer access to
 * the others, then queues allocations, clears and uploads in the order the model lists, all on
 * that GPU's compute stream so they run in sequence. Family tables follow the arrays, and only
 * families with points get them. No GPU waits for its own work before the next one is set up; a
 * last pass waits on each GPU's compute and halo streams.
 */
#include "device_setup.h"

#include "cuda_check.h"
#include "logical_gpus.h"
#include "progress_line.h"

#include <cstdio>

// A map window is L columns of nY rows; two-level arrays hold two such windows. With L=20 and
// nY=100 that is 2000 elements, or 4000 for a two-level array, while dmap with ndmap=3 is 54
// whatever L is.
size_t array_elements(array_id id, const host_inputs& in, int L)
{
    const size_t window = static_cast<size_t>(L) * static_cast<size_t>(in.s.nY);
    if (id == arr_dmap)
        return 18 * static_cast<size_t>(in.s.ndmap);
    return is_two_level(id) ? 2 * window : window;
}

// With nTic=1000, four sources take 4000 elements, or 4 with memory saving on.
size_t series_elements(family_id f, const host_inputs& in)
{
    const size_t n = static_cast<size_t>(in.count[f]);
    return in.memory_saving ? n : n * static_cast<size_t>(in.s.nTic);
}

// dcmap holds ints and has its own pointer table, so its slot is found apart from the float
// arrays.
static void** array_slot(device_state* st, array_id id, int k)
{
    return id == arr_dcmap ? reinterpret_cast<void**>(&st->dcmap[k]) : reinterpret_cast<void**>(&st->arrays[id][k]);
}

// Sets the flag instead of ending the run, so the caller can return exit status 1.
static void refuse_without_peer_access(int* failed)
{
    print_message("The Multi-GPU feature requires peer access to the GPUs.\n"
                  "Peer access not supported. Exiting.\n");
    *failed = 1;
}

// For each other GPU j, enables k's access to j. When `required` is set, the first pair that
// cannot be opened stops the loop with *failed set; otherwise such pairs are skipped, silently
// when access is impossible and with a warning when enabling fails.
static void set_up_peer_access(int k, int ngpus, int required, int* failed)
{
    for (int j = 0; j < ngpus; ++j) {
        if (j == k)
            continue;
        int can_access = 0;
        check_cuda(logical_can_access_peer(&can_access, k, j), "cudaDeviceCanAccessPeer", k);
        if (!can_access) {
            if (required) {
                print_message("GPU %d cannot access GPU %d\n", k, j);
                refuse_without_peer_access(failed);
                return;
            }
            continue;
        }
        // A pair enabled before counts as enabled; leave no error pending.
        const cudaError_t enabled = logical_enable_peer_access(k, j);
        (void)cudaGetLastError();
        // An already-enabled pair is treated as newly enabled.
        if (enabled == cudaSuccess || enabled == cudaErrorPeerAccessAlreadyEnabled) {
            std::printf("GPU %d enabled peer access to GPU %d\n", k, j);
            // The fields are pool allocations, which peer access alone does not open.
            const char* call = nullptr;
            const cudaError_t granted = logical_grant_pool_access(k, j, &call); // names the call that failed
            // When the grant succeeded check_cuda returns at once, so `call` is used only after a
            // failure; with `required` set that failure ends the run.
            if (required || granted == cudaSuccess) {
                check_cuda(granted, call, k);
                continue;
            }
            // As for a pair without peer access, the copies still run.
            (void)cudaGetLastError();
            print_message("Warning: GPU %d could not get access to the memory pool of GPU %d: %s failed: %s\n", k, j,
                          call, cudaGetErrorString(granted));
            continue;
        }
        print_message("Warning: GPU %d could not enable peer access to GPU %d: %s\n", k, j,
                      cudaGetErrorString(enabled));
        if (required) {
            refuse_without_peer_access(failed);
            return;
        }
    }
}

// An empty table (a series with nTic = 0) is neither allocated nor copied:
// its pointer stays null, and no kernel reads it.
static void allocate(void** slot, size_t bytes, cudaStream_t stream, int k)
{
    if (bytes > 0)
        check_cuda(cudaMallocAsync(slot, bytes, stream), "cudaMallocAsync", k);
}

static void upload(void* dst, const void* src, size_t bytes, cudaStream_t stream, int k)
{
    if (bytes > 0)
        check_cuda(cudaMemcpyAsync(dst, src, bytes, cudaMemcpyHostToDevice, stream), "cudaMemcpyAsync", k);
}

int set_up_devices(const solver_model& model, const host_inputs& in, const decomposition& d, device_state* st)
{
    st->ngpus = d.ngpus;
    int least = 0, greatest = 0;
    // Queried before any device is selected, so the failure is reported against GPU 0.
    check_cuda(cudaDeviceGetStreamPriorityRange(&least, &greatest), "cudaDeviceGetStreamPriorityRange", 0);

    for (int k = 0; k < d.ngpus; ++k) {
        const int L = d.gpu_domain_local_nx[k];
        check_cuda(logical_set_device(k), "cudaSetDevice", k);
        cudaStream_t* streams[] = {&st->compute_stream[k], &st->halo_stream[k], &st->memvar_x_stream[k],
                                   &st->memvar_y_stream[k], &st->output_stream[k]};
        // Stream 0, the compute stream, gets the least priority and the other four the greatest;
        // in the runtime's numbering the greatest priority is the numerically lowest value.
        for (int s = 0; s < 5; ++s)
            check_cuda(cudaStreamCreateWithPriority(streams[s], cudaStreamNonBlocking, s == 0 ? least : greatest),
                       "cudaStreamCreateWithPriority", k);

        int peer_failed = 0;
        set_up_peer_access(k, d.ngpus, model.peer_access_required, &peer_failed);
        // Returns at once; GPUs set up before k keep their streams and allocations.
        if (peer_failed)
            return 1;

        // Everything below is queued on this one stream, so each clear or upload runs after the
        // allocation it uses.
        cudaStream_t stream = st->compute_stream[k];
        for (int i = 0; i < model.allocation_order.count; ++i) {
            array_id id = model.allocation_order.ids[i];
            // Every array element is 4 bytes.
            allocate(array_slot(st, id, k), 4 * array_elements(id, in, L), stream, k);
        }
        // A family with no points gets no table; only families with a series name get a series
        // table, and each point takes 8 bytes, its two ints x and y.
        for (family_id f : table_order) {
            if (in.count[f] <= 0)
                continue;
            if (source_families[f].series_name)
                allocate(reinterpret_cast<void**>(&st->series[f][k]), 4 * series_elements(f, in), stream, k);
            allocate(reinterpret_cast<void**>(&st->coords[f][k]), 8 * static_cast<size_t>(in.count[f]), stream, k);
        }

        for (int i = 0; i < model.clear_order.count; ++i) {
            array_id id = model.clear_order.ids[i];
            check_cuda(cudaMemsetAsync(st->arrays[id][k], 0, 4 * array_elements(id, in, L), stream),
                       "cudaMemsetAsync", k);
        }

        // The GPU window of a map starts at host row gpu_start.
        const size_t first = static_cast<size_t>(d.gpu_start[k] > 0 ? d.gpu_start[k] : 0) * in.s.nY;
        // Maps are row-major nX x nY, so GPU k's window starts gpu_start*nY elements in: with
        // gpu_start 30 and nY 100 that is element 3000. A negative start is read as 0; dmap is
        // uploaded whole to every GPU.
        for (int i = 0; i < model.upload_order.count; ++i) {
            array_id id = model.upload_order.ids[i];
            const size_t bytes = 4 * array_elements(id, in, L);
            if (id == arr_dmap)
                upload(st->arrays[id][k], in.dmap, bytes, stream, k);
            else if (id == arr_dcmap)
                upload(st->dcmap[k], in.dcmap[0] + first, bytes, stream, k);
            else
                upload(st->arrays[id][k], in.maps[id][0] + first, bytes, stream, k);
        }
        for (family_id f : table_order) {
            if (in.count[f] <= 0)
                continue;
            // With memory saving on, the one-sample-per-source series table is allocated but not
            // filled here.
            if (source_families[f].series_name && !in.memory_saving)
                upload(st->series[f][k], in.series[f][0], 4 * series_elements(f, in), stream, k);
            upload(st->coords[f][k], in.coords[f][0], 8 * static_cast<size_t>(in.count[f]), stream, k);
        }
    }

    // Set-up was queued without waiting, so the GPUs' work overlaps; these waits complete it
    // before the function returns.
    for (int k = 0; k < d.ngpus; ++k) {
        check_cuda(logical_set_device(k), "cudaSetDevice", k);
        check_cuda(cudaStreamSynchronize(st->compute_stream[k]), "cudaStreamSynchronize", k);
        check_cuda(cudaStreamSynchronize(st->halo_stream[k]), "cudaStreamSynchronize", k);
    }
    return 0;
}
