// qova-character-lod-ext as its callers see it: the extended request (the
// plain one, then a lock byte per vertex) in, the plain response or one
// failure line out; with --serve, several in turn; the codec's extended
// encoding; and the tool sending extended requests to it.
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
#include <chrono>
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

// --serve: requests in frames (a 64-bit length, then the request), each
// answered by a frame (status, 64-bit length, then the response or the line).
void append_frame(std::vector<unsigned char>& stream, const std::vector<unsigned char>& request, uint64_t length)
{
    for (int k = 0; k < 8; ++k)
        stream.push_back(static_cast<unsigned char>(length >> (8 * k)));
    stream.insert(stream.end(), request.begin(), request.end());
}

struct ServedAnswer {
    uint32_t status = 0;
    std::vector<unsigned char> bytes;
};

std::vector<ServedAnswer> read_answers(const std::vector<unsigned char>& out)
{
    std::vector<ServedAnswer> answers;
    size_t at = 0;
    auto load = [&](size_t bytes) {
        uint64_t value = 0;
        for (size_t k = 0; k < bytes; ++k)
            value |= uint64_t(out[at + k]) << (8 * k);
        at += bytes;
        return value;
    };
    while (at + 12 <= out.size()) {
        ServedAnswer answer;
        answer.status = uint32_t(load(4));
        const uint64_t length = load(8);
        if (length > out.size() - at)
            break;
        answer.bytes.assign(out.begin() + std::ptrdiff_t(at), out.begin() + std::ptrdiff_t(at + length));
        at += size_t(length);
        answers.push_back(std::move(answer));
    }
    EXPECT_EQ(at, out.size()) << "the answers end inside a frame";
    return answers;
}

// A grid with a lock byte for every vertex, one of them set: an extended request.
LodMesh locked_grid(uint32_t width, uint32_t height)
{
    LodMesh mesh = qova::make_grid_mesh(width, height, 2);
    mesh.vertex_lock.assign(mesh.vertex_count(), 0);
    mesh.vertex_lock[width + 1] = qova::kVertexLock;
    return mesh;
}

ChildResult serve(const std::vector<unsigned char>& stream)
{
    qova::ChildOptions options;
    options.arguments = {"--serve"};
    ChildResult run = qova::run_child(QOVA_EXT_FILTER_PATH, stream, options);
    EXPECT_TRUE(run.started) << run.error;
    return run;
}

// Each frame is answered as a run of its own answers the same request:
// responses byte for byte, a refusal with the same line, and a refused
// request does not end the program.
TEST(ExtFilterServes, EachFrameAsARunOfItsOwn)
{
    LodMesh locked = make_island_grid(6);
    locked.vertex_lock.assign(locked.vertex_count(), 0);
    locked.vertex_lock[8] = qova::kVertexLock;
    const LodMesh grid = locked_grid(12, 10);
    std::vector<unsigned char> broken = request_for(grid, 60, 0.05f, 0);
    broken[0] = 'X';
    const std::vector<std::vector<unsigned char>> requests = {request_for(locked, 36, 1.0f, 0),
        request_for(grid, 60, 0.05f, 0x100), broken, request_for(grid, 120, 0.5f, 0x20 | 0x100),
        request_for(locked, 24, 1.0f, 0x01)};
    std::vector<unsigned char> stream;
    for (const std::vector<unsigned char>& request : requests)
        append_frame(stream, request, request.size());

    const ChildResult served = serve(stream);
    EXPECT_EQ(served.exit_status, 0) << served.err;
    EXPECT_TRUE(served.err.empty()) << served.err;
    const std::vector<ServedAnswer> answers = read_answers(served.out);
    ASSERT_EQ(answers.size(), requests.size());
    for (size_t k = 0; k < requests.size(); ++k) {
        SCOPED_TRACE(k);
        const ChildResult alone = run_ext_filter(requests[k]);
        EXPECT_EQ(alone.exit_status, k == 2 ? 2 : 0) << alone.err;
        if (alone.exit_status == 0) {
            EXPECT_EQ(answers[k].status, 0u);
            EXPECT_EQ(answers[k].bytes, alone.out);
        } else {
            EXPECT_EQ(answers[k].status, 2u);
            EXPECT_EQ(std::string(answers[k].bytes.begin(), answers[k].bytes.end()) + "\n", alone.err);
        }
    }
}

