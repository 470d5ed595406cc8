/*
 * Runs the mesh tool as a child process and checks what it leaves behind: its exit status and
 * error text, the files in a folder, and whether a process has ended. Failed expectations are
 * recorded without stopping the test, so the helpers still return to their caller.
 */
#include "tool_runs.h"

#include "js_peer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace qova::testing {

namespace fs = std::filesystem;

void expect_one_failure_line(const ChildResult& run, const std::string& message_part)
{
    EXPECT_EQ(run.exit_status, 1);
    // This search can only match at position 0, so it tests the prefix.
    EXPECT_EQ(run.err.rfind("qova-lod-mesh: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(message_part), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
}

ChildResult run_tool(const std::vector<std::string>& arguments, double timeout_seconds)
{
    ChildOptions options;
    options.arguments = arguments;
    options.timeout_seconds = timeout_seconds;
    ChildResult run = run_child(QOVA_MESH_TOOL_PATH, {}, options);
    EXPECT_TRUE(run.started) << run.error;
    return run;
}

std::string stdout_of(const ChildResult& run)
{
    return std::string(run.out.begin(), run.out.end());
}

std::map<std::string, std::vector<unsigned char>> snapshot(const std::string& dir)
{
    std::map<std::string, std::vector<unsigned char>> out;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir)) {
        std::vector<unsigned char> bytes;
        if (entry.is_regular_file())
            read_file(entry.path().string(), bytes);
        // A folder is entered with empty bytes, so added folders show up too.
        out[fs::relative(entry.path(), dir).string()] = bytes;
    }
    return out;
}

std::set<std::string> names_in(const std::string& dir)
{
    std::set<std::string> out;
    for (const auto& entry : snapshot(dir))
        out.insert(entry.first);
    return out;
}

bool ended_within(int pid, double seconds)
{
    // One look every 10 ms: 2 seconds give 200 attempts.
    const int attempts = int(seconds * 100.0);
    for (int attempt = 0; attempt < attempts; ++attempt) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        // No stat line means the process is gone; state Z, after the name's closing bracket, means
        // it has ended but its parent has not reaped it.
        if (!std::getline(stat, line) || line.find(") Z ") != std::string::npos)
            return true;
        usleep(10000);
    }
    return false;
}

} // namespace qova::testing
