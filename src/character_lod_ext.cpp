// qova-character-lod-ext: qova-character-lod for the extended request, which
// also carries one lock byte per vertex (stay put; with Permissive, keep the
// seam) and takes the library's Prune, Regularize and Permissive options, and
// one of its own: move the kept vertices to where they serve the result best.
// Reads one request on standard input, simplifies its triangle list once with
// meshoptimizer, writes one LOD response on standard output: the plain one,
// or with moved vertices the one that also carries them. Any failure is one
// line on standard error and exit status 2.
//
// With --serve it answers several requests in turn, each framed by its length,
// so that a caller with many meshes starts it once: each answer is a frame
// holding the response, or the failure line a one-request run would have
// printed. It ends with status 0 when its input ends between frames.
//
// The run is one straight pass: intake, decode and validate, simplify, check
// the result, respond. Every value from outside is checked before the library
// sees it, and the library's answer is checked before anything is written.
#include <meshoptimizer.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr char kRequestMagic[8] = {'Q', 'O', 'V', 'A', 'L', 'O', 'D', 'X'};
constexpr char kResponseMagic[8] = {'Q', 'O', 'V', 'A', 'L', 'O', 'D', '1'};
constexpr char kMovedResponseMagic[8] = {'Q', 'O', 'V', 'A', 'L', 'O', 'D', 'V'};
constexpr uint32_t kFormatVersion = 1;

constexpr size_t kMaxInputBytes = 268435456; // 256 MiB, well above the largest valid request
constexpr size_t kChunkBytes = 16384;
// The input buffer grows fourfold (never past the bound): every regrowth copies
// and faults in all that came before, so fewer of them is most of intake's cost.
constexpr size_t kInputGrowthFactor = 4;
constexpr size_t kRequestHeaderBytes = 36;

constexpr uint32_t kMinVertexCount = 3;
constexpr uint32_t kMaxVertexCount = 1000000;
constexpr uint32_t kMinIndexCount = 3;
constexpr uint32_t kMaxIndexCount = 6000000;
constexpr uint32_t kMinAttributeCount = 1;
constexpr uint32_t kMaxAttributeCount = 32; // the most the library's attribute-aware simplifier holds
constexpr uint32_t kOptionLockBorder = 0x01;
constexpr uint32_t kOptionPrune = 0x08;
constexpr uint32_t kOptionRegularize = 0x10;
constexpr uint32_t kOptionPermissive = 0x20;
constexpr uint32_t kOptionRegularizeLight = 0x40;
// This program's own bit, never passed to the library: meshopt_simplifyWithUpdate.
constexpr uint32_t kOptionMoveVertices = 0x100;
constexpr uint32_t kLibraryOptions =
    kOptionLockBorder | kOptionPrune | kOptionRegularize | kOptionPermissive | kOptionRegularizeLight;
constexpr uint32_t kAllowedOptions = kLibraryOptions | kOptionMoveVertices;
constexpr unsigned char kVertexLock = 0x01;
constexpr unsigned char kVertexProtect = 0x02;
constexpr unsigned char kAllowedVertexFlags = kVertexLock | kVertexProtect;
constexpr float kMaxTargetError = 1.0f;

// Payload arrays are copied in blocks small enough to check while still in cache.
constexpr size_t kCopyBlockValues = 4096;
constexpr uint32_t kFloatExponentBits = 0x7f800000u; // all set: infinity or NaN

// The wire is little-endian and payload arrays are copied as they are.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "this program reads little-endian words directly");

// Options pass to the library unchanged, so its bits must be the wire's.
static_assert(meshopt_SimplifyLockBorder == kOptionLockBorder, "lock-border bit differs from the library's");
static_assert(meshopt_SimplifyPrune == kOptionPrune, "prune bit differs from the library's");
static_assert(meshopt_SimplifyRegularize == kOptionRegularize, "regularization bit differs from the library's");
static_assert(meshopt_SimplifyPermissive == kOptionPermissive, "permissive bit differs from the library's");
static_assert(meshopt_SimplifyRegularizeLight == kOptionRegularizeLight, "light-regularization bit differs");
// Lock bytes pass to the library unchanged too.
static_assert(meshopt_SimplifyVertex_Lock == kVertexLock, "vertex lock bit differs from the library's");
static_assert(meshopt_SimplifyVertex_Protect == kVertexProtect, "vertex protect bit differs from the library's");

