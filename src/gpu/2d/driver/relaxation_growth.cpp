/*
 * Finds points where the relaxation maps make slow waves grow at any dT. settle reduces one
 * update's stretching and two mechanisms at a point to its settled factor M and lag L.
 * slow_waves_grow tests the velocity and pressure pair. warn_relaxation_growth applies both at
 * every point inside the halo and prints one line with the count and the first such point.
 */
#include "relaxation_growth.h"

#include "progress_line.h"

#include <cmath>
#include <string>

settled_update settle(const relaxation_point& r)
{
    settled_update s{false, 0.0, 0.0};
    // A NaN kappa fails isfinite, so the point stays unjudged.
    if (!(std::isfinite(r.kappa) && r.kappa > 0.0f))
        return s;
    const double eps = 1.0 / (1 << 24); // the rounding of a float32, relative
    double factor = 1.0 / r.kappa, slack = factor;
    const float mechanisms[2][2] = {{r.apml1, r.bpml1}, {r.apml2, r.bpml2}};
    for (const auto& m : mechanisms) {
        const double a = m[0], b = m[1];
        if (!std::isfinite(a) || !std::isfinite(b))
            return s;
        // A mechanism with zero weight adds nothing, so its decay factor is not tested.
        if (a == 0.0)
            continue;
        if (!(std::fabs(b) < 1.0))
            return s;
        // With apml 0.5 and bpml 0.5, settled is 1 and the lag falls by 1, matching
        // -apml*bpml/(1-bpml)^2.
        const double settled = a / (1.0 - b);
        factor += settled;
        s.lag -= settled * b / (1.0 - b);
        // rounding moves a by eps*|a| and 1 - b by up to eps
        slack += std::fabs(settled) * (1.0 + 1.0 / (1.0 - b));
    }
    s.judged = true;
    // This tolerance lets a layer built to cancel 1/kappa count as exactly 0 rather than a tiny
    // negative value.
    s.factor = std::fabs(factor) <= 4.0 * eps * slack ? 0.0 : factor;
    return s;
}

bool slow_waves_grow(const settled_update& x, const settled_update& u)
{
    // If either update is unjudged, no growth is reported.
    return x.judged && u.judged &&
           (x.factor * u.factor < 0.0 || x.factor * u.lag + u.factor * x.lag < 0.0);
}

namespace {

// "1/kappax + apmlx1/(1-bpmlx1) + apmlx2/(1-bpmlx2)" from the names of one update's maps.
std::string factor_formula(const array_list& maps)
{
    const auto name = [&](int i) { return std::string(array_name(maps.ids[i])); };
    return "1/" + name(0) + " + " + name(1) + "/(1-" + name(2) + ") + " + name(3) + "/(1-" + name(4) + ")";
}

relaxation_point point_of(const array_list& maps, const host_inputs& in, long long i)
{
    float v[5];
    for (int k = 0; k < 5; ++k)
        v[k] = in.maps[maps.ids[k]][0][i];
    return {v[0], v[1], v[2], v[3], v[4]};
}

} // namespace

void warn_relaxation_growth(const solver_model& model, const host_inputs& in)
{
    const array_list& xs = model.relaxation_gradient;
    const array_list& us = model.relaxation_divergence;
    // Models without relaxation have empty lists, so nothing is checked.
    if (xs.count != 5 || us.count != 5)
        return;
    const int nX = in.s.nX, nY = in.s.nY;
    long long count = 0, first = -1;
    settled_update first_x{}, first_u{};
    for (int x = halo_width; x < nX - halo_width; ++x)
        for (int y = halo_width; y < nY - halo_width; ++y) {
            // Maps are stored row-major by x, so first/nY and first%nY recover x and y for the
            // message.
            const long long i = static_cast<long long>(x) * nY + y;
            const settled_update sx = settle(point_of(xs, in, i)), su = settle(point_of(us, in, i));
            // count rises at every growing point, but only the first one (count still 0) is
            // recorded.
            if (!slow_waves_grow(sx, su) || count++ > 0)
                continue;
            first = i, first_x = sx, first_u = su;
        }
    if (count == 0)
        return;
    print_message("Warning: the relaxation maps make slow waves grow whatever dT at %lld %s that the updates reach, "
                  "the first at x=%lld, y=%lld: there Mx = %s = %e and Mu = %s = %e, with the lags Lx = %e and "
                  "Lu = %e (L = -apml1*bpml1/(1-bpml1)^2 - apml2*bpml2/(1-bpml2)^2); neither Mx*Mu nor "
                  "Mx*Lu + Mu*Lx may be negative\n",
                  count, count == 1 ? "point" : "points", first / nY, first % nY, factor_formula(xs).c_str(),
                  first_x.factor, factor_formula(us).c_str(), first_u.factor, first_x.lag, first_u.lag);
}
