// The filter as its callers see it: bytes on standard input, a response or one
// failure line out, and the exit status.
#include "address_space.h"
#include "child_process.h"
#include "js_peer.h"
#include "lod_wire.h"
#include "synthetic_mesh.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

namespace {

using qova::ChildOptions;
using qova::ChildResult;
using qova::LodMesh;
using qova::LodSettings;
using qova::RequestHeader;

constexpr size_t kInputBound = 268435456;

ChildResult run_filter(const std::vector<unsigned char>& input, const ChildOptions& options = {})
{
    ChildResult run = qova::run_child(QOVA_FILTER_PATH, input, options);
    EXPECT_TRUE(run.started) << run.error;
    return run;
}

// A failed run: status 2, no signal, nothing on standard output, exactly this one line on standard error.
void expect_failure(const ChildResult& run, const std::string& message, bool stdout_empty = true)
{
    EXPECT_EQ(run.term_signal, 0);
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_EQ(run.err, "qova-character-lod: " + message + "\n");
    if (stdout_empty) {
        EXPECT_TRUE(run.out.empty()) << run.out.size() << " bytes on standard output";
    }
}

qova::LodResponse expect_success(const ChildResult& run)
{
    qova::LodResponse response;
    EXPECT_EQ(run.term_signal, 0);
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_TRUE(run.err.empty()) << run.err;
    std::string problem;
    EXPECT_TRUE(qova::decode_response(run.out.data(), run.out.size(), response, &problem)) << problem;
    return response;
}

// A small valid request, the base that each malformed case changes one thing in.
struct Request {
    LodMesh mesh = qova::make_grid_mesh(6, 5, 2);
    RequestHeader header;
    Request() { header = qova::request_header_for(mesh, LodSettings{30, 0.05f, 0}); }
    std::vector<unsigned char> bytes() const { return qova::encode_request(header, mesh); }
};

float next_float_above(float value)
{
    return std::nextafter(value, std::numeric_limits<float>::infinity());
}

struct MalformedCase {
    const char* name;
    std::function<std::vector<unsigned char>()> make;
    const char* message;
};

void PrintTo(const MalformedCase& c, std::ostream* out)
{
    *out << c.name;
}

std::vector<unsigned char> with(const std::function<void(Request&)>& change)
{
    Request request;
    change(request);
    return request.bytes();
}

// Every array of this one is longer than the 4,096 values the filter copies
// and checks at a time, so a bad last value is in a later block.
std::vector<unsigned char> with_large(const std::function<void(Request&)>& change)
{
    Request request;
    request.mesh = qova::make_grid_mesh(50, 40, 3);
    request.header = qova::request_header_for(request.mesh, LodSettings {300, 0.05f, 0});
    EXPECT_GT(request.mesh.attributes.size(), 4096u);
    change(request);
    return request.bytes();
}

const char kHeader[] = "request header is invalid";
const char kSettings[] = "request limits or simplification settings are invalid";
const char kLength[] = "request length is not canonical";
const char kPositions[] = "positions must be finite";
const char kAttributes[] = "attributes must be finite";
const char kWeights[] = "attribute weights must be finite and non-negative";
const char kNoWeight[] = "at least one attribute weight is required";
const char kIndex[] = "an index exceeds the vertex count";

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

std::vector<MalformedCase> malformed_cases()
{
    return {
        {"empty", [] { return std::vector<unsigned char>(); }, kHeader},
        {"35_bytes", [] { auto b = Request().bytes(); b.resize(35); return b; }, kHeader},
        {"wrong_magic", [] { auto b = Request().bytes(); b[7] = '2'; return b; }, kHeader},
        {"header_only", [] { auto b = Request().bytes(); b.resize(36); return b; }, kLength},
        {"version_2", [] { return with([](Request& r) { r.header.version = 2; }); }, kSettings},
        {"vertex_count_2", [] { return with([](Request& r) { r.header.vertex_count = 2; }); }, kSettings},
        {"vertex_count_1000001", [] { return with([](Request& r) { r.header.vertex_count = 1000001; }); }, kSettings},
        {"index_count_6000003", [] { return with([](Request& r) { r.header.index_count = 6000003; }); }, kSettings},
        {"index_count_not_triangles", [] { return with([](Request& r) { r.header.index_count = 31; }); }, kSettings},
        {"attribute_count_0", [] { return with([](Request& r) { r.header.attribute_count = 0; }); }, kSettings},
        {"attribute_count_33", [] { return with([](Request& r) { r.header.attribute_count = 33; }); }, kSettings},
        {"target_0", [] { return with([](Request& r) { r.header.target_index_count = 0; }); }, kSettings},
        {"target_4", [] { return with([](Request& r) { r.header.target_index_count = 4; }); }, kSettings},
        {"target_above_index_count",
            [] { return with([](Request& r) { r.header.target_index_count = r.header.index_count + 3; }); }, kSettings},
        {"option_0x02", [] { return with([](Request& r) { r.header.options = 0x02; }); }, kSettings},
        {"option_0x10", [] { return with([](Request& r) { r.header.options = 0x10 | 0x01; }); }, kSettings},
        {"target_error_above_1",
            [] { return with([](Request& r) { r.header.target_error = next_float_above(1.0f); }); }, kSettings},
        {"target_error_negative", [] { return with([](Request& r) { r.header.target_error = -1e-30f; }); }, kSettings},
        {"target_error_infinite", [] { return with([](Request& r) { r.header.target_error = kInf; }); }, kSettings},
        {"target_error_nan", [] { return with([](Request& r) { r.header.target_error = kNaN; }); }, kSettings},
        // Limits are checked before the length.
        {"limit_and_length_broken",
            [] { auto b = with([](Request& r) { r.header.attribute_count = 33; }); b.pop_back(); return b; },
            kSettings},
        {"one_byte_short", [] { auto b = Request().bytes(); b.pop_back(); return b; }, kLength},
        {"one_byte_extra", [] { auto b = Request().bytes(); b.push_back(0); return b; }, kLength},
        // The largest mesh the limits allow, claimed by a 64-byte request: its limits pass, its length does not.
        {"largest_mesh_claimed",
            [] {
                auto b = with([](Request& r) {
                    r.header.vertex_count = 1000000;
                    r.header.index_count = 6000000;
                    r.header.attribute_count = 32;
                    r.header.target_index_count = 6000000;
                    r.header.options = 0x41;
                    r.header.target_error = 1.0f;
                });
                b.resize(64);
                return b;
            },
            kLength},
        // Positions before attributes before weights before indices; the first bad value wins.
        {"nan_in_last_position_with_everything_bad",
            [] {
                return with([](Request& r) {
                    r.mesh.positions.back() = kNaN;
                    r.mesh.attributes[0] = kInf;
                    r.mesh.attribute_weights = {-1.0f, 0.0f};
                    r.mesh.indices[0] = 9999;
                });
            },
            kPositions},
        {"infinite_position", [] { return with([](Request& r) { r.mesh.positions[4] = -kInf; }); }, kPositions},
        {"infinite_attribute_with_bad_weights",
            [] {
                return with([](Request& r) {
                    r.mesh.attributes.back() = -kInf;
                    r.mesh.attribute_weights = {kNaN, kNaN};
                });
            },
            kAttributes},
        {"nan_attribute", [] { return with([](Request& r) { r.mesh.attributes[3] = kNaN; }); }, kAttributes},
        {"weights_0_and_minus_1",
            [] { return with([](Request& r) { r.mesh.attribute_weights = {0.0f, -1.0f}; }); }, kWeights},
        {"weight_infinite", [] { return with([](Request& r) { r.mesh.attribute_weights = {1.0f, kInf}; }); }, kWeights},
        {"weight_nan_before_bad_index",
            [] {
                return with([](Request& r) {
                    r.mesh.attribute_weights = {kNaN, 1.0f};
                    r.mesh.indices[0] = 9999;
                });
            },
            kWeights},
        {"weights_all_zero", [] { return with([](Request& r) { r.mesh.attribute_weights = {0.0f, 0.0f}; }); },
            kNoWeight},
        {"weights_all_negative_zero",
            [] { return with([](Request& r) { r.mesh.attribute_weights = {-0.0f, -0.0f}; }); }, kNoWeight},
        {"index_equal_to_vertex_count",
            [] { return with([](Request& r) { r.mesh.indices.back() = r.mesh.vertex_count(); }); }, kIndex},
        {"index_all_ones", [] { return with([](Request& r) { r.mesh.indices[7] = 0xFFFFFFFFu; }); }, kIndex},
        // The last value of each array, past the first block the filter checks.
        {"large_nan_in_last_position", [] { return with_large([](Request& r) { r.mesh.positions.back() = kNaN; }); },
            kPositions},
        {"large_infinite_last_attribute",
            [] { return with_large([](Request& r) { r.mesh.attributes.back() = kInf; }); }, kAttributes},
        {"large_last_index_equal_to_vertex_count",
            [] { return with_large([](Request& r) { r.mesh.indices.back() = r.mesh.vertex_count(); }); }, kIndex},
    };
}

class Malformed : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(Malformed, FailsWithItsLine)
{
    expect_failure(run_filter(GetParam().make()), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Requests, Malformed, ::testing::ValuesIn(malformed_cases()),
    [](const ::testing::TestParamInfo<MalformedCase>& info) { return std::string(info.param.name); });

// Values at the edge of every rule are accepted.
TEST(Filter, AcceptsEveryRuleAtItsEdge)
{
    const std::vector<std::function<void(Request&)>> edges = {
        [](Request& r) { r.header.target_index_count = r.header.index_count; },
        [](Request& r) { r.header.options = 0x41; },
        [](Request& r) { r.header.options = 0x01; },
        [](Request& r) { r.header.options = 0x40; },
        [](Request& r) { r.header.target_error = 1.0f; },
        [](Request& r) { r.header.target_error = 0.0f; },
        [](Request& r) { r.header.target_error = -0.0f; },
        [](Request& r) { r.header.target_error = std::numeric_limits<float>::denorm_min(); },
        [](Request& r) { r.mesh.attribute_weights = {0.0f, 0.5f}; },
        [](Request& r) { r.mesh.attribute_weights = {-0.0f, 0.5f}; },
        [](Request& r) { r.mesh.indices.back() = r.mesh.vertex_count() - 1; },
        [](Request& r) {
            r.mesh.positions[0] = -std::numeric_limits<float>::denorm_min();
            r.mesh.attributes[0] = -std::numeric_limits<float>::max();
        },
        [](Request& r) {
            qova::set_position_attributes(r.mesh, 32, 0.25f);
            r.header.attribute_count = 32;
        },
        [](Request& r) { // a degenerate and a repeated triangle are the library's business
            r.mesh.indices.insert(r.mesh.indices.end(), {0, 0, 1, 0, 6, 1, 0, 6, 1});
            r.header.index_count = r.mesh.index_count();
        },
    };
    for (size_t k = 0; k < edges.size(); ++k) {
        SCOPED_TRACE("edge case " + std::to_string(k));
        const qova::LodResponse response = expect_success(run_filter(with(edges[k])));
        EXPECT_GE(response.indices.size(), 3u);
    }
}

struct SuccessCase {
    const char* name;
    std::function<LodMesh()> mesh;
    uint32_t target_divisor;
    float target_error;
    uint32_t options;
};

void PrintTo(const SuccessCase& c, std::ostream* out)
{
    *out << c.name;
}

class MatchesJavaScriptBuild : public ::testing::TestWithParam<SuccessCase> {};

TEST_P(MatchesJavaScriptBuild, ResponseCarriesTheLibrarysResult)
{
    const SuccessCase c = GetParam();
    const LodMesh mesh = c.mesh();
    const LodSettings settings {mesh.index_count() / c.target_divisor / 3 * 3, c.target_error, c.options};

    const ChildResult run = run_filter(qova::encode_request(mesh, settings));
    const qova::LodResponse response = expect_success(run);
    EXPECT_EQ(run.out.size(), qova::kResponseHeaderBytes + 4 * response.indices.size());

    qova::testing::SimplifyResult js;
    std::string problem;
    ASSERT_TRUE(qova::testing::simplify_with_js(mesh, settings, js, &problem)) << problem;
    EXPECT_EQ(response.indices, js.indices);
    EXPECT_EQ(std::memcmp(&response.result_error, &js.error, 4), 0) << response.result_error << " vs " << js.error;
}

INSTANTIATE_TEST_SUITE_P(Meshes, MatchesJavaScriptBuild,
    ::testing::Values(SuccessCase {"capsule_half", [] { return qova::make_capsule_mesh(64, 48, 5); }, 2, 0.01f, 0},
        SuccessCase {"capsule_tenth_regularized", [] { return qova::make_capsule_mesh(64, 48, 8); }, 10, 0.05f, 0x40},
        SuccessCase {"grid_locked_border", [] { return qova::make_grid_mesh(80, 60, 3); }, 8, 1.0f, 0x01},
        SuccessCase {"grid_32_attributes_both", [] { return qova::make_grid_mesh(50, 50, 32); }, 4, 0.2f, 0x41}),
    [](const ::testing::TestParamInfo<SuccessCase>& info) { return std::string(info.param.name); });

TEST(Filter, SingleTriangleAnswersIn32Bytes)
{
    LodMesh mesh = qova::make_tetrahedron_mesh();
    mesh.positions.resize(9);
    mesh.attributes.resize(3);
    mesh.indices = {0, 1, 2};
    const ChildResult run = run_filter(qova::encode_request(mesh, LodSettings {3, 0.0f, 0}));
    const qova::LodResponse response = expect_success(run);
    ASSERT_EQ(run.out.size(), 32u);
    EXPECT_EQ(std::memcmp(run.out.data(), "QOVALOD1\x01\0\0\0\x03\0\0\0", 16), 0);
    EXPECT_EQ(response.indices.size(), 3u);
}

TEST(Filter, ArgumentsAreIgnored)
{
    const std::vector<unsigned char> request = Request().bytes();
    const ChildResult plain = run_filter(request);
    ChildOptions options;
    options.arguments = {"--help", "-o", "/nonexistent/out", "extra"};
    const ChildResult with_arguments = run_filter(request, options);
    expect_success(plain);
    EXPECT_EQ(with_arguments.exit_status, 0);
    EXPECT_EQ(with_arguments.out, plain.out);
    EXPECT_EQ(with_arguments.err, plain.err);
}

// A closed tetrahedron with a loose enough error collapses to nothing: the library returns no triangles.
TEST(Filter, ResultBelowThreeIndicesIsRejected)
{
    const LodMesh mesh = qova::make_tetrahedron_mesh();
    const LodSettings settings {3, 1.0f, 0};
    ASSERT_LT(qova::testing::simplify_in_process(mesh, settings).indices.size(), 3u);
    expect_failure(run_filter(qova::encode_request(mesh, settings)), "simplifier returned an invalid bounded result");
}

std::vector<unsigned char> bytes_with_valid_header(size_t size)
{
    std::vector<unsigned char> bytes = Request().bytes();
    bytes.resize(size, 0);
    return bytes;
}

TEST(Filter, InputAtTheBoundIsReadAndThenJudged)
{
    expect_failure(run_filter(bytes_with_valid_header(kInputBound)), kLength);
}

TEST(Filter, InputPastTheBoundStopsReading)
{
    expect_failure(run_filter(bytes_with_valid_header(kInputBound + 1)), "input exceeds 256 MiB or could not be read");

    const std::vector<unsigned char> far_past = bytes_with_valid_header(kInputBound + (size_t(16) << 20));
    const ChildResult run = run_filter(far_past);
    expect_failure(run, "input exceeds 256 MiB or could not be read");
    EXPECT_LT(run.bytes_taken, far_past.size()) << "the filter read on past the bound";
}

// A request answered with all of its 340 triangles: a 4,100-byte response.
std::vector<unsigned char> request_with_4100_byte_response()
{
    const LodMesh mesh = qova::make_grid_mesh(11, 18, 2);
    const std::vector<unsigned char> request = qova::encode_request(mesh, LodSettings {mesh.index_count(), 0.0f, 0});
    const ChildResult run = run_filter(request);
    expect_success(run);
    EXPECT_EQ(run.out.size(), 4100u);
    return request;
}

// A small response fails only in the final flush. In a 4,100-byte one the
// last index finds the 4 KiB buffer full; that write fails and glibc drops
// the buffer with it, so the flush has nothing left to write and only the
// stream's error indicator remembers.
TEST(Filter, FullDeviceIsAWriteFailure)
{
    ChildOptions options;
    options.stdout_mode = qova::ChildStdout::kDevFull;
    expect_failure(run_filter(Request().bytes(), options), "result could not be written", false);
    expect_failure(run_filter(request_with_4100_byte_response(), options), "result could not be written", false);
}

// Under a file-size limit the write fails with EFBIG instead of the filter
// dying of SIGXFSZ: standard output is a regular file here, limited to 1 block.
TEST(Filter, FileSizeLimitIsAWriteFailureNotADeathBySignal)
{
    qova::testing::ScratchDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string output = dir.path() + "/response";
    ChildOptions options;
    options.arguments = {"-c", "ulimit -f 1 && exec \"$0\" > \"$1\"", QOVA_FILTER_PATH, output};
    const ChildResult run = qova::run_child("/bin/sh", request_with_4100_byte_response(), options);
    ASSERT_TRUE(run.started) << run.error;
    expect_failure(run, "result could not be written");
    std::vector<unsigned char> written;
    ASSERT_TRUE(qova::testing::read_file(output, written));
    EXPECT_LE(written.size(), 1024u);
}

// The filter built against a library whose answer is bent after the call
// refuses each answer the library must not give.
TEST(Filter, ResultsTheLibraryMustNotGiveAreRefused)
{
    const std::vector<unsigned char> request = Request().bytes();
    auto run_with_fault = [&](const char* fault) {
        ChildOptions options;
        options.arguments = {std::string("QOVA_INJECT_FAULT=") + fault, QOVA_FAULTY_FILTER_PATH};
        const ChildResult run = qova::run_child("/usr/bin/env", request, options);
        EXPECT_TRUE(run.started) << run.error;
        return run;
    };
    // Unbent, the test build answers as the program does.
    const ChildResult plain = run_with_fault("none");
    expect_success(plain);
    EXPECT_EQ(plain.out, run_filter(request).out);

    for (const char* fault :
        {"count_past_index_count", "count_not_whole_triangles", "error_nan", "error_infinite", "error_negative"}) {
        SCOPED_TRACE(fault);
        expect_failure(run_with_fault(fault), "simplifier returned an invalid bounded result");
    }
}

TEST(Filter, ClosedPipeIsAWriteFailureNotADeathBySignal)
{
    ChildOptions options;
    options.stdout_mode = qova::ChildStdout::kClosedPipe;
    expect_failure(run_filter(Request().bytes(), options), "result could not be written", false);
}

TEST(Filter, ClaimedMeshAllocatesNothingBeforeItsLengthPasses)
{
    SKIP_UNDER_ADDRESS_SPACE_LIMIT();
    // 32 MiB of address space holds the program but not a million-vertex mesh.
    ChildOptions options;
    options.address_space_limit = uint64_t(32) << 20;
    std::vector<unsigned char> request = with([](Request& r) {
        r.header.vertex_count = 1000000;
        r.header.index_count = 6000000;
        r.header.attribute_count = 32;
    });
    request.resize(64);
    expect_failure(run_filter(request, options), kLength);
}

TEST(Filter, MemoryThatCannotBeHadIsOneLine)
{
    SKIP_UNDER_ADDRESS_SPACE_LIMIT();
    // 24 MiB of address space holds the program and this 3.6 MB request, not
    // the simplifier's memory, on either route: the bundled one's reservation,
    // or the native library's working arrays (over 32 MiB here).
    LodMesh small = qova::make_grid_mesh(300, 300, 1);
    ChildOptions options;
    options.address_space_limit = uint64_t(24) << 20;
    expect_failure(run_filter(qova::encode_request(small, LodSettings {3000, 0.1f, 0}), options),
        "not enough memory for the request");
    // The same request refused at its last index, after every array of the filter's own is in place.
    small.indices.back() = small.vertex_count();
    expect_failure(run_filter(qova::encode_request(small, LodSettings {3000, 0.1f, 0}), options), kIndex);

    // 64 MiB is not enough for the input and decoded arrays of a 30 MiB request.
    const LodMesh big = qova::make_grid_mesh(700, 700, 8);
    options.address_space_limit = uint64_t(64) << 20;
    expect_failure(run_filter(qova::encode_request(big, LodSettings {3000, 0.1f, 0}), options),
        "not enough memory for the request");
}

// Without room for the 8 GiB guard-page reservation the simplifier runs with
// bounds checks instead: the same bytes, not a failure.
TEST(Filter, AddressSpaceLimitGivesTheSameResponse)
{
    SKIP_UNDER_ADDRESS_SPACE_LIMIT();
    const LodMesh mesh = qova::make_grid_mesh(300, 300, 8);
    const std::vector<unsigned char> request =
        qova::encode_request(mesh, LodSettings {mesh.index_count() / 4 / 3 * 3, 0.1f, 0x41});
    const ChildResult unlimited = run_filter(request);
    expect_success(unlimited);
    for (uint64_t limit_kib : {262144u, 1048576u}) {
        SCOPED_TRACE("limit " + std::to_string(limit_kib) + " KiB");
        ChildOptions options;
        options.address_space_limit = limit_kib * 1024;
        const ChildResult limited = run_filter(request, options);
        expect_success(limited);
        EXPECT_EQ(limited.out, unlimited.out);
    }
}

TEST(Filter, SameRequestSameBytes)
{
    const LodMesh mesh = qova::make_capsule_mesh(48, 40, 8);
    const std::vector<unsigned char> request = qova::encode_request(mesh, LodSettings {mesh.index_count() / 6 / 3 * 3, 0.02f, 0x41});
    const ChildResult first = run_filter(request);
    expect_success(first);
    for (int run = 0; run < 3; ++run)
        EXPECT_EQ(run_filter(request).out, first.out) << "run " << run;
}

// The decoded and result arrays are sized without zeroing, so an entry read
// before it is written would leak leftover memory into the response or decide
// a check; memcheck sees such a read where the output may not. Each request
// stops at a different point of the decode, and one runs to a response.
TEST(Filter, ReadsNothingItDidNotWrite)
{
#if defined(QOVA_SANITIZED_BUILD)
    GTEST_SKIP() << "memcheck cannot run a sanitized program";
#else
    ASSERT_STRNE(QOVA_VALGRIND, "") << "valgrind was not found when this build was configured";
    const LodMesh capsule = qova::make_capsule_mesh(48, 40, 8);
    const std::vector<unsigned char> success =
        qova::encode_request(capsule, LodSettings {capsule.index_count() / 4 / 3 * 3, 0.05f, 0x41});
    const std::vector<std::pair<std::vector<unsigned char>, std::string>> cases = {
        {success, ""},
        {with([](Request& r) { r.mesh.positions.back() = kNaN; }), kPositions},
        {with([](Request& r) { r.mesh.attributes.back() = kInf; }), kAttributes},
        {with([](Request& r) { r.mesh.attribute_weights.assign(r.mesh.attribute_weights.size(), 0.0f); }), kNoWeight},
        {with([](Request& r) { r.mesh.indices.back() = r.mesh.vertex_count(); }), kIndex},
    };
    ChildOptions memcheck;
    memcheck.arguments = {"--quiet", "--error-exitcode=99", QOVA_FILTER_PATH};
    for (const auto& [request, message] : cases) {
        SCOPED_TRACE(message.empty() ? "success" : message);
        const ChildResult checked = qova::run_child(QOVA_VALGRIND, request, memcheck);
        ASSERT_TRUE(checked.started) << checked.error;
        if (message.empty()) {
            expect_success(checked);
            EXPECT_EQ(checked.out, run_filter(request).out);
        } else {
            expect_failure(checked, message);
        }
    }
#endif
}

// Under an address-space limit each run ends the way its request must: the
// valid ones with the same response as without a limit (the bounds-checked
// translation runs where guard pages cannot be had), the bad index with its
// line, and the oversized input with its line where the 256 MiB buffer fits
// under the limit and as memory that cannot be had where it does not.
TEST(Filter, AddressSpaceLimitsEndInAResponseOrOneLine)
{
    SKIP_UNDER_ADDRESS_SPACE_LIMIT();
    const LodMesh medium = qova::make_grid_mesh(300, 300, 8);
    struct Case {
        const char* name;
        std::vector<unsigned char> request;
        const char* message_under_256_mib; // nullptr: a response
        const char* message_under_1_gib;
    };
    const std::vector<Case> cases = {
        {"small", Request().bytes(), nullptr, nullptr},
        {"medium", qova::encode_request(medium, LodSettings {medium.index_count() / 4 / 3 * 3, 0.1f, 0}), nullptr,
            nullptr},
        {"bad_index", with([](Request& r) { r.mesh.indices[0] = 9999; }), kIndex, kIndex},
        {"input_past_the_bound", bytes_with_valid_header(kInputBound + 1), "not enough memory for the request",
            "input exceeds 256 MiB or could not be read"},
    };
    for (const Case& c : cases) {
        const ChildResult unlimited = run_filter(c.request);
        for (uint64_t limit_kib : {262144u, 1048576u}) {
            SCOPED_TRACE(std::string(c.name) + ", limit " + std::to_string(limit_kib) + " KiB");
            ChildOptions options;
            options.address_space_limit = limit_kib * 1024;
            const ChildResult run = run_filter(c.request, options);
            const char* message = limit_kib == 262144u ? c.message_under_256_mib : c.message_under_1_gib;
            if (message == nullptr) {
                expect_success(run);
                EXPECT_EQ(run.out, unlimited.out);
            } else {
                expect_failure(run, message);
            }
        }
    }
}

} // namespace
