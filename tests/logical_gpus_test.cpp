// Logical GPUs (TESSARO_LOGICAL_GPUS): simulated devices presented as more
// GPUs give the genout.dat of as many simulated GPUs, byte for byte, with the
// peer copies between GPUs of one device made device-local copies; the
// setting is a number from 1 to 16, and the 8-GPU cap applies to it.
#include "program_cases.h"
#include "program_under_test.h"
#include "trace.h"

#include <gtest/gtest.h>

namespace {

// The device check's second case: sources next to the GPU boundaries, a
// frame every third step; odd sizes.
const int nX = 153, nY = 91, nT = 45;

// Holds the bytes of one run's genout.dat and the lines of its host trace, so two runs can be
// compared after their scratch directories are gone.
struct traced_run {
    std::string genout;
    std::vector<std::string> trace;
};

// Writes check case 2 into a fresh scratch directory and runs the program there. The trace goes to
// a file in that directory, added to a copy of the caller's environment. A failing exit status is
// recorded but not fatal, so the outputs are still read.
traced_run run_traced(const std::string& program, const environment& env)
{
    const scratch_dir scratch = write_check_case(2, nX, nY, nT);
    const std::string& dir = scratch.path;
    environment with_trace = env;
    with_trace.push_back({"TESSARO_HOST_TRACE", dir + "/trace"});
    const program_result r = run_program(program, dir, with_trace);
    EXPECT_EQ(r.status, 0) << r.err;
    // Both files are read before scratch goes out of scope at the return.
    return {read_bytes(dir + "/genout.dat"), read_lines(dir + "/trace")};
}

// An empty kind counts every line of the call; otherwise only lines whose kind field matches. For
// example, three cudaMemcpyAsync lines of kinds H2D, D2D and D2D give 2 for "D2D" and 3 for "".
size_t count_calls(const std::vector<std::string>& trace, const std::string& call, const std::string& kind = "")
{
    size_t n = 0;
    for (const std::string& line : select_calls(trace, {call}))
        n += kind.empty() || trace_field(line, "kind") == kind;
    return n;
}

class LogicalGpus : public program_test {};

TEST_P(LogicalGpus, OneDeviceAsSeveralGpusWritesTheGenoutOfAsManyDevices)
{
    const struct {
        int devices, logical;
    } rows[] = {{1, 2}, {1, 3}, {2, 3}};
    for (const char* schedule : {"eager", "deferred"})
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(schedule) + ": " + std::to_string(row.devices) + " simulated as " +
                         std::to_string(row.logical));
            // The reference is a run with as many simulated devices as logical GPUs, under the
            // same schedule.
            const traced_run expected = run_traced(program().path, host_environment(row.logical, schedule));
            environment env = host_environment(row.devices, schedule);
            env.push_back({"TESSARO_LOGICAL_GPUS", std::to_string(row.logical)});
            const traced_run logical = run_traced(program().path, env);
            // Counts whole 4-byte samples that are all zero; a trailing partial sample is skipped.
            size_t zeros = 0;
            for (size_t i = 0; i + 4 <= expected.genout.size(); i += 4)
                zeros += expected.genout.compare(i, 4, std::string(4, '\0')) == 0;
            ASSERT_GT(expected.genout.size(), 0u);
            // Keeps byte equality meaningful by requiring fewer than half the samples to be zero:
            // with 1000 samples, 499 zeros pass and 500 fail.
            EXPECT_LT(2 * zeros, expected.genout.size() / 4) << "too few non-zero samples";
            // EXPECT_TRUE rather than EXPECT_EQ, so a failure prints only the message and not both
            // files.
            EXPECT_TRUE(logical.genout == expected.genout) << "genout.dat differs";

            // The reference must exchange by peer copies and make no device-to-device copies, so
            // its peer-copy count is what the logical run's copies are measured against.
            const size_t exchanged = count_calls(expected.trace, "cudaMemcpyPeerAsync");
            EXPECT_GT(exchanged, 0u);
            EXPECT_EQ(count_calls(expected.trace, "cudaMemcpyAsync", "D2D"), 0u);
            if (row.devices == 1) {
                // Every exchange a copy within device 0 on the sender's stream; nothing to enable.
                EXPECT_EQ(count_calls(logical.trace, "cudaMemcpyPeerAsync"), 0u);
                EXPECT_EQ(count_calls(logical.trace, "cudaMemcpyAsync", "D2D"), exchanged);
                for (const char* call : {"cudaDeviceCanAccessPeer", "cudaDeviceEnablePeerAccess",
                                         "cudaDeviceGetDefaultMemPool", "cudaMemPoolSetAccess"})
                    EXPECT_EQ(count_calls(logical.trace, call), 0u) << call;
                // Any trace line that carries a dev field must name device 0; lines without one
                // are skipped.
                for (const std::string& line : logical.trace) {
                    if (!trace_field(line, "dev").empty()) {
                        ASSERT_EQ(trace_field(line, "dev"), "0") << line;
                    }
                }
            } else {
                // GPU 2 on device 0: neighbours are on other devices, named by device.
                EXPECT_EQ(count_calls(logical.trace, "cudaMemcpyAsync", "D2D"), 0u);
                // Every exchange stays a peer copy, one per reference exchange, and each one
                // crosses devices.
                const std::vector<std::string> copies = select_calls(logical.trace, {"cudaMemcpyPeerAsync"});
                EXPECT_EQ(copies.size(), exchanged);
                for (const std::string& line : copies)
                    EXPECT_NE(trace_field(line, "dst_dev"), trace_field(line, "src_dev")) << line;
            }
        }
}

