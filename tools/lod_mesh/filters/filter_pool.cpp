/*
 * Shares a number of job slots and a memory budget among worker processes that run filters. The
 * server keeps one socket per worker and a single thread that polls them, books requests and
 * answers each grant with one byte; the client sends an acquire, waits for that byte, and later
 * sends a release. Other threads reach the server's thread only through a mutex-guarded list and a
 * wake pipe. A closed socket returns whatever its worker still held, so a worker that dies doesn't
 * shrink the pool.
 */
#include "filters/filter_pool.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qova {

namespace {

// The filter holds its input, the decoded arrays, their copy inside the
// sandbox and the library's working memory: about 8.5 bytes per request byte.
constexpr double kFilterPeakPerRequestByte = 8.5;

enum : uint32_t { kAcquire = 1, kRelease = 2 };

constexpr int kLowestWorkerEnd = 10;

// What a worker sends, in the sender's own memory layout. The `unused` field fills the gap before
// the 64-bit member, so no indeterminate padding goes over the socket.
struct Message {
    uint32_t kind = 0;
    uint32_t unused = 0;
    uint64_t request_bytes = 0;
};

bool send_message(int fd, uint32_t kind, uint64_t request_bytes)
{
    Message message;
    message.kind = kind;
    message.request_bytes = request_bytes;
    ssize_t sent = 0;
    do {
        // MSG_NOSIGNAL turns a vanished peer into an error return; without it the process would
        // get SIGPIPE.
        sent = send(fd, &message, sizeof(message), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == ssize_t(sizeof(message));
}

} // namespace

uint64_t filter_peak_bytes(uint64_t request_bytes)
{
    return uint64_t(std::ceil(kFilterPeakPerRequestByte * double(request_bytes)));
}

// Everything the pool's thread and its owner share. `jobs_free` and `memory_free` always mean the
// totals minus what the connections hold, so each change to a holding has to change them too.
struct FilterPoolServer::State {
    struct Connection {
        int fd = -1;
        unsigned jobs_held = 0;
        uint64_t memory_held = 0;
        bool waiting = false;
        uint64_t need = 0;
        uint64_t order = 0; // first come, first considered
        bool dead = false;
    };

    std::mutex mutex; // guards new_fds, stopping and the peaks
    std::vector<int> new_fds;
    bool stopping = false;
    unsigned peak_jobs = 0;
    uint64_t peak_memory = 0;
    int wake[2] = {-1, -1};
    std::thread thread;

    // Only the pool's thread touches these.
    std::vector<Connection> connections;
    unsigned jobs = 0, jobs_free = 0;
    uint64_t budget = 0, memory_free = 0;
    uint64_t next_order = 0;

    // Used for both the acquire and the release, and the budget stays fixed while the thread runs,
    // so equal request sizes book and return equal amounts. With a budget of 1000, a request of
    // 200 bytes would peak at 1700 and is booked as 1000.
    uint64_t need_of(uint64_t request_bytes) const
    {
        // A request bigger than the whole budget still runs, alone.
        return std::min(budget, filter_peak_bytes(request_bytes));
    }

    // Only marks the entry, because the callers still hold indexes or pointers into `connections`;
    // run() erases it later. Resetting the entry first clears its holdings, so they can't be
    // returned twice.
    void drop(Connection& connection)
    {
        jobs_free += connection.jobs_held;
        memory_free += connection.memory_held;
        close(connection.fd);
        connection = Connection();
        connection.dead = true;
    }

    void take(Connection& connection)
    {
        Message message;
        ssize_t got = 0;
        do {
            // Reads one message per call; if more are queued, the next poll reports the socket
            // again.
            got = recv(connection.fd, &message, sizeof(message), MSG_DONTWAIT);
        } while (got < 0 && errno == EINTR);
        if (got < 0 && errno == EAGAIN)
            return;
        // End of file, an error or anything but a whole message: the worker is gone or confused.
        if (got != ssize_t(sizeof(message))) {
            drop(connection);
            return;
        }
        // A second acquire while one is waiting, or a release with no job held, breaks the
        // protocol and ends in the drop below.
        if (message.kind == kAcquire && !connection.waiting) {
            connection.waiting = true;
            connection.need = need_of(message.request_bytes);
            connection.order = next_order++;
        } else if (message.kind == kRelease && connection.jobs_held > 0) {
            // Capped at what the connection holds, so a release that names too large a size can't
            // push the free memory above the budget.
            const uint64_t back = std::min(connection.memory_held, need_of(message.request_bytes));
            connection.memory_held -= back;
            memory_free += back;
            --connection.jobs_held;
            ++jobs_free;
        } else {
            drop(connection);
        }
    }

    // Lets every waiting request that fits go, oldest first; a large one waits
    // while the budget is taken and smaller ones pass it.
    void grant()
    {
        std::vector<Connection*> waiting;
        for (Connection& connection : connections)
            if (!connection.dead && connection.waiting)
                waiting.push_back(&connection);
        std::sort(waiting.begin(), waiting.end(),
            [](const Connection* a, const Connection* b) { return a->order < b->order; });
        for (Connection* connection : waiting) {
            if (jobs_free == 0)
                break;
            // Skips this request but goes on down the list: with 40 free, a need of 50 waits while
            // a later one of 30 starts.
            if (connection->need > memory_free)
                continue;
            const char go = 'g';
            // The holdings are booked only after the byte went out. MSG_DONTWAIT keeps a worker
            // that doesn't read from stalling the pool for all the others.
            if (send(connection->fd, &go, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) {
                drop(*connection);
                continue;
            }
            connection->waiting = false;
            ++connection->jobs_held;
            connection->memory_held += connection->need;
            --jobs_free;
            memory_free -= connection->need;
        }
        // Usage rises only in this method, so sampling here catches each peak. The lock is for the
        // getters, which run on other threads.
        std::lock_guard<std::mutex> lock(mutex);
        peak_jobs = std::max(peak_jobs, jobs - jobs_free);
        peak_memory = std::max(peak_memory, budget - memory_free);
    }

    void run()
    {
        for (;;) {
            // Rebuilt each round: slot 0 is the wake pipe and slot k belongs to connections[k -
            // 1].
            std::vector<pollfd> fds;
            fds.push_back({wake[0], POLLIN, 0});
            for (const Connection& connection : connections)
                fds.push_back({connection.fd, POLLIN, 0});
            // An interrupted poll carries on with every revents still 0, so that round handles no
            // messages.
            if (poll(fds.data(), nfds_t(fds.size()), -1) < 0 && errno != EINTR)
                return;
            if (fds[0].revents != 0) {
                char drained[64];
                // The pipe is non-blocking, so the loop ends when it is empty. Draining before
                // taking the lock matters: a byte written afterwards stays in the pipe and wakes
                // the next poll.
                while (read(wake[0], drained, sizeof(drained)) > 0) {
                }
                std::lock_guard<std::mutex> lock(mutex);
                if (stopping)
                    return;
                for (int fd : new_fds) {
                    Connection connection;
                    connection.fd = fd;
                    connections.push_back(connection);
                }
                new_fds.clear();
            }
            // Connections added just above lie beyond the end of `fds` and are first polled in the
            // next round.
            for (size_t k = 1; k < fds.size(); ++k)
                if (fds[k].revents != 0 && !connections[k - 1].dead)
                    take(connections[k - 1]);
            connections.erase(std::remove_if(connections.begin(), connections.end(),
                                  [](const Connection& connection) { return connection.dead; }),
                connections.end());
            // Runs after all messages of the round, so memory released by one worker can go to
            // another at once.
            grant();
        }
    }
};

FilterPoolServer::FilterPoolServer() : state_(new State) {}

FilterPoolServer::~FilterPoolServer()
{
    // The thread is joined before any descriptor is closed, since it may still be polling them.
    // After the join its private list can be read without a lock.
    if (state_->thread.joinable()) {
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            state_->stopping = true;
        }
        const char wake = 'w';
        ssize_t ignored = write(state_->wake[1], &wake, 1);
        (void)ignored;
        state_->thread.join();
    }
    for (State::Connection& connection : state_->connections)
        if (!connection.dead)
            close(connection.fd);
    // Connections handed over but not yet picked up by the thread are closed here.
    for (int fd : state_->new_fds)
        close(fd);
    for (int fd : state_->wake)
        if (fd >= 0)
            close(fd);
}

bool FilterPoolServer::start(unsigned jobs, uint64_t memory_budget_bytes, std::string* problem)
{
    if (pipe2(state_->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        *problem = std::string("cannot make a pipe: ") + std::strerror(errno);
        return false;
    }
    // At least one job and one byte, so some request can always be granted. These fields are set
    // before the thread starts, which reads them without a lock.
    state_->jobs = state_->jobs_free = std::max(1u, jobs);
    state_->budget = state_->memory_free = std::max<uint64_t>(1, memory_budget_bytes);
    state_->thread = std::thread([this] { state_->run(); });
    return true;
}

// The returned descriptor belongs to the caller, who must close its copy once the worker has its
// own; while any copy is open, the pool sees no end of file when the worker dies. Call start()
// first, as it makes the pipe used here.
int FilterPoolServer::connect_worker(std::string* problem)
{
    int fds[2];
    // SOCK_SEQPACKET preserves message boundaries, so one receive yields one whole message.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
        *problem = std::string("cannot make a socket pair: ") + std::strerror(errno);
        return -1;
    }
    // Well above the standard streams and the worker's own descriptor number,
    // so that handing it over is always a real copy.
    int worker_end = fds[1];
    if (worker_end < kLowestWorkerEnd) {
        worker_end = fcntl(fds[1], F_DUPFD_CLOEXEC, kLowestWorkerEnd);
        close(fds[1]);
        if (worker_end < 0) {
            *problem = std::string("cannot move a descriptor: ") + std::strerror(errno);
            close(fds[0]);
            return -1;
        }
    }
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->new_fds.push_back(fds[0]);
    }
    // Sent after the descriptor is listed, so the woken thread is sure to find it.
    const char wake = 'w';
    ssize_t ignored = write(state_->wake[1], &wake, 1);
    (void)ignored;
    return worker_end;
}

unsigned FilterPoolServer::peak_jobs() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->peak_jobs;
}

