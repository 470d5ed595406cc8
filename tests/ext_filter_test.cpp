// qova-character-lod-ext as its callers see it: the extended request (the
// plain one, then a lock byte per vertex) in, the plain response or one
// failure line out; the codec's extended encoding; and the tool sending
// extended requests to it.
#include "child_process.h"
#include "lod_wire.h"
#include "synthetic_mesh.h"

#ifdef QOVA_WITH_MESH_TOOL
#include "filters/filter_runs.h"
#include "js_peer.h"
#include "tool_runs.h"

#include <filesystem>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>

namespace {

using qova::ChildResult;
using qova::LodMesh;
using qova::LodSettings;

ChildResult run_ext_filter(const std::vector<unsigned char>& input)
{
    ChildResult run = qova::run_child(QOVA_EXT_FILTER_PATH, input, {});
    EXPECT_TRUE(run.started) << run.error;
    return run;
}

qova::LodResponse expect_success(const ChildResult& run, uint32_t vertex_count)
{
    qova::LodResponse response;
    EXPECT_EQ(run.term_signal, 0);
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_TRUE(run.err.empty()) << run.err;
    std::string problem;
    EXPECT_TRUE(qova::decode_response(run.out.data(), run.out.size(), response, &problem, vertex_count)) << problem;
    return response;
}

bool references(const qova::LodResponse& response, uint32_t vertex)
{
    return std::find(response.indices.begin(), response.indices.end(), vertex) != response.indices.end();
}

// A flat grid of n x n quads, each with four vertices of its own and its own
// attribute value, as UV islands or flat shading make them: every inner
// position is a seam of up to four copies.
LodMesh make_island_grid(uint32_t n)
{
    LodMesh mesh;
    mesh.attribute_count = 1;
    mesh.attribute_weights = {1.0f};
    for (uint32_t y = 0; y < n; ++y)
        for (uint32_t x = 0; x < n; ++x) {
            const uint32_t a = mesh.vertex_count();
            for (const auto& [dx, dy] : {std::pair {0, 0}, std::pair {1, 0}, std::pair {0, 1}, std::pair {1, 1}}) {
                mesh.positions.insert(mesh.positions.end(), {float(x + dx), float(y + dy), 0.0f});
                mesh.attributes.push_back(float((x * 7 + y * 3) % 5) / 4.0f);
            }
            mesh.indices.insert(mesh.indices.end(), {a, a + 1, a + 3, a, a + 3, a + 2});
        }
    return mesh;
}

// A request through the plain codec path for `mesh` (extended when it has locks).
std::vector<unsigned char> request_for(const LodMesh& mesh, uint32_t target_index_count, float error, uint32_t options)
{
    return qova::encode_request(mesh, LodSettings {target_index_count, error, options});
}

TEST(ExtFilter, WithoutFlagsItAnswersWhatThePlainFilterDoes)
{
    LodMesh mesh = qova::make_capsule_mesh(24, 16, 5);
    const LodSettings settings {mesh.index_count() / 4 / 3 * 3, 0.05f, 0x41};
    const ChildResult plain = qova::run_child(QOVA_FILTER_PATH, qova::encode_request(mesh, settings), {});
    mesh.vertex_lock.assign(mesh.vertex_count(), 0);
    const ChildResult extended = run_ext_filter(qova::encode_request(mesh, settings));
    expect_success(extended, mesh.vertex_count());
    ASSERT_EQ(plain.exit_status, 0) << plain.err;
    EXPECT_EQ(extended.out, plain.out);
}

// A heavy reduction of a grid drops most inner vertices; one of them, locked,
// is still there and never moved into another (its index stays referenced).
TEST(ExtFilter, ALockedVertexSurvivesAReductionThatRemovesItUnlocked)
{
    LodMesh mesh = qova::make_grid_mesh(20, 20, 2);
    const uint32_t target = mesh.index_count() / 20 / 3 * 3;
    mesh.vertex_lock.assign(mesh.vertex_count(), 0);
    const qova::LodResponse unlocked = expect_success(run_ext_filter(request_for(mesh, target, 1.0f, 0)), mesh.vertex_count());
    // Inner vertices (not on the grid's border) the unlocked run removed.
    std::vector<uint32_t> removed;
    for (uint32_t y = 1; y + 1 < 20; ++y)
        for (uint32_t x = 1; x + 1 < 20; ++x)
            if (!references(unlocked, y * 20 + x))
                removed.push_back(y * 20 + x);
    ASSERT_GE(removed.size(), 3u);
    for (const uint32_t vertex : {removed.front(), removed[removed.size() / 2], removed.back()}) {
        SCOPED_TRACE(vertex);
        mesh.vertex_lock.assign(mesh.vertex_count(), 0);
        mesh.vertex_lock[vertex] = qova::kVertexLock;
        const qova::LodResponse locked =
            expect_success(run_ext_filter(request_for(mesh, target, 1.0f, 0)), mesh.vertex_count());
        EXPECT_TRUE(references(locked, vertex));
        EXPECT_LE(locked.indices.size(), unlocked.indices.size() + 6 * 3);
    }
}

// Seams hold a reduction back; Permissive lets it collapse across them,
// except at protected vertices, and protecting every vertex gives the strict
// result back. Protect without Permissive changes nothing.
TEST(ExtFilter, PermissiveCollapsesAcrossSeamsExceptAtProtectedVertices)
{
    LodMesh mesh = make_island_grid(8);
    const uint32_t target = mesh.index_count() / 8 / 3 * 3;
    const auto run = [&](uint32_t options) {
        return expect_success(run_ext_filter(request_for(mesh, target, 1.0f, options)), mesh.vertex_count());
    };
    mesh.vertex_lock.assign(mesh.vertex_count(), 0);
    const qova::LodResponse strict = run(0);
    const qova::LodResponse permissive = run(qova::kOptionPermissive);
    mesh.vertex_lock.assign(mesh.vertex_count(), qova::kVertexProtect);
    const qova::LodResponse all_protected = run(qova::kOptionPermissive);
    const qova::LodResponse protect_alone = run(0);
    // The middle island's four corners protected, the rest free.
    mesh.vertex_lock.assign(mesh.vertex_count(), 0);
    const uint32_t middle = 4 * (4 * 8 + 4);
    for (uint32_t k = 0; k < 4; ++k)
        mesh.vertex_lock[middle + k] = qova::kVertexProtect;
    const qova::LodResponse one_protected = run(qova::kOptionPermissive);

    EXPECT_GT(strict.indices.size(), 2 * size_t(target));
    EXPECT_LE(permissive.indices.size(), size_t(target));
    EXPECT_EQ(all_protected.indices, strict.indices);
    EXPECT_EQ(protect_alone.indices, strict.indices);
    size_t middle_kept_unprotected = 0;
    for (uint32_t k = 0; k < 4; ++k) {
        middle_kept_unprotected += references(permissive, middle + k);
        EXPECT_TRUE(references(one_protected, middle + k)) << k;
    }
    EXPECT_LT(middle_kept_unprotected, 4u);
}

// Every option the extended request takes runs, with lock bytes of both kinds.
TEST(ExtFilter, TakesEachOfItsOptions)
{
    LodMesh mesh = qova::make_grid_mesh(12, 10, 2);
    mesh.vertex_lock.assign(mesh.vertex_count(), 0);
    mesh.vertex_lock[30] = qova::kVertexLock;
    mesh.vertex_lock[31] = qova::kVertexProtect;
    mesh.vertex_lock[32] = qova::kVertexLock | qova::kVertexProtect;
    for (const uint32_t options : {0x01u, 0x08u, 0x10u, 0x20u, 0x40u, 0x79u}) {
        SCOPED_TRACE(options);
        const qova::LodResponse response =
            expect_success(run_ext_filter(request_for(mesh, mesh.index_count() / 4 / 3 * 3, 0.5f, options)),
                mesh.vertex_count());
        EXPECT_TRUE(references(response, 30));
    }
}

struct RefusedCase {
    const char* name;
    std::function<void(std::vector<unsigned char>&)> change;
    const char* message;
};

void PrintTo(const RefusedCase& c, std::ostream* out)
{
    *out << c.name;
}

class ExtFilterRefuses : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(ExtFilterRefuses, WithItsOneLineAndStatus2)
{
    LodMesh mesh = qova::make_grid_mesh(6, 5, 2);
    mesh.vertex_lock.assign(mesh.vertex_count(), qova::kVertexLock);
    std::vector<unsigned char> bytes = request_for(mesh, 30, 0.05f, 0);
    ASSERT_EQ(bytes.size(), qova::kRequestHeaderBytes + 12 * 30 + 4 * 30 * 2 + 4 * 2 + 4 * mesh.index_count() + 30);
    GetParam().change(bytes);
    const ChildResult run = run_ext_filter(bytes);
    EXPECT_EQ(run.term_signal, 0);
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_EQ(run.err, std::string("qova-character-lod-ext: ") + GetParam().message + "\n");
    EXPECT_TRUE(run.out.empty());
}

void set_u32(std::vector<unsigned char>& bytes, size_t at, uint32_t value)
{
    for (size_t k = 0; k < 4; ++k)
        bytes[at + k] = static_cast<unsigned char>(value >> (8 * k));
}

INSTANTIATE_TEST_SUITE_P(Cases, ExtFilterRefuses,
    ::testing::Values(
        RefusedCase {"plain_magic", [](auto& b) { b[7] = '1'; }, "request header is invalid"},
        RefusedCase {"version_2", [](auto& b) { set_u32(b, 8, 2); }, "request limits or simplification settings are invalid"},
        RefusedCase {"option_sparse", [](auto& b) { set_u32(b, 28, 0x02); }, "request limits or simplification settings are invalid"},
        RefusedCase {"option_absolute_error", [](auto& b) { set_u32(b, 28, 0x04); }, "request limits or simplification settings are invalid"},
        RefusedCase {"option_above_0x40", [](auto& b) { set_u32(b, 28, 0x80); }, "request limits or simplification settings are invalid"},
        RefusedCase {"lock_value_4", [](auto& b) { b.back() = 4; }, "vertex lock flags must be 0 to 3"},
        RefusedCase {"lock_value_255_first", [](auto& b) { b[b.size() - 30] = 255; }, "vertex lock flags must be 0 to 3"},
        RefusedCase {"lock_section_short", [](auto& b) { b.pop_back(); }, "request length is not canonical"},
        RefusedCase {"no_lock_section", [](auto& b) { b.resize(b.size() - 30); }, "request length is not canonical"},
        RefusedCase {"trailing_byte", [](auto& b) { b.push_back(0); }, "request length is not canonical"},
        // Index checks come before the lock bytes are looked at.
        RefusedCase {"index_out_of_range", [](auto& b) { set_u32(b, b.size() - 30 - 4, 30); }, "an index exceeds the vertex count"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

TEST(ExtFilter, ThePlainFilterRefusesAnExtendedRequest)
{
    LodMesh mesh = qova::make_grid_mesh(6, 5, 2);
    mesh.vertex_lock.assign(mesh.vertex_count(), 0);
    const ChildResult run = qova::run_child(QOVA_FILTER_PATH, request_for(mesh, 30, 0.05f, 0), {});
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_EQ(run.err, "qova-character-lod: request header is invalid\n");
}

// The codec: the extended layout written out by hand for a small mesh.
TEST(ExtRequestCodec, WritesTheExtendedLayout)
{
    LodMesh mesh;
    mesh.positions = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
    mesh.attributes = {0.5f, -2.0f, 4.0f, 8.0f};
    mesh.attribute_weights = {0.25f};
    mesh.attribute_count = 1;
    mesh.indices = {0, 1, 2, 0, 3, 1};
    mesh.vertex_lock = {1, 0, 2, 3};

    std::vector<unsigned char> expected = {'Q', 'O', 'V', 'A', 'L', 'O', 'D', 'X'};
    for (const uint32_t word : {1u, 4u, 6u, 1u, 3u, 0x21u})
        qova::append_u32(expected, word);
    qova::append_f32(expected, 0.125f);
    for (const float value : {0.f, 0.f, 0.f, 1.f, 0.f, 0.f, 0.f, 1.f, 0.f, 0.f, 0.f, 1.f, 0.5f, -2.0f, 4.0f, 8.0f, 0.25f})
        qova::append_f32(expected, value);
    for (const uint32_t index : {0u, 1u, 2u, 0u, 3u, 1u})
        qova::append_u32(expected, index);
    expected.insert(expected.end(), {1, 0, 2, 3});

    EXPECT_EQ(qova::encode_request(mesh, LodSettings {3, 0.125f, 0x21}), expected);

    // The same in two pieces, as the tool sends a part's levels.
    const qova::RequestHeader header = qova::request_header_for(mesh, LodSettings {3, 0.125f, 0x21});
    std::vector<unsigned char> pieces = qova::encode_request_header(header);
    qova::append_request_body(pieces, mesh, header.extended);
    EXPECT_EQ(pieces, expected);

    // Without lock bytes, an option only the extended program takes still
    // makes the request extended, its lock section all zero.
    mesh.vertex_lock.clear();
    std::vector<unsigned char> no_locks = qova::encode_request(mesh, LodSettings {3, 0.125f, 0x21});
    std::fill(expected.end() - 4, expected.end(), 0);
    EXPECT_EQ(no_locks, expected);
}

TEST(ExtRequestCodec, OnlyLocksOrOptionsThePlainFilterRefusesMakeARequestExtended)
{
    LodMesh mesh = qova::make_tetrahedron_mesh();
    struct Case {
        bool locks;
        uint32_t options;
        bool extended;
    };
    for (const Case c : {Case {false, 0x00, false}, Case {false, 0x41, false}, Case {false, 0x08, true},
             Case {false, 0x10, true}, Case {false, 0x20, true}, Case {true, 0x00, true}, Case {true, 0x41, true}}) {
        SCOPED_TRACE(std::to_string(c.locks) + " " + std::to_string(c.options));
        mesh.vertex_lock.assign(c.locks ? mesh.vertex_count() : 0, 0);
        EXPECT_EQ(qova::is_extended_request(mesh, c.options), c.extended);
        const std::vector<unsigned char> bytes = request_for(mesh, 6, 0.5f, c.options);
        EXPECT_EQ(bytes[7], c.extended ? 'X' : '1');
        EXPECT_EQ(bytes.size(), 36 + 4 * (12 + 4 + 1 + 12) + (c.extended ? 4 : 0));
    }
}

#ifdef QOVA_WITH_MESH_TOOL

qova::PartRequest part_request(const LodMesh& mesh, uint32_t options)
{
    qova::PartRequest request;
    const qova::RequestHeader header = qova::request_header_for(mesh, LodSettings {mesh.index_count() / 2 / 3 * 3, 0.5f, options});
    request.header = qova::encode_request_header(header);
    auto body = std::make_shared<std::vector<unsigned char>>();
    qova::append_request_body(*body, mesh, header.extended);
    request.body = std::move(body);
    request.extended = header.extended;
    request.vertex_count = header.vertex_count;
    request.index_count = header.index_count;
    request.target_index_count = header.target_index_count;
    request.triangles = header.index_count / 3;
    return request;
}

// The tool's runs send each request to its program: plain to the filter,
// extended to the extended one, and an extended request with none to run it
// fails with a line saying so.
TEST(ExtFilterRuns, EachRequestGoesToItsProgram)
{
    LodMesh plain = qova::make_grid_mesh(10, 8, 2), locked = plain;
    locked.vertex_lock.assign(locked.vertex_count(), 0);
    locked.vertex_lock[44] = qova::kVertexLock;

    std::vector<qova::PartRequest> requests = {part_request(plain, 0), part_request(locked, 0)};
    qova::FilterRunSettings settings;
    settings.filter = QOVA_FILTER_PATH;
    settings.ext_filter = QOVA_EXT_FILTER_PATH;
    std::vector<qova::FilterRun> runs = qova::run_filters(requests, settings);
    ASSERT_EQ(runs.size(), 2u);
    for (const qova::FilterRun& run : runs)
        EXPECT_TRUE(run.done) << run.problem;

    // Swapped, each program refuses the other's request.
    requests = {part_request(plain, 0), part_request(locked, 0)};
    std::swap(settings.filter, settings.ext_filter);
    settings.workers = 1;
    runs = qova::run_filters(requests, settings);
    EXPECT_FALSE(runs[0].done);
    EXPECT_NE(runs[0].problem.find("request header is invalid"), std::string::npos) << runs[0].problem;

    requests = {part_request(locked, 0x20)};
    settings.filter = QOVA_FILTER_PATH;
    settings.ext_filter.clear();
    runs = qova::run_filters(requests, settings);
    EXPECT_FALSE(runs[0].done);
    EXPECT_NE(runs[0].problem.find("needs qova-character-lod-ext"), std::string::npos) << runs[0].problem;
}

TEST(ExtFilterRuns, TheExtendedProgramIsChosenAsTheFilterIs)
{
    std::string filter, ext_filter, problem;
    // Given both: both, checked.
    ASSERT_TRUE(qova::choose_filters(QOVA_FILTER_PATH, QOVA_EXT_FILTER_PATH, &filter, &ext_filter, &problem)) << problem;
    EXPECT_EQ(ext_filter, QOVA_EXT_FILTER_PATH);
    // A filter given alone runs everything.
    ASSERT_TRUE(qova::choose_filters(QOVA_FILTER_PATH, "", &filter, &ext_filter, &problem)) << problem;
    EXPECT_EQ(ext_filter, "");
    // An extended program that cannot run is refused before any work.
    EXPECT_FALSE(qova::choose_filters(QOVA_FILTER_PATH, "/nonexistent/qova-character-lod-ext", &filter, &ext_filter,
        &problem));
    EXPECT_EQ(problem, "cannot run /nonexistent/qova-character-lod-ext: not an executable file");
}

TEST(ExtFilterRuns, TheToolRefusesAnExtendedProgramItCannotRun)
{
    // One file and a folder run: the folder holds the same file.
    qova::testing::ScratchDir scratch;
    const std::string in = scratch.path() + "/in", out = scratch.path() + "/out";
    std::filesystem::create_directory(in);
    const std::string text = "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";
    ASSERT_TRUE(qova::testing::write_file(in + "/model.obj", text.data(), text.size()));
    for (const std::vector<std::string>& arguments :
        {std::vector<std::string> {"--ext-filter", in, in + "/model.obj", out + ".obj"},
            std::vector<std::string> {"--ext-filter", in, in, out}}) {
        const ChildResult run = qova::testing::run_tool(arguments);
        qova::testing::expect_one_failure_line(run, "cannot run " + in + ": not an executable file");
        EXPECT_FALSE(std::filesystem::exists(out + ".obj"));
        EXPECT_FALSE(std::filesystem::exists(out));
    }
}

#endif

} // namespace
