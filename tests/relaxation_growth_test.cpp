// The rule for relaxation maps under which slow waves grow, on one point's
// maps: the layers that runs showed to blow up and those that damp.
#include "relaxation_growth.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

const relaxation_point neutral = {1.0f, 0.0f, 1.0f, 0.0f, 1.0f};

// write_inputs.py's layer: mechanism 1 decays by b and takes (b - 1) of the
// derivative, mechanism 2 neutral; kappa set apart.
relaxation_point layer(float kappa, float b = 0.917f) { return {kappa, b - 1.0f, b, 0.0f, 1.0f}; }

// A layer whose mechanism 1 settles at -1/kappa, apml computed in double from
// a decay factor that float32 then rounds: the factor is 0 up to rounding.
relaxation_point settling_at_zero(float kappa, double b)
{
    return {kappa, static_cast<float>((b - 1.0) / kappa), static_cast<float>(b), 0.0f, 1.0f};
}

TEST(RelaxationGrowth, SlowWavesGrowWhereRunsBlowUp)
{
    const struct {
        const char* name;
        relaxation_point x, u;
        bool grows;
    } cases[] = {
        {"no relaxation", neutral, neutral, false},
        {"layer, kappa 1", layer(1.0f), layer(1.0f), false},
        {"layer, kappax 1.5 and kappau 3", layer(1.5f), layer(3.0f), true},
        {"layer, kappax 1.5 alone", layer(1.5f), layer(1.0f), true},
        {"layer, kappau 3 alone", layer(1.0f), layer(3.0f), true},
        {"layer, kappa 1.01", layer(1.01f), layer(1.0f), true},
        {"layer, kappa below 1", layer(0.7f), layer(0.5f), false},
        {"layer, kappax below 1 and kappau above", layer(0.5f), layer(3.0f), true},
        {"layer, kappa 1 on one side only", layer(1.0f), neutral, false},
        {"layer settling at 0 with kappa", settling_at_zero(1.5f, 0.917), settling_at_zero(3.0f, 0.917), false},
        // (b - 1) in double against b in float32: off by up to 2 % of 1/kappa
        {"settling at 0, decay factor rounded", settling_at_zero(1.5f, 1.0 - 2.6e-6),
         settling_at_zero(3.0f, 1.0 - 2.6e-6 + 2.9e-8), false},
        // fed the other way: both factors positive, the lag negative
        {"mechanism feeding the wave", {1.0f, 0.05f, 0.9f, 0.0f, 1.0f}, neutral, true},
        // an undelayed mechanism of weight -0.5 beside a settling one: -0.5 on both sides
        {"layer and an undelayed mechanism", {1.0f, -0.083f, 0.917f, -0.5f, 0.0f},
         {1.0f, -0.083f, 0.917f, -0.5f, 0.0f}, true},
        // undelayed alone on both sides: both factors -1 and no lag, the sign of the wave turned twice
        {"undelayed mechanisms alone", {1.0f, -2.0f, 0.0f, 0.0f, 1.0f}, {1.0f, -2.0f, 0.0f, 0.0f, 1.0f}, false},
        // a memory variable that does not decay, kappa not a divisor: not judged
        {"no decay", {1.0f, -0.1f, 1.0f, 0.0f, 1.0f}, layer(3.0f), false},
        {"kappa 0", {0.0f, 0.0f, 1.0f, 0.0f, 1.0f}, layer(3.0f), false},
        {"NaN weight", {1.5f, NAN, 0.9f, 0.0f, 1.0f}, layer(3.0f), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(slow_waves_grow(settle(c.x), settle(c.u)), c.grows);
        EXPECT_EQ(slow_waves_grow(settle(c.u), settle(c.x)), c.grows); // the rule is symmetric
    }
}

// The factor and lag of a settling mechanism: M = 1/kappa + a/(1 - b), L = -a b/(1 - b)^2.
TEST(RelaxationGrowth, FactorAndLagOfTheLayer)
{
    const settled_update s = settle(layer(1.5f, 0.75f));
    ASSERT_TRUE(s.judged);
    EXPECT_DOUBLE_EQ(s.factor, 1.0 / 1.5 - 1.0);
    EXPECT_DOUBLE_EQ(s.lag, 0.75 / 0.25);
    EXPECT_EQ(settle(layer(1.0f, 0.75f)).factor, 0.0);
}

} // namespace
