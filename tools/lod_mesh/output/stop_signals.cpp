#include "output/stop_signals.h"

#include "common/tool_line.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <new>
#include <string>
#include <typeinfo>

#include <cxxabi.h>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qova {

namespace {

constexpr int kMaxStagingFolders = 2;
constexpr size_t kMaxFolderPath = 4096;
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr size_t kStopSignalCount = sizeof(kStopSignals) / sizeof(kStopSignals[0]);
// Room for the crash handler when the thread's own stack is used up.
constexpr size_t kCrashStackBytes = 64 * 1024;
// A folder's files go in a few passes; past this many, whatever stands
// (a folder someone put there, files that keep coming) is left, so the
// handler always ends.
constexpr int kMaxRemovalPasses = 16;

int g_stop_pipe[2] = {-1, -1};
std::atomic<int> g_signal {0};
std::atomic<bool> g_deferred {false};
// Set before the handler can need them, read only in the handlers.
char g_staging_folders[kMaxStagingFolders][kMaxFolderPath];
std::atomic<int> g_staging_folder_count {0};
struct sigaction g_previous_crash_actions[sizeof(kCrashSignals) / sizeof(kCrashSignals[0])];
std::vector<char> g_crash_stack;

// The report a stop at once writes, per stop signal; set before
// g_report_ready, read only in the handler.
struct StopReport {
    std::string path, temporary;
    std::vector<std::string> pieces[kStopSignalCount];
    timespec started {};
};
StopReport g_stop_report;
std::atomic<bool> g_report_ready {false};

// The handler writes the prefix and then one of these.
constexpr const char* kImmediateLines[kStopSignalCount] = {"stopped by SIGINT; nothing was written\n",
    "stopped by SIGTERM; nothing was written\n", "stopped by SIGHUP; nothing was written\n"};

int stop_signal_index(int signal)
{
    for (size_t k = 0; k < kStopSignalCount; ++k)
        if (kStopSignals[k] == signal)
            return int(k);
    return -1;
}

// Removes a staging folder and the files in it (it never holds a folder),
// with only async-signal-safe calls and nothing allocated. Entries are read
// again from the start after each pass, since removing them while reading
// may skip some; what cannot be removed ends the passes.
void remove_staging_folder(const char* path)
{
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        alignas(8) char entries[4096];
        bool removed_any = true;
        for (int pass = 0; removed_any && pass < kMaxRemovalPasses; ++pass) {
            removed_any = false;
            lseek(fd, 0, SEEK_SET);
            ssize_t size = 0;
            while ((size = getdents64(fd, entries, sizeof(entries))) > 0) {
                for (ssize_t at = 0; at < size;) {
                    const dirent64* entry = reinterpret_cast<const dirent64*>(entries + at);
                    at += entry->d_reclen;
                    const char* entry_name = entry->d_name;
                    if (std::strcmp(entry_name, ".") == 0 || std::strcmp(entry_name, "..") == 0)
                        continue;
                    if (unlinkat(fd, entry_name, 0) == 0)
                        removed_any = true;
                }
            }
        }
        close(fd);
    }
    rmdir(path);
}

void remove_staging_folders()
{
    for (int k = 0; k < g_staging_folder_count; ++k)
        if (g_staging_folders[k][0] != '\0')
            remove_staging_folder(g_staging_folders[k]);
}

// The process dies of the crash all the same: the handler that was there
// before is put back, and gets the crash as soon as this one returns (a
// fault comes again from the same instruction; a sent or raised signal is
// raised anew).
void on_crash_signal(int signal, siginfo_t* info, void*)
{
    remove_staging_folders();
    for (size_t k = 0; k < sizeof(kCrashSignals) / sizeof(kCrashSignals[0]); ++k)
        if (kCrashSignals[k] == signal)
            sigaction(signal, &g_previous_crash_actions[k], nullptr);
    if (signal == SIGABRT || info == nullptr || info->si_code <= 0)
        raise(signal);
}

