// Stop signals (SIGINT, SIGTERM, SIGHUP) while genout.dat is open: caught,
// they wait for a step boundary, where the run ends (run_end.h).
#pragma once

#include <atomic>
#include <csignal>

// From now on a stop signal only sets a flag, which the time loop reads at
// every step boundary. Stop signals within 2 s of the first are the same
// request (a group signal and a direct one, timeout's two); a later one ends
// the run at once. Signals that the run was started to ignore stay ignored.
// After a stop, a console write that blocks is interrupted within a second
// and given up: the main thread always reaches its step boundary.
void catch_stop_signals();

// The first stop signal caught, or 0; the flag itself, for the writer thread.
int caught_stop_signal();
const std::atomic<int>* stop_signal_flag();

// Adds the stop signals and SIGALRM (the interrupt timer's) to `set`: a
// thread started with them blocked is never interrupted by them.
void add_stop_signals(sigset_t* set);

// Once genout.dat is closed for good: a stop signal acts at once again.
void let_stop_signals_act_at_once();

// "SIGINT", "SIGTERM" or "SIGHUP".
const char* stop_signal_name(int signal);

// Ends the process by `signal`: every caught stop signal gets its default
// action back, and `signal` is raised.
[[noreturn]] void raise_stop_signal(int signal);
