/*
 * Gets simplification results by two routes that fill the same SimplifyResult, so that a test can
 * compare them. The node route writes a LodMesh as raw arrays into a ScratchDir, passes the
 * settings as arguments to a child process and reads back result.bin. The in-process route calls
 * meshoptimizer directly. The folder carries all the mesh data between the processes, so it has to
 * live until the last read; each run makes its own and drops it on return.
 */
#include "js_peer.h"

#include "child_process.h"

#include <meshoptimizer.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace qova::testing {

namespace {

template <typename T>
bool write_array(const std::string& path, const std::vector<T>& values)
{
    return write_file(path, values.data(), values.size() * sizeof(T));
}

// The element count comes from the file's length alone, so a length that is not a multiple of the
// element size is refused before `values` is touched. An empty file succeeds and gives an empty
// vector.
template <typename T>
bool read_array(const std::string& path, std::vector<T>& values)
{
    std::vector<unsigned char> bytes;
    if (!read_file(path, bytes) || bytes.size() % sizeof(T) != 0)
        return false;
    values.resize(bytes.size() / sizeof(T));
    if (!bytes.empty())
        std::memcpy(values.data(), bytes.data(), bytes.size());
    return true;
}

bool run_node(const std::vector<std::string>& arguments, std::string* problem, SimplifyResult* stats = nullptr)
{
    ChildOptions options;
    options.arguments = {QOVA_JS_ORACLE, QOVA_NODE_MODULES_DIR};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    const ChildResult run = run_child(QOVA_NODE, {}, options);
    // Filled before the exit status is looked at, so a failed run still reports its times and
    // memory.
    if (stats != nullptr) {
        stats->process_wall_seconds = run.wall_seconds;
        stats->process_cpu_seconds = run.cpu_seconds;
        stats->process_peak_rss_bytes = run.peak_rss_bytes;
    }
    if (run.started && run.exit_status == 0)
        return true;
    if (problem != nullptr)
        *problem = "node failed: " + run.error + run.err;
    return false;
}

} // namespace

ScratchDir::ScratchDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "qova-lod-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place. On failure path_ stays empty, which
    // callers test for and the destructor takes as nothing to remove.
    if (mkdtemp(pattern.data()) != nullptr)
        path_ = pattern;
}

ScratchDir::~ScratchDir()
{
    if (!path_.empty()) {
        // This overload reports a failed removal through the error code instead of throwing, since
        // an exception leaving a destructor ends the process.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
}

bool write_file(const std::string& path, const void* data, size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), std::streamsize(size));
    // One test after the flush is enough: a failed open or write leaves the stream in a failed
    // state, and buffered bytes may only fail here.
    return bool(out.flush());
}

