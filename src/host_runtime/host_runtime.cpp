// Runtime state: environment, errors, trace, stream queues and reset.
#include "runtime_state.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace host_runtime::detail {

namespace {

// Never destroyed, like the state it guards. It is recursive, so a thread that already holds it,
// as through lock_runtime, can lock it again.
std::recursive_mutex& runtime_mutex()
{
    static std::recursive_mutex& mutex = *new std::recursive_mutex;
    return mutex;
}

// Each thread has its own last error and current device. record only ever sets a failure here, and
// cudaGetLastError clears it back to cudaSuccess.
thread_local cudaError_t last_error = cudaSuccess;
thread_local int current = 0;

// Unset and set-to-empty are treated alike: both give nullptr, so the caller falls back to its
// default.
const char* env(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

// A setting the user got wrong is no fault of the program: report it and exit
// with status 1, keeping what the program has printed so far.
[[noreturn]] void refuse_setting(const char* name, const std::string& expected, const char* value,
                                 const char* reason = nullptr)
{
    // Flushing stdout first keeps the program's own output ahead of the error line on a shared
    // terminal.
    std::fflush(stdout);
    std::fprintf(stderr, "Error: %s must be %s, not '%s'%s%s\n", name, expected.c_str(), value,
                 reason != nullptr ? ": " : "", reason != nullptr ? reason : "");
    std::exit(1);
}

// Parses a whole decimal number; false on anything else.
bool parse_number(const char* text, unsigned long long& value)
{
    // A leading digit is required because strtoull also accepts leading blanks and a sign, and
    // "-1" would wrap to a huge value. "" fails here, "12x" fails because end stops at 'x', and an
    // overflow fails through ERANGE.
    if (*text < '0' || *text > '9')
        return false;
    errno = 0;
    char* end = nullptr;
    value = std::strtoull(text, &end, 10);
    return errno == 0 && *end == '\0';
}

// An unset or empty variable returns fallback without a range check. A set value must lie in [low,
// high], so TESSARO_HOST_GPUS=17 is refused against 0 to 16.
unsigned long long number_from_env(const char* name, unsigned long long fallback, unsigned long long low,
                                   unsigned long long high)
{
    const char* text = env(name);
    if (text == nullptr)
        return fallback;
    unsigned long long value = 0;
    if (!parse_number(text, value) || value < low || value > high)
        refuse_setting(name, "a number from " + std::to_string(low) + " to " + std::to_string(high), text);
    return value;
}

// Every pair is stored in both directions: "1-2" with four GPUs gives (1,2) and (2,1). Duplicates
// are kept. With no GPUs, any pair is refused because a >= 0 always holds.
std::vector<std::pair<int, int>> parse_no_peer(const char* text, int device_count)
{
    std::vector<std::pair<int, int>> pairs;
    if (text == nullptr)
        return pairs;
    const char* p = text;
    const std::string form = device_count > 0
                                 ? "pairs like 1-2,0-3 of GPUs from 0 to " + std::to_string(device_count - 1)
                                 : std::string("empty without GPUs");
    // The loop stops once value reaches 1000, which also keeps long digit runs from overflowing.
    // "1234" stops at 1234 and is refused, while "0005" reads as 5.
    auto read_device = [&](int& device) {
        if (*p < '0' || *p > '9')
            return false;
        long value = 0;
        while (*p >= '0' && *p <= '9' && value < 1000)
            value = value * 10 + (*p++ - '0');
        device = static_cast<int>(value);
        return value < 1000;
    };
    for (;;) {
        int a = 0, b = 0;
        if (!read_device(a) || *p++ != '-' || !read_device(b) || a >= device_count || b >= device_count)
            refuse_setting("TESSARO_HOST_NO_PEER", form, text);
        pairs.emplace_back(a, b);
        pairs.emplace_back(b, a);
        if (*p == '\0')
            return pairs;
        // A trailing comma, as in "1-2,", is refused on the next pass because read_device finds
        // '\0' instead of a digit.
        if (*p++ != ',')
            refuse_setting("TESSARO_HOST_NO_PEER", form, text);
    }
}

// What TESSARO_HOST_FAIL can name: every call of the runtime, cudaLaunchKernel
// for a kernel launch, launch_thread for the start of a launch thread and
// host_alloc for a host allocation of the programs and genout_sync for the
// sync of genout.dat before it is closed (host_runtime::injected_failure).
const char* const fault_calls[] = {
    "cudaGetDeviceCount", "cudaSetDevice", "cudaGetDevice", "cudaDeviceCanAccessPeer", "cudaDeviceEnablePeerAccess",
    "cudaDeviceGetStreamPriorityRange", "cudaStreamCreateWithPriority", "cudaStreamSynchronize", "cudaStreamDestroy",
    "cudaDeviceSynchronize", "cudaMalloc", "cudaMallocAsync", "cudaFree", "cudaMallocHost", "cudaFreeHost",
    "cudaMemGetInfo", "cudaMemset", "cudaMemsetAsync", "cudaMemcpy", "cudaMemcpyAsync", "cudaMemcpyPeerAsync",
    "cudaDeviceGetDefaultMemPool", "cudaMemPoolSetAccess", "cudaGetLastError", "cudaLaunchKernel", "launch_thread", "host_alloc",
    "genout_sync"};

// "CALL" or "CALL:N": the N-th call (the first by default) of CALL fails.
void parse_fault(const char* text, runtime_state& s)
{
    // The text after the first colon must be a whole decimal of at least 1. "cudaMalloc:3" makes
    // the third cudaMalloc fail, while "cudaMalloc:" and "cudaMalloc:0" are refused.
    if (text == nullptr)
        return;
    const char* colon = std::strchr(text, ':');
    const std::string call = colon != nullptr ? std::string(text, colon) : std::string(text);
    unsigned long long n = 1;
    bool known = false;
    std::string names;
    // There is no break, so names collects every call for the message even after a match.
    for (const char* c : fault_calls) {
        known = known || call == c;
        names += (names.empty() ? "" : ", ") + std::string(c);
    }
    if (!known || (colon != nullptr && (!parse_number(colon + 1, n) || n == 0)))
        refuse_setting("TESSARO_HOST_FAIL", "CALL or CALL:N (N from 1), CALL one of " + names, text);
    s.fault_call = call;
    s.fault_countdown = n;
}

void initialise(runtime_state& s)
{
    // The defaults are one GPU and 17179869184 bytes (16 GiB) per device. The upper memory bound
    // is the largest signed 64-bit value.
    s.device_count = static_cast<int>(number_from_env("TESSARO_HOST_GPUS", 1, 0, 16));
    s.memory_per_device =
        static_cast<size_t>(number_from_env("TESSARO_HOST_MEMORY", 17179869184ull, 0, ~0ull >> 1));
    const char* schedule = env("TESSARO_HOST_SCHEDULE");
    if (schedule == nullptr || std::strcmp(schedule, "eager") == 0)
        s.deferred = false;
    else if (std::strcmp(schedule, "deferred") == 0)
        s.deferred = true;
    else
        refuse_setting("TESSARO_HOST_SCHEDULE", "eager or deferred", schedule);
    unsigned hardware = std::thread::hardware_concurrency();
    // hardware_concurrency may report 0 when it cannot tell, and then one thread is used.
    s.thread_count = static_cast<int>(number_from_env("TESSARO_HOST_THREADS", hardware == 0 ? 1 : hardware, 1, 1024));
    // This needs device_count already set, because pairs naming a GPU at or beyond the count are
    // refused.
    s.no_peer_pairs = parse_no_peer(env("TESSARO_HOST_NO_PEER"), s.device_count);
    // The fault must be parsed before start_launch_pool, so that launch_thread failures can hit
    // the workers started at the end of initialise.
    parse_fault(env("TESSARO_HOST_FAIL"), s);
    // Each device gets a row of device_count peer flags, all starting at 0.
    s.devices.assign(static_cast<size_t>(s.device_count), device_state{});
    for (device_state& d : s.devices)
        d.peer_enabled.assign(static_cast<size_t>(s.device_count), 0);
    if (const char* path = env("TESSARO_HOST_TRACE")) {
        // Mode "w" truncates an existing trace file.
        s.trace = std::fopen(path, "w");
        if (s.trace == nullptr)
            refuse_setting("TESSARO_HOST_TRACE", "a file that can be written", path, std::strerror(errno));
    }
    s.initialised = true;
    // start_launch_pool starts thread_count - 1 workers, because the issuing thread runs blocks
    // too.
    start_launch_pool(s.thread_count);
}

// Frees everything the state owns and then replaces it with a fresh value. Stream handles and
// device pointers the program still holds refer to freed objects afterwards.
void release(runtime_state& s)
{
    for (auto& entry : s.allocations)
        std::free(entry.second.base);
    for (auto& entry : s.host_allocations)
        std::free(entry.first);
    for (host_stream* stream : s.streams)
        delete stream;
    if (s.trace != nullptr)
        std::fclose(s.trace);
    s = runtime_state{};
}

} // namespace

runtime_state& state()
{
    // Never destroyed: memory still allocated at exit stays reachable.
    static runtime_state& s = *new runtime_state;
    return s;
}

// Initialisation happens on the first lock, under the mutex, so only one thread performs it. A bad
// setting therefore ends the process at the first runtime call.
std::unique_lock<std::recursive_mutex> lock_runtime()
{
    std::unique_lock<std::recursive_mutex> lock(runtime_mutex());
    if (!state().initialised)
        initialise(state());
    return lock;
}

// Unlike refuse_setting, this aborts, after flushing both streams so nothing printed is lost.
void die(const std::string& message)
{
    std::fflush(stdout);
    std::fprintf(stderr, "host runtime: %s\n", message.c_str());
    std::fflush(stderr);
    std::abort();
}

// Returns its argument, so callers can write return record(e).
cudaError_t record(cudaError_t error)
{
    if (error != cudaSuccess)
        last_error = error;
    return error;
}

// The countdown reaches zero on the N-th matching call, which returns true just once. With CALL:2,
// the first match goes 2→1 and returns false, the second goes 1→0 and returns true, and every
// later call returns false.
bool injected_fault(const char* call)
{
    runtime_state& s = state();
    if (s.fault_countdown == 0 || s.fault_call != call)
        return false;
    return --s.fault_countdown == 0;
}

cudaError_t injected_error(const char* call) { return injected_fault(call) ? cudaErrorUnknown : cudaSuccess; }

// Names used in trace lines. Any code not listed is also shown as cudaErrorUnknown.
const char* error_name(cudaError_t error)
{
    switch (error) {
    case cudaSuccess: return "cudaSuccess";
    case cudaErrorInvalidValue: return "cudaErrorInvalidValue";
    case cudaErrorMemoryAllocation: return "cudaErrorMemoryAllocation";
    case cudaErrorInvalidConfiguration: return "cudaErrorInvalidConfiguration";
    case cudaErrorNoDevice: return "cudaErrorNoDevice";
    case cudaErrorInvalidDevice: return "cudaErrorInvalidDevice";
    case cudaErrorPeerAccessUnsupported: return "cudaErrorPeerAccessUnsupported";
    case cudaErrorInvalidResourceHandle: return "cudaErrorInvalidResourceHandle";
    case cudaErrorPeerAccessAlreadyEnabled: return "cudaErrorPeerAccessAlreadyEnabled";
    case cudaErrorUnknown: return "cudaErrorUnknown";
    }
    return "cudaErrorUnknown";
}

// Only failures get the " -> name" suffix. Each line is flushed at once, so the trace survives an
// exit or abort that follows.
void trace_line(const std::string& head, cudaError_t error)
{
    std::FILE* trace = state().trace;
    if (trace == nullptr)
        return;
    std::string line = head;
    if (error != cudaSuccess) {
        line += " -> ";
        line += error_name(error);
    }
    line += '\n';
    std::fputs(line.c_str(), trace);
    std::fflush(trace);
}

std::string stream_field(cudaStream_t stream)
{
    // The default stream is shown as serial 0, priority 0. An unknown handle is never
    // dereferenced.
    if (stream == nullptr)
        return "stream=0/0";
    if (!valid_stream(stream))
        return "stream=invalid";
    return "stream=" + std::to_string(stream->serial) + "/" + std::to_string(stream->priority);
}

int current_device() { return current; }

void set_current_device(int device) { current = device; }

bool valid_device(int device) { return device >= 0 && device < state().device_count; }

// Having no devices at all takes precedence over a bad current device.
cudaError_t check_current_device()
{
    if (state().device_count == 0)
        return cudaErrorNoDevice;
    return valid_device(current) ? cudaSuccess : cudaErrorInvalidDevice;
}

// The null default stream always counts as valid.
bool valid_stream(cudaStream_t stream) { return stream == nullptr || state().streams.count(stream) != 0; }

// The default stream belongs to the calling thread's current device.
int stream_device(cudaStream_t stream) { return stream == nullptr ? current : stream->device; }

// Work on the default stream, or in eager mode, runs now on the calling thread. In deferred mode
// it waits in the stream's queue in submission order.
void submit(cudaStream_t stream, std::function<void()> work)
{
    if (stream == nullptr || !state().deferred)
        work();
    else
        stream->pending.push_back(std::move(work));
}

void flush_stream(host_stream* stream)
{
    // Each item is moved out and popped before it runs, so work that submits to the same stream
    // appends safely and is run by this same loop.
    while (!stream->pending.empty()) {
        std::function<void()> work = std::move(stream->pending.front());
        stream->pending.pop_front();
        work();
    }
}

void flush_device(int device)
{
    // device is used as an index without a check, so callers must pass a valid device.
    for (host_stream* stream : state().devices[static_cast<size_t>(device)].streams)
        flush_stream(stream);
}

void flush_all()
{
    for (int device = 0; device < state().device_count; ++device)
        flush_device(device);
}

} // namespace host_runtime::detail

