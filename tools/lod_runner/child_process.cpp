#include "child_process.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qova {

namespace {

// Standard error is kept for the failure line; past this it is read and dropped.
constexpr size_t kMaxStderrBytes = size_t(1) << 20;
// While only waiting for the child to exit, how often to look when the kernel
// gives no descriptor that tells (no pidfd).
constexpr int kReapPollMilliseconds = 10;

// A descriptor closed when it goes out of scope, on every path.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd& operator=(Fd&& other) noexcept
    {
        if (this != &other) {
            reset();
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    int get() const { return fd_; }
    bool open() const { return fd_ >= 0; }
    void reset()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// Moves a new descriptor above 2, so that it never stands in for a standard
// stream the caller has closed: dup2 onto 0, 1 or 2 then always copies, and
// the copy never keeps close-on-exec.
bool above_standard_streams(Fd& fd)
{
    if (fd.get() > STDERR_FILENO)
        return true;
    const int moved = fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0)
        return false;
    fd = Fd(moved);
    return true;
}

bool make_pipe(Fd& read_end, Fd& write_end)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    read_end = Fd(fds[0]);
    write_end = Fd(fds[1]);
    return above_standard_streams(read_end) && above_standard_streams(write_end);
}

// What the child reports through the close-on-exec pipe when it cannot exec.
struct ExecFailure {
    int step; // 0 setup of standard streams, 1 address-space limit, 2 exec
    int error;
};

[[noreturn]] void report_and_exit(int report_fd, int step)
{
    const ExecFailure failure {step, errno};
    ssize_t ignored = write(report_fd, &failure, sizeof(failure));
    (void)ignored;
    _exit(127);
}

// Runs in the forked child, which may come from a process with other threads:
// only async-signal-safe calls here, and nothing allocated.
[[noreturn]] void exec_child(const char* program, char* const* argv, const ChildOptions& options, int in_fd,
    int out_fd, int err_fd, int report_fd)
{
    setpgid(0, 0);
    // The filter starts as from a shell: default SIGPIPE and SIGXFSZ (it turns
    // both into its write-failure line), nothing blocked.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    sigaction(SIGPIPE, &default_action, nullptr);
    sigaction(SIGXFSZ, &default_action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    // Every descriptor here is above 2, so each dup2 makes a fresh copy without close-on-exec.
    if (dup2(in_fd, STDIN_FILENO) < 0 || dup2(out_fd, STDOUT_FILENO) < 0 || dup2(err_fd, STDERR_FILENO) < 0)
        report_and_exit(report_fd, 0);
    if (options.address_space_limit != 0) {
        const rlimit limit = {options.address_space_limit, options.address_space_limit};
        if (setrlimit(RLIMIT_AS, &limit) != 0)
            report_and_exit(report_fd, 1);
    }
    execv(program, argv);
    report_and_exit(report_fd, 2);
}

// Reads what is there into `into`, taking at most `room` bytes (the rest is
// read and dropped when `drop_rest`); returns false at end of file or on an error.
bool drain(int fd, std::vector<unsigned char>& into, size_t room, bool drop_rest)
{
    unsigned char buffer[65536];
    const size_t want = drop_rest ? sizeof(buffer) : std::min(sizeof(buffer), room);
    const ssize_t n = read(fd, buffer, std::max<size_t>(want, 1));
    if (n > 0) {
        into.insert(into.end(), buffer, buffer + std::min(size_t(n), room));
        return true;
    }
    return n < 0 && (errno == EINTR || errno == EAGAIN);
}

// SIGPIPE blocked in this thread for the life of the object. A SIGPIPE that
// our own write raised is taken back before the mask is restored, unless one
// was already pending before the call (that one is not ours to take).
class SigpipeBlock {
public:
    SigpipeBlock()
    {
        sigemptyset(&pipe_set_);
        sigaddset(&pipe_set_, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        was_pending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_set_, &saved_);
    }
    ~SigpipeBlock()
    {
        if (raised_ && !was_pending_) {
            const timespec no_wait {0, 0};
            while (sigtimedwait(&pipe_set_, nullptr, &no_wait) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;
    void note_broken_pipe() { raised_ = true; }

private:
    sigset_t pipe_set_;
    sigset_t saved_;
    bool was_pending_ = false;
    bool raised_ = false;
};

const char* exec_step_name(int step)
{
    switch (step) {
    case 0:
        return "standard streams for the child: ";
    case 1:
        return "address-space limit: ";
    default:
        return "";
    }
}

} // namespace

void kill_group(pid_t pid)
{
    // The group is the child's own; the child too, in case it had not joined it yet.
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
}

int spawn_child(const char* program, char* const* argv, int in_fd, int out_fd, int err_fd, pid_t* pid)
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    int error = posix_spawn_file_actions_init(&actions);
    if (error != 0)
        return error;
    error = posix_spawnattr_init(&attributes);
    if (error != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return error;
    }
    // Every descriptor here is above 2, so each dup2 makes a fresh copy without close-on-exec.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    const int steps[] = {
        posix_spawn_file_actions_adddup2(&actions, in_fd, STDIN_FILENO),
        posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO),
        posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO),
        posix_spawnattr_setpgroup(&attributes, 0),
        posix_spawnattr_setsigmask(&attributes, &none),
        posix_spawnattr_setsigdefault(&attributes, &defaults),
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF),
    };
    for (int step : steps)
        if (step != 0 && error == 0)
            error = step;
    if (error == 0)
        error = posix_spawn(pid, program, &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return error;
}


