// How a run ends once genout.dat is open. A run that completes its steps ends
// in tear_down (tear_down.h); a failed call (check_cuda) ends it through
// end_run_failed, a stop signal (SIGINT, SIGTERM, SIGHUP, stop_signals.h) at
// the next step boundary through stop_if_signalled. Each first lets the
// writer thread write every frame handed to it, joins it and closes
// genout.dat, so that the file holds whole frames, each the true frame of its
// index, and none twice.
#pragma once

#include "decomposition.h"
#include "float_writer.h"
#include "host_inputs.h"

// Starts the writer thread, the stop signals blocked in it so that no write of
// genout.dat is interrupted, and holds the writer with its frame layout (`in`
// and `d`, which must live until genout.dat is closed): failures and stops
// finish it and its thread before the run ends. Returns pthread_create's result.
int start_writer_thread(float_writer* writer, const host_inputs& in, const decomposition& d);

// Shuts the held writer down, joins its thread and destroys it: genout.dat is
// closed, and standard error says what it lacks (frames not written after a
// failed write) and what NaN and inf samples it holds. After a stop, a writer
// that makes no progress for float_writer_stall_seconds is left as it is.
// Returns the result of releasing its slots.
cudaError_t release_output();

// At a step boundary, `steps_done` of `nT` steps done: after a stop signal,
// closes genout.dat, says on standard error what it holds, and ends the
// process by that signal. Otherwise returns.
void stop_if_signalled(int steps_done, int nT);

// Once genout.dat is closed for good: stop signals act at once again, and one
// that came during the last steps ends the process as above.
void release_stop_signals(int steps_done, int nT);

// Ends the run with status 1: closes genout.dat when it is open, then prints
// the caller's error line (a printf format ending in "\n"), so that it is the
// run's last line on standard error (after a stop whose writer stalled: ends
// by the signal, as above).
[[noreturn]] void end_run_failed(const char* format, ...) __attribute__((format(printf, 1, 2)));
