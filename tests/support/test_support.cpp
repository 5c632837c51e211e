/*
 * Supports tests with scratch directories, child program runs and raw file I/O. A scratch_dir is
 * removed when it goes out of scope unless the running test failed in its lifetime. start_program
 * forks a child with a filtered environment, reset signals, limits and output sent to files.
 * finish_program then waits for it, collects its output and removes the files. run_program and
 * run_program_one_console chain the two.
 */
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// Failures recorded so far in the running test (0 outside a test).
int failures_so_far()
{
    // Counting failed parts at construction and again at destruction lets a scratch_dir notice
    // only failures made while it existed.
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    if (test == nullptr)
        return 0;
    int failures = 0;
    for (int i = 0; i < test->result()->total_part_count(); ++i)
        failures += test->result()->GetTestPartResult(i).failed();
    return failures;
}

} // namespace

scratch_dir::scratch_dir(const std::string& tag) : failures_at_start(failures_so_far())
{
    const char* base = std::getenv("TMPDIR");
    // mkdtemp replaces the trailing XXXXXX in place, so the pattern is copied into a writable,
    // NUL-terminated buffer.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tessaro_" + tag + "_XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp failed for " + pattern + ": " + std::strerror(errno));
    path = buf.data();
}

scratch_dir::scratch_dir(scratch_dir&& other) noexcept
    : path(std::move(other.path)), failures_at_start(other.failures_at_start)
{
    // An empty path makes the moved-from destructor return early, so the directory is removed only
    // once.
    other.path.clear();
}

scratch_dir::~scratch_dir()
{
    if (path.empty())
        return;
    if (failures_so_far() > failures_at_start) {
        std::printf("Kept for inspection: %s\n", path.c_str());
        std::fflush(stdout);
        return;
    }
    std::error_code error;
    std::filesystem::remove_all(path, error);
    if (error)
        ADD_FAILURE() << "cannot remove " << path << ": " << error.message();
}

running_program start_program(const std::string& program, const std::string& dir, const environment& env,
                              const child_setup& setup)
{
    std::vector<std::string> entries;
    // Drops inherited TESSARO_ and DIVEV_ variables and any variable that env names, then appends
    // env. For example, env {"FOO", "1"} replaces an inherited FOO=... with FOO=1. Matching on
    // "FOO=" keeps FOOBAR.
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        if (entry.rfind("TESSARO_", 0) == 0 || entry.rfind("DIVEV_", 0) == 0)
            continue;
        bool replaced = false;
        for (const auto& kv : env)
            replaced = replaced || entry.rfind(kv.first + "=", 0) == 0;
        if (!replaced)
            entries.push_back(entry);
    }
    for (const auto& kv : env)
        entries.push_back(kv.first + "=" + kv.second);
    std::vector<char*> envp;
    // The pointers refer into entries, which stays alive and unchanged until execve.
    for (auto& entry : entries)
        envp.push_back(&entry[0]);
    envp.push_back(nullptr);

    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (const std::string& arg : setup.args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    // Standard output and error go to files, so neither pipe can fill up; a
    // serial number keeps the files of two runs in one directory apart.
    static int serial = 0;
    running_program child;
    const std::string tag = std::to_string(getpid()) + "." + std::to_string(serial++);
    child.out_path = dir + "/.stdout." + tag;
    child.err_path = dir + "/.stderr." + tag;
    const std::string out_path = child.out_path, err_path = child.err_path;
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // The output files are opened before chdir, so a relative dir still resolves from the
        // test's working directory. Failure ends the child with 127.
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || chdir(dir.c_str()) != 0)
            _exit(127);
        dup2(setup.stdout_fd >= 0 ? setup.stdout_fd : out, 1);
        dup2(setup.stderr_fd >= 0 ? setup.stderr_fd : err, 2);
        if (setup.own_process_group)
            setpgid(0, 0);
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        // The program starts with the standard streams alone, whatever the test holds open.
        const long open_max = sysconf(_SC_OPEN_MAX);
        // Descriptors from 3 up, capped at 65536, are closed. This includes the setup descriptors
        // and devnull, which by now survive only as 0, 1 and 2.
        for (long fd = 3; fd < open_max && fd < 65536; ++fd)
            close(static_cast<int>(fd));
        if (setup.stdout_closed)
            close(1);
        // Default signal actions, none blocked, whatever the test inherited
        // (a test run in the background starts with SIGINT ignored).
        for (int signal = 1; signal < NSIG; ++signal)
            if (signal != SIGKILL && signal != SIGSTOP)
                std::signal(signal, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // Chosen signals are ignored only after the reset above, so they stay ignored across
        // execve.
        for (int signal : setup.ignored_signals)
            std::signal(signal, SIG_IGN);
        if (setup.time_limit_s > 0)
            alarm(setup.time_limit_s); // the alarm outlives the exec
        for (const auto& limit : setup.limits) {
            // The soft and hard limits are both set to the value. Exit code 126 tells a failed
            // limit apart from a failed exec (127).
            const struct rlimit value = {static_cast<rlim_t>(limit.second), static_cast<rlim_t>(limit.second)};
            if (setrlimit(limit.first, &value) != 0)
                _exit(126);
        }
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    if (setup.own_process_group)
        setpgid(pid, pid); // as the child does: a group signal sent at once reaches it
    child.pid = pid;
    return child;
}