bool read_file(const std::string& path, std::vector<unsigned char>& bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

std::string read_text(const std::string& path)
{
    // Through rdbuf, so that a folder or a failed read gives "" rather than
    // the exception an iterator over the buffer would throw.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

namespace {

bool simplify_under_node(const char* command, const LodMesh& mesh, const LodSettings& settings,
    SimplifyResult& result, std::string* problem)
{
    ScratchDir dir;
    const std::string& d = dir.path();
    if (d.empty() || !write_array(d + "/positions.f32", mesh.positions) ||
        !write_array(d + "/attributes.f32", mesh.attributes) ||
        !write_array(d + "/weights.f32", mesh.attribute_weights) || !write_array(d + "/indices.u32", mesh.indices)) {
        if (problem != nullptr)
            *problem = "cannot write the mesh for node";
        return false;
    }
    char error_text[32];
    // Nine significant digits tell any float from its neighbours, so node gets the same target
    // error as the in-process call.
    std::snprintf(error_text, sizeof(error_text), "%.9g", double(settings.target_error));
    if (!run_node({command, d, std::to_string(mesh.attribute_count), std::to_string(settings.target_index_count),
                      error_text, std::to_string(settings.options)},
            problem, &result))
        return false;

    const bool update = std::strcmp(command, "update") == 0;
    const size_t vertex_bytes = update ? 4 * (mesh.positions.size() + mesh.attributes.size()) : 0;
    std::vector<unsigned char> bytes, seconds;
    if (!read_file(d + "/result.bin", bytes) || bytes.size() < 8) {
        if (problem != nullptr)
            *problem = "node wrote no result";
        return false;
    }
    uint32_t count;
    std::memcpy(&count, bytes.data(), 4);
    std::memcpy(&result.error, bytes.data() + 4, 4);
    // result.bin holds a 4-byte count, a 4-byte error, the indices and, for update, all positions
    // and then all attributes. With 6 indices and 4 vertices of 5 attributes that is 8 + 24 + 4 *
    // (12 + 20) = 160 bytes. The count is widened first because count * 4 can wrap in 32 bits.
    if (bytes.size() != 8 + size_t(count) * 4 + vertex_bytes) {
        if (problem != nullptr)
            *problem = "node's result has the wrong length";
        return false;
    }
    result.indices.resize(count);
    if (count != 0)
        std::memcpy(result.indices.data(), bytes.data() + 8, size_t(count) * 4);
    if (update) {
        const unsigned char* vertices = bytes.data() + 8 + size_t(count) * 4;
        result.positions.resize(mesh.positions.size());
        result.attributes.resize(mesh.attributes.size());
        std::memcpy(result.positions.data(), vertices, 4 * result.positions.size());
        if (!result.attributes.empty())
            std::memcpy(result.attributes.data(), vertices + 4 * result.positions.size(), 4 * result.attributes.size());
    }
    // The timing is optional: without the file result.seconds keeps its value and the call still
    // succeeds.
    if (read_file(d + "/seconds.txt", seconds))
        result.seconds = std::atof(std::string(seconds.begin(), seconds.end()).c_str());
    return true;
}

} // namespace

bool simplify_with_js(const LodMesh& mesh, const LodSettings& settings, SimplifyResult& result, std::string* problem)
{
    return simplify_under_node("simplify", mesh, settings, result, problem);
}

bool simplify_with_update_js(const LodMesh& mesh, const LodSettings& settings, SimplifyResult& result,
    std::string* problem)
{
    return simplify_under_node("update", mesh, settings, result, problem);
}

SimplifyResult simplify_in_process(const LodMesh& mesh, const LodSettings& settings)
{
    SimplifyResult result;
    // Room for the full input count, the most the call can write; the resize below cuts it to what
    // was written.
    result.indices.assign(mesh.indices.size(), 0u);
    const size_t count = meshopt_simplifyWithAttributes(result.indices.data(), mesh.indices.data(),
        mesh.indices.size(), mesh.positions.data(), mesh.vertex_count(), 3 * sizeof(float), mesh.attributes.data(),
        mesh.attribute_count * sizeof(float), mesh.attribute_weights.data(), mesh.attribute_count, nullptr,
        settings.target_index_count, settings.target_error, settings.options, &result.error);
    result.indices.resize(count);
    return result;
}

SimplifyResult simplify_with_update_in_process(const LodMesh& mesh, const LodSettings& settings)
{
    SimplifyResult result;
    // The update call rewrites indices, positions and attributes in place, so it works on copies
    // and `mesh` stays as it was.
    result.indices = mesh.indices;
    result.positions = mesh.positions;
    result.attributes = mesh.attributes;
    const size_t count = meshopt_simplifyWithUpdate(result.indices.data(), result.indices.size(),
        result.positions.data(), mesh.vertex_count(), 3 * sizeof(float), result.attributes.data(),
        mesh.attribute_count * sizeof(float), mesh.attribute_weights.data(), mesh.attribute_count, nullptr,
        settings.target_index_count, settings.target_error, settings.options, &result.error);
    result.indices.resize(count);
    return result;
}

bool load_bunny(LodMesh& mesh, std::string* problem)
{
    ScratchDir dir;
    if (dir.path().empty() || !run_node({"bunny", dir.path()}, problem))
        return false;
    // Reset only once node has succeeded: a failed run leaves the caller's mesh alone, while a
    // failed read leaves it empty or half filled.
    mesh = LodMesh();
    if (!read_array(dir.path() + "/positions.f32", mesh.positions) ||
        !read_array(dir.path() + "/indices.u32", mesh.indices)) {
        if (problem != nullptr)
            *problem = "node wrote no bunny";
        return false;
    }
    return true;
}

} // namespace qova::testing
