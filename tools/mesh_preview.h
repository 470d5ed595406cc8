// A picture a person judges at a glance: the mesh before and after, side by
// side from the same camera, flat-shaded with the wireframe over it and the
// triangle counts under each.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qova {

// Triangles in world space, nine floats each.
struct PreviewTriangles {
    std::vector<float> corners;
    uint64_t count() const { return corners.size() / 9; }
};

inline constexpr uint32_t kPreviewWidth = 1280;
inline constexpr uint32_t kPreviewHeight = 720;

// Writes an RGB PNG of kPreviewWidth x kPreviewHeight; false with *problem set on failure.
bool write_preview_png(const std::string& path, const PreviewTriangles& before, const PreviewTriangles& after,
    std::string* problem);

} // namespace qova