// Input that ends inside a frame, or a frame longer than any request that
// then ends, leaves nothing to answer in step: the frames before are answered
// and the program ends with one line and status 2.
TEST(ExtFilterServes, InputEndingInsideAFrameEndsItWithOneLine)
{
    const std::vector<unsigned char> request = request_for(locked_grid(8, 8), 60, 0.05f, 0);
    for (const uint64_t stated : {uint64_t(request.size() + 100), uint64_t(1) << 40}) {
        SCOPED_TRACE(stated);
        std::vector<unsigned char> stream;
        append_frame(stream, request, request.size());
        append_frame(stream, request, stated);
        const ChildResult served = serve(stream);
        EXPECT_EQ(served.exit_status, 2);
        EXPECT_EQ(served.err, "qova-character-lod-ext: input ended inside a request frame\n");
        const std::vector<ServedAnswer> answers = read_answers(served.out);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].status, 0u);
        EXPECT_EQ(answers[0].bytes, run_ext_filter(request).out);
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

// The tool keeps qova-character-lod-ext running and sends it a run's
// requests in turn (--serve); its answers are those of one run per request,
// which a program by another name (here a link to it) still gets.
TEST(ExtFilterRuns, ServedRequestsAreAnsweredAsRunsOfTheirOwn)
{
    qova::testing::ScratchDir scratch;
    const std::string once = scratch.path() + "/ext-once";
    std::filesystem::create_symlink(QOVA_EXT_FILTER_PATH, once);
    LodMesh locked = qova::make_grid_mesh(14, 12, 2);
    locked.vertex_lock.assign(locked.vertex_count(), 0);
    locked.vertex_lock[40] = qova::kVertexLock;
    const LodMesh islands = make_island_grid(5);
    auto requests = [&] {
        return std::vector<qova::PartRequest> {part_request(locked, 0), part_request(islands, 0x20),
            part_request(locked, 0x01), part_request(islands, 0), part_request(locked, 0x20)};
    };
    for (const unsigned workers : {1u, 3u}) {
        SCOPED_TRACE(workers);
        qova::FilterRunSettings settings;
        settings.filter = QOVA_FILTER_PATH;
        settings.workers = workers;
        settings.ext_filter = QOVA_EXT_FILTER_PATH;
        std::vector<qova::PartRequest> served_requests = requests();
        const std::vector<qova::FilterRun> served = qova::run_filters(served_requests, settings);
        settings.ext_filter = once;
        std::vector<qova::PartRequest> alone_requests = requests();
        const std::vector<qova::FilterRun> alone = qova::run_filters(alone_requests, settings);
        ASSERT_EQ(served.size(), alone.size());
        for (size_t k = 0; k < served.size(); ++k) {
            SCOPED_TRACE(k);
            EXPECT_TRUE(served[k].done) << served[k].problem;
            EXPECT_TRUE(alone[k].done) << alone[k].problem;
            EXPECT_EQ(served[k].lod.indices, alone[k].lod.indices);
            EXPECT_EQ(served[k].lod.error, alone[k].lod.error);
        }
    }
}

// A served filter that ends inside a request (a crash, its memory gone),
// stops answering or answers out of step fails that request with one line,
// as a run of its own would, and is not used again.
TEST(ExtFilterRuns, AServedFilterThatFailsFailsItsRequestWithOneLine)
{
    struct Case {
        const char* name;
        const char* body;
        const char* problem;
    };
    const Case cases[] = {
        {"crash", "head -c 8 >/dev/null\nkill -SEGV $$\n", "the filter was ended by signal 11 (SIGSEGV)"},
        {"memory", "head -c 8 >/dev/null\necho 'qova-character-lod-ext: not enough memory for the request' >&2\nexit 2\n",
            "qova-character-lod-ext: not enough memory for the request"},
        {"stuck", "sleep 30\n", "the filter did not finish within 0.5 s (--timeout) and was ended"},
        {"unframed", "head -c 8 >/dev/null\nprintf 'not a frame!'\nsleep 30\n",
            "watching the filter failed (its answer is not framed as a served filter's) and it was ended"},
    };
    const LodMesh grid = qova::make_grid_mesh(8, 8, 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qova::testing::ScratchDir scratch;
        const std::string program = scratch.path() + "/qova-character-lod-ext";
        const std::string script =
            std::string("#!/bin/sh\n[ \"$1\" = --serve ] || { echo 'started without --serve' >&2; exit 9; }\n") + c.body;
        ASSERT_TRUE(qova::testing::write_file(program, script.data(), script.size()));
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        qova::FilterRunSettings settings;
        settings.filter = QOVA_FILTER_PATH;
        settings.ext_filter = program;
        settings.workers = 1;
        settings.timeout_seconds = 0.5;
        std::vector<qova::PartRequest> requests = {part_request(grid, 0x20), part_request(grid, 0x20)};
        const auto started = std::chrono::steady_clock::now();
        const std::vector<qova::FilterRun> runs = qova::run_filters(requests, settings);
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 10.0);
        EXPECT_TRUE(runs[0].ran);
        EXPECT_FALSE(runs[0].done);
        EXPECT_FALSE(runs[0].vanished);
        EXPECT_EQ(runs[0].problem, c.problem);
        EXPECT_FALSE(runs[1].ran) << "the run stops at its first failure";
    }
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
