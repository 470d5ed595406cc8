/*
 * Starts a program with its standard streams redirected, feeds it the input while collecting its
 * output in one poll loop, then reaps it and reports its status, times and peak memory. run_child
 * does the parent's work; exec_child is the child's half after fork, and drain and close_fd serve
 * the loop. A descriptor of -1 means closed or never opened, and the loop's condition rests on
 * that. Serving the streams together keeps parent and child from blocking on each other's full
 * pipes.
 */
#include "child_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qova {

namespace {

// Sets the descriptor to -1 after closing, so a second call on the same variable does nothing and
// cannot close a number the system has since reused.
void close_fd(int& fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// Reads what is there; returns false at end of file or on an error.
bool drain(int fd, std::vector<unsigned char>& into)
{
    unsigned char buffer[65536];
    // One read per call: run_child calls this after poll has reported the descriptor, and poll
    // reports it again if more than one buffer's worth is waiting.
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n > 0) {
        into.insert(into.end(), buffer, buffer + n);
        return true;
    }
    // An interrupted read is not the end of the stream; true keeps the descriptor open for the
    // next round.
    return n < 0 && (errno == EINTR || errno == EAGAIN);
}

// Runs in the forked child, which may come from a process with other threads:
// only async-signal-safe calls here, and nothing allocated.
[[noreturn]] void exec_child(const char* program, char* const* argv, const ChildOptions& options, int in_fd,
    int out_fd, int err_fd)
{
    // The copies dup2 makes do not carry O_CLOEXEC, so they survive execv while the original pipe
    // ends close there.
    if (dup2(in_fd, STDIN_FILENO) < 0 || dup2(out_fd, STDOUT_FILENO) < 0 || dup2(err_fd, STDERR_FILENO) < 0)
        _exit(127);
    if (options.address_space_limit != 0) {
        const rlimit limit = {options.address_space_limit, options.address_space_limit};
        if (setrlimit(RLIMIT_AS, &limit) != 0)
            _exit(127);
    }
    // An ignored signal stays ignored across execv, so the parent's SIG_IGN would otherwise be
    // handed on to the program.
    signal(SIGPIPE, SIG_DFL);
    execv(program, argv);
    _exit(127);
}

} // namespace

ChildResult run_child(const std::string& program, const std::vector<unsigned char>& input,
    const ChildOptions& options)
{
    ChildResult result;
    // A child that stops reading must not kill us with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);

    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
    int out_target = -1;
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        result.error = std::string("pipe: ") + std::strerror(errno);
        return result;
    }
    // With /dev/full, out_pipe stays at -1, so the loop below never polls for output and
    // result.out stays empty.
    if (options.stdout_mode == ChildStdout::kDevFull) {
        out_target = open("/dev/full", O_WRONLY | O_CLOEXEC);
    } else if (pipe2(out_pipe, O_CLOEXEC) == 0) {
        out_target = out_pipe[1];
        // out_target now owns the write end; clearing this entry leaves one variable to close it
        // through.
        out_pipe[1] = -1;
        if (options.stdout_mode == ChildStdout::kClosedPipe)
            close_fd(out_pipe[0]);
    }
    if (out_target < 0) {
        result.error = std::string("standard output for the child: ") + std::strerror(errno);
        close_fd(in_pipe[0]), close_fd(in_pipe[1]), close_fd(err_pipe[0]), close_fd(err_pipe[1]);
        close_fd(out_pipe[0]);
        return result;
    }

    // Built before fork because the child may not allocate. The pointers borrow from program and
    // options, which outlive the call.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : options.arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0)
        exec_child(program.c_str(), argv.data(), options, in_pipe[0], out_target, err_pipe[1]);
    // The parent must drop its copies of the child's ends: while it held a write end, the reads
    // below would never see end of file.
    close_fd(in_pipe[0]);
    close_fd(out_target);
    close_fd(err_pipe[1]);
    if (pid < 0) {
        result.error = std::string("fork: ") + std::strerror(errno);
        close_fd(in_pipe[1]), close_fd(out_pipe[0]), close_fd(err_pipe[0]);
        return result;
    }
    result.started = true;

    // Without this, a write larger than the room in the pipe would block here while the child
    // might itself be blocked on output nobody reads.
    fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
    size_t written = 0;
    // Closing at once gives the child end of file; the loop closes this end only after a write.
    if (input.empty())
        close_fd(in_pipe[1]);
    std::vector<unsigned char> err_bytes;
    while (in_pipe[1] >= 0 || out_pipe[0] >= 0 || err_pipe[0] >= 0) {
        pollfd fds[3];
        int count = 0;
        if (in_pipe[1] >= 0)
            fds[count++] = {in_pipe[1], POLLOUT, 0};
        if (out_pipe[0] >= 0)
            fds[count++] = {out_pipe[0], POLLIN, 0};
        if (err_pipe[0] >= 0)
            fds[count++] = {err_pipe[0], POLLIN, 0};
        if (poll(fds, count, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < count; ++i) {
            if (fds[i].revents == 0)
                continue;
            if (fds[i].fd == in_pipe[1]) {
                const ssize_t n = write(in_pipe[1], input.data() + written, input.size() - written);
                if (n > 0)
                    written += size_t(n);
                // A child that closed its input shows up as EPIPE and ends the writing without
                // failing the run; its output is still read.
                if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size())
                    close_fd(in_pipe[1]);
            } else if (fds[i].fd == out_pipe[0]) {
                if (!drain(out_pipe[0], result.out))
                    close_fd(out_pipe[0]);
            } else if (!drain(err_pipe[0], err_bytes)) {
                close_fd(err_pipe[0]);
            }
        }
    }
    result.bytes_taken = written;
    result.err.assign(err_bytes.begin(), err_bytes.end());

    // Reaped only after the loop, since a child with a full output pipe could not exit while the
    // parent waited.
    int status = 0;
    rusage usage {};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    result.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    result.cpu_seconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
        1e-6 * double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    // Linux reports ru_maxrss in KiB: 1000 becomes 1024000 bytes.
    result.peak_rss_bytes = uint64_t(usage.ru_maxrss) * 1024;
    if (WIFEXITED(status))
        result.exit_status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.term_signal = WTERMSIG(status);
    return result;
}

} // namespace qova