uint64_t FilterPoolServer::peak_memory() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->peak_memory;
}

FilterPoolClient::~FilterPoolClient()
{
    close(fd_);
}

bool FilterPoolClient::acquire(uint64_t request_bytes, int cancel_fd, std::string* problem)
{
    // Held for the whole wait: the reply is a bare byte that names no request, and the pool drops
    // a worker that asks again while waiting. Sending has its own lock, so another thread can
    // release meanwhile, which may be just what frees the memory waited for.
    std::lock_guard<std::mutex> one_at_a_time(acquiring_);
    bool sent = false;
    {
        std::lock_guard<std::mutex> lock(sending_);
        sent = send_message(fd_, kAcquire, request_bytes);
    }
    if (!sent) {
        *problem = "the folder run's filter pool is gone";
        return false;
    }
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {cancel_fd, POLLIN, 0}};
        // A negative `cancel_fd` means the wait can't be cancelled, and only the pool's socket is
        // polled.
        const int ready = poll(fds, cancel_fd >= 0 ? 2 : 1, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0) {
            *problem = std::string("waiting for the filter pool failed: ") + std::strerror(errno);
            return false;
        }
        if (cancel_fd >= 0 && fds[1].revents != 0) {
            *problem = "stopped before its filter could start";
            return false;
        }
        char go = 0;
        ssize_t got = 0;
        do {
            got = recv(fd_, &go, 1, 0);
        } while (got < 0 && errno == EINTR);
        if (got == 1)
            return true;
        *problem = "the folder run's filter pool is gone";
        return false;
    }
}

