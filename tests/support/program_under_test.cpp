/*
 * Describes the two programs that parameterized tests run: their names, built paths, whether GPU
 * peer access is required, and the map files each reads. program_test_name makes each name the
 * suffix of a test instance.
 */
#include "program_under_test.h"

const program_under_test exponential_program = {
    "exponential", TESSARO_EXPONENTIAL_PROGRAM, TESSARO_EXPONENTIAL_OTHER_BLOCK, false, {"a_exp.dat"}};

const program_under_test relaxation_program = {
    "two_relaxation",
    TESSARO_RELAXATION_PROGRAM,
    TESSARO_RELAXATION_OTHER_BLOCK,
    true,
    {"kappax.dat", "kappau.dat", "apmlu1.dat", "bpmlu1.dat", "apmlx1.dat", "bpmlx1.dat", "apmlu2.dat", "bpmlu2.dat",
     "apmlx2.dat", "bpmlx2.dat"}};

// The order here sets the order in which ValuesIn instantiates the runs.
const program_under_test* const programs_under_test[2] = {&exponential_program, &relaxation_program};

std::string program_test_name(const ::testing::TestParamInfo<const program_under_test*>& info)
{
    return info.param->name;
}