namespace host_runtime {

using namespace detail;

bool tracing()
{
    // Locking here lets the first call trigger initialisation.
    auto lock = lock_runtime();
    return state().trace != nullptr;
}

bool injected_failure(const char* name)
{
    auto lock = lock_runtime();
    return injected_fault(name);
}

void reset()
{
    // lock_runtime is not used here because it would initialise before the release.
    std::unique_lock<std::recursive_mutex> lock(runtime_mutex());
    release(state());
    // Only the calling thread's device and last error are reset, since other threads keep their
    // own thread-local copies.
    current = 0;
    last_error = cudaSuccess;
    initialise(state());
}

} // namespace host_runtime

using namespace host_runtime::detail;

cudaError_t cudaGetLastError()
{
    auto lock = lock_runtime();
    cudaError_t error = cudaErrorUnknown;
    // An injected failure returns cudaErrorUnknown without recording it or clearing the stored
    // error.
    if (!injected_fault("cudaGetLastError")) { // a failure of its own leaves the last error in place
        error = last_error;
        last_error = cudaSuccess;
    }
    trace_line("cudaGetLastError dev=" + std::to_string(current_device()), error);
    return error;
}

// Unlike error_name, a code not listed gives "unrecognised error code".
const char* cudaGetErrorString(cudaError_t error)
{
    switch (error) {
    case cudaSuccess: return "no error";
    case cudaErrorInvalidValue: return "invalid argument";
    case cudaErrorMemoryAllocation: return "out of memory";
    case cudaErrorInvalidConfiguration: return "invalid launch configuration";
    case cudaErrorNoDevice: return "no device is available";
    case cudaErrorInvalidDevice: return "invalid device ordinal";
    case cudaErrorPeerAccessUnsupported: return "peer access is not supported between these two devices";
    case cudaErrorInvalidResourceHandle: return "invalid resource handle";
    case cudaErrorPeerAccessAlreadyEnabled: return "peer access is already enabled";
    case cudaErrorUnknown: return "unknown error";
    }
    return "unrecognised error code";
}
