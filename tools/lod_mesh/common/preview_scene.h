// What the preview draws: shared meshes placed by instances, so that a mesh
// used by many nodes is stored once. World space is Y-up, looking from +Z
// (the front) toward -Z; readers convert from the file's up axis and apply
// skinning in the bind pose before handing meshes over.
#pragma once

#include <cstdint>
#include <vector>

namespace qova {

struct PreviewScene {
    struct Mesh {
        std::vector<float> positions;  // x, y, z per vertex
        std::vector<uint32_t> indices; // three per triangle
    };
    struct Instance {
        uint32_t mesh = 0;
        float transform[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}; // column-major, mesh to world
    };
    std::vector<Mesh> meshes;
    std::vector<Instance> instances;
};

} // namespace qova
