#include "stop_signals.h"

#include <cstdint>
#include <ctime>
#include <unistd.h>

namespace {

const int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};
// A signal that the run was started to ignore (nohup, a background job) is
// left ignored.
bool caught[3] = {false, false, false};

// The first stop signal and when it came (CLOCK_MONOTONIC nanoseconds); then
// whether genout.dat is closed for good, so that a stop can act at once.
std::atomic<int> caught_signal{0};
std::atomic<int64_t> first_stop_ns{0};
std::atomic<bool> output_released{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<int64_t>::is_always_lock_free &&
                  std::atomic<bool>::is_always_lock_free,
              "the signal handler needs lock-free flags");
constexpr int64_t same_request_ns = 2000000000;

// After a stop, SIGALRM interrupts the main thread every second: a console
// write blocked on a full pipe or a paused terminal returns, and is given up.
timer_t interrupt_timer;
bool have_interrupt_timer = false;
struct sigaction interrupt_action;

int64_t monotonic_ns()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void on_interrupt(int) {}

void on_stop_signal(int signal)
{
    const int64_t now = monotonic_ns();
    int64_t first = 0;
    if (first_stop_ns.compare_exchange_strong(first, now)) {
        caught_signal.store(signal);
        if (!output_released.load()) {
            if (have_interrupt_timer) {
                // At once, in case this runs on another thread than the main one.
                const itimerspec every_second = {{1, 0}, {0, 1000000}};
                sigaction(SIGALRM, &interrupt_action, nullptr);
                timer_settime(interrupt_timer, 0, &every_second, nullptr);
            }
            return;
        }
    } else if (now - first < same_request_ns) {
        return; // the same request: a group signal and a direct one, timeout's second one
    }
    // genout.dat is closed for good, or a new request came while the run
    // stops: no more waiting.
    std::signal(signal, SIG_DFL);
    raise(signal);
}

} // namespace

void catch_stop_signals()
{
    interrupt_action = {};
    interrupt_action.sa_handler = on_interrupt;
    sigemptyset(&interrupt_action.sa_mask);
    sigevent event = {};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = SIGALRM;
    event._sigev_un._tid = gettid();
    have_interrupt_timer = timer_create(CLOCK_MONOTONIC, &event, &interrupt_timer) == 0;

    // Without SA_RESTART: a console write that blocks the main thread returns
    // (EINTR), and the loop reaches its step boundary.
    struct sigaction action = {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    for (int signal : stop_signals)
        sigaddset(&action.sa_mask, signal);
    for (int i = 0; i < 3; ++i) {
        struct sigaction before;
        caught[i] = sigaction(stop_signals[i], nullptr, &before) == 0 && before.sa_handler != SIG_IGN &&
                    sigaction(stop_signals[i], &action, nullptr) == 0;
    }
}

int caught_stop_signal() { return caught_signal.load(); }

const std::atomic<int>* stop_signal_flag() { return &caught_signal; }

void add_stop_signals(sigset_t* set)
{
    for (int signal : stop_signals)
        sigaddset(set, signal);
    sigaddset(set, SIGALRM);
}

void let_stop_signals_act_at_once() { output_released.store(true); }

const char* stop_signal_name(int signal)
{
    switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    default: return "SIGHUP";
    }
}

[[noreturn]] void raise_stop_signal(int signal)
{
    for (int i = 0; i < 3; ++i)
        if (caught[i])
            std::signal(stop_signals[i], SIG_DFL);
    raise(signal);
    _exit(128 + signal); // not reached: the signal's default action ends the process
}
