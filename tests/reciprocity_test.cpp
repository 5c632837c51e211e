// Reciprocity, a property of the wave equation that no update formula states:
// in a layered medium, the pressure at B from a pressure source added at A
// and the pressure at A from the same source added at B differ only by the
// bulk moduli of the two points, p_A(from B) = p_B(from A) K(A) / K(B).
// A stencil that reads a wrong neighbour in one of the two differences breaks
// it, however its scalar evaluation was written.
#include "program_cases.h"
#include "program_under_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace {

constexpr int nX = 64, nY = 72, nT = 300;
constexpr int layer_boundary_y = 36; // rows below: rho 1000, c 1500; from here on: rho 1800, c 2000
constexpr int a_x = 27, a_y = 29, b_x = 40, b_y = 47;

// beta 0.5 and a_exp 1; the two-relaxation maps stay neutral. The source
// series is small against K, so that p / K stays far below a float's rounding.
input_set layered_set(float transverse_weight)
{
    input_set set = homogeneous_set(nX, nY, nT);
    set.dmap[3] = transverse_weight;
    for (int x = 0; x < nX; ++x)
        for (int y = 0; y < nY; ++y) {
            const size_t i = static_cast<size_t>(x) * nY + y;
            const bool lower = y >= layer_boundary_y;
            set.rho[i] = lower ? 1800.0f : 1000.0f;
            set.c[i] = lower ? 2000.0f : 1500.0f;
            set.K[i] = set.rho[i] * set.c[i] * set.c[i];
        }
    std::fill(set.beta.begin(), set.beta.end(), 0.5f);
    set.divev_add = ricker(nT, 20.0f, set.dT);
    set.outc = {a_x, a_y, b_x, b_y};
    return set;
}

// Sample `point` (0: A, 1: B) of every frame of a run with its source at `source`.
std::vector<float> record(const program_under_test& prog, input_set set, int source_x, int source_y, int point)
{
    set.icc_add = {source_x, source_y};
    run_output out = run_case(prog.path, set, host_environment(1), "reciprocity");
    EXPECT_EQ(out.result.status, 0) << out.result.err;
    const std::vector<float> frames = frames_in_outc_order(set, out.genout, 1);
    std::vector<float> samples;
    for (size_t f = 0; f + 1 < frames.size(); f += 2)
        samples.push_back(frames[f + static_cast<size_t>(point)]);
    return samples;
}

class Reciprocity : public program_test {};

TEST_P(Reciprocity, SourceAndReceiverSwapAcrossALayerBoundary)
{
    for (const float transverse_weight : {0.0f, 0.05f}) {
        SCOPED_TRACE("transverse weight " + std::to_string(transverse_weight));
        const input_set set = layered_set(transverse_weight);
        const std::vector<float> at_b = record(program(), set, a_x, a_y, 1);
        const std::vector<float> at_a = record(program(), set, b_x, b_y, 0);
        ASSERT_EQ(at_b.size(), static_cast<size_t>(nT));
        ASSERT_EQ(at_a.size(), static_cast<size_t>(nT));

        const double k_a = set.K[static_cast<size_t>(a_x) * nY + a_y];
        const double k_b = set.K[static_cast<size_t>(b_x) * nY + b_y];
        double peak = 0.0, misfit = 0.0;
        for (int t = 0; t < nT; ++t) {
            peak = std::max(peak, std::fabs(static_cast<double>(at_a[t])));
            misfit = std::max(misfit, std::fabs(at_a[t] - at_b[t] * k_a / k_b));
        }
        ASSERT_GT(peak, 0.0) << "the wave never reached the receiver";
        // Measured: about 4e-7 of the peak, float rounding; the outermost pair of
        // one difference a row off gives 3e-6, the second pair a column off 0.7.
        EXPECT_LT(misfit, 2.0e-6 * peak) << "misfit " << misfit / peak << " of the peak " << peak;
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, Reciprocity, ::testing::ValuesIn(programs_under_test), program_test_name);

} // namespace
