// meshoptimizer's own JavaScript build run under node on the same mesh, and
// the same call made in-process through whatever meshoptimizer this build
// links: the two sides of every "same result" check.
#pragma once

#include "lod_wire.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qova::testing {

struct SimplifyResult {
    std::vector<uint32_t> indices;
    float error = 0.0f;
    // With the update call: every vertex's positions and attributes after it.
    std::vector<float> positions;
    std::vector<float> attributes;
    double seconds = 0.0; // the library call alone, as the peer timed it
    // The node process as a whole, for simplify_with_js.
    double process_wall_seconds = 0.0;
    double process_cpu_seconds = 0.0;
    uint64_t process_peak_rss_bytes = 0;
};

// Runs the JavaScript build; false with *problem set when node could not give an answer.
bool simplify_with_js(const LodMesh& mesh, const LodSettings& settings, SimplifyResult& result, std::string* problem);
// The same with simplifyWithUpdate, which moves the vertices it keeps.
bool simplify_with_update_js(const LodMesh& mesh, const LodSettings& settings, SimplifyResult& result,
    std::string* problem);

// The same calls through the linked library, in this process.
SimplifyResult simplify_in_process(const LodMesh& mesh, const LodSettings& settings);
SimplifyResult simplify_with_update_in_process(const LodMesh& mesh, const LodSettings& settings);

// The Stanford bunny from the npm package `bunny`, positions and triangles only.
bool load_bunny(LodMesh& mesh, std::string* problem);

// A fresh private folder for files handed to a child; removed by the destructor.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

bool write_file(const std::string& path, const void* data, size_t size);
bool read_file(const std::string& path, std::vector<unsigned char>& bytes);
// The whole file as text; empty when it cannot be read (a folder, say).
std::string read_text(const std::string& path);

} // namespace qova::testing
