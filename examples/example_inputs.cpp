// Writes the example input set (or a benchmark case of a given size) into a
// directory, and summarises a genout.dat written from it.
//
//   tessaro_example_inputs write DIR [nX nY nT]
//   tessaro_example_inputs summary DIR
//
// (and the device check's check-case and compare, check_cases.cpp)
//
// Both writers leave DIR holding their case alone: the input files of another
// case and a genout.dat are removed first, and every array is made before
// that, so that a case too large for memory changes nothing (case_files.cpp).
//
// The medium: water (1500 m/s) over a faster layer (2000 m/s) in its lower
// third, an absorbing sponge of 30 columns and rows around the grid, a Ricker
// pulse of 25 Hz from a point source, and a line of receivers.
#include "case_files.h"
#include "check_cases.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

int write_inputs(const std::string& dir, int nX, int nY, int nT)
{
    const float dX = 5.0f, dT = 5.0e-4f, f0 = 25.0f;
    const int modT = 10, sponge = 30;
    std::vector<float> d(18, 0.0f), dmap(18, 0.0f);
    const float weights[8] = {1.2340910f,    -1.06649846e-1f, 2.3036367e-2f, -5.3423856e-3f,
                              1.0772712e-3f, -1.6641888e-4f,  1.7021711e-5f, -8.5234642e-7f};
    for (int k = 0; k < 8; ++k)
        dmap[2 * k + 2] = weights[k];
    const auto below = [nY](int y) { return y > 2 * nY / 3; };
    const auto speed = [below](int, int y) { return below(y) ? 2000.0f : 1500.0f; };
    const auto density = [below](int, int y) { return below(y) ? 1800.0f : 1000.0f; };
    std::vector<float> pulse(static_cast<size_t>(nT));
    const double t0 = 1.2 / f0, pi = 3.14159265358979323846;
    for (int t = 0; t < nT; ++t) {
        const double a = pi * f0 * (t * static_cast<double>(dT) - t0);
        pulse[static_cast<size_t>(t)] = static_cast<float>((1.0 - 2.0 * a * a) * std::exp(-a * a));
    }
    const std::vector<int32_t> icc_add = {nX / 4, nY / 3};
    std::vector<int32_t> outc;
    for (int y = sponge; y < nY - sponge; y += 10)
        outc.insert(outc.end(), {3 * nX / 4, y});

    std::vector<case_file> files = {
        scalar_file("nX.dat", int32_t{nX}), scalar_file("nY.dat", int32_t{nY}), scalar_file("nT.dat", int32_t{nT}),
        scalar_file("nTic.dat", int32_t{nT}), scalar_file("modT.dat", int32_t{modT}), scalar_file("dX.dat", dX),
        scalar_file("dY.dat", dX), scalar_file("dT.dat", dT), scalar_file("c0.dat", 1500.0f),
        scalar_file("ncoordsout.dat", static_cast<int32_t>(outc.size() / 2)), scalar_file("ndmap.dat", int32_t{1}),
        scalar_file("ncoords.dat", int32_t{0}), scalar_file("ncoordszero.dat", int32_t{0}),
        scalar_file("ncoords_add.dat", int32_t{1}), scalar_file("ncoords_u.dat", int32_t{0}),
        scalar_file("ncoords_w.dat", int32_t{0}), array_file("d.dat", d), array_file("dmap.dat", dmap),
        map_file("dcmap.dat", nX, nY, [](int, int) { return int32_t{0}; }), map_file("c.dat", nX, nY, speed),
        map_file("rho.dat", nX, nY, density),
        map_file("K.dat", nX, nY,
                 [=](int x, int y) {
                     const float c = speed(x, y), rho = density(x, y);
                     return rho * c * c;
                 }),
        map_file("beta.dat", nX, nY, [](int, int) { return 0.0f; }),
        map_file("a_exp.dat", nX, nY,
                 [=](int x, int y) {
                     // distance into the sponge, 0 in the interior
                     const int edge = std::min(std::min(x, nX - 1 - x), std::min(y, nY - 1 - y));
                     const double depth = edge < sponge ? (sponge - edge) / static_cast<double>(sponge) : 0.0;
                     return static_cast<float>(std::exp(-0.05 * depth * depth));
                 }),
        array_file("icc_add.dat", icc_add), array_file("divev_add.dat", pulse), array_file("outc.dat", outc)};
    // The two-relaxation program: no stretching, no memory-variable feed.
    for (const char* name : {"kappax.dat", "kappau.dat", "bpmlx1.dat", "bpmlx2.dat", "bpmlu1.dat", "bpmlu2.dat"})
        files.push_back(map_file(name, nX, nY, [](int, int) { return 1.0f; }));
    for (const char* name : {"apmlx1.dat", "apmlx2.dat", "apmlu1.dat", "apmlu2.dat"})
        files.push_back(map_file(name, nX, nY, [](int, int) { return 0.0f; }));
    if (write_case_files(dir, files) != 0)
        return 1;
    std::printf("Wrote a %d x %d grid, %d steps, 1 source, %zu receivers, to %s\n", nX, nY, nT, outc.size() / 2,
                dir.c_str());
    return 0;
}

// Reads `count` 4-byte values; false when the file cannot be opened or is short.
bool read_values(const std::string& path, void* data, size_t count)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    const bool whole = std::fread(data, 4, count, f) == count;
    std::fclose(f);
    return whole;
}

template <typename T> T read_scalar(const std::string& path)
{
    T v{};
    if (!read_values(path, &v, 1)) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        std::exit(1);
    }
    return v;
}

