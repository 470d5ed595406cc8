// SIGINT, SIGTERM and SIGHUP (a closed terminal): the run stops with one
// line and status 128 + the signal, its filters ended and nothing it staged
// left behind. A crash (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, as from a
// library's failed assertion) removes the staging folders too before the
// process dies of it; its handler runs on a stack of its own, so a stack
// overflow in the thread that installed the handlers is cleaned up as well.
// Memory the system refuses, or an exception nothing handles, ends the run
// with one line and status 1, staging removed, instead of an abort.
#pragma once

#include <csignal>
#include <string>
#include <vector>

namespace qova {

// Installs the handlers. Until `defer_stop` is called a stop signal ends the
// process at once (after removing the folders named in `remove_when_stopped`,
// empty then); from then on it is only recorded and `stop_fd` becomes
// readable, for the main line to wind down and clean up itself. A crash
// removes those folders with all they hold whenever it comes.
bool install_stop_signals(std::string* problem);
void remove_when_stopped(const std::vector<std::string>& staging_folders);
void defer_stop();

// The --report to write when a stop ends the process at once (before
// `defer_stop`): for `signal`, the whole JSON in pieces, the seconds since
// this call going between each two. Written to a file beside `path` and
// renamed over it, as every report is.
void report_when_stopped(int signal, const std::string& path, const std::vector<std::string>& pieces);

// Whether `signal` is one that stops a run (SIGINT, SIGTERM, SIGHUP).
bool is_stop_signal(int signal);
// "SIGINT", "SIGTERM" or "SIGHUP".
const char* stop_signal_name(int signal);
// The line of a stop that ended the process at once, without prefix.
std::string immediate_stop_line(int signal);

// The stop signals held back in this thread while it lives (say, while a
// staging folder is made and registered), then let through.
class StopSignalsHeld {
public:
    StopSignalsHeld();
    ~StopSignalsHeld();
    StopSignalsHeld(const StopSignalsHeld&) = delete;
    StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;

private:
    sigset_t saved_;
};

// Readable once a stop signal came (never read: it stays readable).
int stop_fd();
// 0, or the signal that came.
int stop_signal();
// Whether a stop signal is pending for this process, sent but not yet handled.
bool stop_signal_pending();
// The one line for a stop, without prefix.
std::string stop_line(int signal);
// The end of a one-file run that was stopped: its stop line on stderr.
// Returns the exit status, 128 + the signal.
int stopped_file_run();

} // namespace qova
