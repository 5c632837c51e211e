// The two programs as a test that is written once and run for each sees
// them, and what differs between them. Such a test is a TEST_P of a suite
// derived from program_test, instantiated with
//
//     INSTANTIATE_TEST_SUITE_P(Programs, MySuite, ::testing::ValuesIn(programs_under_test), program_test_name);
//
// so that its runs are named Programs/MySuite.Test/exponential and
// Programs/MySuite.Test/two_relaxation, and a failure reruns for one program
// alone (--gtest_filter, or ctest -R).
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

struct program_under_test {
    const char* name;             // suffix of the test name
    std::string path;             // built with the update block shape of the setting
    std::string other_block_path; // the same, its update kernels in blocks of the tests' other shape
    bool peer_access_required;    // GPUs that cannot reach each other's memory end its run
    std::vector<std::string> maps; // its own map files, in the order it reads them after beta.dat
};

extern const program_under_test exponential_program, relaxation_program;
extern const program_under_test* const programs_under_test[2];

inline void PrintTo(const program_under_test* program, std::ostream* os) { *os << program->name; }

std::string program_test_name(const ::testing::TestParamInfo<const program_under_test*>& info);

class program_test : public ::testing::TestWithParam<const program_under_test*> {
protected:
    const program_under_test& program() const { return *GetParam(); }
};
