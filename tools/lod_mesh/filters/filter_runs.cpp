#include "filters/filter_runs.h"

#include "filters/filter_pool.h"

#include "lod_wire.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qova {

namespace {

constexpr char kFilterName[] = "qova-character-lod";
constexpr char kExtFilterName[] = "qova-character-lod-ext";
constexpr char kNoFilterLine[] = "cannot find qova-character-lod beside this tool or on PATH: pass --filter PATH";
constexpr char kNoExtFilterLine[] =
    "cannot find qova-character-lod-ext beside this tool or on PATH: pass --ext-filter PATH";
constexpr char kExtRequestWithoutExtFilter[] =
    "its request needs qova-character-lod-ext (vertex locks, or options only it takes), and with --filter "
    "that program is run only when --ext-filter names it";

std::string seconds_text(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%g", seconds);
    return text;
}

// Whether the filter ended refusing a result below one triangle: status 2
// and its program's line for it last.
bool left_no_triangle(const ChildResult& child, bool extended)
{
    if (!child.error.empty() || child.term_signal != 0 || child.exit_status != 2)
        return false;
    std::string text = child.err;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    const size_t line_start = text.rfind('\n');
    return text.compare(line_start == std::string::npos ? 0 : line_start + 1, std::string::npos,
               extended ? kExtVanishedLine : kVanishedLine) == 0;
}

} // namespace

