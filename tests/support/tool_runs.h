// qova-lod-mesh run from the outside, and the folders it writes looked at
// afterwards: the helpers every test of the tool's command line shares.
#pragma once

#include "child_process.h"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace qova::testing {

// Runs the built qova-lod-mesh with `arguments` and an empty stdin; a run that
// did not start fails the test. timeout_seconds 0: no limit of its own.
ChildResult run_tool(const std::vector<std::string>& arguments, double timeout_seconds = 0.0);

// The run failed as the tool fails: status 1 and exactly one line on
// stderr, "qova-lod-mesh: ..." holding `message_part`.
void expect_one_failure_line(const ChildResult& run, const std::string& message_part);

// What the run printed on stdout, as text.
std::string stdout_of(const ChildResult& run);

// Every entry under `dir` (relative path) with its contents, empty for a
// folder, so that two snapshots are equal only when no file was added,
// removed or rewritten.
std::map<std::string, std::vector<unsigned char>> snapshot(const std::string& dir);

// The relative paths of every entry under `dir`, folders included.
std::set<std::string> names_in(const std::string& dir);

// The process `pid` is gone, or a zombie, within `seconds` (looked at every 10 ms).
bool ended_within(int pid, double seconds);

} // namespace qova::testing