ChildResult run_child(const std::string& program, const std::vector<unsigned char>& input,
    const ChildOptions& options)
{
    return run_child_pieces(program, {InputPiece {input.data(), input.size()}}, options);
}

ChildResult run_child_pieces(const std::string& program, const std::vector<InputPiece>& input,
    const ChildOptions& options)
{
    ChildResult result;
    SigpipeBlock sigpipe_block;

    Fd in_read, in_write, out_read, out_write, err_read, err_write, report_read, report_write;
    // The report pipe only where fork is used: posix_spawn reports the exec's error itself.
    const bool forks = options.address_space_limit != 0;
    if (!make_pipe(in_read, in_write) || !make_pipe(err_read, err_write) ||
        (forks && !make_pipe(report_read, report_write))) {
        result.error = std::string("pipe: ") + std::strerror(errno);
        return result;
    }
    bool out_ok = false;
    if (options.stdout_mode == ChildStdout::kDevFull) {
        out_write = Fd(open("/dev/full", O_WRONLY | O_CLOEXEC));
        out_ok = out_write.open() && above_standard_streams(out_write);
    } else {
        out_ok = make_pipe(out_read, out_write);
        if (options.stdout_mode == ChildStdout::kClosedPipe)
            out_read.reset();
    }
    if (!out_ok) {
        result.error = std::string("standard output for the child: ") + std::strerror(errno);
        return result;
    }

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : options.arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    const auto started = std::chrono::steady_clock::now();
    pid_t pid = -1;
    if (!forks) {
        const int error = spawn_child(program.c_str(), argv.data(), in_read.get(), out_write.get(), err_write.get(), &pid);
        if (error != 0) {
            result.error = std::strerror(error);
            return result;
        }
        in_read.reset();
        out_write.reset();
        err_write.reset();
    } else {
        // A limit must be in force before the program's first allocation, and
        // posix_spawn has no step for it: this case keeps fork, setrlimit and exec.
        pid = fork();
        if (pid == 0)
            exec_child(program.c_str(), argv.data(), options, in_read.get(), out_write.get(), err_write.get(),
                report_write.get());
        if (pid < 0) {
            result.error = std::string("fork: ") + std::strerror(errno);
            return result;
        }
        setpgid(pid, pid); // also here, so that a kill right away reaches the group
        in_read.reset();
        out_write.reset();
        err_write.reset();
        report_write.reset();

        // The report pipe closes on a successful exec; a failed one sends why first.
        ExecFailure failure {};
        ssize_t reported = 0;
        do {
            reported = read(report_read.get(), &failure, sizeof(failure));
        } while (reported < 0 && errno == EINTR);
        report_read.reset();
        if (reported == ssize_t(sizeof(failure))) {
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            result.error = std::string(exec_step_name(failure.step)) + std::strerror(failure.error);
            return result;
        }
    }
    result.started = true;
    // Readable once the child has exited, so that its end is seen at once
    // rather than at the next look (a folder run starts hundreds of filters).
    Fd exited(int(syscall(SYS_pidfd_open, pid, 0)));

    const bool has_deadline = options.timeout_seconds > 0.0;
    const auto deadline = started +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(has_deadline ? options.timeout_seconds : 0.0));

    fcntl(in_write.get(), F_SETFL, O_NONBLOCK);
    uint64_t written = 0;    // of all the pieces
    size_t piece = 0, at = 0; // the next byte to write: piece `piece`, offset `at`
    auto skip_written_pieces = [&] {
        while (piece < input.size() && at == input[piece].size) {
            ++piece;
            at = 0;
        }
    };
    skip_written_pieces();
    if (piece == input.size())
        in_write.reset();
    std::vector<unsigned char> err_bytes;
    bool reaped = false, killed = false;
    int status = 0;
    rusage usage {};
    while (!reaped) {
        const bool streams_open = in_write.open() || out_read.open() || err_read.open();
        if (!streams_open || killed) {
            // Only the exit is left to see (or the child was killed): close what we
            // still hold, so a grandchild holding the pipes cannot keep us here.
            in_write.reset(), out_read.reset(), err_read.reset();
            const pid_t done = wait4(pid, &status, killed ? 0 : WNOHANG, &usage);
            if (done == pid) {
                reaped = true;
                break;
            }
            if (done < 0 && errno != EINTR) {
                // Nothing left to wait for (someone else reaped it): how it ended is unknown.
                if (result.error.empty())
                    result.error = std::string("wait: ") + std::strerror(errno);
                kill_group(pid);
                break;
            }
        }

        pollfd fds[5];
        int count = 0;
        if (!streams_open && exited.open())
            fds[count++] = {exited.get(), POLLIN, 0};
        if (in_write.open())
            fds[count++] = {in_write.get(), POLLOUT, 0};
        if (out_read.open())
            fds[count++] = {out_read.get(), POLLIN, 0};
        if (err_read.open())
            fds[count++] = {err_read.get(), POLLIN, 0};
        if (options.cancel_fd >= 0)
            fds[count++] = {options.cancel_fd, POLLIN, 0};
        int wait_ms = streams_open || exited.open() ? -1 : kReapPollMilliseconds;
        if (has_deadline) {
            const auto left = std::chrono::duration<double, std::milli>(deadline - std::chrono::steady_clock::now());
            const int left_ms = left.count() <= 0.0 ? 0 : int(std::min(std::ceil(left.count()), 3.6e6));
            wait_ms = wait_ms < 0 ? left_ms : std::min(wait_ms, left_ms);
        }
        const int ready = poll(fds, nfds_t(count), wait_ms);
        if (ready < 0 && errno != EINTR) {
            result.error = std::string("poll: ") + std::strerror(errno);
            kill_group(pid);
            killed = true;
            continue;
        }
        if (has_deadline && std::chrono::steady_clock::now() >= deadline) {
            result.timed_out = true;
            kill_group(pid);
            killed = true;
            continue;
        }
        for (int i = 0; ready > 0 && i < count; ++i) {
            if (fds[i].revents == 0)
                continue;
            if (fds[i].fd == options.cancel_fd) {
                result.cancelled = true;
                kill_group(pid);
                killed = true;
            } else if (fds[i].fd == in_write.get()) {
                const ssize_t n = write(in_write.get(), input[piece].data + at, input[piece].size - at);
                if (n > 0) {
                    written += uint64_t(n);
                    at += size_t(n);
                    skip_written_pieces();
                }
                if (n < 0 && errno == EPIPE)
                    sigpipe_block.note_broken_pipe();
                if ((n < 0 && errno != EAGAIN && errno != EINTR) || piece == input.size())
                    in_write.reset();
            } else if (fds[i].fd == out_read.get()) {
                const uint64_t cap = options.max_stdout_bytes;
                // One byte past the cap is enough to know it was passed.
                const size_t room = cap == 0 ? sizeof(unsigned char) << 16 : size_t(cap + 1 - result.out.size());
                if (!drain(out_read.get(), result.out, room, false))
                    out_read.reset();
                if (cap != 0 && result.out.size() > cap) {
                    result.output_capped = true;
                    kill_group(pid);
                    killed = true;
                }
            } else if (fds[i].fd == err_read.get()) {
                const size_t room = kMaxStderrBytes - std::min(kMaxStderrBytes, err_bytes.size());
                if (!drain(err_read.get(), err_bytes, room, true))
                    err_read.reset();
            }
        }
    }
    result.bytes_taken = written;
    result.err.assign(err_bytes.begin(), err_bytes.end());
    result.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    result.cpu_seconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
        1e-6 * double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    result.peak_rss_bytes = uint64_t(usage.ru_maxrss) * 1024;
    if (WIFEXITED(status))
        result.exit_status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.term_signal = WTERMSIG(status);
    return result;
}

std::string describe_child_end(const ChildResult& result, const std::string& subject)
{
    if (!result.started)
        return subject + " could not be started: " + result.error;
    if (result.cancelled)
        return subject + " was stopped before it finished";
    if (result.timed_out)
        return subject + " did not finish within its time limit and was ended";
    if (result.output_capped)
        return subject + " wrote more than its response can hold and was ended";
    if (!result.error.empty())
        return "watching " + subject + " failed (" + result.error + ") and it was ended";
    if (result.term_signal != 0) {
        const char* name = sigabbrev_np(result.term_signal);
        return subject + " was ended by signal " + std::to_string(result.term_signal) +
            (name != nullptr ? std::string(" (SIG") + name + ")" : std::string());
    }
    // Its own last line says best what went wrong.
    std::string text = result.err;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    const size_t line_start = text.rfind('\n');
    if (line_start != std::string::npos)
        text.erase(0, line_start + 1);
    if (!text.empty())
        return text;
    return subject + " ended with status " + std::to_string(result.exit_status) + " and no message";
}

} // namespace qova