namespace {

// qova-character-lod-ext answers several requests in turn when started with
// this argument; a program by any other name is run once per request.
constexpr char kServeArgument[] = "--serve";
constexpr size_t kFrameLengthBytes = 8;
constexpr size_t kAnswerHeaderBytes = 12; // status, then the length of what follows
constexpr int kAnswered = 0;
constexpr int kFailed = 2;
constexpr uint64_t kLongestFailureLine = 4096;
constexpr size_t kKeptErrorBytes = 65536; // of its standard error, the end of it
// In a folder run, where other files' workers keep the cores busy, a small
// request waits for its worker's filter rather than start one: a start costs
// about as much as the library's work on such a mesh. A large one starts its own.
constexpr uint64_t kLargeServedRequestBytes = 512 * 1024;

bool serves_requests(const std::string& program)
{
    return std::filesystem::path(program).filename() == kExtFilterName;
}

void store_u64(uint64_t value, unsigned char* bytes)
{
    for (int k = 0; k < 8; ++k)
        bytes[k] = static_cast<unsigned char>(value >> (8 * k));
}

uint32_t load_u32(const unsigned char* bytes)
{
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

// The extended program started once with --serve, its requests and answers
// over one socket, its standard error in a pipe. Each request's result reads
// as a run of its own would: a failure it answered is status 2 with its line,
// and when it ends (a crash, its memory gone), times out, is stopped or says
// too much, it is ended and reaped and the result says so.
class ServedFilter {
public:
    ServedFilter() = default;
    ServedFilter(const ServedFilter&) = delete;
    ServedFilter& operator=(const ServedFilter&) = delete;
    // Its input closed, it ends by itself; reaped.
    ~ServedFilter()
    {
        if (pid_ <= 0)
            return;
        ChildResult ignored;
        end(ignored, false);
    }

    // 0 or the error of posix_spawn or of making its descriptors.
    int start(const std::string& program)
    {
        int io[2] = {-1, -1}, err[2] = {-1, -1};
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, io) != 0)
            return errno;
        if (pipe2(err, O_CLOEXEC) != 0) {
            const int error = errno;
            close(io[0]);
            close(io[1]);
            return error;
        }
        std::vector<char> name(program.begin(), program.end()), serve(kServeArgument,
            kServeArgument + sizeof(kServeArgument) - 1);
        name.push_back('\0');
        serve.push_back('\0');
        char* argv[] = {name.data(), serve.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attributes;
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
        // As a run of its own starts: its own process group, default SIGPIPE
        // and SIGXFSZ, nothing blocked.
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigaddset(&defaults, SIGXFSZ);
        const int steps[] = {
            posix_spawn_file_actions_adddup2(&actions, io[1], STDIN_FILENO),
            posix_spawn_file_actions_adddup2(&actions, io[1], STDOUT_FILENO),
            posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO),
            posix_spawnattr_setpgroup(&attributes, 0),
            posix_spawnattr_setsigmask(&attributes, &none),
            posix_spawnattr_setsigdefault(&attributes, &defaults),
            posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF),
        };
        int error = 0;
        for (int step : steps)
            if (step != 0 && error == 0)
                error = step;
        if (error == 0)
            error = posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv, environ);
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        close(io[1]);
        close(err[1]);
        if (error != 0) {
            pid_ = -1;
            close(io[0]);
            close(err[0]);
            return error;
        }
        io_ = io[0];
        err_ = err[0];
        fcntl(io_, F_SETFL, O_NONBLOCK);
        fcntl(err_, F_SETFL, O_NONBLOCK);
        return 0;
    }

    bool alive() const { return pid_ > 0; }

    ChildResult ask(const std::vector<InputPiece>& pieces, const ChildOptions& options)
    {
        ChildResult result;
        result.started = true;
        const auto began = std::chrono::steady_clock::now();
        deadline_ = options.timeout_seconds > 0.0
            ? began + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                  std::chrono::duration<double>(options.timeout_seconds))
            : std::chrono::steady_clock::time_point::max();
        cancel_fd_ = options.cancel_fd;
        err_text_.clear();

        uint64_t length = 0;
        for (const InputPiece& piece : pieces)
            length += piece.size;
        unsigned char frame[kFrameLengthBytes];
        store_u64(length, frame);
        bool sent = send_all(frame, sizeof(frame), result);
        for (size_t k = 0; sent && k < pieces.size(); ++k)
            sent = send_all(pieces[k].data, pieces[k].size, result);

        unsigned char header[kAnswerHeaderBytes];
        if (sent && receive_all(header, sizeof(header), result)) {
            const int status = load_u32(header) <= uint32_t(kFailed) ? int(load_u32(header)) : -1;
            const uint64_t answer_bytes = uint64_t(load_u32(header + 4)) | uint64_t(load_u32(header + 8)) << 32;
            if (status == kAnswered && options.max_stdout_bytes != 0 && answer_bytes > options.max_stdout_bytes)
                result.output_capped = true;
            else if ((status != kAnswered && status != kFailed) || (status == kFailed && answer_bytes > kLongestFailureLine))
                result.error = "its answer is not framed as a served filter's";
            else {
                std::vector<unsigned char> answer(static_cast<size_t>(answer_bytes));
                if (receive_all(answer.data(), answer.size(), result)) {
                    result.exit_status = int(status);
                    if (status == kAnswered)
                        result.out = std::move(answer);
                    else
                        result.err = std::string(answer.begin(), answer.end()) + "\n";
                }
            }
        }
        const bool answered = result.exit_status == kAnswered || result.exit_status == kFailed;
        if (!answered || result.output_capped || !result.error.empty())
            end(result, true);
        result.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        return result;
    }

