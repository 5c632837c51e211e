// fd_u and fd_p with two relaxation mechanisms: how the shared kernel tests
// run them, and inputs that expose the stencils and the memory variables or
// reduce the updates to the exponential ones. With decay 0 and weight 1 a memory
// variable holds the derivative itself, which exposes the stencils directly.
#include "relaxation_kernels.cuh"
#include "update_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace {

using namespace kernel_reference;

// Copies every map and field of the window to the device, runs fd_u over the columns of lr, and
// copies back the six arrays it may write: u, w and both mechanisms' x and y memory variables,
// while p stays input only. The launch passes the pointers positionally, so their order has to
// match fd_u's parameter list.
void run_fd_u(window& win, const launch_region& lr)
{
    device_blocks mem;
    const float* rho = to_device(mem, win.rho);
    const float* K = to_device(mem, win.K);
    const float* dmap = to_device(mem, win.dmap);
    const int* dcmap = to_device(mem, win.dcmap);
    const float* kappa = to_device(mem, win.kappa);
    const float* apml1 = to_device(mem, win.apml1);
    const float* bpml1 = to_device(mem, win.bpml1);
    const float* apml2 = to_device(mem, win.apml2);
    const float* bpml2 = to_device(mem, win.bpml2);
    const float* p = to_device(mem, win.p);
    float* u = to_device(mem, win.u);
    float* w = to_device(mem, win.w);
    float* x1 = to_device(mem, win.psi_x1);
    float* y1 = to_device(mem, win.psi_y1);
    float* x2 = to_device(mem, win.psi_x2);
    float* y2 = to_device(mem, win.psi_y2);
    // The kernel's column range is absolute: gpu_start plus the region's offset, up to that plus
    // the region's width, with the offset also passed on its own.
    const int start = lr.gpu_start + lr.cols.offset;
    ASSERT_EQ(cudaSuccess,
              LAUNCH_KERNEL(multiple_relaxation::fd_u, launch_grid(lr, win.nY), dim3(16, 16), nullptr, rho, K, dmap,
                            dcmap, kappa, apml1, bpml1, apml2, bpml2, p, u, w, x1, y1, x2, y2, halo, win.L, -1,
                            win.nY, win.dX, win.dT, win.ndmap, start, start + lr.cols.width, lr.cols.offset));
    // Waits for the kernel before its results are copied back into the window.
    cudaDeviceSynchronize();
    to_host(win.u, u);
    to_host(win.w, w);
    to_host(win.psi_x1, x1);
    to_host(win.psi_y1, y1);
    to_host(win.psi_x2, x2);
    to_host(win.psi_y2, y2);
    release(mem);
}

// Same as run_fd_u, but for fd_p: u and w are now inputs and p is written. Besides p, only the
// four memory variables are copied back, so the window's u and w keep what the caller set.
void run_fd_p(window& win, const launch_region& lr)
{
    device_blocks mem;
    const float* K = to_device(mem, win.K);
    const float* beta = to_device(mem, win.beta);
    const float* dmap = to_device(mem, win.dmap);
    const int* dcmap = to_device(mem, win.dcmap);
    const float* kappa = to_device(mem, win.kappa);
    const float* apml1 = to_device(mem, win.apml1);
    const float* bpml1 = to_device(mem, win.bpml1);
    const float* apml2 = to_device(mem, win.apml2);
    const float* bpml2 = to_device(mem, win.bpml2);
    float* p = to_device(mem, win.p);
    const float* u = to_device(mem, win.u);
    const float* w = to_device(mem, win.w);
    float* x1 = to_device(mem, win.psi_x1);
    float* y1 = to_device(mem, win.psi_y1);
    float* x2 = to_device(mem, win.psi_x2);
    float* y2 = to_device(mem, win.psi_y2);
    const int start = lr.gpu_start + lr.cols.offset;
    ASSERT_EQ(cudaSuccess,
              LAUNCH_KERNEL(multiple_relaxation::fd_p, launch_grid(lr, win.nY), dim3(16, 16), nullptr, K, beta, dmap,
                            dcmap, kappa, apml1, bpml1, apml2, bpml2, p, u, w, x1, y1, x2, y2, halo, win.L, -1,
                            win.nY, win.dX, win.dT, win.ndmap, start, start + lr.cols.width, lr.cols.offset));
    cudaDeviceSynchronize();
    to_host(win.p, p);
    to_host(win.psi_x1, x1);
    to_host(win.psi_y1, y1);
    to_host(win.psi_x2, x2);
    to_host(win.psi_y2, y2);
    release(mem);
}

} // namespace