constexpr const char kInputUnreadable[] = "input exceeds 256 MiB or could not be read";
constexpr const char kHeaderInvalid[] = "request header is invalid";
constexpr const char kSettingsInvalid[] = "request limits or simplification settings are invalid";
constexpr const char kLengthNotCanonical[] = "request length is not canonical";
constexpr const char kPositionsNotFinite[] = "positions must be finite";
constexpr const char kAttributesNotFinite[] = "attributes must be finite";
constexpr const char kWeightsInvalid[] = "attribute weights must be finite and non-negative";
constexpr const char kNoPositiveWeight[] = "at least one attribute weight is required";
constexpr const char kIndexOutOfRange[] = "an index exceeds the vertex count";
constexpr const char kVertexLockInvalid[] = "vertex lock flags must be 0 to 3";
constexpr const char kResultInvalid[] = "simplifier returned an invalid bounded result";
constexpr const char kMovedNotFinite[] = "simplifier moved a vertex to a place that is not finite";
constexpr const char kResultNotWritten[] = "result could not be written";
constexpr const char kOutOfMemory[] = "not enough memory for the request";
constexpr const char kFrameCut[] = "input ended inside a request frame";

constexpr char kServeArgument[] = "--serve";
constexpr size_t kFrameLengthBytes = 8;
constexpr uint32_t kFrameAnswered = 0;
constexpr uint32_t kFrameFailed = 2;
constexpr size_t kAnswerHeaderBytes = 12; // status, then the length of what follows
constexpr size_t kPlainResponseHeaderBytes = 20;
constexpr size_t kMovedResponseHeaderBytes = 28;
// Freed blocks go back to the system between requests: a served program's
// memory is then what its current request takes, as a fresh run's would be.
constexpr int kServedMmapThreshold = 128 * 1024;

// A std::allocator that leaves new elements uninitialized: every array below is
// overwritten right after it is sized (the result only up to the count the
// library returns), so zeroing it first would only touch every page twice.
template <typename T>
struct OverwriteAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = OverwriteAllocator<U>;
    };
    OverwriteAllocator() = default;
    template <typename U>
    OverwriteAllocator(const OverwriteAllocator<U>&) noexcept
    {
    }
    template <typename U>
    void construct(U* element) noexcept
    {
        ::new (static_cast<void*>(element)) U;
    }
};

template <typename T>
using Array = std::vector<T, OverwriteAllocator<T>>;

struct LodRequest {
    uint32_t vertex_count = 0;
    uint32_t index_count = 0;
    uint32_t attribute_count = 0;
    uint32_t target_index_count = 0;
    uint32_t options = 0;
    float target_error = 0.0f;
    Array<float> positions;
    Array<float> attributes;
    Array<float> attribute_weights;
    Array<uint32_t> indices;
    Array<unsigned char> vertex_lock;
};

// Set once by --serve: answers are then framed, failures too.
bool serving = false;

void write_u32(uint32_t value);

void write_u64(uint64_t value)
{
    write_u32(static_cast<uint32_t>(value));
    write_u32(static_cast<uint32_t>(value >> 32));
}

// When serving, the frame that comes before an answer of `length` bytes.
void begin_answer(uint32_t status, uint64_t length)
{
    static_assert(kAnswerHeaderBytes == sizeof(status) + sizeof(length), "the answer's header is its status and length");
    if (!serving)
        return;
    write_u32(status);
    write_u64(length);
}

