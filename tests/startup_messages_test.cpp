// Start-up messages as a person reads them: standard error and standard output
// in one log keep their order, and coefficient sets that cannot be right are
// said in a few lines however many there are.
#include "exponential_model.h"
#include "program_cases.h"
#include "raw_data.h"
#include "time_step_check.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace {

const std::string exponential = TESSARO_EXPONENTIAL_PROGRAM;

const float (&exact_weights)[8] = staggered_weights;

// 9 GPUs asked for (8 are used) and two maps missing: each warning comes
// right after the standard output that led to it, not ahead of it.
TEST(StartUpMessages, CombinedLogReadsInOrder)
{
    input_set set = homogeneous_set(17 * 8, 24, 3);
    set.icc_add = {60, 12};
    set.divev_add = {1.0f, 1.0f, 1.0f};
    set.outc = {70, 12};
    const scratch_dir scratch("combined_log");
    const std::string& dir = scratch.path;
    write_input_set(dir, set);
    ASSERT_EQ(unlink((dir + "/beta.dat").c_str()), 0);
    ASSERT_EQ(unlink((dir + "/a_exp.dat").c_str()), 0);
    environment env = host_environment(1, "eager", true);
    env.push_back({"TESSARO_LOGICAL_GPUS", "9"});
    std::string log;
    const program_result r = run_program_one_console(exponential, dir, env, &log);
    ASSERT_EQ(r.status, 0) << log;

    const std::string map_bytes = std::to_string(4 * 136 * 24);
    const char* const in_order[] = {
        "Reading data from file nX.dat (size: 4 bytes)...\n",
        "ncoords_w=0\nTESSARO_LOGICAL_GPUS=9: GPU k runs on device k mod 1\n"
        "Warning: 9 GPUs found; using the first 8 (at most 8 are supported)\n"
        "Number of GPUs: 8\n"
        "DIVEV_MEMORY_SAVING enabled: divev stays on CPU, slice transferred per step\n",
        "GPU 0: global range [0, 25), gpu_domain_local_nx = 25\n",
    };
    size_t at = 0;
    for (const char* text : in_order) {
        const size_t found = log.find(text, at);
        ASSERT_NE(found, std::string::npos) << "not in order: " << text << "\nlog:\n" << log;
        at = found + std::strlen(text);
    }
    // The reader's period follows its open error; the warning comes after it.
    for (const char* stem : {"beta", "a_exp"}) {
        const std::string file = std::string(stem) + ".dat";
        const std::string read = "Reading data from file " + file + " (size: " + map_bytes +
                                 " bytes)...\nError: Could not open file: " + file + "\n.Warning: " + file +
                                 " is missing: " + stem + " reads as 0 everywhere\n";
        EXPECT_NE(log.find(read), std::string::npos) << log;
    }
    // No warning breaks into a line of standard output: each begins a line,
    // or follows the period that the reader left at the start of one.
    for (size_t w = log.find("Warning: "); w != std::string::npos; w = log.find("Warning: ", w + 1)) {
        const size_t line = log.rfind('\n', w - 1) + 1;
        EXPECT_TRUE(w == line || (w == line + 1 && log[line] == '.')) << log.substr(line, w - line + 40);
    }
}

struct set_maps {
    host_inputs in = {};
    ~set_maps()
    {
        for (void* block : {static_cast<void*>(in.maps[arr_rho]), static_cast<void*>(in.maps[arr_K]),
                            static_cast<void*>(in.dcmap)}) {
            std::free(*static_cast<void**>(block));
            std::free(block);
        }
        std::free(in.dmap);
    }
};

std::string unstable_line(int set, double courant, int x, int y, double limit, double dT_max)
{
    char line[512];
    std::snprintf(line, sizeof line,
                  "Warning: coefficient set %d: the Courant number sqrt(K/rho)*dT/dX reaches %.6g at x=%d, y=%d, not "
                  "below the stability limit %.6g of its weights: the time stepping is unstable; dT must stay below "
                  "%e\n",
                  set, courant, x, y, limit, dT_max);
    return line;
}

