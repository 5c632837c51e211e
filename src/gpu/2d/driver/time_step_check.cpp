// Von Neumann stability of the time stepping, per coefficient set. With
// amplitudes a = dT/(rho dX) for the velocity and b = K dT/dX for the
// pressure, a plane wave grows by g per step with g^2 - (2 - a b |A|^2) g + 1 = 0,
// |A|^2 = Ax^2 + Ay^2: |g| stays 1 only while a b |A|^2 < 4, that is while
// c dT/dX < 2 / |A| for every wave number. Stretching maps divide both
// derivatives, so they divide c^2.
#include "time_step_check.h"

#include "progress_line.h"
#include "raw_data.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

constexpr double pi = 3.14159265358979323846;
constexpr int samples = 129; // wave numbers 0 ... pi per axis, both ends included

struct weights {
    double c[8];
    double cross;
};

// The pairs' part of Ax at tx.
double pairs(const weights& w, double tx)
{
    double sum = 0.0;
    for (int k = 0; k < 8; ++k)
        sum += w.c[k] * std::sin((2 * k + 1) * tx / 2);
    return 2 * sum;
}

// Ax at (tx, ty): the symbol of the x derivative without its phase.
double along(const weights& w, double tx, double ty)
{
    return pairs(w, tx) + 4 * w.cross * std::sin(tx / 2) * std::cos(ty);
}

double squared_symbol(const weights& w, double tx, double ty)
{
    const double ax = along(w, tx, ty), ay = along(w, ty, tx);
    return ax * ax + ay * ay;
}

// The largest |A|^2: the best of a grid of wave numbers, then a pattern
// search from there, halving its step down to 1e-12.
double largest_squared_symbol(const weights& w)
{
    double pair[samples], cross[samples], cosine[samples];
    for (int i = 0; i < samples; ++i) {
        const double t = pi * i / (samples - 1);
        pair[i] = pairs(w, t);
        cross[i] = 4 * w.cross * std::sin(t / 2);
        cosine[i] = std::cos(t);
    }
    double best = -1.0, bx = 0.0, by = 0.0;
    for (int i = 0; i < samples; ++i)
        for (int j = 0; j < samples; ++j) {
            const double ax = pair[i] + cross[i] * cosine[j], ay = pair[j] + cross[j] * cosine[i];
            if (ax * ax + ay * ay > best) {
                best = ax * ax + ay * ay;
                bx = pi * i / (samples - 1);
                by = pi * j / (samples - 1);
            }
        }
    const int moves[8][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}, {1, 1}, {1, -1}, {-1, 1}, {-1, -1}};
    for (double step = pi / (samples - 1); step > 1e-12;) {
        bool moved = false;
        for (const auto& m : moves) {
            const double tx = std::fmin(pi, std::fmax(0.0, bx + m[0] * step));
            const double ty = std::fmin(pi, std::fmax(0.0, by + m[1] * step));
            const double value = squared_symbol(w, tx, ty);
            if (value > best) {
                best = value, bx = tx, by = ty, moved = true;
                break;
            }
        }
        if (!moved)
            step /= 2;
    }
    return best;
}

bool usable(float v) { return std::isfinite(v) && v > 0.0f; }

// "sqrt(K/rho)", or with stretching "sqrt(K/(rho*kappax*kappau))".
std::string speed_formula(const solver_model& model)
{
    if (model.stretching_maps.count == 0)
        return "sqrt(K/rho)";
    std::string text = "sqrt(K/(rho";
    for (int i = 0; i < model.stretching_maps.count; ++i)
        text += std::string("*") + array_name(model.stretching_maps.ids[i]);
    return text + "))";
}

// Sets beyond the first few that reach their limit or hold a weight that is
// not finite are counted, not listed one by one.
constexpr int listed_sets = 5;

struct finding_tally {
    int listed = 0;          // sets given a line of their own
    int unstable = 0;        // sets that reach their limit, listed or not
    int more_unstable = 0;   // of those, the ones not listed
    int more_non_finite = 0; // sets whose weights are not finite, not listed
    int worst_set = -1;      // the largest Courant number over its limit
    double worst_ratio = 0.0, worst_dT = 0.0;
};

// The nine weights of a set, bit for bit.
typedef std::array<uint32_t, 9> weight_bits;

weight_bits bits_of(const float stencil_coef[8], float cross_coef)
{
    weight_bits bits;
    for (int k = 0; k < 8; ++k)
        std::memcpy(&bits[k], &stencil_coef[k], 4);
    std::memcpy(&bits[8], &cross_coef, 4);
    return bits;
}

// The dmap entry of the first weight that is NaN or inf, or -1.
int first_non_finite_entry(const float stencil_coef[8], float cross_coef)
{
    for (int k = 0; k < 8; ++k) {
        if (k == 1 && !std::isfinite(cross_coef))
            return 3;
        if (!std::isfinite(stencil_coef[k]))
            return 2 * k + 2;
    }
    return -1;
}

} // namespace

