// One pool of filter runs shared by every worker of a folder run: at most
// `jobs` filters at once, and at most a memory budget taken by the filters
// running, each counted at its peak (about 8.5 bytes per request byte).
//
// The folder run holds the pool and gives each worker process one end of its
// own socket pair; a worker asks before each filter and gives back after.
// Because each worker has its own connection, what a worker held comes back
// to the pool when it ends, however it ends (a crash inside the importer too).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace qova {

// The environment variable naming the worker's descriptor.
inline constexpr char kFilterPoolFdVariable[] = "QOVA_LOD_MESH_POOL_FD";

// The memory a filter needs at its peak for a request of `request_bytes`.
uint64_t filter_peak_bytes(uint64_t request_bytes);

// The pool's side, in the folder run. Thread-safe.
class FilterPoolServer {
public:
    FilterPoolServer();
    ~FilterPoolServer();
    FilterPoolServer(const FilterPoolServer&) = delete;
    FilterPoolServer& operator=(const FilterPoolServer&) = delete;

    bool start(unsigned jobs, uint64_t memory_budget_bytes, std::string* problem);
    // A new connection; returns the worker's end (close-on-exec, above 2) for
    // the caller to hand to one worker and then close, or -1 with *problem set.
    int connect_worker(std::string* problem);
    // The most filters that ran at once, and the most memory they held.
    unsigned peak_jobs() const;
    uint64_t peak_memory() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The worker's side: a filter run waits for its turn here. Thread-safe.
class FilterPoolClient {
public:
    explicit FilterPoolClient(int fd) : fd_(fd) {}
    ~FilterPoolClient();
    FilterPoolClient(const FilterPoolClient&) = delete;
    FilterPoolClient& operator=(const FilterPoolClient&) = delete;

    // Waits until the pool lets a filter for `request_bytes` run. False with
    // *problem set when cancel_fd became readable first or the pool is gone.
    bool acquire(uint64_t request_bytes, int cancel_fd, std::string* problem);
    void release(uint64_t request_bytes);

private:
    int fd_;
    std::mutex acquiring_; // one request in flight per worker
    std::mutex sending_;
};

// The pool this process was given as a folder run's worker, or null (with
// *problem empty) when it was not given one. The variable is removed, so the
// filters this process starts do not see it. Null with *problem set when the
// variable names something that is not a socket.
FilterPoolClient* filter_pool_from_environment(std::string* problem);

} // namespace qova