namespace kernel_reference {

// Describes fd_u to the shared kernel tests: its name, the device runner above, the reference
// relaxation_fd_u, the window fields compared by name, and labelled variants of the reference.
const update_kernel relaxation_velocity_kernel{
    "relaxation_fd_u",
    run_fd_u,
    relaxation_fd_u,
    {{"u", &window::u},
     {"w", &window::w},
     {"psi_dpdx_1", &window::psi_x1},
     {"psi_dpdy_1", &window::psi_y1},
     {"psi_dpdx_2", &window::psi_x2},
     {"psi_dpdy_2", &window::psi_y2}},
    {{"rounded decay product", variant::rounded_decay_product},
     {"fused feed product", variant::fused_feed_product},
     {"G / kappax added to psi2 first", variant::stretched_term_last},
     {"divided by dX kappax at once", variant::single_division}}};

// Lists p and the four memory variables only, the same arrays that run_fd_p copies back.
const update_kernel relaxation_pressure_kernel{
    "relaxation_fd_p",
    run_fd_p,
    relaxation_fd_p,
    {{"p", &window::p},
     {"psi_dudx_1", &window::psi_x1},
     {"psi_dwdy_1", &window::psi_y1},
     {"psi_dudx_2", &window::psi_x2},
     {"psi_dwdy_2", &window::psi_y2}},
    {{"rounded decay product", variant::rounded_decay_product},
     {"fused feed product", variant::fused_feed_product},
     {"memory variables summed first", variant::memory_variables_first},
     {"divided by dX kappau at once", variant::single_division}}};

} // namespace kernel_reference

