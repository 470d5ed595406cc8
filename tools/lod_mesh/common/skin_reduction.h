// A level's skin made lighter: each vertex keeps at most a few influences,
// the strongest, and joints named by the user (or whose motion the level
// cannot show) hand their weights to their nearest kept ancestor. The routes
// write their streams through reduce_influences with the destinations found
// here, and the quality measure poses the level with the weights it keeps.
#pragma once

#include "common/mesh_part.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qova {

// The most influences per vertex a level may be given (glTF's two sets of four).
inline constexpr int kMaxLevelInfluences = 8;

// What one level does to the skins of its parts.
struct LevelSkinSettings {
    int max_influences = 0;                  // 1..kMaxLevelInfluences; 0: as read
    std::vector<std::string> remove_patterns; // globs on joint names ('*' and '?')
    bool auto_remove = false;                 // joints whose motion the level cannot show go too

    bool any() const { return max_influences > 0 || !remove_patterns.empty() || auto_remove; }
};

struct JointWeight {
    uint32_t joint = 0;
    float weight = 0.0f;
};

// Whether `name` matches `pattern`, where '*' stands for any run of
// characters and '?' for one; case matters.
bool glob_matches(std::string_view pattern, std::string_view name);

// Per joint, the joint its weights go to: itself when not `removed`, else its
// nearest ancestor (through `joint_parent`) that is not. A removed joint with
// no kept ancestor (a root) is kept after all.
std::vector<int> joint_destinations(const std::vector<int>& joint_parent, const std::vector<char>& removed);

// One vertex's influences moved to their destinations (a joint index past
// `destination` stays), merged where two land on one joint, zero weights
// dropped, the strongest `max_influences` kept (0: all), strongest first, and
// renormalised to sum to 1.
void reduce_influences(std::vector<JointWeight>& influences, const std::vector<int>& destination, int max_influences);

// The level of `part` drawn by `level_indices` with `settings` applied.
// Automatic removal takes a joint (deepest first) when handing its weights to
// its nearest kept ancestor moves no vertex of the level, in any pose, by
// more than `auto_threshold` (in the part's units), the moves of the joints
// already taken added up per vertex. Not reduced (skin.reduced false) for a
// part without a skin or settings that change nothing.
LevelSkin reduce_level_skin(const MeshPart& part, const std::vector<uint32_t>& level_indices,
    const LevelSkinSettings& settings, double auto_threshold);

// "; 2 influences, 41 of 53 joints" for a reduced level, else "".
std::string level_skin_text(const LevelSkin& skin);

} // namespace qova