// Must be given the same size as the matching acquire, or the pool's books keep the difference
// until this worker disconnects.
void FilterPoolClient::release(uint64_t request_bytes)
{
    std::lock_guard<std::mutex> lock(sending_);
    send_message(fd_, kRelease, request_bytes);
}

FilterPoolClient* filter_pool_from_environment(std::string* problem)
{
    static std::unique_ptr<FilterPoolClient> pool;
    problem->clear();
    const char* value = std::getenv(kFilterPoolFdVariable);
    if (value == nullptr)
        return pool.get();
    // Copied first, because unsetenv may invalidate the string getenv returned. With the variable
    // gone, later calls return the client kept here, and child processes don't inherit a number
    // that means nothing to them.
    const std::string text = value;
    unsetenv(kFilterPoolFdVariable);
    char* end = nullptr;
    errno = 0;
    const long fd = std::strtol(text.c_str(), &end, 10);
    struct stat info {};
    // Accepts a whole decimal number above the standard streams that names an open socket; "7x"
    // fails on the leftover character.
    if (errno != 0 || end == text.c_str() || *end != '\0' || fd <= STDERR_FILENO || fd > 65535 ||
        fstat(int(fd), &info) != 0 || !S_ISSOCK(info.st_mode)) {
        *problem = std::string(kFilterPoolFdVariable) + " does not name a filter pool's socket";
        return nullptr;
    }
    // Keeps programs started from here from inheriting the socket, which would hold the connection
    // open after this worker ends.
    fcntl(int(fd), F_SETFD, FD_CLOEXEC);
    pool.reset(new FilterPoolClient(int(fd)));
    return pool.get();
}

} // namespace qova