private:
    enum class Wait { kReady, kEnded };

    // Waits until the socket is ready for `events`, keeping its standard
    // error read; kEnded with the result's flag set on a timeout or a stop.
    Wait wait_for(short events, ChildResult& result)
    {
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline_) {
                result.timed_out = true;
                return Wait::kEnded;
            }
            const double left = std::chrono::duration<double>(deadline_ - now).count();
            const int milliseconds = left > 1e6 ? -1 : int(std::ceil(left * 1000.0));
            pollfd fds[3] = {{io_, events, 0}, {err_, POLLIN, 0}, {cancel_fd_, POLLIN, 0}};
            const int ready = poll(fds, cancel_fd_ >= 0 ? 3 : 2, milliseconds);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready < 0) {
                result.error = std::string("poll failed: ") + std::strerror(errno);
                return Wait::kEnded;
            }
            if (cancel_fd_ >= 0 && fds[2].revents != 0) {
                result.cancelled = true;
                return Wait::kEnded;
            }
            if (fds[1].revents != 0)
                read_errors();
            if (fds[0].revents != 0)
                return Wait::kReady;
        }
    }

    // False when it could not take it all: it ended, or the wait did.
    bool send_all(const unsigned char* data, size_t size, ChildResult& result)
    {
        while (size > 0) {
            if (wait_for(POLLOUT, result) == Wait::kEnded)
                return false;
            const ssize_t n = send(io_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                data += n;
                size -= size_t(n);
            } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
                return false; // it went away: its end says why
            }
        }
        return true;
    }

    bool receive_all(unsigned char* data, size_t size, ChildResult& result)
    {
        while (size > 0) {
            if (wait_for(POLLIN, result) == Wait::kEnded)
                return false;
            const ssize_t n = recv(io_, data, size, MSG_DONTWAIT);
            if (n > 0) {
                data += n;
                size -= size_t(n);
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                return false;
            }
        }
        return true;
    }

    void read_errors()
    {
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(err_, buffer, sizeof(buffer));
            if (n <= 0)
                return;
            err_text_.append(buffer, size_t(n));
            if (err_text_.size() > kKeptErrorBytes)
                err_text_.erase(0, err_text_.size() - kKeptErrorBytes);
        }
    }

    // Ends it (killed when `kill_it`, else by its closed input), reaps it,
    // and puts how it ended and its standard error into `result`.
    void end(ChildResult& result, bool kill_it)
    {
        if (kill_it) {
            kill(-pid_, SIGKILL);
            kill(pid_, SIGKILL);
        }
        close(io_);
        io_ = -1;
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        read_errors();
        close(err_);
        err_ = -1;
        pid_ = -1;
        if (WIFEXITED(status))
            result.exit_status = WEXITSTATUS(status);
        else if (WIFSIGNALED(status))
            result.term_signal = WTERMSIG(status);
        if (result.err.empty())
            result.err = err_text_;
    }

    pid_t pid_ = -1;
    int io_ = -1, err_ = -1, cancel_fd_ = -1;
    std::chrono::steady_clock::time_point deadline_;
    std::string err_text_;
};

// The served filters this process keeps between requests: an idle one is
// taken for a request and given back after it while it lives, so a file's
// meshes share a few instead of starting one each. A request that finds
// `limit` in use and none idle waits for one to come back.
// Closed, they end, when the process exits.
class ServedFilters {
public:
    // An idle filter, or null for the caller to start one.
    std::unique_ptr<ServedFilter> take(const std::string& program, size_t limit)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        Program& served = programs_[program];
        returned_.wait(lock, [&] { return !served.idle.empty() || served.in_use < limit; });
        ++served.in_use;
        if (served.idle.empty())
            return nullptr;
        std::unique_ptr<ServedFilter> filter = std::move(served.idle.back());
        served.idle.pop_back();
        return filter;
    }

    void give_back(const std::string& program, std::unique_ptr<ServedFilter> filter)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            Program& served = programs_[program];
            --served.in_use;
            if (filter && filter->alive())
                served.idle.push_back(std::move(filter));
        }
        returned_.notify_one();
    }

private:
    struct Program {
        std::vector<std::unique_ptr<ServedFilter>> idle;
        size_t in_use = 0;
    };
    std::mutex mutex_;
    std::condition_variable returned_;
    std::map<std::string, Program> programs_;
};

ServedFilters& served_filters()
{
    static ServedFilters filters;
    return filters;
}

// How many served filters a request may find in use and still start another.
size_t served_limit(const FilterRunSettings& settings, uint64_t request_bytes)
{
    if (settings.pool != nullptr && request_bytes < kLargeServedRequestBytes)
        return 1;
    return SIZE_MAX;
}

