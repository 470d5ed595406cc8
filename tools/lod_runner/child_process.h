// Runs a program as a child process: writes bytes to its standard input while
// reading its standard output and error, and reports how it ended. Used to run
// the filter from the tools, the tests and the benchmark.
//
// The child gets its own process group, so that a time limit, an output cap or
// a cancel ends whatever it started too. The call changes no signal
// disposition of the caller's process: SIGPIPE is blocked in the calling
// thread for the call only, and a SIGPIPE the call itself raised is taken
// back before it returns. Several threads may run children at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

namespace qova {

enum class ChildStdout {
    kCapture,    // read everything it writes
    kDevFull,    // /dev/full: every write fails with ENOSPC
    kClosedPipe, // a pipe whose reading end is already closed
};

struct ChildOptions {
    std::vector<std::string> arguments;  // after the program name
    uint64_t address_space_limit = 0;    // RLIMIT_AS in bytes; 0 leaves it as it is
    ChildStdout stdout_mode = ChildStdout::kCapture;
    double timeout_seconds = 0.0;        // wall-clock limit; 0 for none. Past it the child is killed
    uint64_t max_stdout_bytes = 0;       // 0 for no cap. Past it the child is killed
    // Readable means "stop": the child is killed and the result says cancelled.
    // The call never reads from it, so one descriptor can stop many calls. -1 for none.
    int cancel_fd = -1;
};

struct ChildResult {
    bool started = false;   // false: pipe, fork or exec failed; error says which and why
    int exit_status = -1;   // when it exited normally
    int term_signal = 0;    // when a signal ended it (SIGKILL when the call below killed it)
    bool timed_out = false;     // killed at timeout_seconds
    bool output_capped = false; // killed for writing more than max_stdout_bytes (out holds what came)
    bool cancelled = false;     // killed because cancel_fd became readable
    std::vector<unsigned char> out;
    std::string err;
    std::string error;      // why it could not be run, or why watching it failed (it was then killed)
    uint64_t bytes_taken = 0; // of the input, before it closed its standard input or exited
    double wall_seconds = 0.0;
    double cpu_seconds = 0.0; // user + system of the child
    uint64_t peak_rss_bytes = 0;

    // Exited by itself with status 0, nothing cut short.
    bool succeeded() const
    {
        return started && error.empty() && !timed_out && !output_capped && !cancelled && exit_status == 0;
    }
};

ChildResult run_child(const std::string& program, const std::vector<unsigned char>& input,
    const ChildOptions& options = {});

// Standard input given in pieces, written one after another, so that callers
// need not join them into one buffer (a request's own header, then a body
// that several requests share).
struct InputPiece {
    const unsigned char* data = nullptr;
    size_t size = 0;
};
ChildResult run_child_pieces(const std::string& program, const std::vector<InputPiece>& input,
    const ChildOptions& options = {});

// Starts `program` without copying this process's address space (glibc's
// posix_spawn shares it until the exec), as a child run here starts: its own
// process group, default SIGPIPE and SIGXFSZ, nothing blocked, and the three
// descriptors (each above 2) as its standard input, output and error. The
// exec's own error comes back as the return value; 0 on success.
int spawn_child(const char* program, char* const* argv, int in_fd, int out_fd, int err_fd, pid_t* pid);

// SIGKILL to the child's process group, and to the child in case it has not
// joined it yet.
void kill_group(pid_t pid);

// One line (no newline) on how a child ended when it did not succeed: its own
// last line on standard error when it exited by itself with one, else what
// happened to `subject` (its status, signal, time limit, output cap, cancel,
// or why it could not be started).
std::string describe_child_end(const ChildResult& result, const std::string& subject = "it");

} // namespace qova
