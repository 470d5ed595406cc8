// The vertices a part's simplification must not take away, found before any
// request is built: for a skinned part, the vertex each joint weights most
// (so no joint that moves LOD0 is left without a vertex at any level); for a
// model of several parts, the border vertices where one part meets another
// (so head, torso and legs stay joined). Also, for the permissive retry, the
// vertices on UV seams, whose texture layout is kept.
#pragma once

#include "common/mesh_part.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qova {

struct VertexGuards {
    std::vector<unsigned char> flags; // one per vertex (kVertexLock, kVertexProtect), or empty: none
    uint32_t joint_keepers = 0;       // vertices locked to keep a joint moving
    uint32_t meeting = 0;             // border vertices locked where the part meets another
};

// One entry per part. `skeleton`: lock the joints' keepers of skinned parts.
// The parts are looked at `threads` at a time. `member_starts`, where parts
// were joined (filters/joined_parts.h), holds each part's members' first
// vertices (empty for a part of one member): members meet one another along
// seams the library keeps joined, so only where their positions differ is
// a border held; the seams are protected from the permissive retry.
std::vector<VertexGuards> guard_vertices(const std::vector<MeshPart>& parts, bool skeleton, unsigned threads = 1,
    const std::vector<std::vector<uint32_t>>& member_starts = {});

// The pairs of parts (lower first, each pair once) that have a used border
// vertex at exactly the same position in their own space.
std::vector<std::pair<uint32_t, uint32_t>> parts_sharing_border_positions(const std::vector<MeshPart>& parts,
    unsigned threads = 1);

// A locked vertex can still lose every triangle around it (its neighbours
// collapse into it and a small piece, an eye or a tooth, folds away); a
// triangle whose three corners are locked cannot. Locks, for each of
// `joints`, the triangle it weights most; returns the vertices newly locked.
uint32_t lock_joint_triangles(const MeshPart& part, const std::vector<uint32_t>& joints,
    std::vector<unsigned char>& flags);

// A joint keeps its hold on a level when some vertex the level uses has at
// least this share of the most weight it gives any vertex of LOD0; below it
// the part it moves is left to vertices it barely moves.
inline constexpr float kKeptWeightShare = 0.5f;

// The joints that weight LOD0 but hold no vertex of `indices` by
// kKeptWeightShare of their strongest weight (a superset of
// joints_without_vertices).
std::vector<uint32_t> weakly_kept_joints(const MeshPart& part, const std::vector<uint32_t>& indices);

// Locks, for each of `joints`, the vertex it weights most (its keeper);
// returns the vertices newly locked.
uint32_t lock_keepers_of(const MeshPart& part, const std::vector<uint32_t>& joints, std::vector<unsigned char>& flags);
// The same for every joint of the part's skin.
uint32_t lock_every_keeper(const MeshPart& part, std::vector<unsigned char>& flags);

// Marks kVertexProtect on every vertex that shares its position with a
// vertex of different UVs (a UV seam), in a flag array of the part's size.
void protect_uv_seams(const MeshPart& part, std::vector<unsigned char>& flags);

// The joints that weight some vertex of the part's triangles but no vertex
// `indices` uses: the parts of the body that would stop moving.
std::vector<uint32_t> joints_without_vertices(const MeshPart& part, const std::vector<uint32_t>& indices);

// The share of the triangles' vertices that share their position with another
// vertex: near 1 when corners are not shared (flat-shaded or re-exported
// meshes, where the library finds nothing it may collapse).
double split_corner_share(const MeshPart& part);

} // namespace qova
