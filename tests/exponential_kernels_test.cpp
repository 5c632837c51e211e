// fd_u and fd_p with exponential attenuation: how the shared kernel tests run
// them, and special inputs where the update reduces to a simpler expression.
#include "exponential_kernels.cuh"
#include "update_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>

namespace {

using namespace kernel_reference;

// Copies the window's arrays to the device, launches fd_u in 16×16 blocks on the default stream,
// waits, and copies back only u and w, the fields the kernel writes.
void run_fd_u(window& win, const launch_region& lr)
{
    device_blocks mem;
    const float* rho = to_device(mem, win.rho);
    const float* K = to_device(mem, win.K);
    const float* dmap = to_device(mem, win.dmap);
    const int* dcmap = to_device(mem, win.dcmap);
    const float* a_exp = to_device(mem, win.a_exp);
    const float* p = to_device(mem, win.p);
    float* u = to_device(mem, win.u);
    float* w = to_device(mem, win.w);
    // The updated columns are given in global numbering: gpu_start plus the region's offset, up to
    // that plus its width; for example, gpu_start 26 and offset 3 give columns 29 to 29 + width.
    const int start = lr.gpu_start + lr.cols.offset;
    ASSERT_EQ(cudaSuccess, LAUNCH_KERNEL(exponential_attenuation::fd_u, launch_grid(lr, win.nY), dim3(16, 16),
                                         nullptr, rho, K, dmap, dcmap, a_exp, p, u, w, halo, win.L, -1, win.nY,
                                         win.dX, win.dT, win.ndmap, start, start + lr.cols.width, lr.cols.offset));
    // The ASSERT above checks only the launch; this wait makes the kernel finish before u and w
    // are read back.
    cudaDeviceSynchronize();
    to_host(win.u, u);
    to_host(win.w, w);
    release(mem);
}

// Same as run_fd_u, except that p is the written field and u and w are only read, so only p comes
// back.
void run_fd_p(window& win, const launch_region& lr)
{
    device_blocks mem;
    const float* K = to_device(mem, win.K);
    const float* beta = to_device(mem, win.beta);
    const float* dmap = to_device(mem, win.dmap);
    const int* dcmap = to_device(mem, win.dcmap);
    const float* a_exp = to_device(mem, win.a_exp);
    float* p = to_device(mem, win.p);
    const float* u = to_device(mem, win.u);
    const float* w = to_device(mem, win.w);
    const int start = lr.gpu_start + lr.cols.offset;
    ASSERT_EQ(cudaSuccess, LAUNCH_KERNEL(exponential_attenuation::fd_p, launch_grid(lr, win.nY), dim3(16, 16),
                                         nullptr, K, beta, dmap, dcmap, a_exp, p, u, w, halo, win.L, -1, win.nY,
                                         win.dX, win.dT, win.ndmap, start, start + lr.cols.width, lr.cols.offset));
    cudaDeviceSynchronize();
    to_host(win.p, p);
    release(mem);
}

} // namespace

namespace kernel_reference {

// Registers fd_u for the shared kernel tests: its runner, the host reference exponential_fd_u, the
// fields compared (u and w) and the labelled variants of the reference arithmetic.
const update_kernel exponential_velocity_kernel{
    "exponential_fd_u",
    run_fd_u,
    exponential_fd_u,
    {{"u", &window::u}, {"w", &window::w}},
    {{"rounded product in u - G b", variant::rounded_update_product},
     {"pairs in descending order", variant::descending_pairs},
     {"rounded pair products", variant::rounded_pair_products},
     {"transverse as two differences", variant::split_transverse}}};

// Registers fd_p in the same way; p is the only field compared.
const update_kernel exponential_pressure_kernel{
    "exponential_fd_p",
    run_fd_p,
    exponential_fd_p,
    {{"p", &window::p}},
    {{"rounded product in p - s f", variant::rounded_update_product},
     {"pairs in descending order", variant::descending_pairs},
     {"rounded pair products", variant::rounded_pair_products},
     {"transverse as two differences", variant::split_transverse}}};

} // namespace kernel_reference

