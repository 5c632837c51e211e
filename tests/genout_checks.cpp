/*
 * Helpers for tests of how a run ends. They build an input set whose output frames are large and
 * change each step, check genout.dat frame by frame against a reference, and poll for a file's
 * size or text or a child's exit. genout_fifo makes genout.dat a FIFO. A reader thread drains it
 * into data_ under mutex_ and signals changed_ after each read. At limit_ it holds until resume(),
 * or quits. finish() must run before data_ is read: it resumes the reader, unblocks one still
 * stuck in open, joins it, and turns the bytes into floats.
 */
#include "genout_checks.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Each point adds one x,y pair to outc, so frame_floats() equals `points`.
input_set large_frame_set(int nT, int points)
{
    input_set s = homogeneous_set(40, 24, nT);
    s.icc_add = {20, 12};
    s.divev_add = ricker(nT, 25.0f, s.dT);
    // x runs over 8..31 and y over 8..15, so the cells repeat every 192 points; for example, i =
    // 25 gives (9, 9).
    for (int i = 0; i < points; ++i)
        s.outc.insert(s.outc.end(), {8 + i % 24, 8 + i / 24 % 8});
    return s;
}

std::vector<float> whole_frames(const std::vector<float>& genout, size_t frame)
{
    // Integer division drops a trailing partial frame: 10 floats with a frame of 4 keep 8. `frame`
    // must not be zero.
    return std::vector<float>(genout.begin(), genout.begin() + static_cast<long>(genout.size() / frame * frame));
}

void expect_true_frames(const std::vector<float>& genout, const std::vector<float>& reference, size_t frame,
                        size_t whole_frames_expected)
{
    ASSERT_EQ(genout.size() % frame, 0u) << "a frame is cut";
    const size_t frames = genout.size() / frame;
    // genout.dat may hold fewer frames than the reference, never more.
    ASSERT_LE(frames, reference.size() / frame);
    // SIZE_MAX, the default, accepts any count of whole frames.
    if (whole_frames_expected != SIZE_MAX) {
        EXPECT_EQ(frames, whole_frames_expected);
    }
    for (size_t f = 0; f < frames; ++f) {
        for (size_t i = 0; i < frame; ++i) {
            // Bits are compared, so a NaN matches the same NaN, and -0.0 differs from 0.0.
            if (float_bits(genout[f * frame + i]) != float_bits(reference[f * frame + i])) {
                ADD_FAILURE() << "frame " << f << " of " << frames << " differs at slot " << i;
                // Stops at the first differing frame so that one bad run gives one failure.
                return;
            }
        }
    }
}

bool wait_for_size(const std::string& path, size_t bytes)
{
    struct stat info;
    // A failed stat means the file is not there yet, and the wait goes on.
    return wait_until([&] { return stat(path.c_str(), &info) == 0 && static_cast<size_t>(info.st_size) >= bytes; });
}

bool wait_for_text(const std::string& path, const std::string& text)
{
    return wait_until([&] { return read_bytes(path).find(text) != std::string::npos; });
}

bool ended_within(const running_program& child, int seconds)
{
    const bool ended = wait_until(
        [&] {
            siginfo_t info = {};
            // WNOHANG returns at once, and WNOWAIT leaves the child unreaped for finish_program.
            // With WNOHANG and no exited child, waitid returns 0 with si_pid 0, hence the pid
            // check.
            return waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                   info.si_pid == child.pid;
        },
        seconds);
    // The killed child is not reaped here either.
    if (!ended)
        kill(child.pid, SIGKILL);
    return ended;
}

genout_fifo::genout_fifo(const std::string& dir, size_t limit, after_limit then, int pause_us_per_read,
                         size_t paced_bytes, size_t read_bytes)
    : path_(dir + "/genout.dat"), limit_(limit), then_(then), pause_us_(pause_us_per_read), paced_bytes_(paced_bytes),
      read_bytes_(read_bytes)
{
    EXPECT_EQ(mkfifo(path_.c_str(), 0644), 0);
    // The reader's open blocks until something opens the FIFO for writing.
    reader_ = std::thread([this] { read_all(); });
}

void genout_fifo::read_all()
{
    const int fd = open(path_.c_str(), O_RDONLY);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set even when open failed, so that finish() stops trying to unblock it.
        opened_ = true;
    }
    char chunk[65536];
    // A failed open skips the loop, and the reader just ends.
    while (fd >= 0) {
        size_t want = sizeof chunk;
        bool paced = false;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // Pacing depends on how much has been read so far, so it stops once data_ reaches
            // paced_bytes_.
            paced = data_.size() < paced_bytes_;
            if (paced && read_bytes_ < want)
                want = read_bytes_;
            // At the limit without resume(), quit closes the read end by leaving the loop; hold
            // waits until resume().
            if (!resumed_ && data_.size() >= limit_) {
                if (then_ == quit)
                    break;
                changed_.wait(lock, [this] { return resumed_; });
            }
            // Clamps the read so it never passes the limit: with limit 100 and 90 bytes held, want
            // becomes 10. At this point data_ is below limit_, so this cannot wrap.
            if (!resumed_ && limit_ - data_.size() < want)
                want = limit_ - data_.size();
        }
        const ssize_t got = read(fd, chunk, want);
        if (got < 0 && errno == EINTR)
            continue;
        // 0 means every writer has closed its end.
        if (got <= 0)
            break;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            data_.append(chunk, static_cast<size_t>(got));
        }
        // Wakes wait_for() and a hold that waits for resume().
        changed_.notify_all();
        if (paced && pause_us_ > 0)
            std::this_thread::sleep_for(std::chrono::microseconds(pause_us_));
    }
    if (fd >= 0)
        close(fd);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // ended_ lets wait_for() return when no more data will come.
        ended_ = true;
    }
    changed_.notify_all();
}

bool genout_fifo::wait_for(size_t bytes)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns false only when 60 s pass without either condition.
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return ended_ || data_.size() >= bytes; });
}

void genout_fifo::resume()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        resumed_ = true;
    }
    changed_.notify_all();
}

std::vector<float> genout_fifo::finish()
{
    // Releases a held reader so that it drains to the end.
    resume();
    if (reader_.joinable()) {
        // A run that never opened genout.dat leaves the reader waiting for a writer.
        wait_until([this] {
            // A non-blocking open for writing lets a reader blocked in open return; closing it
            // again makes that reader see end of file. While no reader has the FIFO open, this
            // open fails, and the loop retries.
            const int unblock = open(path_.c_str(), O_WRONLY | O_NONBLOCK);
            if (unblock >= 0)
                close(unblock);
            std::lock_guard<std::mutex> lock(mutex_);
            return opened_;
        });
        reader_.join();
    }
    // data_ is read without the lock because the reader has been joined.
    std::vector<float> floats(data_.size() / 4);
    if (!floats.empty())
        std::memcpy(floats.data(), data_.data(), floats.size() * 4);
    // 10 bytes give 2 floats and a third 0.0f, so a frame check sees a cut frame.
    if (data_.size() % 4 != 0)
        floats.push_back(0.0f); // a cut value makes a cut frame
    return floats;
}
