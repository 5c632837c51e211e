// Device set-up through the host runtime's trace: streams and priorities, peer
// access with access to the peer's memory pool, allocations, clears and
// uploads per GPU in order, the final waits.
#include "program_cases.h"
#include "program_under_test.h"
#include "device_setup.h"
#include "relaxation_model.h"
#include "startup.h"
#include "trace.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

const std::string program = TESSARO_EXPONENTIAL_PROGRAM;

// rho(x, y) = 1000 + x tells from which host row an upload starts.
input_set setup_set()
{
    input_set s = homogeneous_set(100, 20, 1);
    s.nTic = 3;
    // rho is stored column by column with 20 rows, so index x * 20 + y holds 1000 + x, and the
    // first float of an upload names its starting host column; for example, an upload that begins
    // at column 26 starts with 1026.
    for (int x = 0; x < 100; ++x)
        for (int y = 0; y < 20; ++y)
            s.rho[static_cast<size_t>(x) * 20 + y] = 1000.0f + x;
    // Each icc list holds x,y pairs and each divev list holds nTic = 3 samples per point, so two
    // points give 6 values, matching the 16-byte icc and 24-byte divev allocations expected below;
    // icczero has no divev list.
    s.icc = {30, 10, 31, 10};
    s.divev.assign(6, 1.0f);
    s.icczero = {40, 10};
    s.icc_add = {50, 10};
    s.divev_add.assign(3, 1.0f);
    s.icc_u = {60, 10};
    s.divev_u.assign(3, 1.0f);
    s.icc_w = {70, 10, 71, 11, 72, 9};
    s.divev_w.assign(9, 1.0f);
    // One output point at x = 50, y = 10.
    s.outc = {50, 10};
    return s;
}

// "call dev=.. stream=.. bytes=.." with only the named fields kept.
std::string keep(const std::string& line, const std::vector<std::string>& keys)
{
    // The call name is the text before the first space; a line with no space is kept whole. Keys
    // missing from the line give an empty field and are dropped, and the output follows the order
    // of `keys`, so the comparison does not depend on the order of fields in the trace.
    std::string out = line.substr(0, line.find(' '));
    for (const std::string& k : keys) {
        const std::string v = trace_field(line, k);
        if (!v.empty())
            out += " " + k + "=" + v;
    }
    return out;
}

std::string hex_bits(float v)
{
    // "0x" plus 8 hex digits plus the terminator is 11 chars, which fits in 16.
    char text[16];
    uint32_t bits;
    // The float's bits are read through memcpy, so the head value is compared exactly rather than
    // as decimal text; for example, 1000.0f gives 0x447a0000.
    std::memcpy(&bits, &v, 4);
    std::snprintf(text, sizeof text, "0x%08x", bits);
    return text;
}

