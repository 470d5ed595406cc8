// The child-process runner: how each way a child can end is reported, that a
// call leaves the caller's signals and descriptors as they were, and that the
// child gets working standard streams and default signals whatever the caller has.
#include "child_process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using qova::ChildOptions;
using qova::ChildResult;

// Captured standard output is bytes, not a string. Copying by range keeps zero bytes, so a
// comparison sees all that the child wrote.
std::string text(const std::vector<unsigned char>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// One row of the table below: what to run, how to change the default options, and what the result
// and its description must show. A null adjust leaves the options at their defaults; check has no
// such escape, as the test calls it without looking.
struct EndCase {
    const char* name;
    std::string program;
    std::vector<std::string> arguments;
    std::function<void(ChildOptions&)> adjust;
    std::function<void(const ChildResult&)> check;
    // Only a part of the description has to match, so the words around it may change freely.
    const char* description_part;
};

// gtest finds this by argument-dependent lookup when it prints a parameter; without it a failure
// would show the struct as raw bytes.
void PrintTo(const EndCase& c, std::ostream* out)
{
    *out << c.name;
}

std::vector<EndCase> end_cases()
{
    // Each name also becomes part of a gtest test name, so it must be unique and hold only
    // letters, digits and underscores.
    return {
        {"missing_program", "/nonexistent/program", {}, nullptr,
            [](const ChildResult& r) {
                // A failed exec must come back as "not started" with the errno text, not as an
                // exit status of a child that ran.
                EXPECT_FALSE(r.started);
                EXPECT_EQ(r.error, std::strerror(ENOENT));
            },
            "could not be started: No such file or directory"},
        {"not_executable", "/etc/passwd", {}, nullptr,
            [](const ChildResult& r) {
                // The file exists but has no execute bit for anyone, so exec is refused even when
                // the tests run as root.
                EXPECT_FALSE(r.started);
                EXPECT_EQ(r.error, std::strerror(EACCES));
            },
            "could not be started: Permission denied"},
        {"exits_with_a_line", "/bin/sh", {"-c", "echo first >&2; echo 'the last line' >&2; exit 3"}, nullptr,
            [](const ChildResult& r) {
                // The child writes two lines to standard error, and the description must carry the
                // last of them.
                EXPECT_TRUE(r.started);
                EXPECT_EQ(r.exit_status, 3);
                EXPECT_FALSE(r.succeeded());
            },
            "the last line"},
        {"killed_by_a_signal", "/bin/sh", {"-c", "kill -SEGV $$"}, nullptr,
            [](const ChildResult& r) { EXPECT_EQ(r.term_signal, SIGSEGV); }, "signal 11 (SIGSEGV)"},
        {"never_ends", "/bin/sh", {"-c", "sleep 60; echo late"},
            [](ChildOptions& o) { o.timeout_seconds = 0.3; },
            [](const ChildResult& r) {
                EXPECT_TRUE(r.started);
                EXPECT_TRUE(r.timed_out);
                EXPECT_EQ(r.term_signal, SIGKILL);
                // Far above the 0.3 s limit to allow for a loaded machine, yet well below the 60 s
                // the sleep would take, so waiting for the child to end by itself fails here.
                EXPECT_LT(r.wall_seconds, 30.0);
                EXPECT_TRUE(r.out.empty());
            },
            "did not finish within its time limit"},
        {"endless_output", "/usr/bin/yes", {},
            [](ChildOptions& o) { o.max_stdout_bytes = 1000; },
            [](const ChildResult& r) {
                // The one byte past the cap is what tells too much output from output that just
                // fits: 1001 bytes against a cap of 1000 is capped, while the next row's 10 bytes
                // against a cap of 10 succeed.
                EXPECT_TRUE(r.output_capped);
                EXPECT_EQ(r.term_signal, SIGKILL);
                // What came is kept up to one byte past the cap, never more.
                EXPECT_EQ(r.out.size(), 1001u);
                EXPECT_EQ(text(r.out).substr(0, 4), "y\ny\n");
            },
            "wrote more than its response can hold"},
        {"output_at_the_cap_is_fine", "/bin/sh", {"-c", "printf 0123456789"},
            [](ChildOptions& o) { o.max_stdout_bytes = 10; },
            [](const ChildResult& r) {
                EXPECT_TRUE(r.succeeded());
                EXPECT_EQ(text(r.out), "0123456789");
            },
            "status 0"},
    };
}

class ChildEnds : public ::testing::TestWithParam<EndCase> {};

// Runs one row without input, then checks the same result twice: its fields through the row's
// check, and its wording through describe_child_end.
TEST_P(ChildEnds, IsReportedAsItHappened)
{
    const EndCase& c = GetParam();
    ChildOptions options;
    options.arguments = c.arguments;
    if (c.adjust)
        c.adjust(options);
    const ChildResult result = qova::run_child(c.program, {}, options);
    c.check(result);
    EXPECT_NE(qova::describe_child_end(result).find(c.description_part), std::string::npos)
        << qova::describe_child_end(result);
}

INSTANTIATE_TEST_SUITE_P(Cases, ChildEnds, ::testing::ValuesIn(end_cases()),
    [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

// A time limit ends what the child started too, not only the child.
TEST(ChildProcess, TimeLimitEndsTheChildsOwnChildren)
{
    // The shell prints the process id of its background sleep and then waits, so it is still alive
    // when the limit strikes. The id is read from the output of a timed-out run, which therefore
    // has to be kept.
    ChildOptions options;
    options.arguments = {"-c", "sleep 60 & echo $!; wait"};
    // Long enough for the shell to print the id first; with empty output the stoi below would
    // throw.
    options.timeout_seconds = 0.5;
    const ChildResult result = qova::run_child("/bin/sh", {}, options);
    ASSERT_TRUE(result.timed_out);
    const int grandchild = std::stoi(text(result.out));
    ASSERT_GT(grandchild, 1);
    // Gone, or a zombie waiting for init: either way not running.
    for (int attempt = 0; attempt < 200; ++attempt) {
        std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
        std::string line;
        if (!std::getline(stat, line))
            return;
        // The process name stands in parentheses and may itself hold spaces or a closing one, so
        // the search runs from the end. The state letter is two characters on: in "123 (sleep) S"
        // it is the S.
        const size_t after_name = line.rfind(')');
        ASSERT_NE(after_name, std::string::npos);
        if (line.size() > after_name + 2 && line[after_name + 2] == 'Z')
            return;
        // 200 attempts of 10 ms give the process about two seconds to go away.
        usleep(10000);
    }
    ADD_FAILURE() << "sleep " << grandchild << " still runs";
}

TEST(ChildProcess, CancelDescriptorStopsEveryChildThatWatchesIt)
{
    // One byte is written once, and both runs must still see it. A run that read the byte out of
    // the pipe would take the signal away from the other.
    int cancel[2];
    ASSERT_EQ(pipe(cancel), 0);
    ChildOptions options;
    options.arguments = {"-c", "sleep 60"};
    options.cancel_fd = cancel[0];
    ChildResult first, second;
    std::thread a([&] { first = qova::run_child("/bin/sh", {}, options); });
    std::thread b([&] { second = qova::run_child("/bin/sh", {}, options); });
    // Gives both threads time to start their shells, so that the cancel meets running children, as
    // the SIGKILL expected below needs.
    usleep(200000);
    ASSERT_EQ(write(cancel[1], "x", 1), 1);
    a.join();
    b.join();
    for (const ChildResult* result : {&first, &second}) {
        EXPECT_TRUE(result->cancelled);
        EXPECT_EQ(result->term_signal, SIGKILL);
        EXPECT_NE(qova::describe_child_end(*result).find("stopped before it finished"), std::string::npos);
    }
    close(cancel[0]);
    close(cancel[1]);
}

// The tool may be started with its standard streams closed; the child must
// still read its input and write its output through the runner's pipes.
TEST(ChildProcess, ChildGetsOpenStreamsWhenTheCallersAreClosed)
{
    // Each put back afterwards as it was; one already closed (CI may start us
    // without standard input) stays closed.
    const int saved[3] = {fcntl(0, F_DUPFD_CLOEXEC, 3), fcntl(1, F_DUPFD_CLOEXEC, 3), fcntl(2, F_DUPFD_CLOEXEC, 3)};
    const std::vector<unsigned char> input = {'h', 'e', 'l', 'l', 'o'};
    ChildResult cat, to_stderr;
    for (const std::vector<int>& closed : std::vector<std::vector<int>> {{0}, {0, 1, 2}}) {
        // The system hands out the lowest free number, so pipes opened from here on may themselves
        // land on 0, 1 or 2, the very numbers the child's streams must end up on.
        for (int fd : closed)
            close(fd);
        cat = qova::run_child("/bin/cat", input);
        ChildOptions options;
        options.arguments = {"-c", "cat >&2"};
        to_stderr = qova::run_child("/bin/sh", input, options);
        for (int fd : closed)
            if (saved[fd] >= 0)
                dup2(saved[fd], fd);
        // The checks wait until the streams are back, since gtest writes its failure messages to
        // standard output.
        SCOPED_TRACE("closed up to " + std::to_string(closed.back()));
        EXPECT_TRUE(cat.succeeded()) << cat.error << cat.err;
        EXPECT_EQ(text(cat.out), "hello");
        EXPECT_TRUE(to_stderr.succeeded()) << to_stderr.error;
        EXPECT_EQ(to_stderr.err, "hello");
        EXPECT_TRUE(to_stderr.out.empty());
    }
    for (int fd : saved)
        if (fd >= 0)
            close(fd);
}

// Input given in pieces reaches the child as the one stream they make, empty
// pieces anywhere included, and a large one past the pipe's capacity too.
TEST(ChildProcess, InputInPiecesArrivesAsOneStream)
{
    std::vector<unsigned char> large(1 << 20);
    // As 131 is odd, the values run through all 256 bytes before they repeat (7, 138, 13, ...), so
    // lost or swapped bytes show up in the comparison.
    for (size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<unsigned char>(i * 131 + 7);
    const std::vector<unsigned char> header = {'h', 'e', 'a', 'd'}, empty;
    struct Case {
        const char* name;
        std::vector<const std::vector<unsigned char>*> pieces;
    };
    for (const Case& c : {Case {"none", {}}, Case {"one_empty", {&empty}}, Case {"header_then_body", {&header, &large}},
             Case {"empty_pieces_between", {&empty, &header, &empty, &large, &empty}},
             Case {"body_twice", {&large, &header, &large}}}) {
        SCOPED_TRACE(c.name);
        std::vector<qova::InputPiece> pieces;
        std::vector<unsigned char> joined;
        for (const std::vector<unsigned char>* piece : c.pieces) {
            // A piece is given as a pointer and a size into vectors that outlive the call. For the
            // empty vector the size is 0 and the pointer may be null.
            pieces.push_back({piece->data(), piece->size()});
            joined.insert(joined.end(), piece->begin(), piece->end());
        }
        const ChildResult cat = qova::run_child_pieces("/bin/cat", pieces);
        EXPECT_TRUE(cat.succeeded()) << cat.error << cat.err;
        // The count runs over all pieces: the header and the body make 4 + 1048576 = 1048580
        // bytes.
        EXPECT_EQ(cat.bytes_taken, joined.size());
        // Compared inside EXPECT_TRUE so that a failure prints the two sizes instead of the
        // contents.
        EXPECT_TRUE(cat.out == joined) << cat.out.size() << " bytes back, " << joined.size() << " sent";
    }
}

// A signal stays pending only while it is blocked, so this finds one that was raised under a block
// and not taken back.
bool sigpipe_pending()
{
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
}

// A child that stops reading its input makes our writes fail with a broken
// pipe. The call must neither die of it nor leave SIGPIPE ignored, blocked or
// pending behind it.
TEST(ChildProcess, BrokenInputPipeLeavesSigpipeAsItWas)
{
    // The default SIGPIPE kills the process, so a SIGPIPE let through ends the test.
    struct sigaction default_action {}, inherited {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    ASSERT_EQ(sigaction(SIGPIPE, &default_action, &inherited), 0);
    sigset_t mask_before;
    // With no new set given, this only reads the mask.
    pthread_sigmask(SIG_SETMASK, nullptr, &mask_before);

    // 4 MiB is far more than a pipe holds by default, and /bin/true reads none of it, so the
    // writing cannot finish before the read end is gone.
    const std::vector<unsigned char> input(size_t(4) << 20, 'x');
    for (int round = 0; round < 3; ++round) {
        const ChildResult result = qova::run_child("/bin/true", input);
        // Input left unread is no failure: the child's own exit status decides, and bytes_taken
        // tells how much went out.
        ASSERT_TRUE(result.succeeded()) << result.error;
        EXPECT_LT(result.bytes_taken, input.size());
    }

    struct sigaction after {};
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, SIG_DFL);
    sigset_t mask_after;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask_after);
    EXPECT_EQ(sigismember(&mask_after, SIGPIPE), sigismember(&mask_before, SIGPIPE));
    EXPECT_FALSE(sigpipe_pending());
    sigaction(SIGPIPE, &inherited, nullptr);
}

// Field "Name:\t<hex>" of /proc/<child>/status as the child saw it.
uint64_t child_signal_field(const ChildResult& result, const char* name)
{
    const std::string all = text(result.out), key = std::string(name) + ":";
    const size_t at = all.find(key);
    // All bits set stands for a missing field, so that the tests for zero fail instead of passing
    // on no data.
    if (at == std::string::npos)
        return ~uint64_t(0);
    return std::stoull(all.substr(at + key.size()), nullptr, 16);
}

TEST(ChildProcess, ChildStartsWithDefaultSignalsAndNothingBlocked)
{
    // An ignored signal and a blocked one both survive exec, so the child would inherit these two
    // settings if the runner did not reset them.
    struct sigaction ignore {}, saved_action {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &saved_action), 0);
    sigset_t usr1, saved_mask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, &saved_mask);

    ChildOptions options;
    options.arguments = {"-E", "^Sig(Blk|Ign):", "/proc/self/status"};
    const ChildResult result = qova::run_child("/bin/grep", {}, options);

    // Put back before the first ASSERT, which returns from the test when it fails.
    pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
    sigaction(SIGPIPE, &saved_action, nullptr);
    ASSERT_TRUE(result.succeeded()) << result.error << result.err;
    EXPECT_EQ(child_signal_field(result, "SigBlk"), 0u) << text(result.out);
    // Signal n is bit n - 1 of the field: SIGPIPE, 13 on Linux, is bit 12, or 0x1000. Other
    // ignored signals are not looked at.
    EXPECT_EQ(child_signal_field(result, "SigIgn") & (uint64_t(1) << (SIGPIPE - 1)), 0u) << text(result.out);
}

// A child started with an address-space limit (by fork) and one without (by
// posix_spawn) are set up alike: exec errors come back, the child leads its own
// group, and the limit is in force when asked for.
TEST(ChildProcess, StartsWithAndWithoutALimitAreAlike)
{
    const uint64_t kLimit = uint64_t(1) << 30;
    for (const uint64_t limit : {uint64_t(0), kLimit}) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        ChildOptions options;
        options.address_space_limit = limit;
        const ChildResult missing = qova::run_child("/nonexistent/program", {}, options);
        EXPECT_FALSE(missing.started);
        EXPECT_EQ(missing.error, std::strerror(ENOENT));

        // Field 5 of the stat line is the process group; splitting at spaces works because the
        // shell's name has none. A process leads its group when that number equals its own id.
        options.arguments = {"-c", "echo $$ $(cut -d' ' -f5 /proc/$$/stat) $(ulimit -v)"};
        const ChildResult shell = qova::run_child("/bin/sh", {}, options);
        ASSERT_TRUE(shell.succeeded()) << shell.error << shell.err;
        std::istringstream fields(text(shell.out));
        std::string pid, group, address_space;
        fields >> pid >> group >> address_space;
        EXPECT_EQ(pid, group);
        // ulimit -v counts in KiB, so 1 GiB reads as 1048576. Without a limit the shell shows
        // whatever it inherited, which is not checked.
        if (limit != 0) {
            EXPECT_EQ(address_space, std::to_string(limit / 1024));
        }
    }
}

