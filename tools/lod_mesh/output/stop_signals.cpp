#include "output/stop_signals.h"

#include "common/tool_line.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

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

int g_stop_pipe[2] = {-1, -1};
std::atomic<int> g_signal {0};
std::atomic<bool> g_deferred {false};
// Set before the handler can need them, read only in the handlers.
char g_staging_folders[kMaxStagingFolders][kMaxFolderPath];
std::atomic<int> g_staging_folder_count {0};
struct sigaction g_previous_crash_actions[sizeof(kCrashSignals) / sizeof(kCrashSignals[0])];

// The handler writes the prefix and then one of these.
constexpr char kInterruptLine[] = "stopped by SIGINT; nothing was written\n";
constexpr char kTerminateLine[] = "stopped by SIGTERM; nothing was written\n";

// Removes a staging folder and the files in it (it never holds a folder),
// with only async-signal-safe calls and nothing allocated. Entries are read
// again from the start after each pass, since removing them while reading
// may skip some.
void remove_staging_folder(const char* path)
{
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        alignas(8) char entries[4096];
        bool removed_any = true;
        while (removed_any) {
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

// Only async-signal-safe calls: write, the folder removal, _exit.
void on_stop_signal(int signal)
{
    const int saved_errno = errno;
    int expected = 0;
    g_signal.compare_exchange_strong(expected, signal);
    if (!g_deferred) {
        remove_staging_folders();
        const char* line = signal == SIGINT ? kInterruptLine : kTerminateLine;
        ssize_t ignored = write(STDERR_FILENO, kToolLinePrefix, std::strlen(kToolLinePrefix));
        ignored = write(STDERR_FILENO, line, std::strlen(line));
        (void)ignored;
        _exit(128 + signal);
    }
    ssize_t ignored = write(g_stop_pipe[1], "s", 1);
    (void)ignored;
    errno = saved_errno;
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
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGINT, SIGTERM})
        if (sigaction(signal, &action, nullptr) != 0) {
            *problem = std::string("cannot handle signals: ") + std::strerror(errno);
            return false;
        }
    struct sigaction crash {};
    crash.sa_sigaction = on_crash_signal;
    crash.sa_flags = SA_SIGINFO;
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

int stopped_file_run()
{
    print_tool_line(stop_line(stop_signal()));
    return 128 + stop_signal();
}

} // namespace qova
