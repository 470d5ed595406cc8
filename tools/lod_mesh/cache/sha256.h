// SHA-256, for the cache's keys and its entries' checksums: a cache shared by
// several machines needs a digest nobody can steer two inputs onto.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace qova {

class Sha256 {
public:
    // `portable`: never the processor's own SHA instructions (for tests of
    // the rounds it would otherwise skip).
    explicit Sha256(bool portable = false);
    void add(const void* data, size_t size);
    void add(const std::string& text) { add(text.data(), text.size()); }
    // The digest as 64 lower-case hex digits; the object is spent after it.
    std::string hex();

private:
    void blocks(const unsigned char* data, size_t count);
    std::array<uint32_t, 8> state_;
    std::array<unsigned char, 64> pending_ {};
    size_t pending_size_ = 0;
    uint64_t total_bytes_ = 0;
    bool portable_ = false;
};

std::string sha256_hex(const std::string& text);

// The digest and size of a regular file, read through once; with
// `follow_links` false a link is refused. False with *problem set to the
// reason (no path).
bool sha256_file(const std::filesystem::path& path, bool follow_links, std::string& hex, uint64_t& size,
    std::string* problem);

// Whether `text` is 64 lower-case hex digits.
bool is_sha256_hex(const std::string& text);

} // namespace qova
