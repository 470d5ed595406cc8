// qova-character-lod-ext kept running between requests: started once with
// --serve, it answers requests in turn over one socket, each answer framed by
// its length. A process keeps its idle ones for its later requests; each
// request's result reads as a run of its own would (child_process.h).
#pragma once

#include "child_process.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace qova {

// Whether `program` is run this way: it is named qova-character-lod-ext. A
// program by any other name is started once per request.
bool serves_requests(const std::string& program);

class ServedFilter;

// One request's hold on a served filter of `program`: an idle one if there is
// one, else a new one started by ask(). Made while `limit` of them are in use
// and none is idle, it waits for one to come back. Given back when it ends,
// unless the filter ended or was ended.
class ServedFilterLease {
public:
    ServedFilterLease(const std::string& program, size_t limit);
    ~ServedFilterLease();
    ServedFilterLease(const ServedFilterLease&) = delete;
    ServedFilterLease& operator=(const ServedFilterLease&) = delete;

    // The request in `pieces`, answered: a response as status 0 with it in
    // `out`; a failure it answered as status 2 with its line in `err`. When it
    // ends inside the request, passes the time limit, is stopped or answers out
    // of step or past max_stdout_bytes, it is ended and reaped, and the result
    // says so as run_child_pieces's would.
    ChildResult ask(const std::vector<InputPiece>& pieces, const ChildOptions& options);

private:
    std::string program_;
    std::unique_ptr<ServedFilter> filter_;
};

} // namespace qova