// Builds the trace that set-up should leave, call by call. GPU k owns streams 5k+1 to 5k+5: the
// first has priority 0 and carries every allocation, clear and upload, and the other four have
// priority -5. For example, GPU 2 uses compute stream 11/0 and streams 12 to 15 at -5.
std::vector<std::string> expected_setup(int gpus, const int* L, const int* gpu_start, bool saving)
{
    // The priority range is queried once, on device 0, before any cudaSetDevice.
    std::vector<std::string> e = {"cudaDeviceGetStreamPriorityRange dev=0"};
    auto bytes = [](long b) { return " bytes=" + std::to_string(b); };
    for (int k = 0; k < gpus; ++k) {
        const std::string dev = " dev=" + std::to_string(k);
        const std::string compute = " stream=" + std::to_string(5 * k + 1) + "/0";
        e.push_back("cudaSetDevice" + dev);
        for (int s = 0; s < 5; ++s)
            e.push_back("cudaStreamCreateWithPriority" + dev + " stream=" + std::to_string(5 * k + 1 + s) +
                        (s == 0 ? "/0" : "/-5"));
        // The peers are taken in ascending order, skipping k itself. Each peer gets a check, an
        // enable, a cleared error and then a read-write grant on that peer's default pool, so with
        // 3 GPUs, GPU 1 handles peer 0 and then peer 2.
        for (int j = 0; j < gpus; ++j)
            if (j != k) {
                e.push_back("cudaDeviceCanAccessPeer" + dev + " peer=" + std::to_string(j));
                e.push_back("cudaDeviceEnablePeerAccess" + dev + " peer=" + std::to_string(j));
                e.push_back("cudaGetLastError" + dev); // no error left pending
                // GPU k may read and write the pool that GPU j's fields come from.
                e.push_back("cudaDeviceGetDefaultMemPool dev=" + std::to_string(j) + " pool=" + std::to_string(j));
                e.push_back("cudaMemPoolSetAccess pool=" + std::to_string(j) + " access=" + std::to_string(k) + ":rw");
            }
        // One field window is 20 rows by L[k] columns of 4-byte floats; for example, L[0] = 42
        // gives 3360 bytes.
        const long window = 20L * L[k] * 4;
        // p u w rho K beta a_exp dmap dcmap, then divev icc icczero divev_add icc_add divev_u icc_u divev_w icc_w
        const long sizes[] = {2 * window, 2 * window, 2 * window, window, window, window, window, 72, window,
                              (saving ? 2 : 6) * 4L, 16, 8, (saving ? 1 : 3) * 4L, 8, (saving ? 1 : 3) * 4L, 8,
                              (saving ? 3 : 9) * 4L, 24};
        for (long b : sizes)
            e.push_back("cudaMallocAsync" + dev + compute + bytes(b));
        // One clear for each of the three double-window fields, p, u and w.
        for (int i = 0; i < 3; ++i)
            e.push_back("cudaMemsetAsync" + dev + compute + bytes(2 * window));
        const std::string h2d = " kind=H2D";
        // The rho upload is the only call whose head is checked: it must start at host column
        // gpu_start[k].
        e.push_back("cudaMemcpyAsync" + dev + compute + h2d + bytes(window) + " head=" +
                    hex_bits(1000.0f + gpu_start[k]));
        for (int i = 0; i < 4; ++i)
            e.push_back("cudaMemcpyAsync" + dev + compute + h2d + bytes(window)); // K beta dcmap a_exp
        e.push_back("cudaMemcpyAsync" + dev + compute + h2d + bytes(72));
        // Each pair is {divev bytes, icc bytes} for the families divev/icc, icczero, add, u and w.
        // A zero divev size means icczero has no samples to upload.
        const long families[][2] = {{6 * 4, 16}, {0, 8}, {3 * 4, 8}, {3 * 4, 8}, {9 * 4, 24}};
        for (int f = 0; f < 5; ++f) {
            // Under memory saving no divev is uploaded here, so only the icc lists are copied.
            if (families[f][0] && !saving)
                e.push_back("cudaMemcpyAsync" + dev + compute + h2d + bytes(families[f][0]));
            e.push_back("cudaMemcpyAsync" + dev + compute + h2d + bytes(families[f][1]));
        }
    }
    // The waits come only after every GPU is set up: each GPU waits on its compute stream and then
    // on its first priority -5 stream.
    for (int k = 0; k < gpus; ++k) {
        e.push_back("cudaSetDevice dev=" + std::to_string(k));
        e.push_back("cudaStreamSynchronize dev=" + std::to_string(k) + " stream=" + std::to_string(5 * k + 1) + "/0");
        e.push_back("cudaStreamSynchronize dev=" + std::to_string(k) + " stream=" + std::to_string(5 * k + 2) +
                    "/-5");
    }
    return e;
}

TEST(DeviceSetup, PerGpuStreamsPeersAllocationsClearsUploadsThenWaits)
{
    // The window widths and starting host columns of the three GPUs' windows, as the expected
    // trace needs them; the head check ties gpu_start to the rho values.
    const int L[] = {42, 49, 41}, gpu_start[] = {0, 26, 59};
    for (bool saving : {false, true}) {
        SCOPED_TRACE(saving ? "memory saving" : "time series on the GPUs");
        const scratch_dir scratch("setup");
        const std::string& dir = scratch.path;
        write_input_set(dir, setup_set());
        environment env = {{"TESSARO_HOST_GPUS", "3"}, {"TESSARO_HOST_TRACE", dir + "/trace"}};
        if (saving)
            env.push_back({"DIVEV_MEMORY_SAVING", "yes"});
        program_result r = run_program(program, dir, env);
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> lines = read_lines(dir + "/trace");
        std::vector<std::string> actual;
        for (const std::string& line : lines) {
            // Comparison stops at the first cudaMallocHost.
            if (line.rfind("cudaMallocHost", 0) == 0)
                break; // the writer's slots follow the set-up
            // Device-count queries are dropped because the expected list does not include them.
            if (line.rfind("cudaGetDeviceCount", 0) == 0)
                continue;
            actual.push_back(keep(line, {"dev", "stream", "peer", "pool", "access", "kind", "bytes", "head"}));
        }
        std::vector<std::string> expected = expected_setup(3, L, gpu_start, saving);
        // The lengths must match before the calls are compared by index.
        ASSERT_EQ(actual.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            // Trace lines can carry a head field where the expected line has none; the field is
            // cut there, so only the rho upload's head is compared.
            if (expected[i].find(" head=") == std::string::npos && actual[i].find(" head=") != std::string::npos)
                actual[i] = actual[i].substr(0, actual[i].find(" head="));
            EXPECT_EQ(actual[i], expected[i]) << "call " << i;
        }
        EXPECT_NE(r.out.find("Allocating memory.\n"), std::string::npos);
        // These lines must appear together, in the same order as the enables and directly before
        // the time-stepping line.
        const std::string peers = "GPU 0 enabled peer access to GPU 1\nGPU 0 enabled peer access to GPU 2\n"
                                  "GPU 1 enabled peer access to GPU 0\nGPU 1 enabled peer access to GPU 2\n"
                                  "GPU 2 enabled peer access to GPU 0\nGPU 2 enabled peer access to GPU 1\n"
                                  "Starting time stepping loop...\n";
        EXPECT_NE(r.out.find(peers), std::string::npos) << r.out;
    }
}