// One request through `filter`, started first when null.
ChildResult ask_served(std::unique_ptr<ServedFilter>& filter, const std::string& program,
    const std::vector<InputPiece>& pieces, const ChildOptions& options)
{
    if (!filter) {
        filter.reset(new ServedFilter);
        if (const int error = filter->start(program)) {
            ChildResult result;
            result.error = std::strerror(error);
            return result;
        }
    }
    return filter->ask(pieces, options);
}

} // namespace

bool check_filter_response(const ChildResult& run, const PartRequest& request, PartLod& lod, std::string* problem,
    MovedVertices* moved)
{
    // The codec checks the layout, whole triangles, the error and every index
    // against the vertices; the count against what was sent is ours to check.
    LodResponse response;
    const bool decoded = request.moves_vertices
        ? decode_moved_response(run.out.data(), run.out.size(), response, problem, request.vertex_count,
              request.attribute_count)
        : decode_response(run.out.data(), run.out.size(), response, problem, request.vertex_count);
    if (!decoded) {
        *problem = "the filter's response is malformed: " + *problem;
        return false;
    }
    if (response.indices.size() > request.index_count) {
        *problem = "the filter's response has " + std::to_string(response.indices.size()) + " indices, more than the " +
            std::to_string(request.index_count) + " it was sent";
        return false;
    }
    lod.indices = std::move(response.indices);
    lod.error = response.result_error;
    lod.reached = lod.indices.size() <= request.target_index_count;
    if (moved != nullptr) {
        moved->vertices = std::move(response.moved_vertices);
        moved->positions = std::move(response.moved_positions);
        moved->attributes = std::move(response.moved_attributes);
    }
    return true;
}

uint64_t largest_response_bytes(const PartRequest& request)
{
    if (!request.moves_vertices)
        return kResponseHeaderBytes + 4 * uint64_t(request.index_count);
    return kMovedResponseHeaderBytes + 4 * uint64_t(request.index_count) +
        uint64_t(request.vertex_count) * (16 + 4 * uint64_t(request.attribute_count));
}

std::vector<FilterRun> run_filters(std::vector<PartRequest>& requests, const FilterRunSettings& settings)
{
    std::vector<FilterRun> runs(requests.size());
    std::atomic<size_t> next {0};
    std::atomic<bool> failed {false};
    auto worker = [&] {
        for (size_t k = next++; k < requests.size() && !failed; k = next++) {
            PartRequest& request = requests[k];
            FilterRun& run = runs[k];
            if (!request.body)
                continue;
            const std::string& program = request.extended ? settings.ext_filter : settings.filter;
            if (program.empty()) {
                run.ran = true;
                run.problem = kExtRequestWithoutExtFilter;
                failed = true;
                continue;
            }
            ChildOptions options;
            options.timeout_seconds = settings.timeout_seconds;
            options.max_stdout_bytes = largest_response_bytes(request);
            options.cancel_fd = settings.cancel_fd;
            const uint64_t request_bytes = request.size();
            const bool served = request.extended && serves_requests(program);
            std::unique_ptr<ServedFilter> filter;
            if (served)
                filter = served_filters().take(program, served_limit(settings, request_bytes));
            if (settings.pool != nullptr && !settings.pool->acquire(request_bytes, settings.cancel_fd, &run.problem)) {
                if (served)
                    served_filters().give_back(program, std::move(filter));
                run.ran = true;
                failed = true;
                continue;
            }
            const std::vector<InputPiece> pieces = {
                {request.header.data(), request.header.size()}, {request.body->data(), request.body->size()}};
            const ChildResult child =
                served ? ask_served(filter, program, pieces, options) : run_child_pieces(program, pieces, options);
            if (settings.pool != nullptr)
                settings.pool->release(request_bytes);
            if (served)
                served_filters().give_back(program, std::move(filter));
            request.body.reset(); // the last level of a part to end frees its body

            run.ran = true;
            run.seconds = child.wall_seconds;
            if (!child.started)
                run.problem = "cannot run " + program + ": " + child.error;
            else if (child.timed_out)
                run.problem = "the filter did not finish within " + seconds_text(settings.timeout_seconds) +
                    " s (--timeout) and was ended";
            else if (child.output_capped)
                run.problem = "the filter's response is longer than the " +
                    std::to_string(options.max_stdout_bytes) + " bytes a response to this mesh can be; it was ended";
            else if (!child.succeeded()) {
                run.problem = describe_child_end(child, "the filter");
                run.vanished = left_no_triangle(child, request.extended);
            } else
                run.done = check_filter_response(child, request, run.lod, &run.problem, &run.moved);
            if (!run.done && !run.vanished)
                failed = true;
        }
    };
    unsigned workers = settings.workers != 0 ? settings.workers : std::max(1u, std::thread::hardware_concurrency());
    workers = unsigned(std::min<size_t>(workers, std::max<size_t>(1, requests.size())));
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < workers; ++t)
        threads.emplace_back(worker);
    for (std::thread& thread : threads)
        thread.join();
    return runs;
}