bool write_all(int fd, const char* data, size_t size)
{
    while (size != 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

// "12.345", the seconds since `started`, into `text` (room for 32).
size_t seconds_since(const timespec& started, char* text)
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t milliseconds =
        std::max<int64_t>(0, (int64_t(now.tv_sec) - started.tv_sec) * 1000 + (now.tv_nsec - started.tv_nsec) / 1000000);
    char digits[24];
    size_t count = 0;
    for (int64_t whole = milliseconds / 1000; count == 0 || whole != 0; whole /= 10)
        digits[count++] = char('0' + whole % 10);
    size_t size = 0;
    while (count != 0)
        text[size++] = digits[--count];
    text[size++] = '.';
    text[size++] = char('0' + milliseconds / 100 % 10);
    text[size++] = char('0' + milliseconds / 10 % 10);
    text[size++] = char('0' + milliseconds % 10);
    return size;
}

// The prepared report for `signal`, with only async-signal-safe calls.
void write_stop_report(int signal)
{
    const int index = stop_signal_index(signal);
    if (!g_report_ready || index < 0 || g_stop_report.pieces[index].empty())
        return;
    const char* temporary = g_stop_report.temporary.c_str();
    const int fd = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    char seconds[32];
    const size_t seconds_size = seconds_since(g_stop_report.started, seconds);
    const std::vector<std::string>& pieces = g_stop_report.pieces[index];
    bool complete = true;
    for (size_t k = 0; k < pieces.size() && complete; ++k)
        complete = (k == 0 || write_all(fd, seconds, seconds_size)) && write_all(fd, pieces[k].data(), pieces[k].size());
    complete = complete && fsync(fd) == 0;
    complete = close(fd) == 0 && complete;
    if (!complete || rename(temporary, g_stop_report.path.c_str()) != 0)
        unlink(temporary);
}

// Only async-signal-safe calls: write, the folder removal, the prepared
// report, _exit.
void on_stop_signal(int signal)
{
    const int saved_errno = errno;
    int expected = 0;
    g_signal.compare_exchange_strong(expected, signal);
    if (!g_deferred) {
        remove_staging_folders();
        write_stop_report(signal);
        const int index = stop_signal_index(signal);
        const char* line = kImmediateLines[index < 0 ? 1 : index];
        ssize_t ignored = write(STDERR_FILENO, kToolLinePrefix, std::strlen(kToolLinePrefix));
        ignored = write(STDERR_FILENO, line, std::strlen(line));
        (void)ignored;
        _exit(128 + signal);
    }
    ssize_t ignored = write(g_stop_pipe[1], "s", 1);
    (void)ignored;
    errno = saved_errno;
}

// Memory refused (an address-space limit, a full machine), in any thread:
// one line and status 1 instead of an abort with none. Nothing at OUTPUT
// changes before the moves, which allocate nothing of size.
void on_out_of_memory()
{
    remove_staging_folders();
    const char line[] = "out of memory: the system refused memory the run needs; nothing was written\n";
    ssize_t ignored = write(STDERR_FILENO, kToolLinePrefix, std::strlen(kToolLinePrefix));
    ignored = write(STDERR_FILENO, line, sizeof(line) - 1);
    (void)ignored;
    _exit(1);
}

// An exception no one handles (a thread the system would not start, from
// the standard library) ends the run the same way, with its type named.
void on_unhandled_exception()
{
    remove_staging_folders();
    const std::type_info* type = abi::__cxa_current_exception_type();
    int status = -1;
    char* readable = type != nullptr ? abi::__cxa_demangle(type->name(), nullptr, nullptr, &status) : nullptr;
    const std::string name = status == 0 && readable != nullptr ? readable : type != nullptr ? type->name() : "none";
    std::free(readable);
    const std::string line = std::string(kToolLinePrefix) + "cannot go on: an unhandled " + name +
        " (a thread or memory the system refused); nothing was written\n";
    ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
    _exit(1);
}

// A stack for the crash handler in this thread, unless one is set already
// (a sanitizer's, which then serves both).
bool use_crash_stack(std::string* problem)
{
    stack_t current {};
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE))
        return true;
    const long least = sysconf(_SC_MINSIGSTKSZ);
    g_crash_stack.assign(std::max<size_t>(kCrashStackBytes, least > 0 ? size_t(least) * 4 : 0), 0);
    stack_t stack {};
    stack.ss_sp = g_crash_stack.data();
    stack.ss_size = g_crash_stack.size();
    if (sigaltstack(&stack, nullptr) != 0) {
        *problem = std::string("cannot give the crash handler a stack: ") + std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace

bool install_stop_signals(std::string* problem)
{
    if (pipe2(g_stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        *problem = std::string("cannot make a pipe: ") + std::strerror(errno);
        return false;
    }
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    for (int signal : kStopSignals)
        sigaddset(&action.sa_mask, signal);
    action.sa_flags = SA_RESTART;
    for (int signal : kStopSignals)
        if (sigaction(signal, &action, nullptr) != 0) {
            *problem = std::string("cannot handle signals: ") + std::strerror(errno);
            return false;
        }
    if (!use_crash_stack(problem))
        return false;
    std::set_new_handler(on_out_of_memory);
    std::set_terminate(on_unhandled_exception);
    struct sigaction crash {};
    crash.sa_sigaction = on_crash_signal;
    crash.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigfillset(&crash.sa_mask);
    for (size_t k = 0; k < sizeof(kCrashSignals) / sizeof(kCrashSignals[0]); ++k)
        if (sigaction(kCrashSignals[k], &crash, &g_previous_crash_actions[k]) != 0) {
            *problem = std::string("cannot handle signals: ") + std::strerror(errno);
            return false;
        }
    return true;
}

void remove_when_stopped(const std::vector<std::string>& staging_folders)
{
    int count = 0;
    for (const std::string& folder : staging_folders)
        if (count < kMaxStagingFolders && folder.size() < kMaxFolderPath)
            std::memcpy(g_staging_folders[count++], folder.c_str(), folder.size() + 1);
    g_staging_folder_count = count;
}

void defer_stop()
{
    g_deferred = true;
}

void report_when_stopped(int signal, const std::string& path, const std::vector<std::string>& pieces)
{
    const int index = stop_signal_index(signal);
    if (index < 0 || path.empty())
        return;
    const StopSignalsHeld held; // the handler never sees it half set
    g_report_ready = false;
    const std::filesystem::path target(path);
    const std::filesystem::path folder = target.parent_path().empty() ? "." : target.parent_path();
    g_stop_report.path = path;
    g_stop_report.temporary =
        (folder / ("." + target.filename().string() + "." + std::to_string(getpid()) + ".stopped")).string();
    g_stop_report.pieces[index] = pieces;
    clock_gettime(CLOCK_MONOTONIC, &g_stop_report.started);
    g_report_ready = true;
}

bool is_stop_signal(int signal)
{
    return stop_signal_index(signal) >= 0;
}

const char* stop_signal_name(int signal)
{
    return signal == SIGINT ? "SIGINT" : signal == SIGHUP ? "SIGHUP" : "SIGTERM";
}

std::string immediate_stop_line(int signal)
{
    return std::string("stopped by ") + stop_signal_name(signal) + "; nothing was written";
}

StopSignalsHeld::StopSignalsHeld()
{
    sigset_t stop;
    sigemptyset(&stop);
    for (int signal : kStopSignals)
        sigaddset(&stop, signal);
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

bool stop_signal_pending()
{
    sigset_t pending;
    if (sigpending(&pending) != 0)
        return false;
    for (int signal : kStopSignals)
        if (sigismember(&pending, signal) == 1)
            return true;
    return false;
}

std::string stop_line(int signal)
{
    return std::string("stopped by ") + stop_signal_name(signal) + "; its filters were ended and nothing was written";
}

int stopped_file_run()
{
    print_tool_line(stop_line(stop_signal()));
    return 128 + stop_signal();
}

} // namespace qova
