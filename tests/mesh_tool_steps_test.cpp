// The mesh tool's steps on their own: what a part's request says, how a
// filter's response is checked, and how staged files move into place.
#include "child_process.h"
#include "common/files.h"
#include "filters/filter_runs.h"
#include "folder/folder_internal.h"
#include "js_peer.h"
#include "output/output_files.h"
#include "output/stop_signals.h"
#include "filters/requests.h"
#include "synthetic_mesh.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using qova::MeshPart;
using qova::PartRequest;
using qova::RequestSettings;
using qova::testing::read_text;

uint32_t u32_at(const std::vector<unsigned char>& bytes, size_t offset)
{
    uint32_t value = 0;
    std::memcpy(&value, &bytes.at(offset + 3) - 3, 4);
    return value;
}

float f32_at(const std::vector<unsigned char>& bytes, size_t offset)
{
    float value = 0;
    std::memcpy(&value, &bytes.at(offset + 3) - 3, 4);
    return value;
}

// The request's header and arrays, read back from its bytes.
struct SentRequest {
    uint32_t vertices = 0, indices = 0, attributes = 0, target_indices = 0, options = 0;
    float target_error = 0;
    std::vector<float> attribute_values, weights;
    std::vector<uint32_t> index_values;
};

SentRequest read_back(const std::vector<unsigned char>& bytes)
{
    SentRequest r;
    r.vertices = u32_at(bytes, 12);
    r.indices = u32_at(bytes, 16);
    r.attributes = u32_at(bytes, 20);
    r.target_indices = u32_at(bytes, 24);
    r.options = u32_at(bytes, 28);
    r.target_error = f32_at(bytes, 32);
    size_t at = 36 + size_t(12) * r.vertices;
    for (size_t k = 0; k < size_t(r.vertices) * r.attributes; ++k, at += 4)
        r.attribute_values.push_back(f32_at(bytes, at));
    for (uint32_t k = 0; k < r.attributes; ++k, at += 4)
        r.weights.push_back(f32_at(bytes, at));
    for (uint32_t k = 0; k < r.indices; ++k, at += 4)
        r.index_values.push_back(u32_at(bytes, at));
    EXPECT_EQ(at, bytes.size());
    return r;
}

// A part cut from a generated capsule: normals and UVs as the capsule has them.
MeshPart capsule_part(bool normals, bool uvs, float scale = 1.0f)
{
    const qova::LodMesh mesh = qova::make_capsule_mesh(12, 10, 5);
    MeshPart part;
    part.name = "capsule";
    for (float p : mesh.positions)
        part.positions.push_back(p * scale);
    for (uint32_t v = 0; v < mesh.vertex_count(); ++v) {
        if (normals)
            part.normals.insert(part.normals.end(), &mesh.attributes[5 * v], &mesh.attributes[5 * v] + 3);
        if (uvs)
            part.uvs.insert(part.uvs.end(), &mesh.attributes[5 * v + 3], &mesh.attributes[5 * v + 3] + 2);
    }
    part.indices = mesh.indices;
    return part;
}

TEST(Requests, DuplicateTrianglesAreDroppedInAnyRotationButNotReversed)
{
    const std::vector<uint32_t> indices = {
        0, 1, 2, // kept
        1, 2, 0, // the same, rotated
        3, 4, 5, // kept
        2, 0, 1, // the same, rotated again
        0, 2, 1, // reversed: faces the other way, kept
        3, 4, 5, // exact repeat
        5, 3, 4, // rotated repeat
    };
    EXPECT_EQ(qova::without_duplicate_triangles(indices), (std::vector<uint32_t> {0, 1, 2, 3, 4, 5, 0, 2, 1}));

    // One triangle repeated 1000 times goes to the filter once; the ratio still counts all 1000.
    MeshPart part = capsule_part(true, true);
    const std::vector<uint32_t> first(part.indices.begin(), part.indices.begin() + 3);
    part.indices.clear();
    for (int k = 0; k < 1000; ++k)
        part.indices.insert(part.indices.end(), first.begin(), first.end());
    PartRequest request;
    std::string problem;
    ASSERT_TRUE(qova::build_request(part, RequestSettings {}, request, &problem)) << problem;
    EXPECT_EQ(request.triangles, 1000u);
    EXPECT_EQ(request.duplicates, 999u);
    const SentRequest sent = read_back(request.bytes());
    EXPECT_EQ(sent.index_values, first);
    EXPECT_EQ(sent.target_indices, 3u);
}

