// Runs a program as a child process: writes bytes to its standard input while
// reading its standard output and error, and reports how it ended. Used to run
// the filter from the tools, the tests and the benchmark.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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
};

struct ChildResult {
    bool started = false;   // false: fork, pipe or exec failed; error says which
    int exit_status = -1;   // when it exited normally
    int term_signal = 0;    // when a signal ended it
    std::vector<unsigned char> out;
    std::string err;
    std::string error;      // why it could not be run
    uint64_t bytes_taken = 0; // of the input, before it closed its standard input or exited
    double wall_seconds = 0.0;
    double cpu_seconds = 0.0; // user + system of the child
    uint64_t peak_rss_bytes = 0;
};

ChildResult run_child(const std::string& program, const std::vector<unsigned char>& input,
    const ChildOptions& options = {});

} // namespace qova