namespace {

// The posed place of a vertex moved by `delta` from its rest place: its posed
// place moved by the blend of its joints' rotations and scales (skinning is
// linear in the rest place), or by `delta` itself without weights or matrices.
void add_posed_delta(const MeshPart& part, size_t pose, size_t v, const float delta[3], float* posed)
{
    const PartSkin& skin = part.skin;
    const bool weighted = pose < skin.joint_matrices.size() &&
        skin.weights.size() >= kSkinInfluences * (v + 1) && skin.joints.size() >= kSkinInfluences * (v + 1);
    double moved[3] = {0.0, 0.0, 0.0}, total = 0.0;
    if (weighted)
        for (int i = 0; i < kSkinInfluences; ++i) {
            const float weight = skin.weights[kSkinInfluences * v + size_t(i)];
            const size_t joint = skin.joints[kSkinInfluences * v + size_t(i)];
            if (!(weight > 0.0f) || joint >= skin.joint_matrices[pose].size())
                continue;
            const std::array<float, 16>& m = skin.joint_matrices[pose][joint];
            for (int row = 0; row < 3; ++row)
                moved[row] += double(weight) *
                    (double(m[size_t(row)]) * delta[0] + double(m[size_t(4 + row)]) * delta[1] +
                        double(m[size_t(8 + row)]) * delta[2]);
            total += weight;
        }
    for (int row = 0; row < 3; ++row)
        posed[row] += total > 0.0 ? float(moved[row] / total) : delta[row];
}

// The part's bounding box: low x, y, z, then high.
std::array<float, 6> part_bounds(const MeshPart& part)
{
    std::array<float, 6> box = {INFINITY, INFINITY, INFINITY, -INFINITY, -INFINITY, -INFINITY};
    for (size_t k = 0; k < part.positions.size(); ++k) {
        box[k % 3] = std::min(box[k % 3], part.positions[k]);
        box[3 + k % 3] = std::max(box[3 + k % 3], part.positions[k]);
    }
    return box;
}

// The level's own copy of the part's vertices with the moved ones in place.
// A moved vertex stays inside the part's bounding box (the library may place
// one a little outside a curved surface's corners), so that every level has
// LOD0's bounds and no answer can send a vertex far away.
void apply_moved_vertices(const MeshPart& part, const PartRequest& request, const MovedVertices& moved, PartLod& lod)
{
    const size_t a = request.attribute_count;
    const size_t uv_at = request.normals_sent ? 3 : 0;
    const std::array<float, 6> box = part_bounds(part);
    lod.positions = part.positions;
    if (request.normals_sent)
        lod.normals = part.normals;
    if (request.uvs_sent)
        lod.uvs = part.uvs;
    for (size_t k = 0; k < moved.vertices.size(); ++k) {
        const size_t v = moved.vertices[k];
        const float* attributes = &moved.attributes[a * k];
        for (size_t axis = 0; axis < 3; ++axis)
            lod.positions[3 * v + axis] = std::clamp(moved.positions[3 * k + axis], box[axis], box[3 + axis]);
        if (request.normals_sent) {
            // The library blends normals as it moves a vertex; a normal stays unit length.
            const double length = std::sqrt(double(attributes[0]) * attributes[0] +
                double(attributes[1]) * attributes[1] + double(attributes[2]) * attributes[2]);
            if (length > 1e-12)
                for (int axis = 0; axis < 3; ++axis)
                    lod.normals[3 * v + size_t(axis)] = float(attributes[axis] / length);
        }
        if (request.uvs_sent)
            std::copy_n(attributes + uv_at, 2, &lod.uvs[2 * v]);
    }
    lod.skin.posed = part.skin.posed;
    for (size_t pose = 0; pose < lod.skin.posed.size(); ++pose) {
        std::vector<float>& posed = lod.skin.posed[pose];
        if (posed.size() != part.positions.size())
            continue;
        for (uint32_t v : moved.vertices) {
            const float delta[3] = {lod.positions[3 * size_t(v)] - part.positions[3 * size_t(v)],
                lod.positions[3 * size_t(v) + 1] - part.positions[3 * size_t(v) + 1],
                lod.positions[3 * size_t(v) + 2] - part.positions[3 * size_t(v) + 2]};
            add_posed_delta(part, pose, v, delta, &posed[3 * size_t(v)]);
        }
    }
}

} // namespace

