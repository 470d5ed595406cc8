// What a model reader hands to the simplification step, and what comes back:
// one triangle list per part, with its own vertices. Both readers (glTF and
// assimp) produce these, so requests, filter runs and lines are shared.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qova {

struct MeshPart {
    std::string name;               // for the run's lines, e.g. "Body" or "Body (primitive 1)"
    std::vector<float> positions;   // x, y, z per vertex, in the part's own (object) space
    std::vector<float> normals;     // x, y, z per vertex, or empty
    std::vector<float> uvs;         // u, v per vertex of the first UV set, or empty
    std::vector<uint32_t> indices;  // three per triangle, each below the vertex count
    // The diagonal of the whole model's bounds, measured in this part's object
    // units, so that an error budget is judged at the model's scale, not the
    // part's. 0 when the reader cannot tell (then the part's own size is used).
    float model_extent = 0.0f;
};

// One simplified part: indices into the part's unchanged vertices.
struct PartLod {
    std::vector<uint32_t> indices;
    float error = 0.0f;     // as the filter reported it (relative to the part's own extent)
    bool reached = false;   // the target triangle count was met
};

} // namespace qova