// Listing the directory opens a descriptor that is counted too. Each call adds the same one, so
// only the difference between two counts means anything.
size_t open_descriptors()
{
    size_t count = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

TEST(ChildProcess, NoDescriptorOutlivesACallOnAnyPath)
{
    const size_t before = open_descriptors();
    ChildOptions endless, slow, failing, full;
    endless.max_stdout_bytes = 64;
    slow.arguments = {"-c", "sleep 60"};
    slow.timeout_seconds = 0.05;
    failing.arguments = {"-c", "exit 5"};
    full.stdout_mode = qova::ChildStdout::kDevFull;
    const std::vector<unsigned char> input = {'a', 'b'};
    // Each round takes the runner through a normal end, a failed start, the output cap, the time
    // limit, a failing exit and the kDevFull mode. Repeating it makes even a single descriptor
    // left per call add up to 25.
    for (int round = 0; round < 25; ++round) {
        EXPECT_TRUE(qova::run_child("/bin/cat", input).succeeded());
        EXPECT_FALSE(qova::run_child("/nonexistent/program", input).started);
        EXPECT_TRUE(qova::run_child("/usr/bin/yes", {}, endless).output_capped);
        EXPECT_TRUE(qova::run_child("/bin/sh", input, slow).timed_out);
        EXPECT_EQ(qova::run_child("/bin/sh", input, failing).exit_status, 5);
        EXPECT_TRUE(qova::run_child("/bin/cat", input, full).started);
    }
    EXPECT_EQ(open_descriptors(), before);
}

} // namespace
