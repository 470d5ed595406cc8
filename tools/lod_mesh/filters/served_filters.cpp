#include "filters/served_filters.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qova {

namespace {

constexpr char kExtFilterName[] = "qova-character-lod-ext";
constexpr char kServeArgument[] = "--serve";
constexpr size_t kFrameLengthBytes = 8;
constexpr size_t kAnswerHeaderBytes = 12; // status, then the length of what follows
constexpr int kAnswered = 0;
constexpr int kFailed = 2;
constexpr uint64_t kLongestFailureLine = 4096;
constexpr size_t kKeptErrorBytes = 65536; // of its standard error, the end of it

void store_u64(uint64_t value, unsigned char* bytes)
{
    for (int k = 0; k < 8; ++k)
        bytes[k] = static_cast<unsigned char>(value >> (8 * k));
}

uint32_t load_u32(const unsigned char* bytes)
{
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

} // namespace

// The extended program started once with --serve, its requests and answers
// over one socket, its standard error in a pipe. Each request's result reads
// as a run of its own would: a failure it answered is status 2 with its line,
// and when it ends (a crash, its memory gone), times out, is stopped or says
// too much, it is ended and reaped and the result says so.
class ServedFilter {
public:
    ServedFilter() = default;
    ServedFilter(const ServedFilter&) = delete;
    ServedFilter& operator=(const ServedFilter&) = delete;
    // Its input closed, it ends by itself; reaped.
    ~ServedFilter()
    {
        if (pid_ <= 0)
            return;
        ChildResult ignored;
        end(ignored, false);
    }

    // 0 or the error of posix_spawn or of making its descriptors.
    int start(const std::string& program)
    {
        int io[2] = {-1, -1}, err[2] = {-1, -1};
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, io) != 0)
            return errno;
        if (pipe2(err, O_CLOEXEC) != 0) {
            const int error = errno;
            close(io[0]);
            close(io[1]);
            return error;
        }
        std::vector<char> name(program.begin(), program.end()), serve(kServeArgument,
            kServeArgument + sizeof(kServeArgument) - 1);
        name.push_back('\0');
        serve.push_back('\0');
        char* argv[] = {name.data(), serve.data(), nullptr};
        // As a run of its own starts; requests and answers share the socket.
        const int error = spawn_child(program.c_str(), argv, io[1], io[1], err[1], &pid_);
        close(io[1]);
        close(err[1]);
        if (error != 0) {
            pid_ = -1;
            close(io[0]);
            close(err[0]);
            return error;
        }
        io_ = io[0];
        err_ = err[0];
        fcntl(io_, F_SETFL, O_NONBLOCK);
        fcntl(err_, F_SETFL, O_NONBLOCK);
        return 0;
    }

    bool alive() const { return pid_ > 0; }

    ChildResult ask(const std::vector<InputPiece>& pieces, const ChildOptions& options)
    {
        ChildResult result;
        result.started = true;
        const auto began = std::chrono::steady_clock::now();
        deadline_ = options.timeout_seconds > 0.0
            ? began + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                  std::chrono::duration<double>(options.timeout_seconds))
            : std::chrono::steady_clock::time_point::max();
        cancel_fd_ = options.cancel_fd;
        err_text_.clear();

        uint64_t length = 0;
        for (const InputPiece& piece : pieces)
            length += piece.size;
        unsigned char frame[kFrameLengthBytes];
        store_u64(length, frame);
        bool sent = send_all(frame, sizeof(frame), result);
        for (size_t k = 0; sent && k < pieces.size(); ++k)
            sent = send_all(pieces[k].data, pieces[k].size, result);

        unsigned char header[kAnswerHeaderBytes];
        if (sent && receive_all(header, sizeof(header), result)) {
            const int status = load_u32(header) <= uint32_t(kFailed) ? int(load_u32(header)) : -1;
            const uint64_t answer_bytes = uint64_t(load_u32(header + 4)) | uint64_t(load_u32(header + 8)) << 32;
            if (status == kAnswered && options.max_stdout_bytes != 0 && answer_bytes > options.max_stdout_bytes)
                result.output_capped = true;
            else if ((status != kAnswered && status != kFailed) || (status == kFailed && answer_bytes > kLongestFailureLine))
                result.error = "its answer is not framed as a served filter's";
            else {
                std::vector<unsigned char> answer(static_cast<size_t>(answer_bytes));
                if (receive_all(answer.data(), answer.size(), result)) {
                    result.exit_status = int(status);
                    if (status == kAnswered)
                        result.out = std::move(answer);
                    else
                        result.err = std::string(answer.begin(), answer.end()) + "\n";
                }
            }
        }
        const bool answered = result.exit_status == kAnswered || result.exit_status == kFailed;
        if (!answered || result.output_capped || !result.error.empty())
            end(result, true);
        result.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        return result;
    }

