#include "run_end.h"

#include "non_finite_output.h"
#include "progress_line.h"
#include "stop_signals.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>

namespace {

// What the end of a run needs, wherever it comes from: a failed call at any
// check_cuda, a stop at a step boundary, or the last step.
struct run_end_state {
    // The writer and its thread, held from the thread's start until genout.dat
    // is closed, and the frame layout that places a frame's slots.
    float_writer* writer = nullptr;
    pthread_t writer_thread{};
    const host_inputs* in = nullptr;
    const decomposition* d = nullptr;
    // What genout.dat held when it was closed, or when a stalled writer was
    // left: its whole frames, then what the stop line adds about the rest.
    int frames_closed = 0;
    const char* closed_failure = "";
    bool stalled_closed = false;
    // The last step boundary, for a failure while the run stops.
    int steps_seen = 0;
    int steps_planned = 0;
};

run_end_state state;

// Ends the process by the caught signal, after saying what genout.dat holds.
[[noreturn]] void end_by_signal(int signal, int steps_done, int nT)
{
    char after[128] = "";
    if (state.stalled_closed)
        std::snprintf(after, sizeof after, ", then perhaps part of a frame whose write made no progress for %d s",
                      float_writer_stall_seconds);
    else
        std::snprintf(after, sizeof after, "%s", state.closed_failure);
    const int frames = state.frames_closed;
    print_message("Stopped by %s after %d of %d steps: genout.dat holds %d whole frame%s%s\n",
                  stop_signal_name(signal), steps_done, nT, frames, frames == 1 ? "" : "s", after);
    raise_stop_signal(signal);
}

// What genout.dat holds, as the writer's record tells once its thread has
// been joined, or with its mutex held.
struct genout_contents {
    int frames_written;
    const char* failure; // what the stop line adds after the whole frames
    int frames_dropped;
    non_finite_samples non_finite;
};

genout_contents contents_of(const float_writer& writer)
{
    const char* failure = writer.write_failed != 0 && writer.failed_frame_held > 0
                              ? ", then part of a frame whose write failed"
                          : writer.write_failed != 0 ? ", but a write of it failed"
                          : writer.sync_failed != 0  ? ", but its sync failed"
                          : writer.failed != 0      ? ", but its close failed"
                                                    : "";
    return {writer.frames_written, failure, writer.frames_dropped, writer.non_finite};
}

// Keeps what genout.dat holds for the stop line and says on standard error
// what it lacks, the frames not written after a failed write, and then the
// NaN and inf samples it holds.
void note_genout_contents(const genout_contents& contents)
{
    state.frames_closed = contents.frames_written;
    state.closed_failure = contents.failure;
    const int dropped = contents.frames_dropped;
    if (dropped > 0)
        print_message("Warning: the %d frame%s after the failed write %s not written to genout.dat\n", dropped,
                      dropped == 1 ? "" : "s", dropped == 1 ? "was" : "were");
    warn_non_finite_output(contents.non_finite, *state.in, *state.d);
}

} // namespace

int start_writer_thread(float_writer* writer, const host_inputs& in, const decomposition& d)
{
    sigset_t blocked, before;
    sigemptyset(&blocked);
    add_stop_signals(&blocked);
    writer->stop_requested = stop_signal_flag();
    pthread_sigmask(SIG_BLOCK, &blocked, &before);
    const int created = pthread_create(&state.writer_thread, nullptr, float_writer_thread, writer);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (created == 0) {
        state.writer = writer;
        state.in = &in;
        state.d = &d;
    }
    return created;
}

cudaError_t release_output()
{
    float_writer* writer = state.writer;
    state.writer = nullptr; // a failure from here on has nothing left to finish
    if (writer == nullptr)
        return cudaSuccess;
    float_writer_shutdown(writer);
    if (float_writer_drain(writer) != 0) {
        // Stuck in a write: the thread and the file are left to the end of the process.
        pthread_mutex_lock(&writer->mutex);
        const genout_contents contents = contents_of(*writer);
        pthread_mutex_unlock(&writer->mutex);
        state.stalled_closed = true;
        note_genout_contents(contents);
        return cudaSuccess;
    }
    pthread_join(state.writer_thread, nullptr);
    const cudaError_t released = float_writer_destroy(writer);
    note_genout_contents(contents_of(*writer));
    return released;
}

void stop_if_signalled(int steps_done, int nT)
{
    state.steps_seen = steps_done;
    state.steps_planned = nT;
    const int signal = caught_stop_signal();
    if (signal == 0)
        return;
    release_output();
    end_by_signal(signal, steps_done, nT);
}

void release_stop_signals(int steps_done, int nT)
{
    let_stop_signals_act_at_once();
    const int signal = caught_stop_signal();
    if (signal != 0)
        end_by_signal(signal, steps_done, nT);
}

[[noreturn]] void end_run_failed(const char* format, ...)
{
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    release_output();
    print_message("%s", line);
    if (state.stalled_closed)
        end_by_signal(caught_stop_signal(), state.steps_seen, state.steps_planned);
    std::exit(1);
}
