// What a model reader hands to the simplification step, and what comes back:
// one triangle list per part, with its own vertices. Both readers (glTF and
// assimp) produce these, so requests, filter runs and lines are shared.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace qova {

// Influences per vertex a part's skin keeps for judging and guarding it: the
// strongest four, renormalized (glTF's JOINTS_0 and most engines' limit).
inline constexpr int kSkinInfluences = 4;

// How a skeleton moves a part: what the simplification step guards (joint
// rings, the vertices that keep a joint moving) and what the quality measure
// poses. Empty (no joints) for a part no skeleton moves.
struct PartSkin {
    std::vector<std::string> joint_names; // the skin's joints; their number is the joint count
    std::vector<uint16_t> joints;         // kSkinInfluences per vertex, each below the joint count
    std::vector<float> weights;           // kSkinInfluences per vertex, summing to 1 (or all 0: unweighted)
    // The part's vertices in a few poses of its skeleton (x, y, z per vertex
    // each), in the same object space as the part's positions, every
    // influence applied: from the file's own animation where it has one, else
    // from seeded joint rotations (common/skeleton_poses.h).
    std::vector<std::vector<float>> posed;
    std::string pose_source; // for the report: "animation \"Walk\"" or "seeded joint rotations"

    bool empty() const { return joint_names.empty(); }
};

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
    // Object space to the model's space in its bind pose (column-major), so
    // that parts which meet can be found where they meet.
    std::array<float, 16> to_model = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    PartSkin skin;
};

// One simplified part: indices into the part's unchanged vertices.
struct PartLod {
    std::vector<uint32_t> indices;
    float error = 0.0f;     // as the filter reported it (relative to the part's own extent)
    bool reached = false;   // the target triangle count was met
};

} // namespace qova
