// Folder runs: every model file under INPUT_DIR to the same place under
// OUTPUT_DIR. Each file is read, simplified and written by a worker process
// (this program, run again on that one file), so a file whose importer or
// exporter crashes, or runs out of memory, fails alone; the workers' filters
// share one pool (--jobs, --memory-budget).
#pragma once

#include "run/command_line.h"

#include <string>

namespace qova {

// INPUT names a folder (or a link to one).
bool is_folder_run(const ToolOptions& options);

// The whole folder run; returns the exit status.
int run_folder(const ToolOptions& options);

// --list: INPUT_DIR listed as run_folder lists it (each model with its
// output, or failed before any work; the rest skipped and why), one line per
// file on standard output and, with --report, as a report whose models have
// the status "listed". Nothing runs and nothing at OUTPUT_DIR is touched.
// Returns the exit status.
int list_folder_run(const ToolOptions& options);

// For one-file runs: the folder run's own options refused, and the report
// checked to be neither INPUT nor OUTPUT. False with *problem set.
bool check_one_file_options(const ToolOptions& options, std::string* problem);

} // namespace qova