namespace {

// Special inputs where the update reduces to a simpler expression, checked at
// every updated point. `setup` changes the window; `expect` gives the stored
// value from the window as launched.
struct special_case {
    const char* name;
    std::function<void(window&)> setup;
    std::function<float(const window&, int r, int y, int i)> expect;
};

// A NaN result from `expect` marks a point that is not checked.
constexpr float unchecked = NAN;

// Exact bits, except that a zero of either sign matches a zero.
void expect_point(float want, float got, int r, int y)
{
    // The test must use isnan here, because NaN never compares equal to itself.
    if (std::isnan(want))
        return;
    // == treats +0 and -0 as equal, so a zero of either sign matches; every other value must match
    // bit for bit.
    if (want == 0.0f)
        EXPECT_EQ(0.0f, got) << "x=" << r << " y=" << y;
    else
        EXPECT_EQ(bits(want), bits(got)) << "x=" << r << " y=" << y << " want " << want << " got " << got;
}

float gradient_x(const window& win, int r, int y) { return forward_sums(win, r, y, variant::exact).x / win.dX; }

// Both the x and the y backward sums are divided by dX.
float divergence(const window& win, int r, int y)
{
    const sums d = backward_sums(win, r, y, variant::exact);
    return d.x / win.dX + d.y / win.dX;
}

TEST(ExponentialKernels, VelocityUpdateSpecialInputs)
{
    const special_case cases[] = {
        {"uniform pressure leaves a_exp u", [](window& w) { std::fill(w.p.begin(), w.p.end(), 0.625f); },
         [](const window& w, int, int, int i) { return w.a_exp[i] * w.u[i]; }},
        {"a_exp 1 stores the fused update",
         [](window& w) { std::fill(w.a_exp.begin(), w.a_exp.end(), 1.0f); },
         [](const window& w, int r, int y, int i) {
             // b = (dT / rho) / (1 + p / K), with the steps in the order the kernel uses, because
             // the result must match it bit for bit.
             const float b = (w.dT / w.rho[i]) / std::fmaf(1.0f / w.K[i], w.p[i], 1.0f);
             return std::fmaf(-gradient_x(w, r, y), b, w.u[i]);
         }},
        {"a_exp 0 stores zero", [](window& w) { std::fill(w.a_exp.begin(), w.a_exp.end(), 0.0f); },
         [](const window&, int, int, int) { return 0.0f; }},
        {"p 0 makes b = dT / rho",
         [](window& w) {
             // Only the first L * nY entries change; i % nY is the row, so every third row gets p
             // = 0 and the other rows are unchecked.
             for (int i = 0; i < w.L * w.nY; ++i)
                 w.p[i] = (i % w.nY) % 3 == 0 ? 0.0f : w.p[i];
         },
         [](const window& w, int r, int y, int i) {
             return w.p[i] == 0.0f ? w.a_exp[i] * std::fmaf(-gradient_x(w, r, y), w.dT / w.rho[i], w.u[i]) : unchecked;
         }},
    };
    for (const special_case& c : cases) {
        SCOPED_TRACE(c.name);
        window win = prepared_for(exponential_velocity_kernel, random_window(31, window_nx, window_ny, 3));
        c.setup(win);
        // win keeps the inputs that the expectations are computed from, while got receives the
        // kernel's output.
        window got = win;
        run_fd_u(got, body_launch);
        for_each_point(win, body_launch.cols, [&](int r, int y, int i, int n) {
            expect_point(c.expect(win, r, y, i), got.u[n], r, y);
        });
    }
}

TEST(ExponentialKernels, PressureUpdateSpecialInputs)
{
    // s = (K dT) · divergence, the term that the pressure cases subtract.
    auto s_of = [](const window& w, int r, int y, int i) { return (w.K[i] * w.dT) * divergence(w, r, y); };
    const special_case cases[] = {
        {"beta 0.5 gives f = 1", [](window& w) { std::fill(w.beta.begin(), w.beta.end(), 0.5f); },
         [&](const window& w, int r, int y, int i) { return w.a_exp[i] * (w.p[i] - s_of(w, r, y, i)); }},
        {"p 0 gives f = 1", [](window& w) { std::fill(w.p.begin(), w.p.begin() + w.L * w.nY, 0.0f); },
         [&](const window& w, int r, int y, int i) { return w.a_exp[i] * -s_of(w, r, y, i); }},
        {"beta 0 gives f = 1 + p/K",
         [](window& w) {
             std::fill(w.beta.begin(), w.beta.end(), 0.0f);
             std::fill(w.a_exp.begin(), w.a_exp.end(), 1.0f);
         },
         [&](const window& w, int r, int y, int i) {
             // With beta 0 and a_exp 1, the stored value is p - s·(1 + p/K), computed with fused
             // operations.
             return std::fmaf(-s_of(w, r, y, i), std::fmaf(w.p[i], 1.0f / w.K[i], 1.0f), w.p[i]);
         }},
        {"uniform velocities leave a_exp p",
         [](window& w) {
             // Constant u and w beyond the first L * nY entries give zero differences, so the
             // divergence term vanishes.
             std::fill(w.u.begin() + w.L * w.nY, w.u.end(), -0.375f);
             std::fill(w.w.begin() + w.L * w.nY, w.w.end(), 1.25f);
         },
         [](const window& w, int, int, int i) { return w.a_exp[i] * w.p[i]; }},
        {"a_exp 0 stores zero", [](window& w) { std::fill(w.a_exp.begin(), w.a_exp.end(), 0.0f); },
         [](const window&, int, int, int) { return 0.0f; }},
    };
    for (const special_case& c : cases) {
        SCOPED_TRACE(c.name);
        window win = prepared_for(exponential_pressure_kernel, random_window(32, window_nx, window_ny, 3));
        c.setup(win);
        window got = win;
        run_fd_p(got, body_launch);
        for_each_point(win, body_launch.cols, [&](int r, int y, int i, int n) {
            expect_point(c.expect(win, r, y, i), got.p[n], r, y);
        });
    }
}

} // namespace
