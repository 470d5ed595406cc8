/*
 * Computes SHA-256 digests of memory, strings and regular files as lower-case hex. Input of any
 * length goes through add, which cuts it into 64-byte blocks and keeps the remainder in the
 * object; blocks hands whole blocks to either the processor's instructions or the portable rounds,
 * both updating the same eight state words. hex pads through add as well, so the padding changes
 * the state and a digest can be taken only once. The helpers for strings and files each build one
 * digest object, feed it and finish it.
 */
#include "cache/sha256.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qova {

namespace {

constexpr uint32_t kRound[64] = {0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
    0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152,
    0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138,
    0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b, 0xc24b8b70,
    0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5,
    0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3, 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa,
    0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
constexpr std::array<uint32_t, 8> kInitialState = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f,
    0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
// 65536 bytes is 1024 whole blocks, so a full read with nothing pending is hashed straight from
// the read buffer, without passing through pending_.
constexpr size_t kReadBytes = 1 << 16;

// n must be 1 to 31: with 0 the left shift would be by 32, which is undefined for a 32-bit value.
inline uint32_t rotate_right(uint32_t x, int n)
{
    return (x >> n) | (x << (32 - n));
}

void portable_block(std::array<uint32_t, 8>& state, const unsigned char* data)
{
    uint32_t w[64];
    // Words are big-endian. The casts come before the shifts because an unsigned char would
    // otherwise promote to a signed int, which a shift by 24 can overflow.
    for (int i = 0; i < 16; ++i)
        w[i] = uint32_t(data[4 * i]) << 24 | uint32_t(data[4 * i + 1]) << 16 | uint32_t(data[4 * i + 2]) << 8 |
            uint32_t(data[4 * i + 3]);
    for (int i = 16; i < 64; ++i) {
        const uint32_t s0 = rotate_right(w[i - 15], 7) ^ rotate_right(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const uint32_t s1 = rotate_right(w[i - 2], 17) ^ rotate_right(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4], f = state[5],
             g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
        const uint32_t t1 = h + (rotate_right(e, 6) ^ rotate_right(e, 11) ^ rotate_right(e, 25)) +
            ((e & f) ^ (~e & g)) + kRound[i] + w[i];
        const uint32_t t2 = (rotate_right(a, 2) ^ rotate_right(a, 13) ^ rotate_right(a, 22)) +
            ((a & b) ^ (a & c) ^ (b & c));
        // The variables move down one place from h upward, so each is copied before it is
        // overwritten; a comes last because t1 and t2 already hold what it needs.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

#if defined(__x86_64__)
// The processor's own SHA-256 rounds, about eight times the portable code's
// pace: a warm cache run is mostly digests of its inputs.
bool has_sha_instructions()
{
    // All three features are checked because the function below is compiled for all three, and an
    // instruction the processor lacks would end the process. The SHA bit sits in leaf 7, the other
    // two in leaf 1.
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_SSSE3) || !(c & bit_SSE4_1))
        return false;
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_SHA);
}

__attribute__((target("sha,sse4.1,ssse3"))) void sha_instruction_blocks(std::array<uint32_t, 8>& state,
    const unsigned char* data, size_t count)
{
    // Reverses the bytes within each 32-bit lane, turning big-endian message words into native
    // ones.
    const __m128i kByteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    // The round instruction wants the state as ABEF and CDGH, not in array order. Names here list
    // lanes from highest to lowest; the shuffles after the loop undo this arrangement.
    __m128i cdab = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0])), 0xB1);
    __m128i efgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4])), 0x1B);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);
    for (; count != 0; --count, data += 64) {
        const __m128i abef_before = abef, cdgh_before = cdgh;
        __m128i words[4];
        // Unrolled, the four message words stay in registers (half again as fast).
#pragma GCC unroll 16
        for (int group = 0; group < 16; ++group) {
            // The four vectors form a ring of the last 16 message words. From group 4 on, w still
            // holds the words from 16 back and is replaced by the next four: msg1 adds the s0
            // terms, the alignr picks the words from 7 back, and msg2 adds the s1 terms, including
            // those that depend on words made in the same step.
            __m128i& w = words[group % 4];
            if (group < 4) {
                w = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * group)), kByteSwap);
            } else {
                const __m128i& previous = words[(group + 3) % 4];
                w = _mm_sha256msg1_epu32(w, words[(group + 1) % 4]);
                w = _mm_add_epi32(w, _mm_alignr_epi8(previous, words[(group + 2) % 4], 4));
                w = _mm_sha256msg2_epu32(w, previous);
            }
            __m128i message =
                _mm_add_epi32(w, _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kRound[4 * group])));
            // Each instruction does two rounds with the low two message words, hence the shuffle
            // that brings down the upper two. After the first, the two variables have swapped
            // roles; the second swaps them back, so the names are right again after every four
            // rounds.
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, message);
            message = _mm_shuffle_epi32(message, 0x0E);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, message);
        }
        abef = _mm_add_epi32(abef, abef_before);
        cdgh = _mm_add_epi32(cdgh, cdgh_before);
    }
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), _mm_alignr_epi8(dchg, feba, 8));
}
#endif

} // namespace

