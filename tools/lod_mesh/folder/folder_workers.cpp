// A worker process: this program started on one file, with its streams in
// files and its pool connection on a known descriptor, and waited for within
// --file-timeout.
#include "folder/folder_internal.h"

#include "common/files.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qova {

namespace folder_internal {

namespace {

// The worker's descriptor for its pool connection.
constexpr int kWorkerPoolFd = 3;
// A worker past --file-timeout gets this long to end its filters.
constexpr double kEndGraceSeconds = 5.0;
// The longest wait between looks at the time limit.
constexpr int kWaitPollMilliseconds = 20;

// glibc's settings for a process, read when it starts.
constexpr const char* kTunablesVariable = "GLIBC_TUNABLES";
constexpr const char* kHugePagesTunable = "glibc.malloc.hugetlb";
constexpr const char* kHugePagesWhereAsked = "glibc.malloc.hugetlb=1"; // madvise: only where the system leaves it to us
// Huge pages only for a model file smaller than this: a big file's buffers
// make the kernel compact memory to find huge pages, which cost more than the
// faults saved (two 56 MB GLBs in one run: CPU 1.12x, wall 1.05x).
constexpr uint64_t kHugePagesBelowFileBytes = 16ull << 20;

// Room on the disk for a worker's lines, without growing the file.
constexpr off_t kStreamRoomBytes = 64 * 1024;

// Creates `path` empty with room kept for its lines; where the file system
// cannot keep room, the file is still made and the worker writes as it can.
void reserve_stream_file(const std::string& path)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return; // the worker's own open reports it
    fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, kStreamRoomBytes);
    close(fd);
}

} // namespace

std::string worker_tunables(const char* inherited)
{
    const std::string given = inherited != nullptr ? inherited : "";
    // Tunables are NAME=VALUE entries joined by ':'.
    size_t start = 0;
    while (start <= given.size()) {
        const size_t end = std::min(given.find(':', start), given.size());
        const std::string entry = given.substr(start, end - start);
        if (entry.compare(0, std::strlen(kHugePagesTunable), kHugePagesTunable) == 0 &&
            entry.size() > std::strlen(kHugePagesTunable) && entry[std::strlen(kHugePagesTunable)] == '=')
            return given;
        start = end + 1;
    }
    return given.empty() ? kHugePagesWhereAsked : given + ":" + kHugePagesWhereAsked;
}

pid_t FolderRun::spawn(size_t k, const fs::path& staged_output, int pool_fd, std::string* problem)
{
    const std::string base = (work.path() / std::to_string(k)).string();
    std::vector<std::string> arguments;
    arguments.push_back(self.string());
    arguments.insert(arguments.end(), options->per_file_arguments.begin(), options->per_file_arguments.end());
    if (!cache.folder.empty())
        for (const std::string& argument : {std::string("--cache"), cache.folder.string()})
            arguments.push_back(argument);
    // Ours last, so that they win over any the user gave. The worker is
    // given --filter, so it runs an extended program only when named here.
    for (const std::string& argument : {std::string("--report"), base + ".json", std::string("--filter"),
             filter.string()})
        arguments.push_back(argument);
    if (!ext_filter.empty())
        arguments.insert(arguments.end(), {"--ext-filter", ext_filter.string()});
    for (const std::string& argument :
        {std::string("--"), (input / files[k].relative).string(), staged_output.string()})
        arguments.push_back(argument);
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    std::vector<std::string> environment;
    const std::string prefix = std::string(kFilterPoolFdVariable) + "=";
    const std::string input_prefix = std::string(kInputDirVariable) + "=";
    const std::string tunables_prefix = std::string(kTunablesVariable) + "=";
    const bool huge_pages = files[k].bytes < kHugePagesBelowFileBytes;
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (std::strncmp(*entry, prefix.c_str(), prefix.size()) != 0 &&
            std::strncmp(*entry, input_prefix.c_str(), input_prefix.size()) != 0 &&
            !(huge_pages && std::strncmp(*entry, tunables_prefix.c_str(), tunables_prefix.size()) == 0))
            environment.push_back(*entry);
    if (huge_pages)
        environment.push_back(tunables_prefix + worker_tunables(std::getenv(kTunablesVariable)));
    environment.push_back(prefix + std::to_string(kWorkerPoolFd));
    // The worker checks the file it opens against INPUT_DIR: a model swapped
    // for a link out of it after the listing is not followed.
    environment.push_back(input_prefix + input.string());
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // Open standard streams whatever this process was given; the worker's
    // lines go to files, read once it has ended.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (base + ".out").c_str(),
        O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Its failure line must reach us on a full disk too: the file is made here
    // with room kept for it, and the worker writes into that room.
    reserve_stream_file(base + ".err");
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (base + ".err").c_str(), O_WRONLY | O_CREAT, 0600);
    posix_spawn_file_actions_adddup2(&actions, pool_fd, kWorkerPoolFd);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int signal : {SIGPIPE, SIGXFSZ, SIGINT, SIGTERM, SIGHUP})
        sigaddset(&defaults, signal);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    // Under the lock, so that a stop sees every worker that was started.
    std::lock_guard<std::mutex> lock(mutex);
    const int error = stopping ? ECANCELED
                               : posix_spawn(&pid, self.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        *problem = error == ECANCELED ? "stopped before it started" : "cannot start its worker: " +
                std::string(std::strerror(error));
        return -1;
    }
    running.insert(pid);
    return pid;
}

// Waits for the worker, ending it past the file's time limit (SIGTERM, so
// that it ends its own filters; SIGKILL if it has not gone a while later).
// Its pid is not let go before it leaves `running`, so a stop never
// signals a pid that was reused.
int FolderRun::wait_for(pid_t pid, bool* timed_out)
{
    const double limit = options->file_timeout_seconds;
    const auto started = std::chrono::steady_clock::now();
    // Readable once the worker has ended, so that its end is seen at once and
    // the next file starts (a sleep between looks left each slot idle for
    // half a look on average). Without one, the looks are the sleeps.
    const int exited = int(syscall(SYS_pidfd_open, pid, 0));
    bool ended = false, killed = false;
    for (;;) {
        siginfo_t info {};
        const int flags = WEXITED | WNOWAIT | (limit > 0.0 ? WNOHANG : 0);
        const int result = waitid(P_PID, id_t(pid), &info, flags);
        if ((result == 0 && info.si_pid == pid) || (result != 0 && errno != EINTR))
            break;
        if (limit <= 0.0 || result != 0)
            continue;
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (!ended && seconds >= limit) {
            kill(pid, SIGTERM);
            ended = *timed_out = true;
        } else if (ended && !killed && seconds >= limit + kEndGraceSeconds) {
            kill(pid, SIGKILL);
            killed = true;
        }
        if (exited >= 0) {
            pollfd end {exited, POLLIN, 0};
            poll(&end, 1, kWaitPollMilliseconds);
        } else {
            usleep(kWaitPollMilliseconds * 1000);
        }
    }
    if (exited >= 0)
        close(exited);
    std::lock_guard<std::mutex> lock(mutex);
    running.erase(pid);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

} // namespace folder_internal

} // namespace qova
