/*
 * Writes one case into a directory so that only that case's files remain. write_case_files first
 * sizes a single buffer for the largest file that has a fill, then makes the directory. It then
 * removes every name in case_file_names that the case does not write, and writes each file in the
 * order given. Filled files reuse the one buffer in turn; the others are written from their own
 * data. A failure stops at that file, and files written before it stay.
 */
#include "case_files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <unistd.h>

// In the order the programs read them, the stale result first.
const char* const case_file_names[] = {
    "genout.dat",
    // scalars
    "nX.dat", "nY.dat", "nT.dat", "nTic.dat", "modT.dat", "dX.dat", "dY.dat", "dT.dat", "c0.dat", "ncoords.dat",
    "ncoordszero.dat", "ncoordsout.dat", "ndmap.dat", "ncoords_add.dat", "ncoords_u.dat", "ncoords_w.dat",
    // maps, coefficients, points and series
    "d.dat", "dmap.dat", "dcmap.dat", "c.dat", "rho.dat", "K.dat", "beta.dat", "a_exp.dat", "icc.dat", "divev.dat",
    "outc.dat", "icczero.dat", "icc_add.dat", "divev_add.dat", "icc_u.dat", "divev_u.dat", "icc_w.dat",
    "divev_w.dat",
    // the two-relaxation program's maps
    "kappax.dat", "kappau.dat", "apmlx1.dat", "bpmlx1.dat", "apmlu1.dat", "bpmlu1.dat", "apmlx2.dat", "bpmlx2.dat",
    "apmlu2.dat", "bpmlu2.dat"};
// The count comes from the array's size at compile time, so adding a name to the list needs no
// other change.
const size_t case_file_count = sizeof case_file_names / sizeof case_file_names[0];

namespace {

bool write_values(const std::string& path, const void* data, size_t count)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    // An empty array (a series of nTic = 0) may have no buffer: fwrite gets none.
    bool ok = f != nullptr && (count == 0 || std::fwrite(data, 4, count, f) == count);
    // The file is closed even after a failed fwrite. A failed fclose, where buffered data did not
    // reach the file, also counts as a failed write.
    ok = f != nullptr && std::fclose(f) == 0 && ok;
    if (!ok)
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return ok;
}

// Removes the case files in `dir` that `files` do not name; false after a
// line on standard error.
bool remove_other_cases_files(const std::string& dir, const std::vector<case_file>& files)
{
    std::string removed;
    for (size_t i = 0; i < case_file_count; ++i) {
        const std::string name = case_file_names[i];
        // Names are compared as strings. A file the case writes is kept here because it will be
        // overwritten.
        if (std::any_of(files.begin(), files.end(), [&](const case_file& f) { return name == f.name; }))
            continue;
        const std::string path = dir + "/" + name;
        // A file already absent (ENOENT) is not an error. Any other failure stops before any file
        // of the case is written.
        if (::unlink(path.c_str()) == 0)
            removed += (removed.empty() ? "" : ", ") + name;
        else if (errno != ENOENT) {
            std::perror(("cannot remove " + path).c_str());
            return false;
        }
    }
    if (!removed.empty())
        std::printf("%s: removed %s of another case\n", dir.c_str(), removed.c_str());
    return true;
}

} // namespace

int write_case_files(const std::string& dir, const std::vector<case_file>& files)
{
    size_t largest = 0;
    for (const case_file& f : files)
        if (f.fill)
            largest = std::max(largest, f.count);
    // Only filled files set the size, e.g. 404775 values for a 771 x 525 map. Allocating before
    // the directory is touched means std::bad_alloc leaves it unchanged.
    std::vector<uint32_t> buffer(largest);
    if (!make_directory(dir) || !remove_other_cases_files(dir, files))
        return 1;
    for (const case_file& f : files) {
        if (f.fill)
            f.fill(buffer.data());
        // The buffer holds this file's values only, since the next fill overwrites it.
        if (!write_values(dir + "/" + f.name, f.fill ? buffer.data() : f.data, f.count))
            return 1;
    }
    return 0;
}

bool make_directory(const std::string& dir)
{
    std::error_code error;
    // The error_code overload reports failure without throwing, and an existing directory is not
    // an error.
    std::filesystem::create_directories(dir, error);
    if (!error)
        return true;
    std::fprintf(stderr, "cannot create %s: %s\n", dir.c_str(), error.message().c_str());
    return false;
}
