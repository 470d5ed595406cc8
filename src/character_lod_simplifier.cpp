// qova-character-lod: reads one LOD request on standard input, simplifies its
// triangle list once with meshoptimizer, writes one LOD response on standard
// output. Any failure is one line on standard error and exit status 2.
//
// The run is one straight pass: intake, decode and validate, simplify, check
// the result, respond. Every value from outside is checked before the library
// sees it, and the library's answer is checked before anything is written.
#include <meshoptimizer.h>
#include <simplify_memory.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

constexpr char kMagic[8] = {'Q', 'O', 'V', 'A', 'L', 'O', 'D', '1'};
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
constexpr uint32_t kOptionRegularizeLight = 0x40;
constexpr uint32_t kAllowedOptions = kOptionLockBorder | kOptionRegularizeLight;
constexpr float kMaxTargetError = 1.0f;

// Payload arrays are copied in blocks small enough to check while still in cache.
constexpr size_t kCopyBlockValues = 4096;
constexpr uint32_t kFloatExponentBits = 0x7f800000u; // all set: infinity or NaN

// The wire is little-endian and payload arrays are copied as they are.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "this program reads little-endian words directly");

// Options pass to the library unchanged, so its bits must be the wire's.
static_assert(meshopt_SimplifyLockBorder == kOptionLockBorder, "lock-border bit differs from the library's");
static_assert(meshopt_SimplifyRegularizeLight == kOptionRegularizeLight, "light-regularization bit differs");

constexpr const char kInputUnreadable[] = "input exceeds 256 MiB or could not be read";
constexpr const char kHeaderInvalid[] = "request header is invalid";
constexpr const char kSettingsInvalid[] = "request limits or simplification settings are invalid";
constexpr const char kLengthNotCanonical[] = "request length is not canonical";
constexpr const char kPositionsNotFinite[] = "positions must be finite";
constexpr const char kAttributesNotFinite[] = "attributes must be finite";
constexpr const char kWeightsInvalid[] = "attribute weights must be finite and non-negative";
constexpr const char kNoPositiveWeight[] = "at least one attribute weight is required";
constexpr const char kIndexOutOfRange[] = "an index exceeds the vertex count";
constexpr const char kResultInvalid[] = "simplifier returned an invalid bounded result";
constexpr const char kResultNotWritten[] = "result could not be written";
constexpr const char kOutOfMemory[] = "not enough memory for the request";

// Every array the library reads or writes is taken from the call's memory (on
// the bundled route, the sandbox's own, so the call copies none of them), and
// is overwritten right after it is sized: new elements are left uninitialized.
template <typename T>
using Array = std::vector<T, qova::SimplifyAllocator<T>>;

struct LodRequest {
    explicit LodRequest(qova::SimplifyMemory& memory)
        : positions(Array<float>::allocator_type(memory)), attributes(Array<float>::allocator_type(memory)),
          attribute_weights(Array<float>::allocator_type(memory)), indices(Array<uint32_t>::allocator_type(memory))
    {
    }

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
};

int report_failure(const char* message)
{
    std::fprintf(stderr, "qova-character-lod: %s\n", message);
    return 2;
}

// Any allocation that fails, ours or the library's, ends the run here: nothing
// has reached standard output yet, since the response allocates nothing.
void report_out_of_memory()
{
    report_failure(kOutOfMemory);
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
    return kRequestHeaderBytes + 12 * v + 4 * v * a + 4 * a + 4 * i;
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

// Decodes the whole input into `request`; returns the message of the first broken rule.
const char* decode_request(const std::vector<unsigned char>& input, LodRequest& request)
{
    if (input.size() < kRequestHeaderBytes || std::memcmp(input.data(), kMagic, sizeof(kMagic)) != 0)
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
    fwrite_unlocked(kMagic, 1, sizeof(kMagic), stdout);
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

} // namespace

int main()
{
    std::set_new_handler(report_out_of_memory);
    // A reader that went away, or a file-size limit reached, is a write failure
    // to report (EPIPE, EFBIG), not a reason to die.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);

    std::vector<unsigned char> input;
    if (const char* failure = read_all_input(input))
        return report_failure(failure);

    // Outlives every array taken from it.
    qova::SimplifyMemory memory;
    LodRequest request(memory);
    if (const char* failure = decode_request(input, request))
        return report_failure(failure);

    // Only the first result_count entries are written or read; pages of the
    // rest are never touched and never take memory.
    Array<uint32_t> result_indices(request.index_count, Array<uint32_t>::allocator_type(memory));
    float result_error = 0.0f;
    const size_t result_count = meshopt_simplifyWithAttributes(result_indices.data(), request.indices.data(),
        request.index_count, request.positions.data(), request.vertex_count, 3 * sizeof(float),
        request.attributes.data(), request.attribute_count * sizeof(float), request.attribute_weights.data(),
        request.attribute_count, nullptr, request.target_index_count, request.target_error, request.options,
        &result_error);
    if (!result_is_bounded(result_count, result_error, request.index_count))
        return report_failure(kResultInvalid);

    if (const char* failure = write_response(result_indices, result_count, result_error))
        return report_failure(failure);
    return 0;
}
