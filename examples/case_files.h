// What the writers of tessaro_example_inputs (write, check-case) share: the
// names of a case's files, and the writing of a case into a directory that
// may hold another case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

// Every input file either program reads, and genout.dat: the files that a
// writer removes from its directory when it does not write them itself.
extern const char* const case_file_names[];
extern const size_t case_file_count;

// One file of a case, `count` 4-byte values: those at `data`, or, when
// there is a `fill`, those that it puts into a buffer of `count` values (a
// map of the grid, made when it is written and dropped after).
struct case_file {
    const char* name;
    const void* data;
    size_t count;
    std::function<void(uint32_t*)> fill;
};

template <typename T> case_file scalar_file(const char* name, T value)
{
    static_assert(sizeof(T) == 4, "4-byte values");
    return {name, nullptr, 1, [value](uint32_t* out) { std::memcpy(out, &value, 4); }};
}

template <typename T> case_file array_file(const char* name, const std::vector<T>& values)
{
    static_assert(sizeof(T) == 4, "4-byte values");
    return {name, values.data(), values.size(), nullptr};
}

// A map of the grid in grid order, f(x, y) at x * nY + y (float or int32).
template <typename F> case_file map_file(const char* name, int nX, int nY, F f)
{
    return {name, nullptr, static_cast<size_t>(nX) * static_cast<size_t>(nY), [nX, nY, f](uint32_t* out) {
                for (int x = 0; x < nX; ++x)
                    for (int y = 0; y < nY; ++y) {
                        const auto v = f(x, y);
                        static_assert(sizeof(v) == 4, "4-byte values");
                        std::memcpy(out + static_cast<size_t>(x) * nY + y, &v, 4);
                    }
            }};
}

// Writes `files` into `dir`. The buffer for the made files is allocated
// first (std::bad_alloc leaves everything as it was); then `dir` is made with
// any missing parent, and every case file in it that `files` do not name is
// removed, with a line on standard output naming them. Returns 0, or 1 after
// a line on standard error.
int write_case_files(const std::string& dir, const std::vector<case_file>& files);

// Creates `dir` and any missing parent; false after a line on standard error.
bool make_directory(const std::string& dir);
