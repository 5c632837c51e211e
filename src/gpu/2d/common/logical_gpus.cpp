/*
 * Maps the logical GPU numbers used by the driver and halo exchange onto real devices. The
 * environment setting is parsed, and the device count taken, once on first use and cached in a
 * function-local static that every call reads. The peer-access, pool-access and peer-copy wrappers
 * skip the runtime's peer calls when both GPUs share a device, since no enabling is needed there.
 */
#include "logical_gpus.h"

#include "progress_line.h"

#include <cstdio>
#include <cstdlib>

namespace {

constexpr int most_logical_gpus = 16;

struct logical_setting {
    int requested;       // N, 0 when unset
    int devices;         // the visible devices, counted once when requested
    cudaError_t counted; // the result of that count
};

int parse_requested()
{
    const char* text = std::getenv("TESSARO_LOGICAL_GPUS");
    if (text == nullptr || *text == '\0')
        return 0;
    int value = 0;
    bool whole = true;
    for (const char* p = text; whole && *p != '\0'; ++p) {
        // Checking value <= 16 before each digit is appended keeps it from growing more than one
        // digit past that bound: for "1000", value reaches 100, then whole turns false and the
        // loop stops. A non-digit, sign or space also makes whole false.
        whole = *p >= '0' && *p <= '9' && value <= most_logical_gpus;
        value = 10 * value + (*p - '0');
    }
    if (!whole || value < 1 || value > most_logical_gpus) {
        print_message("Error: TESSARO_LOGICAL_GPUS must be a number from 1 to %d, not '%s'\n", most_logical_gpus,
                      text);
        std::exit(1);
    }
    return value;
}

const logical_setting& setting()
{
    // Initialised once and thread-safely as a static; the device count is asked only when N is
    // set.
    static const logical_setting s = [] {
        logical_setting read = {parse_requested(), 0, cudaSuccess};
        if (read.requested > 0) {
            read.counted = cudaGetDeviceCount(&read.devices);
            // A failed count leaves zero devices, so logical_gpu_count reports zero GPUs along
            // with the runtime's error.
            if (read.counted != cudaSuccess)
                read.devices = 0;
        }
        return read;
    }();
    return s;
}

// Two different GPUs on one device.
bool share_a_device(int gpu, int peer)
{
    // True only for two distinct GPUs mapped onto the same device; false whenever the setting is
    // unset.
    return setting().requested > 0 && gpu != peer && logical_device(gpu) == logical_device(peer);
}

} // namespace

int logical_gpus_requested() { return setting().requested; }

cudaError_t logical_gpu_count(int* count, int* devices)
{
    const logical_setting& s = setting();
    if (s.requested == 0) {
        const cudaError_t counted = cudaGetDeviceCount(count);
        *devices = *count;
        return counted;
    }
    *devices = s.devices;
    *count = s.devices > 0 ? s.requested : 0;
    return s.counted;
}

int logical_device(int gpu)
{
    const logical_setting& s = setting();
    // With N=4 over 2 devices, GPU 3 runs on device 1. With no devices counted, the ordinal passes
    // through unchanged.
    return s.requested > 0 && s.devices > 0 ? gpu % s.devices : gpu;
}

cudaError_t logical_set_device(int gpu) { return cudaSetDevice(logical_device(gpu)); }

cudaError_t logical_can_access_peer(int* can_access, int gpu, int peer)
{
    if (share_a_device(gpu, peer)) {
        *can_access = 1;
        return cudaSuccess;
    }
    return cudaDeviceCanAccessPeer(can_access, logical_device(gpu), logical_device(peer));
}

cudaError_t logical_enable_peer_access(int gpu, int peer)
{
    return share_a_device(gpu, peer) ? cudaSuccess : cudaDeviceEnablePeerAccess(logical_device(peer), 0);
}

cudaError_t logical_grant_pool_access(int gpu, int peer, const char** failed_call)
{
    if (share_a_device(gpu, peer))
        return cudaSuccess;
    cudaMemPool_t pool;
    // The pool belongs to the peer's device, and the access is granted to the device behind `gpu`.
    cudaError_t result = cudaDeviceGetDefaultMemPool(&pool, logical_device(peer));
    if (result != cudaSuccess) {
        *failed_call = "cudaDeviceGetDefaultMemPool";
        return result;
    }
    cudaMemAccessDesc access = {};
    access.location.type = cudaMemLocationTypeDevice;
    access.location.id = logical_device(gpu);
    access.flags = cudaMemAccessFlagsProtReadWrite;
    result = cudaMemPoolSetAccess(pool, &access, 1);
    if (result != cudaSuccess)
        *failed_call = "cudaMemPoolSetAccess";
    return result;
}

cudaError_t logical_memcpy_peer_async(void* dst, int dst_gpu, const void* src, int src_gpu, size_t bytes,
                                      cudaStream_t stream, const char** failed_call)
{
    const bool local = share_a_device(dst_gpu, src_gpu);
    const cudaError_t result =
        local ? cudaMemcpyAsync(dst, src, bytes, cudaMemcpyDeviceToDevice, stream)
              : cudaMemcpyPeerAsync(dst, logical_device(dst_gpu), src, logical_device(src_gpu), bytes, stream);
    if (result != cudaSuccess)
        *failed_call = local ? "cudaMemcpyAsync" : "cudaMemcpyPeerAsync";
    return result;
}