// The first of every set of equal triangles (same corners in the same
// rotation as rotated_to_smallest_first picks), found by comparing each with
// every one before it.
std::vector<uint32_t> first_of_each_triangle(const std::vector<uint32_t>& indices)
{
    auto rotated = [&indices](size_t t) {
        const uint32_t a = indices[3 * t], b = indices[3 * t + 1], c = indices[3 * t + 2];
        if (b < a && b <= c)
            return std::vector<uint32_t> {b, c, a};
        if (c < a && c < b)
            return std::vector<uint32_t> {c, a, b};
        return std::vector<uint32_t> {a, b, c};
    };
    std::vector<uint32_t> kept;
    for (size_t t = 0; t < indices.size() / 3; ++t) {
        bool seen = false;
        for (size_t before = 0; before < t && !seen; ++before)
            seen = rotated(before) == rotated(t);
        if (!seen)
            kept.insert(kept.end(), &indices[3 * t], &indices[3 * t] + 3);
    }
    return kept;
}

TEST(Requests, DuplicateCheckMatchesComparingEveryPairOfTriangles)
{
    struct Case {
        const char* name;
        uint32_t vertices;  // corners drawn from this many
        uint32_t triangles;
        uint32_t fan_share; // every n-th triangle round vertex 0 (a group too large to compare pair by pair)
        uint32_t offset;    // added to every corner: indices far past the triangle count
    };
    const std::vector<Case> cases = {
        {"few_vertices_many_repeats", 6, 400, 0, 0},
        {"sparse_repeats", 25, 600, 0, 0},
        {"one_large_fan", 40, 900, 2, 0},
        {"corners_far_past_the_triangle_count", 30, 500, 3, 4000000000u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint32_t> indices;
        uint32_t state = 12345;
        auto next = [&state](uint32_t n) {
            state = state * 1664525u + 1013904223u;
            return (state >> 8) % n;
        };
        for (uint32_t t = 0; t < c.triangles; ++t) {
            const bool fan = c.fan_share != 0 && t % c.fan_share == 0;
            const uint32_t a = fan ? 0 : next(c.vertices);
            for (uint32_t corner : {a, next(c.vertices), next(c.vertices)})
                indices.push_back(corner + c.offset);
            if (fan && t % 4 == 0) // the fan's triangles in every rotation
                std::rotate(indices.end() - 3, indices.end() - 3 + t % 3, indices.end());
        }
        const std::vector<uint32_t> expected = first_of_each_triangle(indices);
        ASSERT_LT(expected.size(), indices.size()); // the case holds repeats
        EXPECT_EQ(qova::without_duplicate_triangles(indices), expected);
    }
}

struct WeightCase {
    const char* name;
    bool normals, uvs;
    float normal_weight, uv_weight;
    std::vector<float> weights; // what the request must carry
};

TEST(Requests, AttributesWeightedZeroAreNotSentAndNoneMeansPositionsAlone)
{
    const std::vector<WeightCase> cases = {
        {"both", true, true, 0.5f, 1.0f, {0.5f, 0.5f, 0.5f, 1.0f, 1.0f}},
        {"normals_only_weighted", true, true, 2.0f, 0.0f, {2.0f, 2.0f, 2.0f}},
        {"uvs_only_weighted", true, true, 0.0f, 1.0f, {1.0f, 1.0f}},
        {"both_zero", true, true, 0.0f, 0.0f, {1.0f}},
        {"zero_normal_weight_no_uvs", true, false, 0.0f, 1.0f, {1.0f}},
        {"no_attributes", false, false, 0.5f, 1.0f, {1.0f}},
    };
    for (const WeightCase& c : cases) {
        SCOPED_TRACE(c.name);
        const MeshPart part = capsule_part(c.normals, c.uvs);
        RequestSettings settings;
        settings.normal_weight = c.normal_weight;
        settings.uv_weight = c.uv_weight;
        PartRequest request;
        std::string problem;
        ASSERT_TRUE(qova::build_request(part, settings, request, &problem)) << problem;
        const SentRequest sent = read_back(request.bytes());
        EXPECT_EQ(sent.weights, c.weights);
        const uint32_t vertices = uint32_t(part.positions.size() / 3);
        ASSERT_EQ(sent.attribute_values.size(), size_t(vertices) * c.weights.size());
        // Vertex 1's values, in the order normals, then UVs, or the constant stand-in.
        const size_t count = c.weights.size();
        std::vector<float> expected;
        if (count == 5 || count == 3)
            expected.insert(expected.end(), &part.normals[3], &part.normals[6]);
        if (count == 5 || count == 2)
            expected.insert(expected.end(), &part.uvs[2], &part.uvs[4]);
        if (count == 1)
            expected.push_back(0.0f);
        EXPECT_EQ(std::vector<float>(&sent.attribute_values[count], &sent.attribute_values[2 * count]), expected);
        EXPECT_TRUE(request.left_out.empty());
    }

    // A stream with values that are not numbers is left out, and said so,
    // rather than have the filter refuse the whole mesh.
    MeshPart broken = capsule_part(true, true);
    broken.uvs[7] = std::nanf("");
    broken.uvs[9] = INFINITY;
    PartRequest request;
    std::string problem;
    ASSERT_TRUE(qova::build_request(broken, RequestSettings {}, request, &problem)) << problem;
    EXPECT_EQ(read_back(request.bytes()).weights, (std::vector<float> {0.5f, 0.5f, 0.5f}));
    EXPECT_EQ(request.left_out, (std::vector<std::string> {"UVs (2 values not finite)"}));
}

// A tooth judged at the head's scale: the budget is the model's, the library's is the part's.
TEST(Requests, ErrorBudgetIsMeasuredAgainstTheWholeModel)
{
    MeshPart tooth = capsule_part(true, true);
    const float extent = qova::part_extent(tooth);
    ASSERT_GT(extent, 0.0f);
    tooth.model_extent = 20.0f * extent;
    PartRequest request;
    std::string problem;

    // Default: no budget, so only the ratio stops it.
    ASSERT_TRUE(qova::build_request(tooth, RequestSettings {}, request, &problem));
    EXPECT_EQ(read_back(request.bytes()).target_error, 1.0f);
    EXPECT_FALSE(request.budget_in_force);
    EXPECT_FLOAT_EQ(request.error_to_model, 1.0f / 20.0f);

    RequestSettings settings;
    settings.target_error = 0.01;
    ASSERT_TRUE(qova::build_request(tooth, settings, request, &problem));
    EXPECT_FLOAT_EQ(read_back(request.bytes()).target_error, 0.2f);
    EXPECT_TRUE(request.budget_in_force);

    // A budget larger than the part itself is no budget for it; the filter takes at most 1.
    settings.target_error = 0.1;
    ASSERT_TRUE(qova::build_request(tooth, settings, request, &problem));
    EXPECT_EQ(read_back(request.bytes()).target_error, 1.0f);
    EXPECT_FALSE(request.budget_in_force);

    // A reader that cannot tell the model's size leaves the part's own.
    tooth.model_extent = 0.0f;
    settings.target_error = 0.05;
    ASSERT_TRUE(qova::build_request(tooth, settings, request, &problem));
    EXPECT_FLOAT_EQ(read_back(request.bytes()).target_error, 0.05f);
    EXPECT_EQ(request.error_to_model, 1.0f);
}

TEST(Requests, RatioTargetsTheNearestWholeTriangleAndAtLeastOne)
{
    const MeshPart part = capsule_part(true, true); // 240 triangles
    const std::vector<std::pair<double, uint32_t>> cases = {{0.5, 120}, {0.25, 60}, {0.001, 1}, {1.0, 240}};
    for (const auto& [ratio, triangles] : cases) {
        RequestSettings settings;
        settings.ratio = ratio;
        PartRequest request;
        std::string problem;
        ASSERT_TRUE(qova::build_request(part, settings, request, &problem));
        EXPECT_EQ(read_back(request.bytes()).target_indices, 3 * triangles) << ratio;
        EXPECT_EQ(request.target_index_count, 3 * triangles);
    }
}

TEST(Requests, PartOverTheFiltersLimitsIsNamedWithTheLimit)
{
    MeshPart big;
    big.name = "Crowd";
    big.positions.assign(size_t(3) * (qova::kFilterMaxVertices + 1), 0.0f);
    for (size_t v = 0; v < big.positions.size() / 3; ++v)
        big.positions[3 * v] = float(v);
    big.indices = {0, 1, 2};
    PartRequest request;
    std::string problem;
    EXPECT_FALSE(qova::build_request(big, RequestSettings {}, request, &problem));
    EXPECT_EQ(problem, "Crowd: 1000001 vertices, more than the filter takes (1000000)");

    // Indices are counted after duplicates go: 2,000,001 different triangles.
    MeshPart many;
    many.name = "Grass";
    many.positions.assign(size_t(3) * 4000, 0.0f);
    for (uint32_t t = 0; many.indices.size() < 3 * size_t(2000001); ++t)
        many.indices.insert(many.indices.end(), {t % 4000, (t / 4000) % 4000, (t / 4000 + 1 + t) % 4000});
    ASSERT_EQ(qova::without_duplicate_triangles(many.indices).size(), many.indices.size());
    EXPECT_FALSE(qova::build_request(many, RequestSettings {}, request, &problem));
    EXPECT_EQ(problem, "Grass: 6000003 indices, more than the filter takes (6000000)");

    MeshPart tiny;
    tiny.name = "Speck";
    tiny.positions = {0, 0, 0, 1, 0, 0};
    tiny.indices = {0, 1, 1};
    ASSERT_TRUE(qova::build_request(tiny, RequestSettings {}, request, &problem));
    EXPECT_TRUE(request.bytes().empty());
    EXPECT_EQ(request.kept_reason, "fewer than 3 vertices");
}

std::vector<unsigned char> response_bytes(uint32_t count, float error, const std::vector<uint32_t>& indices)
{
    return qova::encode_response(qova::kLodFormatVersion, count, error, indices);
}

TEST(FilterResponse, IsCheckedAgainstTheRequestBeforeUse)
{
    PartRequest request;
    request.vertex_count = 10;
    request.index_count = 9;
    request.target_index_count = 3;
    struct Case {
        const char* name;
        std::vector<unsigned char> bytes;
        const char* problem; // nullptr: accepted
    };
    const std::vector<Case> cases = {
        {"good", response_bytes(3, 0.01f, {0, 1, 9}), nullptr},
        {"more_than_sent", response_bytes(12, 0.0f, {0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2}), "more than the 9 it was sent"},
        {"not_whole_triangles", response_bytes(4, 0.0f, {0, 1, 2, 3}), "not a whole number of triangles"},
        {"empty", response_bytes(0, 0.0f, {}), "not a whole number of triangles"},
        {"past_the_vertices", response_bytes(3, 0.0f, {0, 1, 10}), "index not below the vertex count"},
        {"error_not_a_number", response_bytes(3, std::nanf(""), {0, 1, 2}), "error is not finite and non-negative"},
        {"negative_error", response_bytes(3, -1.0f, {0, 1, 2}), "error is not finite and non-negative"},
        {"cut_short", [] {
             std::vector<unsigned char> b = response_bytes(3, 0.0f, {0, 1, 2});
             b.pop_back();
             return b;
         }(),
            "malformed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qova::ChildResult run;
        run.started = true;
        run.exit_status = 0;
        run.out = c.bytes;
        qova::PartLod lod;
        std::string problem;
        const bool accepted = qova::check_filter_response(run, request, lod, &problem);
        EXPECT_EQ(accepted, c.problem == nullptr) << problem;
        if (c.problem != nullptr)
            EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
        else
            EXPECT_EQ(lod.indices, (std::vector<uint32_t> {0, 1, 9}));
    }
}

void write_text(const fs::path& path, const std::string& text)
{
    std::ofstream(path) << text;
}

TEST(StagedOutput, MovesEverythingIntoPlaceWithTheMainFileLast)
{
    qova::testing::ScratchDir dir;
    const fs::path out = fs::path(dir.path()) / "out";
    fs::create_directory(out);
    write_text(out / "model.mtl", "old materials");
    fs::path staged;
    {
        qova::StagingFolder staging;
        std::string problem;
        ASSERT_TRUE(staging.create(out / "model.obj", &problem)) << problem;
        staged = staging.path();
        EXPECT_EQ(staged.parent_path(), out);
        EXPECT_EQ(staged.filename().string().rfind(qova::kStagingPrefix, 0), 0u);
        write_text(staged / "model.obj", "new model");
        write_text(staged / "model.mtl", "new materials");
        fs::create_directory(staged / "textures");
        write_text(staged / "textures" / "skin.png", "pixels");

        ASSERT_TRUE(qova::move_into_place({{&staging, "model.obj"}}, fs::path(dir.path()) / "in.obj", {}, &problem))
            << problem;
        EXPECT_EQ(read_text(out / "model.obj"), "new model");
        EXPECT_EQ(read_text(out / "model.mtl"), "new materials");
        EXPECT_EQ(read_text(out / "textures" / "skin.png"), "pixels");
    }
    // What was replaced went with the staging folder.
    EXPECT_FALSE(fs::exists(staged));
}

// A file bound for a subfolder is staged under a flat name of its own (the
// same each time it is asked for), and goes to its subfolder on the move; a
// path that would leave the target folder gets no place at all.
TEST(StagedOutput, FilesBoundForSubfoldersAreStagedFlat)
{
    qova::testing::ScratchDir dir;
    const fs::path out = fs::path(dir.path()) / "out";
    fs::create_directory(out);
    qova::StagingFolder staging;
    std::string problem;
    ASSERT_TRUE(staging.create(out / "model.gltf", &problem)) << problem;
    EXPECT_EQ(staging.stage("model.bin"), staging.path() / "model.bin");
    const fs::path face = staging.stage("textures/a/face.png"), other = staging.stage("textures/b/face.png");
    EXPECT_EQ(face.parent_path(), staging.path());
    EXPECT_EQ(other.parent_path(), staging.path());
    EXPECT_NE(face, other);
    EXPECT_EQ(staging.stage("textures/a/./face.png"), face);
    for (const char* refused : {"", ".", "/etc/passwd", "../face.png", "textures/../../face.png", "textures/.."})
        EXPECT_TRUE(staging.stage(refused).empty()) << refused;

    write_text(staging.path() / "model.gltf", "model");
    write_text(staging.stage("model.bin"), "buffer");
    write_text(face, "a");
    write_text(other, "b");
    for (const fs::directory_entry& entry : fs::directory_iterator(staging.path()))
        EXPECT_TRUE(entry.is_regular_file()) << entry.path();
    ASSERT_TRUE(qova::move_into_place({{&staging, "model.gltf"}}, fs::path(dir.path()) / "in.gltf", {}, &problem))
        << problem;
    EXPECT_EQ(read_text(out / "model.gltf"), "model");
    EXPECT_EQ(read_text(out / "model.bin"), "buffer");
    EXPECT_EQ(read_text(out / "textures" / "a" / "face.png"), "a");
    EXPECT_EQ(read_text(out / "textures" / "b" / "face.png"), "b");
}

// Set never: it keeps the compiler from seeing that the recursion below has no end.
volatile bool g_recursion_ends = false;

// Recurses until the stack is used up: a frame each, and work after the call,
// so that it cannot become a loop.
int overflow_the_stack(int depth)
{
    volatile char frame[256];
    frame[0] = char(depth);
    if (g_recursion_ends)
        return frame[0];
    return overflow_the_stack(depth + 1) + frame[0];
}

// A crash removes every staged file, the ones bound for subfolders too, and
// the handler must clean up and never spin even after a stack overflow (it
// needs a stack of its own) or with a folder someone put in the staging
// folder, which it cannot remove (it removes the files and leaves the rest).
// The process dies of the crash every time, and soon.
TEST(StagedOutput, CrashCleanupWithNoStackLeftOrAFolderItCannotRemove)
{
    struct Case {
        const char* name;
        bool overflow;      // else abort()
        bool foreign_folder; // a folder with a file in it, inside staging
        int signal;
    };
    for (const Case& c : {Case {"abort", false, false, SIGABRT}, Case {"stack_overflow", true, false, SIGSEGV},
             Case {"folder_in_staging", false, true, SIGABRT}}) {
        SCOPED_TRACE(c.name);
#ifdef QOVA_SANITIZED_BUILD
        if (c.overflow)
            continue; // AddressSanitizer owns SIGSEGV and reports the overflow itself
#endif
        qova::testing::ScratchDir dir;
        const fs::path out = dir.path();
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::string problem;
            qova::StagingFolder staging;
            if (!qova::install_stop_signals(&problem) || !staging.create(out / "model.gltf", &problem))
                _exit(3);
            qova::remove_when_stopped({staging.path().string()});
            write_text(staging.path() / "model.gltf", "model");
            write_text(staging.stage("model.bin"), "buffer");
            write_text(staging.stage("textures/skin.png"), "pixels");
            if (c.foreign_folder) {
                fs::create_directory(staging.path() / "someone's");
                write_text(staging.path() / "someone's" / "file", "theirs");
            }
            if (c.overflow)
                _exit(overflow_the_stack(0) == 0 ? 4 : 5);
            std::abort();
        }
        int status = 0;
        pid_t ended = 0;
        for (int tick = 0; tick < 500 && ended == 0; ++tick) {
            ended = waitpid(child, &status, WNOHANG);
            if (ended == 0)
                usleep(20000);
        }
        if (ended == 0) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            FAIL() << "the crash handler did not end within 10 s";
        }
        ASSERT_EQ(ended, child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), c.signal);
        std::vector<std::string> left;
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(out))
            left.push_back(fs::relative(entry.path(), out).filename().string());
        std::sort(left.begin(), left.end());
        if (c.foreign_folder)
            // The staging folder stays for what it holds, and only that.
            EXPECT_EQ(left.size(), 3u) << ::testing::PrintToString(left);
        else
            EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
        if (c.foreign_folder && left.size() == 3u) {
            EXPECT_EQ(left[0].rfind(".qova-lod-mesh-", 0), 0u) << left[0];
            EXPECT_EQ(left[1], "file");
            EXPECT_EQ(left[2], "someone's");
        }
    }
}