// Each receiver's peak |p|, with the step after which it was sampled and its
// time (frame k holds the pressure after step k * modT, at (k * modT + 1) * dT);
// for a receiver with NaN or inf samples, their number and the first frame
// instead, after a line with the file's count and first frame. Samples after
// the last whole frame are left out with a line on standard error; a file
// without a whole frame is refused.
int summarise(const std::string& dir)
{
    const int receivers = read_scalar<int32_t>(dir + "/ncoordsout.dat");
    const float dT = read_scalar<float>(dir + "/dT.dat");
    int32_t modT = 1; // as in the programs, when modT.dat is absent
    read_values(dir + "/modT.dat", &modT, 1);
    std::vector<int32_t> outc(2 * static_cast<size_t>(receivers > 0 ? receivers : 0));
    if (!read_values(dir + "/outc.dat", outc.data(), outc.size())) {
        std::fprintf(stderr, "cannot read %s/outc.dat\n", dir.c_str());
        return 1;
    }
    std::vector<float> frames;
    const std::string path = dir + "/genout.dat";
    FILE* f = std::fopen(path.c_str(), "rb");
    float v;
    while (f != nullptr && std::fread(&v, 4, 1, f) == 1)
        frames.push_back(v);
    // A directory opens, and its read fails.
    if (f == nullptr || std::ferror(f) != 0) {
        std::fprintf(stderr, "cannot read %s: %s\n", path.c_str(), std::strerror(errno));
        if (f != nullptr)
            std::fclose(f);
        return 1;
    }
    const long length = std::ftell(f); // a cut last sample included
    std::fclose(f);
    if (length == 0) {
        std::fprintf(stderr, "%s is empty: the run wrote no frame\n", path.c_str());
        return 1;
    }
    const size_t count = receivers > 0 ? frames.size() / receivers : 0;
    const size_t rest = receivers > 0 ? frames.size() % receivers : 0;
    // A run stopped hard may leave its last frame cut: the whole ones still count.
    if (receivers > 0 && count == 0) {
        std::fprintf(stderr, "%s holds %zu sample%s, less than one frame of %d\n", path.c_str(), rest,
                     rest == 1 ? "" : "s", receivers);
        return 1;
    }
    if (rest > 0)
        std::fprintf(stderr, "%s ends in %zu sample%s after its last whole frame, left out\n", path.c_str(), rest,
                     rest == 1 ? "" : "s");
    std::printf("%s/genout.dat: %zu frames of %d float32 pressure samples (one frame every %d steps, %g s)\n",
                dir.c_str(), count, receivers, modT, modT * static_cast<double>(dT));
    size_t non_finite = 0, first_non_finite = 0;
    for (size_t i = 0; i < count * receivers; ++i)
        if (!std::isfinite(frames[i]) && non_finite++ == 0)
            first_non_finite = i / receivers;
    if (non_finite > 0)
        std::printf("%zu NaN or inf samples, the first in frame %zu (step %zu)\n", non_finite, first_non_finite,
                    first_non_finite * modT);
    std::printf("receiver     x     y  peak |p|      step  time (s)\n");
    bool sorted = true;
    for (int r = 0; r < receivers; ++r) {
        size_t peak_frame = 0, bad = 0, first_bad = 0;
        for (size_t i = 0; i < count; ++i) {
            const float v = frames[i * receivers + r];
            if (!std::isfinite(v)) {
                if (bad++ == 0)
                    first_bad = i;
            } else if (std::fabs(v) > std::fabs(frames[peak_frame * receivers + r])) {
                peak_frame = i;
            }
        }
        const float peak = count > 0 ? std::fabs(frames[peak_frame * receivers + r]) : 0.0f;
        const size_t step = peak_frame * modT;
        if (bad > 0)
            std::printf("%8d %5d %5d  %zu NaN or inf from frame %zu (step %zu)\n", r + 1, outc[2 * r],
                        outc[2 * r + 1], bad, first_bad, first_bad * modT);
        else
            std::printf("%8d %5d %5d  %-12.6g %5zu  %.4f\n", r + 1, outc[2 * r], outc[2 * r + 1], peak, step,
                        (step + 1) * static_cast<double>(dT));
        sorted = sorted && (r == 0 || outc[2 * r - 2] <= outc[2 * r]);
    }
    if (!sorted)
        std::printf("outc is not sorted by x: on more than one GPU the samples are grouped by GPU\n");
    return 0;
}

int run_mode(int argc, char** argv)
{
    if (const int status = check_mode(argc, argv); status >= 0)
        return status;
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "write" && argc == 6) {
        int nX = 0, nY = 0, nT = 0;
        if (whole_number(argv[3], 1, &nX) && whole_number(argv[4], 1, &nY) && whole_number(argv[5], 0, &nT) &&
            static_cast<long long>(nX) * nY <= 2147483647LL)
            return write_inputs(argv[2], nX, nY, nT);
        std::fprintf(stderr,
                     "%s: nX and nY must be whole numbers from 1 with nX*nY at most 2147483647, nT one from 0\n",
                     argv[0]);
    }
    if (mode == "write" && argc == 3)
        return write_inputs(argv[2], 400, 300, 1600);
    if (mode == "summary" && argc == 3)
        return summarise(argv[2]);
    return usage(argv[0]);
}

} // namespace

int main(int argc, char** argv)
{
    // The writers make every array before the first file: a case too large
    // for the memory at hand leaves the directory as it was.
    try {
        return run_mode(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "%s: cannot allocate the memory for this case; nothing written\n", argv[0]);
        return 1;
    }
}