int report_failure(const char* message)
{
    if (!serving) {
        std::fprintf(stderr, "qova-character-lod-ext: %s\n", message);
        return 2;
    }
    const std::string line = std::string("qova-character-lod-ext: ") + message;
    begin_answer(kFrameFailed, line.size());
    fwrite_unlocked(line.data(), 1, line.size(), stdout);
    return 2;
}

// Any allocation that fails, ours or the library's, ends the run here: nothing
// has reached standard output yet, since the response allocates nothing. When
// serving too: the caller sees the program end, with this line.
void report_out_of_memory()
{
    std::fprintf(stderr, "qova-character-lod-ext: %s\n", kOutOfMemory);
    std::_Exit(2);
}

// Reads standard input to its end into `input`, never holding more than kMaxInputBytes.
const char* read_all_input(std::vector<unsigned char>& input)
{
    unsigned char chunk[kChunkBytes];
    while (!std::feof(stdin)) {
        const size_t n = std::fread(chunk, 1, kChunkBytes, stdin);
        if (n > 0) {
            if (input.size() > kMaxInputBytes - n)
                return kInputUnreadable;
            if (input.capacity() - input.size() < n)
                input.reserve(std::min(kMaxInputBytes, std::max(input.size() + n, kInputGrowthFactor * input.capacity())));
            input.insert(input.end(), chunk, chunk + n);
        }
        if (std::ferror(stdin))
            return kInputUnreadable;
    }
    return nullptr;
}