// 100,000 sets, each at one updated point of water, at 1.2 times the limit of
// the weights without a transverse weight; odd sets have one of 0.05, set
// 77777 a point four times stiffer, and the last two sets a NaN and an inf.
// Five sets get a line each, the rest two lines, in a fraction of the time
// that a search per set would take.
TEST(TimeStepCheck, ManyUnstableSetsGiveAFewLines)
{
    const int ndmap = 100000, nX = 336, nY = 336, inner = nY - 16;
    set_maps sets;
    host_inputs& in = sets.in;
    in.s.nX = nX, in.s.nY = nY, in.s.ndmap = ndmap, in.s.dX = 10.0f;
    in.maps[arr_rho] = allocate_f_2d(nX, nY);
    in.maps[arr_K] = allocate_f_2d(nX, nY);
    in.dcmap = allocate_i_2d(nX, nY);
    in.dmap = static_cast<float*>(std::calloc(18 * static_cast<size_t>(ndmap), 4));
    for (int i = 0; i < nX * nY; ++i)
        in.maps[arr_rho][0][i] = 1000.0f, in.maps[arr_K][0][i] = 2.25e9f, in.dcmap[0][i] = 0;
    auto point_of = [&](int m) { return (8 + m / inner) * nY + 8 + m % inner; };
    for (int m = 0; m < ndmap; ++m) {
        in.dcmap[0][point_of(m)] = m;
        for (int k = 0; k < 8; ++k)
            in.dmap[static_cast<size_t>(2 * k + 2) * ndmap + m] = exact_weights[k];
        in.dmap[3 * static_cast<size_t>(ndmap) + m] = m % 2 ? 0.05f : 0.0f;
    }
    in.maps[arr_K][0][point_of(77777)] = 9.0e9f;
    in.dmap[3 * static_cast<size_t>(ndmap) + 99998] = NAN;
    in.dmap[10 * static_cast<size_t>(ndmap) + 99999] = INFINITY;
    const double c = 1500.0, even_limit = stability_limit(exact_weights, 0.0f),
                 odd_limit = stability_limit(exact_weights, 0.05f);
    in.s.dT = static_cast<float>(1.2 * even_limit * 10.0 / c);
    const double courant = c * in.s.dT / 10.0;

    ::testing::internal::CaptureStderr();
    const std::clock_t began = std::clock();
    const int status = check_time_step(exponential_model, in);
    const double seconds = static_cast<double>(std::clock() - began) / CLOCKS_PER_SEC;
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 0);

    std::string expected;
    for (int m = 0; m < 5; ++m) {
        const double limit = m % 2 ? odd_limit : even_limit;
        expected += unstable_line(m, courant, 8, 8 + m, limit, limit * 10.0 / c);
    }
    char summary[512];
    std::snprintf(summary, sizeof summary,
                  "Warning: 99993 more coefficient sets reach their stability limit, 99998 in all; the worst is set "
                  "77777, whose Courant number is %.6g times its limit: dT must stay below %e\n"
                  "Warning: 2 more coefficient sets have weights that are not finite\n",
                  2 * courant / odd_limit, odd_limit * 10.0 / (2 * c));
    expected += summary;
    EXPECT_EQ(err, expected);
    EXPECT_LT(seconds, 2.0) << "a search per set";
}

// A weight that is NaN or inf makes every update that uses its set NaN or
// inf: said at start-up, by its entry, in place of a limit.
TEST(TimeStepCheck, WeightsThatAreNotFiniteAreSaidAtStartUp)
{
    const struct {
        const char* name;
        int entry;
        float value;
        const char* shown;
    } rows[] = {{"NaN transverse weight", 3, NAN, "nan"},
                {"inf first weight", 2, INFINITY, "inf"},
                {"-inf last weight", 16, -INFINITY, "-inf"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        input_set set = homogeneous_set(40, 24, 4);
        repeat_weight_set(set, 2);
        set.dmap[static_cast<size_t>(row.entry) * 2 + 1] = row.value;
        set.dcmap[21 * 24 + 13] = 1;
        set.icc_add = {20, 12};
        set.divev_add = {1.0f, 1.0f, 1.0f, 1.0f};
        set.outc = {24, 12};
        const scratch_dir scratch("weights_not_finite");
        write_input_set(scratch.path, set);
        std::string log;
        const program_result r = run_program_one_console(exponential, scratch.path, host_environment(1), &log);
        EXPECT_EQ(r.status, 0) << log;
        const std::string line = "Warning: coefficient set 1: its weights are not finite (dmap entry " +
                                 std::to_string(row.entry) + " is " + row.shown +
                                 "): the updates that use it, as at x=21, y=13, give NaN or inf\n";
        const size_t said = log.find(line);
        EXPECT_NE(said, std::string::npos) << log;
        EXPECT_LT(said, log.find("Starting time stepping loop...")) << log;
        EXPECT_EQ(log.find("coefficient set 0"), std::string::npos) << log;
        EXPECT_EQ(log.find("stability limit"), std::string::npos) << log;
    }
}

} // namespace