private:
    enum class Wait { kReady, kEnded };

    // Waits until the socket is ready for `events`, keeping its standard
    // error read; kEnded with the result's flag set on a timeout or a stop.
    Wait wait_for(short events, ChildResult& result)
    {
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline_) {
                result.timed_out = true;
                return Wait::kEnded;
            }
            const double left = std::chrono::duration<double>(deadline_ - now).count();
            const int milliseconds = left > 1e6 ? -1 : int(std::ceil(left * 1000.0));
            pollfd fds[3] = {{io_, events, 0}, {err_, POLLIN, 0}, {cancel_fd_, POLLIN, 0}};
            const int ready = poll(fds, cancel_fd_ >= 0 ? 3 : 2, milliseconds);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready < 0) {
                result.error = std::string("poll failed: ") + std::strerror(errno);
                return Wait::kEnded;
            }
            if (cancel_fd_ >= 0 && fds[2].revents != 0) {
                result.cancelled = true;
                return Wait::kEnded;
            }
            if (fds[1].revents != 0)
                read_errors();
            if (fds[0].revents != 0)
                return Wait::kReady;
        }
    }

    // False when it could not take it all: it ended, or the wait did.
    bool send_all(const unsigned char* data, size_t size, ChildResult& result)
    {
        while (size > 0) {
            if (wait_for(POLLOUT, result) == Wait::kEnded)
                return false;
            const ssize_t n = send(io_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                data += n;
                size -= size_t(n);
            } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
                return false; // it went away: its end says why
            }
        }
        return true;
    }

    bool receive_all(unsigned char* data, size_t size, ChildResult& result)
    {
        while (size > 0) {
            if (wait_for(POLLIN, result) == Wait::kEnded)
                return false;
            const ssize_t n = recv(io_, data, size, MSG_DONTWAIT);
            if (n > 0) {
                data += n;
                size -= size_t(n);
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                return false;
            }
        }
        return true;
    }

    void read_errors()
    {
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(err_, buffer, sizeof(buffer));
            if (n <= 0)
                return;
            err_text_.append(buffer, size_t(n));
            if (err_text_.size() > kKeptErrorBytes)
                err_text_.erase(0, err_text_.size() - kKeptErrorBytes);
        }
    }

    // Ends it (killed when `kill_it`, else by its closed input), reaps it,
    // and puts how it ended and its standard error into `result`.
    void end(ChildResult& result, bool kill_it)
    {
        if (kill_it)
            kill_group(pid_);
        close(io_);
        io_ = -1;
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        read_errors();
        close(err_);
        err_ = -1;
        pid_ = -1;
        if (WIFEXITED(status))
            result.exit_status = WEXITSTATUS(status);
        else if (WIFSIGNALED(status))
            result.term_signal = WTERMSIG(status);
        if (result.err.empty())
            result.err = err_text_;
    }

    pid_t pid_ = -1;
    int io_ = -1, err_ = -1, cancel_fd_ = -1;
    std::chrono::steady_clock::time_point deadline_;
    std::string err_text_;
};

namespace {

// The served filters this process keeps between requests: an idle one is
// taken for a request and given back after it while it lives, so a file's
// meshes share a few instead of starting one each. A request that finds
// `limit` in use and none idle waits for one to come back.
// Closed, they end, when the process exits.
class ServedFilters {
public:
    // An idle filter, or null for the caller to start one.
    std::unique_ptr<ServedFilter> take(const std::string& program, size_t limit)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        Program& served = programs_[program];
        returned_.wait(lock, [&] { return !served.idle.empty() || served.in_use < limit; });
        ++served.in_use;
        if (served.idle.empty())
            return nullptr;
        std::unique_ptr<ServedFilter> filter = std::move(served.idle.back());
        served.idle.pop_back();
        return filter;
    }

    void give_back(const std::string& program, std::unique_ptr<ServedFilter> filter)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            Program& served = programs_[program];
            --served.in_use;
            if (filter && filter->alive())
                served.idle.push_back(std::move(filter));
        }
        returned_.notify_one();
    }

private:
    struct Program {
        std::vector<std::unique_ptr<ServedFilter>> idle;
        size_t in_use = 0;
    };
    std::mutex mutex_;
    std::condition_variable returned_;
    std::map<std::string, Program> programs_;
};

ServedFilters& served_filters()
{
    static ServedFilters filters;
    return filters;
}

} // namespace

bool serves_requests(const std::string& program)
{
    return std::filesystem::path(program).filename() == kExtFilterName;
}

ServedFilterLease::ServedFilterLease(const std::string& program, size_t limit)
    : program_(program), filter_(served_filters().take(program, limit))
{
}

ServedFilterLease::~ServedFilterLease()
{
    served_filters().give_back(program_, std::move(filter_));
}

ChildResult ServedFilterLease::ask(const std::vector<InputPiece>& pieces, const ChildOptions& options)
{
    if (!filter_) {
        filter_.reset(new ServedFilter);
        if (const int error = filter_->start(program_)) {
            filter_.reset();
            ChildResult result;
            result.error = std::strerror(error);
            return result;
        }
    }
    return filter_->ask(pieces, options);
}

} // namespace qova