namespace {

// Decay 0 and weight 1 store the derivative itself; a current value of -1
// keeps the sign of a zero derivative (-1 * 0 = -0, and -0 + d = d).
void expose_derivatives(window& win)
{
    // Both mechanisms get the same decay and weight, so psi_*1 and psi_*2 end up holding the same
    // derivative.
    std::fill(win.bpml1.begin(), win.bpml1.end(), 0.0f);
    std::fill(win.bpml2.begin(), win.bpml2.end(), 0.0f);
    std::fill(win.apml1.begin(), win.apml1.end(), 1.0f);
    std::fill(win.apml2.begin(), win.apml2.end(), 1.0f);
    for (std::vector<float>* f : {&win.psi_x1, &win.psi_y1, &win.psi_x2, &win.psi_y2})
        std::fill(f->begin(), f->end(), -1.0f);
}

// Three coefficient sets, every point on set 2, every entry that must not be
// read a NaN. The set-2 weights are dyadic, so the expected derivatives of a
// linear field are exact.
window three_set_window(float dX, bool all_negative)
{
    // After the window is made with seed 51 and three sets, NaN is written over the whole dmap.
    // Any entry read outside set 2's nine values then turns the result into NaN and fails the bit
    // comparison.
    window win = random_window(51, window_nx, window_ny, 3);
    std::fill(win.dmap.begin(), win.dmap.end(), NAN);
    // Each weight is a short dyadic fraction, so its products with the dyadic test slopes, and the
    // partial sums, are exact in float and in double.
    const float weights[8] = {1.25f, -0.375f, 0.125f, -0.0625f, 0.03125f, -0.015625f, 0.0078125f, -0.00390625f};
    const int weight_at[8] = {8, 14, 20, 26, 32, 38, 44, 50};
    for (int k = 0; k < 8; ++k)
        win.dmap[weight_at[k]] = all_negative ? -std::fabs(weights[k]) : weights[k];
    // The c_x weight that linear_derivative doubles; it stays -0.5 even when all_negative is set.
    win.dmap[11] = -0.5f;
    std::fill(win.dcmap.begin(), win.dcmap.end(), 2);
    win.dX = dX;
    expose_derivatives(win);
    return win;
}

// (a (c_0 + 3 c_1 + ... + 15 c_7) + 2 a c_x) / dX for a field with slope a.
float linear_derivative(const window& win, float a)
{
    // Summed in double and rounded once. With the weights above and a = 0.25, the odd-weighted sum
    // is 0.46484375 and the c_x term adds -1, giving -0.53515625. Times 0.25 that is
    // -0.1337890625, and dX 0.5 makes -0.267578125, exact in float.
    double sum = 0.0;
    for (int k = 0; k < 8; ++k)
        sum += a * (2 * k + 1) * static_cast<double>(win.dmap[8 + 6 * k]);
    sum += 2.0 * a * win.dmap[11];
    return static_cast<float>(sum / win.dX);
}

// p, u and w are filled over the first 2 L columns only. After expose_derivatives, each kernel's
// first-mechanism memory variables come out as its x and y derivatives, which must match the
// expected values bit for bit.
TEST(RelaxationKernels, StencilsOfConstantAndLinearFieldsUseTheSetOfThePoint)
{
    enum shape { constant, linear_x, linear_y };
    struct field_case {
        const char* name;
        shape s;
        float slope;
        bool all_negative; // sums that start at -0 would stay -0
    };
    const field_case cases[] = {{"constant", constant, 0.0f, false},
                                {"constant, every weight negative", constant, 0.0f, true},
                                {"linear in x", linear_x, 0.25f, false},
                                {"linear in y", linear_y, -0.75f, false},
                                {"linear in x, every weight negative", linear_x, 0.25f, true}};
    auto shaped = [](shape s, float slope, int x, int y) {
        return s == constant ? 0.8125f : s == linear_x ? slope * x : slope * y;
    };
    for (const field_case& c : cases) {
        SCOPED_TRACE(c.name);
        window win = three_set_window(0.5f, c.all_negative);
        // A constant field has derivative 0 on both axes; a linear one has the derivative above
        // along its own axis and 0 across it.
        const float along = c.s == constant ? 0.0f : linear_derivative(win, c.slope);
        const float want_x = c.s == linear_x ? along : 0.0f;
        const float want_y = c.s == linear_y ? along : 0.0f;

        // Each kernel gets its own prepared copy of the same window, so fd_p never sees what fd_u
        // wrote.
        window for_u = prepared_for(relaxation_velocity_kernel, win);
        for (int x = 0; x < 2 * win.L; ++x)
            for (int y = 0; y < win.nY; ++y)
                for_u.p[x * win.nY + y] = shaped(c.s, c.slope, x, y);
        run_fd_u(for_u, body_launch);

        // fd_p differentiates u along x and w along y, both at the next level.
        window for_p = prepared_for(relaxation_pressure_kernel, win);
        for (int x = 0; x < 2 * win.L; ++x)
            for (int y = 0; y < win.nY; ++y) {
                // Holding one field constant keeps the other derivative 0: u stays 0.5 when only w
                // varies, and w stays -0.5 when only u varies.
                for_p.u[x * win.nY + y] = c.s == linear_y ? 0.5f : shaped(c.s, c.slope, x, y);
                for_p.w[x * win.nY + y] = c.s == linear_x ? -0.5f : shaped(c.s, c.slope, x, y);
            }
        run_fd_p(for_p, body_launch);

        for_each_point(win, body_launch.cols, [&](int r, int y, int, int n) {
            SCOPED_TRACE("x=" + std::to_string(r) + " y=" + std::to_string(y));
            // want_x and want_y are +0 in the zero cases, so the bit comparison also demands +0
            // rather than -0; the all-negative cases probe exactly that.
            EXPECT_EQ(bits(want_x), bits(for_u.psi_x1[n]));
            EXPECT_EQ(bits(want_y), bits(for_u.psi_y1[n]));
            EXPECT_EQ(bits(want_x), bits(for_p.psi_x1[n]));
            EXPECT_EQ(bits(want_y), bits(for_p.psi_y1[n]));
        });
    }
}

// One mechanism's maps set to (decay, weight); NaN keeps the random maps.
TEST(RelaxationKernels, MemoryVariableSpecialInputs)
{
    // expect rebuilds the memory variable from its old value, the mechanism's decay and weight at
    // the point, and the exact derivative.
    struct memory_case {
        const char* name;
        float decay, weight;
        bool zero_memory;
        float (*expect)(float psi, float bpml, float apml, float d);
    };
    // Each case picks maps under which the result is known without the full update. It is the old
    // value, the derivative itself, or apml times the derivative when the old value is 0, whatever
    // the random decay.
    const memory_case cases[] = {
        {"decay 1, weight 0 copies", 1.0f, 0.0f, false, [](float psi, float, float, float) { return psi; }},
        {"decay 0, weight 1 gives the derivative", 0.0f, 1.0f, false,
         [](float, float, float, float d) { return d; }},
        {"zero memory gives apml d", NAN, NAN, true, [](float, float, float apml, float d) { return apml * d; }},
    };
    for (const memory_case& c : cases) {
        SCOPED_TRACE(c.name);
        window win = random_window(61, window_nx, window_ny, 3);
        for (std::vector<float>* map : {&win.bpml1, &win.bpml2})
            if (!std::isnan(c.decay))
                std::fill(map->begin(), map->end(), c.decay);
        for (std::vector<float>* map : {&win.apml1, &win.apml2})
            if (!std::isnan(c.weight))
                std::fill(map->begin(), map->end(), c.weight);
        if (c.zero_memory)
            for (std::vector<float>* f : {&win.psi_x1, &win.psi_y1, &win.psi_x2, &win.psi_y2})
                std::fill(f->begin(), f->end(), 0.0f);

        // Both kernels start from the unchanged win. The expected values therefore read win's
        // memory variables at input index i and are compared with output index n.
        window got_u = prepared_for(relaxation_velocity_kernel, win);
        window got_p = prepared_for(relaxation_pressure_kernel, win);
        run_fd_u(got_u, body_launch);
        run_fd_p(got_p, body_launch);
        for_each_point(win, body_launch.cols, [&](int r, int y, int i, int n) {
            SCOPED_TRACE("x=" + std::to_string(r) + " y=" + std::to_string(y));
            // fd_u's derivatives come from the forward sums of p, and fd_p's from the backward
            // sums of u and w, each divided by dX in float.
            const sums g = forward_sums(win, r, y, variant::exact);
            const sums d = backward_sums(win, r, y, variant::exact);
            const float gx = g.x / win.dX, gy = g.y / win.dX, dx = d.x / win.dX, dy = d.y / win.dX;
            const float b1 = win.bpml1[i], a1 = win.apml1[i], b2 = win.bpml2[i], a2 = win.apml2[i];
            EXPECT_EQ(bits(c.expect(win.psi_x1[i], b1, a1, gx)), bits(got_u.psi_x1[n]));
            EXPECT_EQ(bits(c.expect(win.psi_x2[i], b2, a2, gx)), bits(got_u.psi_x2[n]));
            EXPECT_EQ(bits(c.expect(win.psi_y1[i], b1, a1, gy)), bits(got_u.psi_y1[n]));
            EXPECT_EQ(bits(c.expect(win.psi_y2[i], b2, a2, gy)), bits(got_u.psi_y2[n]));
            EXPECT_EQ(bits(c.expect(win.psi_x1[i], b1, a1, dx)), bits(got_p.psi_x1[n]));
            EXPECT_EQ(bits(c.expect(win.psi_x2[i], b2, a2, dx)), bits(got_p.psi_x2[n]));
            EXPECT_EQ(bits(c.expect(win.psi_y1[i], b1, a1, dy)), bits(got_p.psi_y1[n]));
            EXPECT_EQ(bits(c.expect(win.psi_y2[i], b2, a2, dy)), bits(got_p.psi_y2[n]));
        });
    }
}

// Without weights, memory or stretching both updates are the exponential ones
// before their a_exp product; with beta 0.5 or p 0 the pressure factor is 1.
TEST(RelaxationKernels, WithoutRelaxationReduceToTheExponentialUpdates)
{
    // Relaxation is switched off by zero weights, kappa 1, a_exp 1 and zero memory; the outputs
    // must then match the exponential kernels bit for bit.
    struct reduction_case {
        const char* name;
        float beta;  // NaN keeps the random map
        bool zero_p; // current pressure 0 (fd_p only reads p at the point)
    };
    const reduction_case cases[] = {
        {"random beta and p", NAN, false}, {"beta 0.5", 0.5f, false}, {"p 0", NAN, true}};
    for (const reduction_case& c : cases) {
        SCOPED_TRACE(c.name);
        window win = random_window(71, window_nx, window_ny, 3);
        std::fill(win.apml1.begin(), win.apml1.end(), 0.0f);
        std::fill(win.apml2.begin(), win.apml2.end(), 0.0f);
        std::fill(win.kappa.begin(), win.kappa.end(), 1.0f);
        std::fill(win.a_exp.begin(), win.a_exp.end(), 1.0f);
        for (std::vector<float>* f : {&win.psi_x1, &win.psi_y1, &win.psi_x2, &win.psi_y2})
            std::fill(f->begin(), f->end(), 0.0f);
        if (!std::isnan(c.beta))
            std::fill(win.beta.begin(), win.beta.end(), c.beta);

        // expo_u is copied from the prepared window before run_fd_u, so both kernels start from
        // the same input.
        window relax_u = prepared_for(relaxation_velocity_kernel, win), expo_u = relax_u;
        run_fd_u(relax_u, body_launch);
        exponential_velocity_kernel.run(expo_u, body_launch);
        EXPECT_TRUE(same_bits("u", relax_u.u, expo_u.u, win.nY));
        EXPECT_TRUE(same_bits("w", relax_u.w, expo_u.w, win.nY));

        // p is zeroed over its first L times nY entries, and only after the velocity check, so
        // fd_u's comparison used the random p.
        if (c.zero_p)
            std::fill(win.p.begin(), win.p.begin() + win.L * win.nY, 0.0f);
        window relax_p = prepared_for(relaxation_pressure_kernel, win), expo_p = relax_p;
        run_fd_p(relax_p, body_launch);
        exponential_pressure_kernel.run(expo_p, body_launch);
        EXPECT_TRUE(same_bits("p", relax_p.p, expo_p.p, win.nY));

        // With zero weights and zero memory, every memory variable of both kernels must come out
        // as +0.
        for_each_point(win, body_launch.cols, [&](int r, int y, int i, int n) {
            SCOPED_TRACE("x=" + std::to_string(r) + " y=" + std::to_string(y));
            for (std::vector<float> window::*psi : {&window::psi_x1, &window::psi_y1, &window::psi_x2, &window::psi_y2}) {
                EXPECT_EQ(0u, bits((relax_u.*psi)[n]));
                EXPECT_EQ(0u, bits((relax_p.*psi)[n]));
            }
            if (!std::isnan(c.beta) || c.zero_p) {
                // f is exactly 1: one rounded product chain, then one subtraction.
                const sums d = backward_sums(win, r, y, variant::exact);
                // The y term is added to the x term, the order the expected bits require. K times
                // dT is rounded before it scales the sum.
                const float s = d.y / win.dX + d.x / win.dX;
                EXPECT_EQ(bits(win.p[i] - s * (win.K[i] * win.dT)), bits(relax_p.p[n]));
            }
        });
    }
}

} // namespace