TEST(DeviceSetup, OneGpuQueriesNoPeer)
{
    const scratch_dir scratch("setup1");
    const std::string& dir = scratch.path;
    write_input_set(dir, setup_set());
    // Run without TESSARO_HOST_GPUS, as a one-GPU run, so no peer query and no peer message may
    // appear.
    program_result r = run_program(program, dir, {{"TESSARO_HOST_TRACE", dir + "/trace"}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(select_calls(read_lines(dir + "/trace"), {"cudaDeviceCanAccessPeer"}).empty());
    EXPECT_EQ(r.out.find("peer access"), std::string::npos);
}

// Pool access goes with peer access: none for a pair that cannot reach each
// other, or whose enabling failed (a warning, in the exponential program).
TEST(DeviceSetup, PoolAccessOnlyWherePeerAccessWasEnabled)
{
    // Grants are written "k->j": GPU k gets access to GPU j's pool. Failing the 2nd enable call
    // hits GPU 0 -> 2, since GPU 0 enables 1 and then 2, so only "0->2" is missing; "2->0" remains
    // because GPU 2's own enable succeeds.
    const struct {
        const char* name;
        environment env;
        std::vector<std::string> grants; // "GPU -> pool's GPU", in order
    } rows[] = {
        {"no peer access between 0 and 2", {{"TESSARO_HOST_NO_PEER", "0-2"}}, {"0->1", "1->0", "1->2", "2->1"}},
        {"enabling 0 -> 2 fails", {{"TESSARO_HOST_FAIL", "cudaDeviceEnablePeerAccess:2"}},
         {"0->1", "1->0", "1->2", "2->0", "2->1"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const scratch_dir scratch("setup_pools");
        const std::string& dir = scratch.path;
        write_input_set(dir, setup_set());
        environment env = row.env;
        env.push_back({"TESSARO_HOST_GPUS", "3"});
        env.push_back({"TESSARO_HOST_TRACE", dir + "/trace"});
        const program_result r = run_program(program, dir, env);
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> grants;
        for (const std::string& line : select_calls(read_lines(dir + "/trace"), {"cudaMemPoolSetAccess"})) {
            const std::string access = trace_field(line, "access");
            // The access field has the form "k:rw"; the part before the colon is the GPU being
            // granted access.
            grants.push_back(access.substr(0, access.find(':')) + "->" + trace_field(line, "pool"));
            EXPECT_EQ(access.substr(access.find(':')), ":rw") << line;
        }
        EXPECT_EQ(grants, row.grants);
    }
}

class DeviceSetup : public program_test {};

// CUDA gives no memory for 0 bytes, so the programs ask for none and copy
// none: no output points at all, a GPU without output points, and time series
// of no samples leave those pointers null, and the runs still succeed.
TEST_P(DeviceSetup, NothingOfZeroBytesIsAllocatedOrCopied)
{
    // `frames` is the number of frames expected in genout.dat for the row.
    struct row {
        const char* name;
        int gpus;
        void (*change)(input_set&);
        size_t frames;
    };
    const row rows[] = {
        {"no output points", 2, [](input_set& s) { s.outc.clear(); }, 0},
        {"output points on GPU 0 only", 3, [](input_set& s) { s.outc = {10, 10, 20, 5}; }, 1},
        {"series of no samples", 2,
         [](input_set& s) {
             s.nTic = 0;
             for (auto* v : {&s.divev, &s.divev_add, &s.divev_u, &s.divev_w})
                 v->clear();
         },
         1},
    };
    for (const row& r : rows)
        for (bool saving : {false, true}) {
            SCOPED_TRACE(std::string(r.name) + (saving ? ", memory saving" : ""));
            input_set set = setup_set();
            r.change(set);
            const scratch_dir scratch("zero_bytes");
            const std::string& dir = scratch.path;
            write_input_set(dir, set);
            environment env = host_environment(r.gpus, "eager", saving);
            env.push_back({"TESSARO_HOST_TRACE", dir + "/trace"});
            const program_result result = run_program(program().path, dir, env);
            ASSERT_EQ(result.status, 0) << result.err;
            // Each output point is an x,y pair, so genout holds frames × outc.size() / 2 floats;
            // for example, GPU 0 only gives 1 × 4 / 2 = 2 floats.
            EXPECT_EQ(read_floats(dir + "/genout.dat").size(), r.frames * set.outc.size() / 2);
            const std::vector<std::string> lines = read_lines(dir + "/trace");
            ASSERT_FALSE(lines.empty());
            // Lines without a bytes field give an empty value and pass.
            for (const std::string& line : lines)
                EXPECT_NE(trace_field(line, "bytes"), "0") << line;
        }
}

// A pair whose peer access was enabled before counts as enabled: the program
// that needs peer access goes on, with the usual lines and no warning.
TEST(DeviceSetup, PeerAccessEnabledBeforeCountsAsEnabled)
{
    // start_up and set_up_devices run inside this process, so the test moves into the scratch
    // directory and returns here at the end.
    char home[4096];
    ASSERT_NE(getcwd(home, sizeof home), nullptr);
    const scratch_dir scratch("setup_enabled");
    const std::string& dir = scratch.path;
    write_input_set(dir, setup_set());
    ASSERT_EQ(chdir(dir.c_str()), 0);
    setenv("TESSARO_HOST_GPUS", "2", 1);
    // Starts the host runtime afresh with 2 GPUs, so the only pair enabled beforehand is the one
    // enabled below.
    host_runtime::reset();
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    // GPU 1 -> 0 is already enabled when set_up_devices reaches that pair.
    ASSERT_EQ(cudaDeviceEnablePeerAccess(0, 0), cudaSuccess);

    static host_inputs in;
    static decomposition d;
    static device_state st;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int started = start_up(relaxation_model, &in, &d);
    // -1 marks a set-up that never ran because start_up failed, so the check below fails.
    const int set_up = started == 0 ? set_up_devices(relaxation_model, in, d, &st) : -1;
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(set_up, 0);
    EXPECT_EQ(err, "");
    EXPECT_NE(out.find("GPU 0 enabled peer access to GPU 1\nGPU 1 enabled peer access to GPU 0\n"), std::string::npos)
        << out;

    // Restores the environment, the runtime and the working directory, so later tests in this
    // process do not see 2 GPUs or an enabled pair.
    unsetenv("TESSARO_HOST_GPUS");
    host_runtime::reset();
    EXPECT_EQ(chdir(home), 0);
}

// Access to a peer's memory pool that cannot be granted after peer access was
// enabled: the exponential program warns, as for peer access it could not
// enable, and writes the same genout.dat; the two-relaxation program, which
// requires peer access, ends.
TEST_P(DeviceSetup, FailedPoolAccessIsTreatedAsAFailedEnable)
{
    input_set set = homogeneous_set(100, 24, 12);
    set.icc_add = {46, 12};
    set.divev_add = ricker(12, 100.0f, set.dT);
    set.outc = {44, 12, 49, 12, 50, 12, 56, 12};
    const run_output reference = run_case(program().path, set, host_environment(2), "pool_reference");
    ASSERT_EQ(reference.result.status, 0) << reference.result.err;
    // An all-zero reference would make the genout comparison below meaningless.
    ASSERT_NE(reference.genout, std::vector<float>(reference.genout.size(), 0.0f));
    // GPU 1's grant fails: the second call of each.
    for (const char* call : {"cudaDeviceGetDefaultMemPool", "cudaMemPoolSetAccess"}) {
        SCOPED_TRACE(call);
        environment env = host_environment(2);
        env.push_back({"TESSARO_HOST_FAIL", std::string(call) + ":2"});
        const run_output out = run_case(program().path, set, env, "pool_failed");
        // Programs that require peer access must stop with status 1 and a single error line, and
        // no genout check applies.
        if (program().peer_access_required) {
            EXPECT_EQ(out.result.status, 1);
            EXPECT_EQ(out.result.err, "Error: " + std::string(call) + " failed on GPU 1: unknown error\n");
            continue;
        }
        EXPECT_EQ(out.result.status, 0) << out.result.err;
        EXPECT_EQ(out.result.err, "Warning: GPU 1 could not get access to the memory pool of GPU 0: " +
                                      std::string(call) + " failed: unknown error\n");
        EXPECT_NE(out.result.out.find("GPU 0 enabled peer access to GPU 1\nGPU 1 enabled peer access to GPU 0\n"),
                  std::string::npos)
            << out.result.out;
        // The failed grant must not change the output: the same frames as the undisturbed run.
        EXPECT_EQ(out.genout, reference.genout);
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, DeviceSetup, ::testing::ValuesIn(programs_under_test), program_test_name);

} // namespace
