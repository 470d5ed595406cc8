#include "filters/filter_runs.h"

#include "filters/filter_pool.h"
#include "filters/served_filters.h"

#include "lod_wire.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include <unistd.h>

namespace qova {

namespace {

// In a folder run, where other files' workers keep the cores busy, a small
// request waits for its worker's filter rather than start one: a start costs
// about as much as the library's work on such a mesh. A large one starts its own.
constexpr uint64_t kLargeServedRequestBytes = 512 * 1024;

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

// How many served filters a request may find in use and still start another.
size_t served_limit(const FilterRunSettings& settings, uint64_t request_bytes)
{
    if (settings.pool != nullptr && request_bytes < kLargeServedRequestBytes)
        return 1;
    return SIZE_MAX;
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
            // Before the pool's turn, so that a request waiting for its filter holds none.
            std::optional<ServedFilterLease> served;
            if (request.extended && serves_requests(program))
                served.emplace(program, served_limit(settings, request_bytes));
            if (settings.pool != nullptr && !settings.pool->acquire(request_bytes, settings.cancel_fd, &run.problem)) {
                run.ran = true;
                failed = true;
                continue;
            }
            const std::vector<InputPiece> pieces = {
                {request.header.data(), request.header.size()}, {request.body->data(), request.body->size()}};
            const ChildResult child =
                served ? served->ask(pieces, options) : run_child_pieces(program, pieces, options);
            if (settings.pool != nullptr)
                settings.pool->release(request_bytes);
            served.reset();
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
