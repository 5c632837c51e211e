/*
 * Ends the run on any failed runtime result, naming the GPU when gpu is zero or more.
 */
#include "cuda_check.h"

#include "run_end.h"

void check_cuda(cudaError_t result, const char* call, int gpu)
{
    if (result == cudaSuccess)
        return;
    if (gpu >= 0)
        end_run_failed("Error: %s failed on GPU %d: %s\n", call, gpu, cudaGetErrorString(result));
    end_run_failed("Error: %s failed: %s\n", call, cudaGetErrorString(result));
}