PartLod take_lod(const MeshPart& part, const PartRequest& request, FilterRun& run)
{
    if (request.kept_reason.empty()) {
        PartLod lod = std::move(run.lod);
        if (request.moves_vertices && !run.moved.vertices.empty() && part.positions.size() == 3 * size_t(request.vertex_count))
            apply_moved_vertices(part, request, run.moved, lod);
        run.moved = MovedVertices();
        return lod;
    }
    PartLod lod;
    lod.indices = part.indices;
    lod.reached = true;
    return lod;
}

} // namespace qova

namespace qova {

bool is_executable_file(const std::string& path)
{
    std::error_code error;
    return !path.empty() && access(path.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(path, error);
}

namespace {

// `name` beside the running program, then in PATH's folders in order; "" if none.
std::string find_program(const char* name)
{
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (!error && is_executable_file((self.parent_path() / name).string()))
        return (self.parent_path() / name).string();
    const char* path = std::getenv("PATH");
    if (path == nullptr)
        return "";
    const std::string folders = path;
    size_t start = 0;
    while (start <= folders.size()) {
        const size_t end = std::min(folders.find(':', start), folders.size());
        const fs::path candidate = fs::path(folders.substr(start, end - start)) / name;
        if (end > start && is_executable_file(candidate.string()))
            return candidate.string();
        start = end + 1;
    }
    return "";
}

bool check_runnable(const std::string& program, std::string* problem)
{
    if (is_executable_file(program))
        return true;
    *problem = "cannot run " + program + ": not an executable file";
    return false;
}

} // namespace

std::string find_filter()
{
    return find_program(kFilterName);
}

std::string find_ext_filter()
{
    return find_program(kExtFilterName);
}

bool choose_filters(const std::string& filter_given, const std::string& ext_filter_given, std::string* filter,
    std::string* ext_filter, std::string* problem)
{
    *filter = filter_given.empty() ? find_filter() : filter_given;
    if (filter->empty()) {
        *problem = kNoFilterLine;
        return false;
    }
    if (!check_runnable(*filter, problem))
        return false;
    // A filter named on the command line runs every request: the extended
    // program is not taken from beside the tool unless it is named too.
    if (!ext_filter_given.empty())
        *ext_filter = ext_filter_given;
    else if (filter_given.empty())
        *ext_filter = find_ext_filter();
    else {
        ext_filter->clear();
        return true;
    }
    if (ext_filter->empty()) {
        *problem = kNoExtFilterLine;
        return false;
    }
    return check_runnable(*ext_filter, problem);
}

} // namespace qova