double stability_limit(const float stencil_coef[8], float cross_coef)
{
    weights w;
    for (int k = 0; k < 8; ++k)
        w.c[k] = stencil_coef[k];
    w.cross = cross_coef;
    const double largest = largest_squared_symbol(w);
    return largest > 0.0 ? 2.0 / std::sqrt(largest) : INFINITY;
}

int check_time_step(const solver_model& model, const host_inputs& in)
{
    const int nX = in.s.nX, nY = in.s.nY, ndmap = in.s.ndmap;
    // Per set: the largest c^2 of its points (0 for a set no updated point
    // uses, or only points without a speed), and the first point that has it,
    // else the first updated point that uses the set (0: none does).
    double* peak = static_cast<double*>(allocate_host(sizeof(double) * static_cast<size_t>(ndmap)));
    if (obtained(peak, "the time step check", 8LL * ndmap))
        return 1;
    int* first = static_cast<int*>(allocate_host(sizeof(int) * static_cast<size_t>(ndmap)));
    if (obtained(first, "the time step check", 4LL * ndmap)) {
        std::free(peak);
        return 1;
    }
    const float* rho = in.maps[arr_rho][0];
    const float* K = in.maps[arr_K][0];
    const int* dcmap = in.dcmap[0];
    for (int x = halo_width; x < nX - halo_width; ++x)
        for (int y = halo_width; y < nY - halo_width; ++y) {
            const int i = x * nY + y, m = dcmap[i];
            if (first[m] == 0)
                first[m] = i;
            // Points the updates cannot divide by are the divisor warning's.
            if (!usable(rho[i]) || !usable(K[i]))
                continue;
            double stiffness = static_cast<double>(rho[i]);
            bool stretched = true;
            for (int s = 0; s < model.stretching_maps.count; ++s) {
                const float kappa = in.maps[model.stretching_maps.ids[s]][0][i];
                stretched = stretched && usable(kappa);
                stiffness *= kappa;
            }
            const double c2 = static_cast<double>(K[i]) / stiffness;
            if (stretched && c2 > peak[m])
                peak[m] = c2, first[m] = i;
        }

    const double dT = in.s.dT, dX = in.s.dX;
    const std::string speed_text = speed_formula(model);
    finding_tally tally;
    std::map<weight_bits, double> limits; // one search per distinct set of weights
    for (int m = 0; m < ndmap; ++m) {
        if (first[m] == 0)
            continue;
        float c[8];
        double total = 0.0;
        for (int k = 0; k < 8; ++k) {
            c[k] = in.dmap[static_cast<size_t>(2 * k + 2) * ndmap + m];
            total += std::fabs(static_cast<double>(c[k]));
        }
        const float cross = in.dmap[3 * static_cast<size_t>(ndmap) + m];
        const int entry = first_non_finite_entry(c, cross);
        if (entry >= 0) {
            if (tally.listed < listed_sets) {
                ++tally.listed;
                const float value = in.dmap[static_cast<size_t>(entry) * ndmap + m];
                print_message("Warning: coefficient set %d: its weights are not finite (dmap entry %d is %g): the "
                              "updates that use it, as at x=%d, y=%d, give NaN or inf\n",
                              m, entry, static_cast<double>(value), first[m] / nY, first[m] % nY);
            } else {
                ++tally.more_non_finite;
            }
            continue;
        }
        if (peak[m] == 0.0)
            continue;
        const double speed = std::sqrt(peak[m]);
        const double courant = speed * dT / dX;
        // |Ax| and |Ay| never exceed 2 sum |c_k| + 4 |c_x|: below that bound no search is needed.
        if (courant * std::sqrt(2.0) * (2 * total + 4 * std::fabs(static_cast<double>(cross))) < 2.0)
            continue;
        const auto known = limits.emplace(bits_of(c, cross), 0.0);
        if (known.second)
            known.first->second = stability_limit(c, cross);
        const double limit = known.first->second;
        if (courant < limit)
            continue;
        ++tally.unstable;
        const double ratio = courant / limit;
        if (tally.unstable == 1 || ratio > tally.worst_ratio)
            tally.worst_ratio = ratio, tally.worst_set = m, tally.worst_dT = limit * dX / speed;
        if (tally.listed < listed_sets) {
            ++tally.listed;
            print_message("Warning: coefficient set %d: the Courant number %s*dT/dX reaches %.6g at x=%d, y=%d, not "
                          "below the stability limit %.6g of its weights: the time stepping is unstable; dT must "
                          "stay below %e\n",
                          m, speed_text.c_str(), courant, first[m] / nY, first[m] % nY, limit, limit * dX / speed);
        } else {
            ++tally.more_unstable;
        }
    }
    if (tally.more_unstable > 0)
        print_message("Warning: %d more coefficient sets reach their stability limit, %d in all; the worst is set "
                      "%d, whose Courant number is %.6g times its limit: dT must stay below %e\n",
                      tally.more_unstable, tally.unstable, tally.worst_set, tally.worst_ratio, tally.worst_dT);
    if (tally.more_non_finite > 0)
        print_message("Warning: %d more coefficient sets have weights that are not finite\n", tally.more_non_finite);
    std::free(peak);
    std::free(first);
    return 0;
}
