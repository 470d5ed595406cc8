// A picture a person judges at a glance: the model before and after, side by
// side from the same camera (from the front, framed on the model), flat-shaded
// with the wireframe over it and the triangle counts under each.
#pragma once

#include "common/preview_scene.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qova {

inline constexpr uint32_t kPreviewWidth = 1280;
inline constexpr uint32_t kPreviewHeight = 720;

// Writes an RGB PNG of kPreviewWidth x kPreviewHeight; false with *problem set
// on failure. Memory stays bounded by the meshes, not by how often each is
// instanced.
// A `caption` that is not empty is drawn smaller under both labels (the
// levels' deviation); text wider than the picture is cut at its edges.
bool write_preview_png(const std::string& path, const PreviewScene& before, const PreviewScene& after,
    std::string* problem, const std::string& caption = "");

inline constexpr uint32_t kLevelPictureMaxSize = 4096;

// One level alone as a size x size PNG in memory, drawn as the preview draws
// it but framed on `framing` (LOD0), so that every level of a model is seen
// from the same camera and at the same scale. No labels. False with *problem
// set on failure.
bool draw_level_picture(const PreviewScene& scene, const PreviewScene& framing, uint32_t size,
    std::vector<unsigned char>& png_bytes, std::string* problem);

} // namespace qova
