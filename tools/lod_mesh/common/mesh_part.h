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
    // What posing the part again with other weights needs: per pose, each
    // joint's skinning matrix into the part's object space (column-major;
    // posed[p] is the weighted blend of joint_matrices[p] applied to each
    // vertex), and each joint's nearest ancestor among the skin's joints (-1:
    // none). Empty when the part is not posed.
    std::vector<std::vector<std::array<float, 16>>> joint_matrices;
    std::vector<int> joint_parent;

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

// A level's skin after its influences were capped and joints removed
// (common/skin_reduction.h); the routes write their streams from it.
struct LevelSkin {
    bool reduced = false;   // false: the level keeps the part's skin as it was read
    int max_influences = 0; // the most influences a vertex keeps; 0: as read
    // Per joint of the part's skin: the joint that takes its weights, itself
    // when it is kept, else its nearest kept ancestor.
    std::vector<int> destination;
    // The part posed again with the level's weights, one per part.skin.posed
    // entry; empty when the part was not posed.
    std::vector<std::vector<float>> posed;
    int influences = 0;  // the most non-zero weights a vertex of the level has
    int joints_used = 0; // joints that weigh on some vertex of the level
    int joint_count = 0; // joints of the part's skin
};

// One simplified part: indices into the part's vertices, which are the part's
// own unless the filter moved the ones the level keeps.
struct PartLod {
    std::vector<uint32_t> indices;
    // Where the level moved its vertices: the part's positions (and normals
    // and UVs where it has them) with each kept vertex's moved values in its
    // place, and the level posed with those positions in lod.skin.posed.
    // Empty: the level uses the part's vertices as they are.
    std::vector<float> positions;
    std::vector<float> normals;
    std::vector<float> uvs;
    float error = 0.0f;     // as the filter reported it (relative to the part's own extent)
    bool reached = false;   // the target triangle count was met
    bool left_out = false;  // --drop-vanishing: the part leaves this level (indices empty)
    // Morph targets that move no vertex of the level further than this share
    // of `morph_diagonal` (the model's diagonal in the part's units) are left
    // out of the level; below 0, every target is kept.
    double morph_floor = -1.0;
    double morph_diagonal = 0.0;
    std::string name {}; // the part at its level as the lines name it ("Body LOD3"), for notes
    LevelSkin skin;
};

} // namespace qova
