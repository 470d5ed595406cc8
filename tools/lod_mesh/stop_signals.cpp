/*
 * Turns SIGINT and SIGTERM into either an immediate exit or a recorded request to stop. Until
 * defer_stop is called, the handler removes the registered folders, prints its line and ends the
 * process; afterwards it only keeps the signal and writes to a pipe, leaving the cleanup to
 * ordinary code that watches stop_fd or stop_signal. StopSignalsHeld blocks both signals in the
 * calling thread for as long as it lives.
 */
#include "stop_signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace qova {

namespace {

// Fixed sizes, because the handler may not allocate.
constexpr int kMaxEmptyFolders = 2;
constexpr size_t kMaxFolderPath = 4096;

int g_stop_pipe[2] = {-1, -1};
std::atomic<int> g_signal {0};
std::atomic<bool> g_deferred {false};
// Set before the handler can need them, read only in the handler.
char g_empty_folders[kMaxEmptyFolders][kMaxFolderPath];
std::atomic<int> g_empty_folder_count {0};

constexpr char kInterruptLine[] = "qova-lod-mesh: stopped by SIGINT; nothing was written\n";
constexpr char kTerminateLine[] = "qova-lod-mesh: stopped by SIGTERM; nothing was written\n";

// Only async-signal-safe calls: write, rmdir, _exit.
void on_stop_signal(int signal)
{
    const int saved_errno = errno;
    int expected = 0;
    // Only the first signal is kept; a later one finds a nonzero value and changes nothing.
    g_signal.compare_exchange_strong(expected, signal);
    if (!g_deferred) {
        for (int k = 0; k < g_empty_folder_count; ++k)
            rmdir(g_empty_folders[k]);
        const char* line = signal == SIGINT ? kInterruptLine : kTerminateLine;
        ssize_t ignored = write(STDERR_FILENO, line, std::strlen(line));
        (void)ignored;
        // The shell's convention: 130 for SIGINT, 143 for SIGTERM. Unlike exit, _exit runs no
        // atexit handlers, which would not be async-signal-safe.
        _exit(128 + signal);
    }
    ssize_t ignored = write(g_stop_pipe[1], "s", 1);
    (void)ignored;
    errno = saved_errno;
}

} // namespace

bool install_stop_signals(std::string* problem)
{
    // Non-blocking, so a full pipe cannot hang the handler; close-on-exec, so started filters do
    // not inherit it.
    if (pipe2(g_stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        *problem = std::string("cannot make a pipe: ") + std::strerror(errno);
        return false;
    }
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    // Each signal is blocked while the other is handled, so the handler does not interrupt itself
    // in that thread.
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGINT, SIGTERM})
        if (sigaction(signal, &action, nullptr) != 0) {
            *problem = std::string("cannot handle signals: ") + std::strerror(errno);
            return false;
        }
    return true;
}

void remove_when_stopped(const std::vector<std::string>& empty_folders)
{
    int count = 0;
    for (const std::string& folder : empty_folders)
        if (count < kMaxEmptyFolders && folder.size() < kMaxFolderPath)
            std::memcpy(g_empty_folders[count++], folder.c_str(), folder.size() + 1);
    // Stored after the paths are copied, so the handler does not count an entry still being
    // filled.
    g_empty_folder_count = count;
}

void defer_stop()
{
    g_deferred = true;
}

StopSignalsHeld::StopSignalsHeld()
{
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, &saved_);
}

StopSignalsHeld::~StopSignalsHeld()
{
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

int stop_fd()
{
    return g_stop_pipe[0];
}

int stop_signal()
{
    return g_signal;
}

std::string stop_line(int signal)
{
    return std::string("stopped by ") + (signal == SIGINT ? "SIGINT" : "SIGTERM") +
        "; its filters were ended and nothing was written";
}

} // namespace qova