TEST(LogicalGpus, TheSettingIsANumberFrom1To16AndTheCapApplies)
{
    const struct {
        const char* value;
        int status;
        const char* out;  // a line of standard output
        const char* err;  // all of standard error
    } rows[] = {
        {"", 0, "Number of GPUs: 1\n", ""},
        {"1", 0, "TESSARO_LOGICAL_GPUS=1: GPU k runs on device k mod 1\nNumber of GPUs: 1\n", ""},
        {"03", 0, "TESSARO_LOGICAL_GPUS=3: GPU k runs on device k mod 1\nNumber of GPUs: 3\n", ""},
        {"9", 0, "TESSARO_LOGICAL_GPUS=9: GPU k runs on device k mod 1\nNumber of GPUs: 8\n",
         "Warning: 9 GPUs found; using the first 8 (at most 8 are supported)\n"},
        {"0", 1, nullptr, "Error: TESSARO_LOGICAL_GPUS must be a number from 1 to 16, not '0'\n"},
        {"17", 1, nullptr, "Error: TESSARO_LOGICAL_GPUS must be a number from 1 to 16, not '17'\n"},
        {"-2", 1, nullptr, "Error: TESSARO_LOGICAL_GPUS must be a number from 1 to 16, not '-2'\n"},
        {"3x", 1, nullptr, "Error: TESSARO_LOGICAL_GPUS must be a number from 1 to 16, not '3x'\n"},
        {" 3", 1, nullptr, "Error: TESSARO_LOGICAL_GPUS must be a number from 1 to 16, not ' 3'\n"},
        {"99999999999", 1, nullptr, "Error: TESSARO_LOGICAL_GPUS must be a number from 1 to 16, not '99999999999'\n"},
    };
    // Each row runs the exponential program in a new directory with only this variable set. The
    // expected outputs show a single device, k mod 1.
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string("TESSARO_LOGICAL_GPUS='") + row.value + "'");
        // Three steps are enough, since only the startup messages and the presence of genout.dat
        // are checked.
        const scratch_dir scratch = write_check_case(2, nX, nY, 3);
        const std::string& dir = scratch.path;
        const program_result r =
            run_program(TESSARO_EXPONENTIAL_PROGRAM, dir, {{"TESSARO_LOGICAL_GPUS", row.value}});
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.err, row.err);
        // Rows with no expected output are rejected ones: the GPU count must never be printed, so
        // the value is refused before the GPUs are reported.
        if (row.out != nullptr) {
            EXPECT_NE(r.out.find(row.out), std::string::npos) << r.out;
        } else {
            EXPECT_EQ(r.out.find("Number of GPUs"), std::string::npos) << r.out;
        }
        // An empty value counts as unset: no line about the setting appears.
        if (*row.value == '\0') {
            EXPECT_EQ(r.out.find("TESSARO_LOGICAL_GPUS"), std::string::npos) << r.out;
        }
        // genout.dat is written exactly when the run succeeds.
        EXPECT_EQ(file_exists(dir + "/genout.dat"), row.status == 0);
    }
}

// Two GPUs on one device exchange by device-to-device copies: a failed one is
// named as the call it is, on the GPU that sent it.
TEST_P(LogicalGpus, AFailedCopyWithinOneDeviceNamesItsCall)
{
    environment env = host_environment(1);
    env.push_back({"TESSARO_LOGICAL_GPUS", "2"});
    // A first, traced run of one device as two GPUs finds which cudaMemcpyAsync call is the first
    // device-to-device copy.
    const std::vector<std::string> copies = select_calls(run_traced(program().path, env).trace, {"cudaMemcpyAsync"});
    size_t exchange = 0; // the first copy of an exchange, counted from 1
    while (exchange < copies.size() && trace_field(copies[exchange], "kind") != "D2D")
        ++exchange;
    ASSERT_LT(exchange, copies.size()) << "no device-to-device copy";
    // A new directory with the same case, so the second run makes its calls in the same order.
    const scratch_dir scratch = write_check_case(2, nX, nY, nT);
    // Makes cudaMemcpyAsync call number exchange + 1 fail. For example, copies of kinds H2D, H2D
    // and D2D give exchange 2 and the value "cudaMemcpyAsync:3".
    env.push_back({"TESSARO_HOST_FAIL", "cudaMemcpyAsync:" + std::to_string(exchange + 1)});
    const program_result r = run_program(program().path, scratch.path, env);
    EXPECT_EQ(r.status, 1);
    // The message names cudaMemcpyAsync on GPU 0, the sender, and the run exits with status 1.
    EXPECT_EQ(r.err, "Error: cudaMemcpyAsync failed on GPU 0: unknown error\n");
}

// Runs each parameterized test once for every program in programs_under_test, naming each instance
// by program_test_name.
INSTANTIATE_TEST_SUITE_P(Programs, LogicalGpus, ::testing::ValuesIn(programs_under_test), program_test_name);

} // namespace