uint32_t load_u32(const unsigned char* bytes)
{
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

float load_f32(const unsigned char* bytes)
{
    const uint32_t bits = load_u32(bytes);
    float value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

// Negative zero is not below zero, so it passes wherever zero does.
bool is_non_negative(float value)
{
    return std::isfinite(value) && !(value < 0.0f);
}

bool header_rules_hold(uint32_t version, const LodRequest& request)
{
    return version == kFormatVersion &&
        request.vertex_count >= kMinVertexCount && request.vertex_count <= kMaxVertexCount &&
        request.index_count >= kMinIndexCount && request.index_count <= kMaxIndexCount &&
        request.target_index_count % 3 == 0 &&
        request.target_index_count <= request.index_count &&
        request.target_index_count >= 3 &&
        request.index_count % 3 == 0 &&
        request.attribute_count >= kMinAttributeCount && request.attribute_count <= kMaxAttributeCount &&
        (request.options & ~kAllowedOptions) == 0 &&
        is_non_negative(request.target_error) && request.target_error <= kMaxTargetError;
}

uint64_t canonical_length(const LodRequest& request)
{
    const uint64_t v = request.vertex_count, i = request.index_count, a = request.attribute_count;
    return kRequestHeaderBytes + 12 * v + 4 * v * a + 4 * a + 4 * i + v;
}

bool all_finite(const float* values, size_t count)
{
    uint32_t non_finite = 0;
    for (size_t k = 0; k < count; ++k) {
        uint32_t bits;
        std::memcpy(&bits, values + k, sizeof(bits));
        non_finite |= (bits & kFloatExponentBits) == kFloatExponentBits;
    }
    return non_finite == 0;
}

// Copies `values.size()` floats from `bytes`; false if any is infinite or NaN.
bool copy_finite_floats(const unsigned char* bytes, Array<float>& values)
{
    for (size_t start = 0; start < values.size(); start += kCopyBlockValues) {
        const size_t count = std::min(kCopyBlockValues, values.size() - start);
        std::memcpy(values.data() + start, bytes + 4 * start, 4 * count);
        if (!all_finite(values.data() + start, count))
            return false;
    }
    return true;
}

// Copies `indices.size()` indices from `bytes`; false if any is not below vertex_count.
bool copy_indices_below(const unsigned char* bytes, uint32_t vertex_count, Array<uint32_t>& indices)
{
    for (size_t start = 0; start < indices.size(); start += kCopyBlockValues) {
        const size_t count = std::min(kCopyBlockValues, indices.size() - start);
        std::memcpy(indices.data() + start, bytes + 4 * start, 4 * count);
        uint32_t largest = 0;
        for (size_t k = start; k < start + count; ++k)
            largest = std::max(largest, indices[k]);
        if (largest >= vertex_count)
            return false;
    }
    return true;
}

// Copies `vertex_lock.size()` lock bytes from `bytes`; false if any has a flag
// the library does not take from us.
bool copy_vertex_flags(const unsigned char* bytes, Array<unsigned char>& vertex_lock)
{
    std::memcpy(vertex_lock.data(), bytes, vertex_lock.size());
    unsigned char all_flags = 0;
    for (unsigned char flags : vertex_lock)
        all_flags |= flags;
    return (all_flags & ~kAllowedVertexFlags) == 0;
}

// Decodes the whole input into `request`; returns the message of the first broken rule.
const char* decode_request(const std::vector<unsigned char>& input, LodRequest& request)
{
    if (input.size() < kRequestHeaderBytes || std::memcmp(input.data(), kRequestMagic, sizeof(kRequestMagic)) != 0)
        return kHeaderInvalid;

    const unsigned char* header = input.data();
    const uint32_t version = load_u32(header + 8);
    request.vertex_count = load_u32(header + 12);
    request.index_count = load_u32(header + 16);
    request.attribute_count = load_u32(header + 20);
    request.target_index_count = load_u32(header + 24);
    request.options = load_u32(header + 28);
    request.target_error = load_f32(header + 32);
    if (!header_rules_hold(version, request))
        return kSettingsInvalid;

    // Nothing sized by the header is allocated until the length agrees with it.
    if (input.size() != canonical_length(request))
        return kLengthNotCanonical;

    const size_t v = request.vertex_count, a = request.attribute_count;
    const unsigned char* cursor = input.data() + kRequestHeaderBytes;

    request.positions.resize(3 * v);
    if (!copy_finite_floats(cursor, request.positions))
        return kPositionsNotFinite;
    cursor += 4 * request.positions.size();

    request.attributes.resize(v * a);
    if (!copy_finite_floats(cursor, request.attributes))
        return kAttributesNotFinite;
    cursor += 4 * request.attributes.size();

    request.attribute_weights.resize(a);
    bool any_weight_positive = false;
    for (size_t k = 0; k < a; ++k) {
        const float weight = load_f32(cursor + 4 * k);
        if (!is_non_negative(weight))
            return kWeightsInvalid;
        any_weight_positive = any_weight_positive || weight > 0.0f;
        request.attribute_weights[k] = weight;
    }
    if (!any_weight_positive)
        return kNoPositiveWeight;
    cursor += 4 * a;

    request.indices.resize(request.index_count);
    if (!copy_indices_below(cursor, request.vertex_count, request.indices))
        return kIndexOutOfRange;
    cursor += 4 * request.indices.size();

    request.vertex_lock.resize(v);
    if (!copy_vertex_flags(cursor, request.vertex_lock))
        return kVertexLockInvalid;
    return nullptr;
}

bool result_is_bounded(size_t result_count, float result_error, uint32_t index_count)
{
    return result_count >= 3 && result_count <= index_count && result_count % 3 == 0 && is_non_negative(result_error);
}

// One thread writes standard output, so the stream's lock is skipped: with a
// write per index it costs more than the write itself.
void write_u32(uint32_t value)
{
    const unsigned char bytes[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
        static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
    fwrite_unlocked(bytes, 1, sizeof(bytes), stdout);
}

void write_f32(float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    write_u32(bits);
}

// Individual writes are not checked: a failure anywhere shows in the error
// indicator or in the flush.
const char* write_response(const Array<uint32_t>& result_indices, size_t result_count, float result_error)
{
    begin_answer(kFrameAnswered, kPlainResponseHeaderBytes + 4 * uint64_t(result_count));
    fwrite_unlocked(kResponseMagic, 1, sizeof(kResponseMagic), stdout);
    write_u32(kFormatVersion);
    write_u32(static_cast<uint32_t>(result_count));
    write_f32(result_error);
    for (size_t k = 0; k < result_count; ++k)
        write_u32(result_indices[k]);
    if (std::ferror(stdout))
        return kResultNotWritten;
    if (std::fflush(stdout) != 0)
        return kResultNotWritten;
    return nullptr;
}

// The vertices the first result_count indices use, ascending; false if an
// index is not below vertex_count.
bool find_used_vertices(const Array<uint32_t>& indices, size_t result_count, uint32_t vertex_count,
    std::vector<uint32_t>& vertices)
{
    std::vector<unsigned char> used(vertex_count, 0);
    for (size_t k = 0; k < result_count; ++k) {
        if (indices[k] >= vertex_count)
            return false;
        used[indices[k]] = 1;
    }
    for (uint32_t v = 0; v < vertex_count; ++v)
        if (used[v] != 0)
            vertices.push_back(v);
    return true;
}

bool moved_vertices_finite(const LodRequest& request, const std::vector<uint32_t>& vertices)
{
    const size_t a = request.attribute_count;
    for (uint32_t v : vertices)
        if (!all_finite(&request.positions[3 * size_t(v)], 3) || !all_finite(&request.attributes[a * v], a))
            return false;
    return true;
}

// The moved response: the plain one's fields, the number of vertices the
// indices use and the attribute count, the indices, then those vertices'
// numbers (ascending), positions and attributes.
const char* write_moved_response(const LodRequest& request, size_t result_count, float result_error,
    const std::vector<uint32_t>& vertices)
{
    const uint64_t vertex_bytes = uint64_t(vertices.size()) * (4 + 12 + 4 * uint64_t(request.attribute_count));
    begin_answer(kFrameAnswered, kMovedResponseHeaderBytes + 4 * uint64_t(result_count) + vertex_bytes);
    fwrite_unlocked(kMovedResponseMagic, 1, sizeof(kMovedResponseMagic), stdout);
    write_u32(kFormatVersion);
    write_u32(static_cast<uint32_t>(result_count));
    write_f32(result_error);
    write_u32(static_cast<uint32_t>(vertices.size()));
    write_u32(request.attribute_count);
    for (size_t k = 0; k < result_count; ++k)
        write_u32(request.indices[k]);
    for (uint32_t v : vertices)
        write_u32(v);
    for (uint32_t v : vertices)
        for (size_t axis = 0; axis < 3; ++axis)
            write_f32(request.positions[3 * size_t(v) + axis]);
    const size_t a = request.attribute_count;
    for (uint32_t v : vertices)
        for (size_t k = 0; k < a; ++k)
            write_f32(request.attributes[a * v + k]);
    if (std::ferror(stdout))
        return kResultNotWritten;
    if (std::fflush(stdout) != 0)
        return kResultNotWritten;
    return nullptr;
}

// Simplifies with the kept vertices moved, in place in `request`; answers as above.
int simplify_moving_vertices(LodRequest& request)
{
    float result_error = 0.0f;
    const size_t result_count = meshopt_simplifyWithUpdate(request.indices.data(), request.index_count,
        request.positions.data(), request.vertex_count, 3 * sizeof(float), request.attributes.data(),
        request.attribute_count * sizeof(float), request.attribute_weights.data(), request.attribute_count,
        request.vertex_lock.data(), request.target_index_count, request.target_error,
        request.options & kLibraryOptions, &result_error);
    if (!result_is_bounded(result_count, result_error, request.index_count))
        return report_failure(kResultInvalid);
    std::vector<uint32_t> vertices;
    if (!find_used_vertices(request.indices, result_count, request.vertex_count, vertices))
        return report_failure(kResultInvalid);
    if (!moved_vertices_finite(request, vertices))
        return report_failure(kMovedNotFinite);
    if (const char* failure = write_moved_response(request, result_count, result_error, vertices))
        return report_failure(failure);
    return 0;
}

// Simplifies keeping the vertices where they are; answers with the plain response.
int simplify_keeping_vertices(LodRequest& request)
{
    // Only the first result_count entries are written or read; pages of the
    // rest are never touched and never take memory.
    Array<uint32_t> result_indices(request.index_count);
    float result_error = 0.0f;
    const size_t result_count = meshopt_simplifyWithAttributes(result_indices.data(), request.indices.data(),
        request.index_count, request.positions.data(), request.vertex_count, 3 * sizeof(float),
        request.attributes.data(), request.attribute_count * sizeof(float), request.attribute_weights.data(),
        request.attribute_count, request.vertex_lock.data(), request.target_index_count, request.target_error,
        request.options & kLibraryOptions, &result_error);
    if (!result_is_bounded(result_count, result_error, request.index_count))
        return report_failure(kResultInvalid);

    if (const char* failure = write_response(result_indices, result_count, result_error))
        return report_failure(failure);
    return 0;
}

// One whole request, from its bytes to its answer on standard output.
int answer_request(const std::vector<unsigned char>& input)
{
    LodRequest request;
    if (const char* failure = decode_request(input, request))
        return report_failure(failure);

    if ((request.options & kOptionMoveVertices) != 0)
        return simplify_moving_vertices(request);
    return simplify_keeping_vertices(request);
}

// A frame's stated length of bytes, skipped: its answer is the failure a
// one-request run gives a request above the bound. False if the input ends first.
bool skip_bytes(uint64_t length)
{
    unsigned char chunk[kChunkBytes];
    while (length > 0) {
        const size_t n = std::fread(chunk, 1, size_t(std::min<uint64_t>(length, kChunkBytes)), stdin);
        if (n == 0)
            return false;
        length -= n;
    }
    return true;
}

// The next frame's request into `input`. Returns the failure that ends the
// program, or nullptr; *ended when the input ended between frames.
const char* read_frame(std::vector<unsigned char>& input, bool* oversized, bool* ended)
{
    unsigned char length_bytes[kFrameLengthBytes];
    const size_t got = std::fread(length_bytes, 1, kFrameLengthBytes, stdin);
    if (got == 0 && std::feof(stdin)) {
        *ended = true;
        return nullptr;
    }
    if (got != kFrameLengthBytes)
        return std::ferror(stdin) ? kInputUnreadable : kFrameCut;
    const uint64_t length = uint64_t(load_u32(length_bytes)) | uint64_t(load_u32(length_bytes + 4)) << 32;
    if (length > kMaxInputBytes) {
        *oversized = true;
        return skip_bytes(length) ? nullptr : kFrameCut;
    }
    input.resize(size_t(length));
    if (std::fread(input.data(), 1, input.size(), stdin) != input.size())
        return std::ferror(stdin) ? kInputUnreadable : kFrameCut;
    return nullptr;
}

// Requests in turn until the input ends between two of them. A failure that
// leaves the frames out of step ends the program, as a one-request run ends.
int serve_requests()
{
    serving = true;
    mallopt(M_MMAP_THRESHOLD, kServedMmapThreshold);
    for (;;) {
        std::vector<unsigned char> input;
        bool oversized = false, ended = false;
        if (const char* failure = read_frame(input, &oversized, &ended)) {
            serving = false;
            return report_failure(failure);
        }
        if (ended)
            return 0;
        if (oversized)
            report_failure(kInputUnreadable);
        else
            answer_request(input);
        if (std::ferror(stdout) || std::fflush(stdout) != 0) {
            serving = false;
            return report_failure(kResultNotWritten);
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    std::set_new_handler(report_out_of_memory);
    // A reader that went away, or a file-size limit reached, is a write failure
    // to report (EPIPE, EFBIG), not a reason to die.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);

    if (argc == 2 && std::strcmp(argv[1], kServeArgument) == 0)
        return serve_requests();

    std::vector<unsigned char> input;
    if (const char* failure = read_all_input(input))
        return report_failure(failure);
    return answer_request(input);
}
