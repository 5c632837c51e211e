// What every update kernel of both programs must do, bit for bit against its
// scalar evaluation: store the exact evaluation, only inside its launch region
// and the y margins, and not the bits of any other rounding or order.
#include "update_kernels.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace kernel_reference;

// Each test runs once for each kernel in `kernels`; the test name ends in the kernel's own name.
class UpdateKernel : public ::testing::TestWithParam<const update_kernel*> {};

TEST_P(UpdateKernel, MatchesScalarEvaluationAndTouchesOnlyTheRegion)
{
    const update_kernel& kernel = *GetParam();
    struct window_case {
        const char* name;
        unsigned seed;
        int nY, ndmap;
        launch_region launch;
    };
    // Each case varies the seed, nY, ndmap and launch region, where cols is {offset, width};
    // "offset gpu" cases change only the first value, and the region's columns always fit inside
    // the 32-column window.
    const window_case cases[] = {
        {"body, one set", 11, 24, 1, {0, {8, 16}, 16}},
        {"body, three sets", 41, 24, 3, {0, {8, 16}, 16}},
        {"body, one set, offset gpu", 42, 24, 1, {40, {8, 16}, 16}},
        {"body, three sets, offset gpu", 12, 24, 3, {40, {8, 16}, 16}},
        {"left halo, grid twice as wide", 13, 24, 4, {96, {8, 8}, 16}},
        {"right halo, grid twice as wide", 14, 24, 2, {96, {16, 8}, 16}},
        {"body, narrow grid blocks beyond region", 15, 24, 5, {7, {9, 13}, 32}},
        {"nY 20: rows 8 to 11 only", 45, 20, 3, {0, {8, 16}, 16}},
    };
    for (const window_case& c : cases) {
        SCOPED_TRACE(c.name);
        // `base` keeps the unprepared window; `before` fills the kernel's outputs at the next
        // level with the sentinel, so any point the launch skips still compares equal between got
        // and want.
        const window base = random_window(c.seed, window_nx, c.nY, c.ndmap);
        const int x_lo = c.launch.cols.offset;
        const int x_hi = x_lo + c.launch.cols.width;
        const window before = prepared_for(kernel, base);
        window got = before, want = before;
        kernel.run(got, c.launch);
        // The scalar evaluation gets only the columns, so agreement shows the launch's offset and
        // grid width change no stored value.
        kernel.evaluate(want, c.launch.cols, variant::exact);
        for (const named_field& f : kernel.outputs) {
            EXPECT_TRUE(same_bits(f.name, got.*f.field, want.*f.field, c.nY));
            // Allowed changes are columns [x_lo, x_hi) and rows from halo up to nY - halo; every
            // other point must keep its sentinel or base value.
            EXPECT_TRUE(only_rectangle_changed(before.*f.field, got.*f.field, base, x_lo, x_hi, halo, c.nY - halo))
                << f.name;
        }
    }
}

TEST_P(UpdateKernel, UpdatesOnlyRowsInsideTheYMargins)
{
    const update_kernel& kernel = *GetParam();
    struct rows_case {
        int nY, first, end;
    };
    // Rows [first, end) are the only ones that may change: nY 20 gives rows 8 to 11, nY 17 only
    // row 8, and nY 16 an empty range, so nothing may be stored. Columns 8 to 24 are body_launch's
    // offset 8 plus width 16.
    for (const rows_case c : {rows_case{20, 8, 12}, rows_case{17, 8, 9}, rows_case{16, 8, 8}}) {
        SCOPED_TRACE("nY = " + std::to_string(c.nY));
        const window before = prepared_for(kernel, random_window(21, window_nx, c.nY, 2));
        window got = before;
        kernel.run(got, body_launch);
        for (const named_field& f : kernel.outputs)
            EXPECT_TRUE(only_rectangle_changed(before.*f.field, got.*f.field, before, 8, 24, c.first, c.end))
                << f.name;
    }
}

// Each alternative evaluation changes the last bits for some input; the search
// over seeded windows is deterministic. On that input the kernel still agrees
// with the exact evaluation.
TEST_P(UpdateKernel, AlternativeRoundingsGiveOtherBits)
{
    const update_kernel& kernel = *GetParam();
    for (const alternative_evaluation& a : kernel.alternatives) {
        SCOPED_TRACE(a.name);
        bool found = false;
        // Tries at most 40 seeds and stops at the first one whose alternative result differs from
        // the exact one.
        for (unsigned seed = 100; seed < 140 && !found; ++seed) {
            window exact = prepared_for(kernel, random_window(seed, window_nx, window_ny, 3));
            // `got` is copied before `exact` is evaluated, so it still holds the sentinel outputs
            // when the kernel runs.
            window other = exact, got = exact;
            kernel.evaluate(exact, body_launch.cols, variant::exact);
            kernel.evaluate(other, body_launch.cols, a.v);
            found = outputs_differ(kernel, exact, other);
            if (!found)
                continue;
            // The kernel runs only on the separating input, where its bits must match the exact
            // evaluation and not the alternative.
            kernel.run(got, body_launch);
            for (const named_field& f : kernel.outputs)
                EXPECT_TRUE(same_bits(f.name, got.*f.field, exact.*f.field, window_ny));
        }
        EXPECT_TRUE(found) << "no input separates the alternative";
    }
}

const update_kernel* const kernels[] = {&exponential_velocity_kernel, &exponential_pressure_kernel,
                                        &relaxation_velocity_kernel, &relaxation_pressure_kernel};

INSTANTIATE_TEST_SUITE_P(Programs, UpdateKernel, ::testing::ValuesIn(kernels),
                         [](const ::testing::TestParamInfo<const update_kernel*>& info) { return info.param->name; });

} // namespace