Sha256::Sha256(bool portable) : state_(kInitialState), portable_(portable) {}

void Sha256::blocks(const unsigned char* data, size_t count)
{
#if defined(__x86_64__)
    // Probed once per process, on first use; the initialization of a local static is thread-safe.
    static const bool kHasShaInstructions = has_sha_instructions();
    if (kHasShaInstructions && !portable_) {
        sha_instruction_blocks(state_, data, count);
        return;
    }
#endif
    for (; count != 0; --count, data += 64)
        portable_block(state_, data);
}

// Between calls pending_size_ stays below 64. With 60 bytes pending, adding 100 takes 4 to
// complete a block, hashes one more block directly from the input and keeps the last 32.
void Sha256::add(const void* data, size_t size)
{
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    total_bytes_ += size;
    if (pending_size_ != 0) {
        const size_t take = std::min(size, pending_.size() - pending_size_);
        std::memcpy(pending_.data() + pending_size_, bytes, take);
        pending_size_ += take;
        bytes += take;
        size -= take;
        if (pending_size_ < pending_.size())
            return;
        blocks(pending_.data(), 1);
        pending_size_ = 0;
    }
    blocks(bytes, size / 64);
    bytes += size / 64 * 64;
    size %= 64;
    std::memcpy(pending_.data(), bytes, size);
    pending_size_ = size;
}

std::string Sha256::hex()
{
    // Taken before padding, since add also counts the padding bytes into total_bytes_.
    const uint64_t bits = total_bytes_ * 8;
    const unsigned char one = 0x80, zero = 0;
    add(&one, 1);
    // Leaves exactly 8 bytes for the length, so the last add completes a block and nothing stays
    // pending. A 3-byte message gets 0x80 and 52 zeros; with 60 bytes pending, the zeros first
    // fill that block and then run to 56 in a second one.
    while (pending_size_ != 56)
        add(&zero, 1);
    unsigned char length[8];
    for (int i = 0; i < 8; ++i)
        length[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    add(length, 8);
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (uint32_t word : state_)
        for (int shift = 28; shift >= 0; shift -= 4)
            text += kDigits[(word >> shift) & 0xf];
    return text;
}

std::string sha256_hex(const std::string& text)
{
    Sha256 digest;
    digest.add(text);
    return digest.hex();
}

bool sha256_file(const std::filesystem::path& path, bool follow_links, std::string& hex, uint64_t& size,
    std::string* problem)
{
    // O_NOFOLLOW looks only at the last component of the path.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        *problem = std::strerror(errno);
        return false;
    }
    struct stat info {};
    // Checked on the open descriptor, so the file tested is the one read even if the path is
    // replaced meanwhile.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        *problem = "not a regular file";
        close(fd);
        return false;
    }
    Sha256 digest;
    std::vector<unsigned char> buffer(kReadBytes);
    size = 0;
    for (;;) {
        const ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *problem = std::strerror(errno);
            close(fd);
            return false;
        }
        if (n == 0)
            break;
        digest.add(buffer.data(), size_t(n));
        // Counted from the bytes read, not taken from fstat, so size and digest describe the same
        // data even if the file grows. On a read error size holds a partial count and hex is left
        // untouched.
        size += uint64_t(n);
    }
    close(fd);
    hex = digest.hex();
    return true;
}

// Upper-case digits are refused, so the accepted form is exactly what hex() produces and digests
// can be compared as plain strings.
bool is_sha256_hex(const std::string& text)
{
    if (text.size() != 64)
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

} // namespace qova
