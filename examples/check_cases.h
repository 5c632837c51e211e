// The device check's modes of tessaro_example_inputs: check-case and compare;
// and what every mode shares: its usage line and its whole-number arguments.
#pragma once

#include <string>

// Runs the mode that argv[1] names and returns its exit status, or -1 when
// argv[1] names neither.
int check_mode(int argc, char** argv);

// The usage of every mode on standard error; returns 2.
int usage(const char* program);

// A whole number in decimal digits alone (no sign or space), from `least` to
// 2147483647, into `value`; false for any other text.
bool whole_number(const char* text, int least, int* value);