program_result finish_program(const running_program& child)
{
    int wstatus = 0;
    // The wait is retried when a signal interrupts it.
    while (waitpid(child.pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    program_result result;
    // A signal death is reported as 128 plus the signal number: SIGKILL (9) gives 137, and an
    // expired alarm (SIGALRM, 14) gives 142.
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    result.out = read_bytes(child.out_path);
    result.err = read_bytes(child.err_path);
    std::remove(child.out_path.c_str());
    std::remove(child.err_path.c_str());
    return result;
}

program_result run_program(const std::string& program, const std::string& dir, const environment& env,
                           const child_setup& setup)
{
    return finish_program(start_program(program, dir, env, setup));
}

program_result run_program_one_console(const std::string& program, const std::string& dir, const environment& env,
                                       std::string* console, child_setup setup)
{
    const std::string both = dir + "/console";
    // O_CLOEXEC keeps the descriptor from leaking into other children. dup2 in the child gives fds
    // 1 and 2 without that flag, so both streams interleave in one file.
    setup.stdout_fd = setup.stderr_fd = open(both.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (setup.stdout_fd < 0)
        throw std::runtime_error("cannot open " + both);
    const program_result result = run_program(program, dir, env, setup);
    close(setup.stdout_fd);
    *console = read_bytes(both);
    return result;
}

void write_bytes(const std::string& path, const std::string& bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f)
        throw std::runtime_error("cannot write " + path);
}

template <typename T> static std::string as_bytes(const std::vector<T>& values)
{
    // The length is the element count times 4, which matches int32_t and float. An empty vector
    // gives an empty string without touching data().
    return values.empty() ? std::string() : std::string(reinterpret_cast<const char*>(values.data()), values.size() * 4);
}

void write_ints(const std::string& path, const std::vector<int32_t>& values) { write_bytes(path, as_bytes(values)); }

void write_floats(const std::string& path, const std::vector<float>& values) { write_bytes(path, as_bytes(values)); }

std::string read_bytes(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::vector<float> read_floats(const std::string& path)
{
    std::string bytes = read_bytes(path);
    // Trailing bytes that do not fill a float are dropped: 10 bytes give 2 values.
    std::vector<float> values(bytes.size() / 4);
    if (!values.empty())
        std::memcpy(values.data(), bytes.data(), values.size() * 4);
    return values;
}

bool file_exists(const std::string& path)
{
    struct stat st;
    // lstat counts a symbolic link as present even when its target is missing.
    return lstat(path.c_str(), &st) == 0;
}

uint32_t float_bits(float v)
{
    uint32_t bits;
    // Copying the bytes gives the exact bit pattern, so tests can compare results exactly, NaNs
    // included.
    std::memcpy(&bits, &v, 4);
    return bits;
}