// Checked before anything moves: a target that is a folder, or INPUT itself.
TEST(StagedOutput, RefusesBeforeMovingAnything)
{
    qova::testing::ScratchDir dir;
    const fs::path folder = dir.path();
    write_text(folder / "in.obj", "input");
    write_text(folder / "out.obj", "old output");
    fs::create_directory(folder / "out.png");
    struct Case {
        const char* name;
        const char* side_file; // staged beside out.obj
        const char* problem;
    };
    for (const Case& c : {Case {"side_file_is_input", "in.obj", "it is INPUT"},
             Case {"side_file_is_a_folder", "out.png", "it is a folder"}}) {
        SCOPED_TRACE(c.name);
        qova::StagingFolder staging;
        std::string problem;
        ASSERT_TRUE(staging.create(folder / "out.obj", &problem));
        write_text(staging.path() / "out.obj", "new output");
        write_text(staging.path() / c.side_file, "side");
        EXPECT_FALSE(qova::move_into_place({{&staging, "out.obj"}}, folder / "in.obj", {}, &problem));
        EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
        EXPECT_EQ(read_text(folder / "out.obj"), "old output");
        EXPECT_EQ(read_text(folder / "in.obj"), "input");
    }
}

// A move that fails midway (here: a target across file systems, a tmpfs
// mounted in the target folder, which is no link) puts back everything
// replaced before it, the other set's files included.
TEST(StagedOutput, FailedMoveMidwayPutsBackWhatItReplaced)
{
    qova::testing::ScratchDir dir;
    const fs::path folder = dir.path();
    fs::create_directory(folder / "textures");
    if (mount("none", (folder / "textures").c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "needs to mount a tmpfs (as root): " << std::strerror(errno);
    struct Unmount {
        fs::path at;
        ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmount {folder / "textures"};

    write_text(folder / "preview.png", "old picture");
    write_text(folder / "out.gltf", "old model");
    qova::StagingFolder picture, model;
    std::string problem;
    ASSERT_TRUE(picture.create(folder / "preview.png", &problem));
    ASSERT_TRUE(model.create(folder / "out.gltf", &problem));
    write_text(picture.path() / "preview.png", "new picture");
    write_text(model.path() / "out.gltf", "new model");
    write_text(model.stage("textures/skin.png"), "pixels");

    EXPECT_FALSE(qova::move_into_place({{&picture, "preview.png"}, {&model, "out.gltf"}}, folder / "in.gltf", {}, &problem));
    EXPECT_NE(problem.find("nothing was changed"), std::string::npos) << problem;
    EXPECT_EQ(read_text(folder / "preview.png"), "old picture");
    EXPECT_EQ(read_text(folder / "out.gltf"), "old model");
    EXPECT_FALSE(fs::exists(folder / "textures" / "skin.png"));
}

// A file written in pieces holds them in order, and a write or open that
// fails is reported, never taken for success.
TEST(FilePieces, WritesInOrderAndReportsFailures)
{
    qova::testing::ScratchDir scratch;
    const std::string head = "glTF", tail = "BIN";
    const std::vector<unsigned char> big(1 << 20, 0x5A);
    const std::vector<qova::FilePiece> pieces = {
        {head.data(), head.size()}, {nullptr, 0}, {big.data(), big.size()}, {tail.data(), tail.size()}};
    struct Case {
        const char* name;
        fs::path path;
        bool written;
    };
    const std::vector<Case> cases = {
        {"a new file", fs::path(scratch.path()) / "out.glb", true},
        {"a full device", "/dev/full", false},
        {"a missing folder", fs::path(scratch.path()) / "missing" / "out.glb", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string problem;
        EXPECT_EQ(qova::write_file_pieces(c.path, pieces, &problem), c.written) << problem;
        if (!c.written) {
            EXPECT_FALSE(problem.empty());
            continue;
        }
        std::vector<unsigned char> bytes;
        ASSERT_TRUE(qova::read_whole_file(c.path, bytes, &problem)) << problem;
        std::vector<unsigned char> expected(head.begin(), head.end());
        expected.insert(expected.end(), big.begin(), big.end());
        expected.insert(expected.end(), tail.begin(), tail.end());
        EXPECT_EQ(bytes, expected);
    }
}

} // namespace

TEST(FolderWorkers, AskForHugePagesAndKeepTheUsersTunables)
{
    struct Case {
        const char* inherited;
        std::string expected;
    };
    const Case cases[] = {
        {nullptr, "glibc.malloc.hugetlb=1"},
        {"", "glibc.malloc.hugetlb=1"},
        {"glibc.malloc.arena_max=2", "glibc.malloc.arena_max=2:glibc.malloc.hugetlb=1"},
        // The user's own choice wins, wherever it stands.
        {"glibc.malloc.hugetlb=0", "glibc.malloc.hugetlb=0"},
        {"glibc.malloc.arena_max=2:glibc.malloc.hugetlb=2", "glibc.malloc.arena_max=2:glibc.malloc.hugetlb=2"},
        // A longer name that merely starts the same is another tunable.
        {"glibc.malloc.hugetlbx=0", "glibc.malloc.hugetlbx=0:glibc.malloc.hugetlb=1"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(qova::folder_internal::worker_tunables(c.inherited), c.expected)
            << (c.inherited != nullptr ? c.inherited : "(unset)");
}
