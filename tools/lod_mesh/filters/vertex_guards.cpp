/*
 * Marks the vertices of mesh parts that a later simplification must hold, by setting kVertexLock
 * and kVertexProtect bits in one flag byte per vertex. Nearly all of it rests on grouping vertices
 * by exact position: the groups show which edges are open, where members of a joined part touch
 * and where UVs split. guard_vertices runs the passes in a fixed order, border locks, then joint
 * keepers, then member seams, and they share one VertexGuards per part, whose flags stay empty
 * until a pass has something to mark. The functions after it take a flag array or an index list
 * from the caller, so a level's result can be measured against the part's own triangles and
 * further vertices locked.
 */
#include "filters/vertex_guards.h"

#include "common/part_threads.h"
#include "lod_wire.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace qova {

namespace {

// Where two parts meet, their border vertices lie within this share of the
// model's diagonal of each other (exported seams are exact up to rounding
// through each part's transform).
constexpr double kMeetingDistance = 1e-5;
// Marks both an empty hash slot and a joint with no keeper, so no real vertex may have this index.
constexpr uint32_t kNoVertex = ~uint32_t(0);

// Positions are compared and ordered as bits, not as floats: a NaN then equals itself and sorts
// consistently, and two values that compare equal also hash alike.
uint32_t float_bits(float value)
{
    if (value == 0.0f)
        value = 0.0f; // -0 and +0 are one position
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    return bits;
}

uint64_t position_hash(const float* p)
{
    // A product's low bits depend only on the low bits of its factors, and the caller's mask keeps
    // just the low bits. The shifts fold the high half down, so that p[0] also reaches the slot
    // number.
    uint64_t hash = (uint64_t(float_bits(p[0])) << 32 | float_bits(p[1])) * 0x9E3779B97F4A7C15ull;
    hash = (hash ^ (hash >> 29) ^ float_bits(p[2])) * 0xBF58476D1CE4E5B9ull;
    return hash ^ (hash >> 32);
}

// For each vertex, the first vertex at exactly its position (itself if none).
std::vector<uint32_t> position_groups(const std::vector<float>& positions)
{
    const size_t vertex_count = positions.size() / 3;
    size_t table_size = 16;
    // The size is a power of two, so that the mask can replace a modulo, and at least twice the
    // vertex count, so that probing always reaches an empty slot. 100 vertices give 256 slots,
    // since 128 is less than 200.
    while (table_size < 2 * vertex_count)
        table_size *= 2;
    const size_t mask = table_size - 1;
    std::vector<uint32_t> table(table_size, kNoVertex);
    std::vector<uint32_t> group(vertex_count);
    for (size_t v = 0; v < vertex_count; ++v) {
        const float* p = &positions[3 * v];
        size_t slot = size_t(position_hash(p)) & mask;
        // Linear probing: different positions can fall on one slot, so the bits are compared in
        // full before a vertex joins a group.
        while (table[slot] != kNoVertex && !(float_bits(positions[3 * table[slot]]) == float_bits(p[0]) &&
                                               float_bits(positions[3 * table[slot] + 1]) == float_bits(p[1]) &&
                                               float_bits(positions[3 * table[slot] + 2]) == float_bits(p[2])))
            slot = (slot + 1) & mask;
        // Vertices come in ascending order, so the one stored is the group's lowest index. Callers
        // rely on this: group[v] <= v, and group[group[v]] == group[v].
        if (table[slot] == kNoVertex)
            table[slot] = uint32_t(v);
        group[v] = table[slot];
    }
    return group;
}

// The part's vertices `indices` use (an index past them is none).
std::vector<bool> used_by(const MeshPart& part, const std::vector<uint32_t>& indices)
{
    std::vector<bool> used(part.positions.size() / 3, false);
    for (const uint32_t index : indices)
        if (index < used.size())
            used[index] = true;
    return used;
}

std::vector<bool> used_vertices(const MeshPart& part)
{
    return used_by(part, part.indices);
}

// Vertices on an open border of the surface: an edge only one triangle has,
// counted between positions, so that a UV or normal seam is not a border.
// Each edge is filed under its lower end (a counting sort: a vertex has a
// handful of edges), and an edge found once among its end's is a border.
std::vector<bool> border_vertices(const MeshPart& part, const std::vector<uint32_t>& group)
{
    const size_t group_count = group.size();
    std::vector<uint32_t> starts(group_count + 1, 0);
    // Run twice, first to count and then to file, so both runs must visit the same edges. Edges
    // between two vertices at one position are dropped; a triangle with positions a, a, b then
    // gives a-b twice, which does not count as a border. The indices must be within the part, as
    // group is read without a check.
    auto each_edge = [&](const auto& visit) {
        for (size_t t = 0; t + 2 < part.indices.size(); t += 3)
            for (int e = 0; e < 3; ++e) {
                const uint32_t a = group[part.indices[t + e]], b = group[part.indices[t + (e + 1) % 3]];
                if (a != b)
                    visit(std::min(a, b), std::max(a, b));
            }
    };
    // Counting one place further on makes the running sum below give where each low end's edges
    // begin: counts of 2, 0 and 1 become starts of 0, 2, 2, 3.
    each_edge([&](uint32_t low, uint32_t) { ++starts[low + 1]; });
    for (size_t g = 0; g < group_count; ++g)
        starts[g + 1] += starts[g];
    std::vector<uint32_t> far_ends(starts.back());
    // Write positions that move on as edges are filed; starts itself must stay unchanged, since
    // the loop below reads its ranges from it.
    std::vector<uint32_t> filled(starts.begin(), starts.end() - 1);
    each_edge([&](uint32_t low, uint32_t high) { far_ends[filled[low]++] = high; });
    std::vector<bool> on_border_group(group_count, false);
    for (size_t low = 0; low < group_count; ++low) {
        const auto first = far_ends.begin() + starts[low], last = far_ends.begin() + starts[low + 1];
        // Sorting puts equal far ends side by side, so the length of a run is the number of
        // triangles on that edge. Far ends 5, 7, 7, 9 make the edges to 5 and 9 borders; an edge
        // with three triangles is not one.
        std::sort(first, last);
        for (auto i = first; i != last;) {
            auto j = i;
            while (j != last && *j == *i)
                ++j;
            if (j - i == 1) {
                on_border_group[low] = true;
                on_border_group[*i] = true;
            }
            i = j;
        }
    }
    std::vector<bool> border(group_count, false);
    // Every vertex at a border position gets the mark, also one no triangle uses, which is why
    // callers test used vertices as well.
    for (size_t v = 0; v < group_count; ++v)
        border[v] = on_border_group[group[v]];
    return border;
}

std::array<double, 3> to_model_space(const MeshPart& part, size_t vertex)
{
    const float* p = &part.positions[3 * vertex];
    const std::array<float, 16>& m = part.to_model;
    std::array<double, 3> out;
    // The matrix is stored by columns, with the translation in elements 12 to 14. The sums are
    // done in double so that rounding stays well below the meeting distance.
    for (int r = 0; r < 3; ++r)
        out[r] = double(m[r]) * p[0] + double(m[4 + r]) * p[1] + double(m[8 + r]) * p[2] + double(m[12 + r]);
    return out;
}

struct BorderPoint {
    // Stays 0 until the bounds of all parts' points are known, since cells are measured from the
    // lowest corner.
    uint64_t cell;
    uint32_t part;
    uint32_t vertex;
    std::array<double, 3> at;
    uint32_t region; // the part's, or where parts were joined the joined part's member
};

// Three axes of 21 bits fit in one 64-bit key. No axis is longer than the diagonal, and a cell is
// 1e-5 of it, so cell numbers reach about 100000, far below the 2097152 that 21 bits hold.
constexpr int kCellBits = 21;

uint64_t cell_key(int64_t x, int64_t y, int64_t z)
{
    // A neighbour cell at -1 wraps to 2097151, a number no point's cell reaches, so looking beyond
    // the low edge finds nothing.
    const uint64_t mask = (uint64_t(1) << kCellBits) - 1;
    return (uint64_t(x) & mask) << (2 * kCellBits) | (uint64_t(y) & mask) << kCellBits | (uint64_t(z) & mask);
}

// The member of a joined part vertex v is in, by the members' first vertices
// (`starts`, ascending from 0).
uint32_t member_of(const std::vector<uint32_t>& starts, size_t v)
{
    // With starts 0, 100, 250, vertex 99 gives member 0 and vertex 100 gives member 1. The first
    // start must be 0, or a vertex before it would wrap below zero.
    return uint32_t(std::upper_bound(starts.begin(), starts.end(), uint32_t(v)) - starts.begin()) - 1;
}

// A part's used border vertices in model space (those with a finite place),
// each with its region: `first_region` plus the member of `starts` (the
// first vertex of each member of a joined part; empty: one member) it is in.
std::vector<BorderPoint> part_border_points(const MeshPart& part, uint32_t k, uint32_t first_region,
    const std::vector<uint32_t>& starts)
{
    std::vector<BorderPoint> points;
    const std::vector<uint32_t> group = position_groups(part.positions);
    const std::vector<bool> border = border_vertices(part, group), used = used_vertices(part);
    for (uint32_t v = 0; v < group.size(); ++v) {
        if (!used[v] || !border[v])
            continue;
        const std::array<double, 3> at = to_model_space(part, v);
        const uint32_t member = starts.empty() ? 0 : member_of(starts, v);
        // One infinite coordinate would make the diagonal infinite and spoil the reach for every
        // part, and a NaN has no cell number to convert to.
        if (std::isfinite(at[0]) && std::isfinite(at[1]) && std::isfinite(at[2]))
            points.push_back({0, k, v, at, first_region + member});
    }
    return points;
}

// Locks the border vertices of each region that lie where a border vertex of
// another region lies: of another part, or of another member of a joined part
// whose border there is not shared exactly (a seam the library would see).
void lock_meeting_borders(const std::vector<MeshPart>& parts, const std::vector<std::vector<uint32_t>>& member_starts,
    std::vector<VertexGuards>& guards, unsigned threads)
{
    // Numbers regions across the whole model, one for a plain part and one per member for a joined
    // one: parts with 3 members, none listed and 2 members start at regions 0, 3 and 4, with 6 in
    // all.
    std::vector<uint32_t> first_region(parts.size() + 1, 0);
    for (size_t k = 0; k < parts.size(); ++k)
        first_region[k + 1] =
            first_region[k] + uint32_t(k < member_starts.size() && !member_starts[k].empty() ? member_starts[k].size() : 1);
    const std::vector<uint32_t> one_member;
    std::vector<std::vector<BorderPoint>> per_part(parts.size());
    // Each call writes only its own per_part[k], so no lock is needed; the points are joined
    // afterwards on one thread, in part order.
    for_each_part(parts.size(), threads, [&](size_t k) {
        per_part[k] = part_border_points(parts[k], uint32_t(k), first_region[k],
            k < member_starts.size() ? member_starts[k] : one_member);
    });
    std::vector<BorderPoint> points;
    double low[3] = {INFINITY, INFINITY, INFINITY}, high[3] = {-INFINITY, -INFINITY, -INFINITY};
    for (std::vector<BorderPoint>& part_points : per_part) {
        for (const BorderPoint& point : part_points)
            for (int axis = 0; axis < 3; ++axis) {
                low[axis] = std::min(low[axis], point.at[axis]);
                high[axis] = std::max(high[axis], point.at[axis]);
            }
        points.insert(points.end(), part_points.begin(), part_points.end());
        // Swapping with an empty vector gives the memory back at once, where clear() would keep it
        // while the joined copy grows.
        std::vector<BorderPoint>().swap(part_points);
    }
    if (points.empty())
        return;
    const double diagonal = std::sqrt((high[0] - low[0]) * (high[0] - low[0]) +
        (high[1] - low[1]) * (high[1] - low[1]) + (high[2] - low[2]) * (high[2] - low[2]));
    // A zero diagonal would make reach 0 and cell_of divide by it. The negated test also stops on
    // a NaN.
    if (!(diagonal > 0.0))
        return;
    const double reach = kMeetingDistance * diagonal;
    auto cell_of = [&](const std::array<double, 3>& at, int axis) {
        return int64_t(std::floor((at[axis] - low[axis]) / reach));
    };
    for (BorderPoint& point : points)
        point.cell = cell_key(cell_of(point.at, 0), cell_of(point.at, 1), cell_of(point.at, 2));
    // The search below needs the points ordered by cell. Part and vertex break ties, so the order
    // does not depend on how std::sort treats equal elements.
    std::sort(points.begin(), points.end(), [](const BorderPoint& a, const BorderPoint& b) {
        return a.cell != b.cell ? a.cell < b.cell : a.part != b.part ? a.part < b.part : a.vertex < b.vertex;
    });
    // Flags are allocated at a part's first lock, so a part that meets nothing keeps them empty.
    // The count rises only when the bit is new, because one point can be matched from several
    // neighbour cells.
    auto lock = [&](const BorderPoint& point) {
        VertexGuards& guard = guards[point.part];
        if (guard.flags.empty())
            guard.flags.assign(parts[point.part].positions.size() / 3, 0);
        if ((guard.flags[point.vertex] & kVertexLock) == 0)
            ++guard.meeting;
        guard.flags[point.vertex] |= kVertexLock;
    };
    // Cells are one reach wide, so a point within reach is at most one cell away on each axis, and
    // 27 cells cover them all. With a reach of 1, points at 0.9 and 1.1 lie in cells 0 and 1. Only
    // the current point is locked; the distance test is symmetric, so the other is locked on its
    // own turn.
    for (const BorderPoint& point : points) {
        const int64_t x = cell_of(point.at, 0), y = cell_of(point.at, 1), z = cell_of(point.at, 2);
        for (int64_t dx = -1; dx <= 1; ++dx)
            for (int64_t dy = -1; dy <= 1; ++dy)
                for (int64_t dz = -1; dz <= 1; ++dz) {
                    const uint64_t key = cell_key(x + dx, y + dy, z + dz);
                    auto first = std::lower_bound(points.begin(), points.end(), key,
                        [](const BorderPoint& p, uint64_t k) { return p.cell < k; });
                    for (auto other = first; other != points.end() && other->cell == key; ++other) {
                        // Regions are compared, not parts, so that members of one joined part can
                        // meet each other. This also keeps a point from matching itself.
                        if (other->region == point.region)
                            continue;
                        const double d0 = other->at[0] - point.at[0], d1 = other->at[1] - point.at[1],
                                     d2 = other->at[2] - point.at[2];
                        if (d0 * d0 + d1 * d1 + d2 * d2 <= reach * reach) {
                            lock(point);
                            // Leaves only this cell's scan; the remaining neighbour cells are
                            // still visited.
                            break;
                        }
                    }
                }
    }
}

bool has_usable_skin(const MeshPart& part)
{
    const size_t vertex_count = part.positions.size() / 3;
    // The exact sizes are what let callers read kSkinInfluences entries at any vertex of the part
    // without further checks.
    return !part.skin.empty() && part.skin.joints.size() == kSkinInfluences * vertex_count &&
        part.skin.weights.size() == kSkinInfluences * vertex_count;
}

// The weight `joint` has at vertex `v` (0 when it is not among its influences).
float joint_weight(const PartSkin& skin, uint32_t v, uint32_t joint)
{
    float weight = 0.0f;
    // Adds up rather than stopping at the first match, since a vertex may list one joint twice:
    // 0.3 and 0.2 count as 0.5.
    for (int i = 0; i < kSkinInfluences; ++i)
        if (skin.joints[kSkinInfluences * v + i] == joint)
            weight += skin.weights[kSkinInfluences * v + i];
    return weight;
}

// Per joint, the most it weights any vertex `indices` use, and that vertex
// (kNoVertex where it weights none); the first such vertex on a tie.
void strongest_weights(const MeshPart& part, const std::vector<uint32_t>& indices, std::vector<float>& best,
    std::vector<uint32_t>& keeper)
{
    const PartSkin& skin = part.skin;
    const size_t vertex_count = part.positions.size() / 3;
    // The skin is read unchecked here, so callers test has_usable_skin first.
    const std::vector<bool> used = used_by(part, indices);
    keeper.assign(skin.joint_names.size(), kNoVertex);
    best.assign(skin.joint_names.size(), 0.0f);
    for (uint32_t v = 0; v < vertex_count; ++v) {
        if (!used[v])
            continue;
        for (int i = 0; i < kSkinInfluences; ++i) {
            const uint32_t joint = skin.joints[kSkinInfluences * v + i];
            const float weight = skin.weights[kSkinInfluences * v + i];
            // Influences are weighed one by one, not summed as in joint_weight. Because best
            // starts at 0, a zero weight never makes a keeper, and a joint number beyond the names
            // is passed over.
            if (joint < keeper.size() && weight > best[joint]) {
                best[joint] = weight;
                keeper[joint] = v;
            }
        }
    }
}

// Locks, for each joint, the vertex it weights most; the flags stay empty
// when there is none to lock.
void lock_joint_keepers(const MeshPart& part, VertexGuards& guard)
{
    // Works on a copy that starts from the border locks already set. When nothing new is locked
    // the copy equals what the guard had, so dropping it loses nothing.
    std::vector<unsigned char> flags =
        guard.flags.empty() ? std::vector<unsigned char>(part.positions.size() / 3, 0) : guard.flags;
    const uint32_t locked = lock_every_keeper(part, flags);
    if (locked == 0)
        return;
    guard.flags = std::move(flags);
    guard.joint_keepers += locked;
}

// Where a joined part's members meet, their vertices share positions: a seam
// the library collapses on both sides alike. Collapsing across attribute
// seams (the permissive retry) must not cross it, or a triangle of one
// member would take another's vertex: those vertices are protected.
void protect_member_seams(const MeshPart& part, const std::vector<uint32_t>& starts, VertexGuards& guard)
{
    const size_t vertex_count = part.positions.size() / 3;
    if (starts.size() < 2)
        return;
    const std::vector<uint32_t> group = position_groups(part.positions);
    std::vector<bool> seam(vertex_count, false);
    // Comparing with the group's first vertex is enough: if a group spans two members, at least
    // one of its vertices is in another member than the first.
    for (size_t v = 0; v < vertex_count; ++v)
        if (group[v] != v && member_of(starts, v) != member_of(starts, group[v]))
            seam[group[v]] = true;
    // A second pass is needed because a seam shows only at a later vertex, when the group's
    // earlier ones have already gone by.
    for (size_t v = 0; v < vertex_count; ++v)
        if (seam[group[v]]) {
            if (guard.flags.empty())
                guard.flags.assign(vertex_count, 0);
            guard.flags[v] |= kVertexProtect;
        }
}

} // namespace

std::vector<VertexGuards> guard_vertices(const std::vector<MeshPart>& parts, bool skeleton, unsigned threads,
    const std::vector<std::vector<uint32_t>>& member_starts)
{
    std::vector<VertexGuards> guards(parts.size());
    // A single part with no member list has nothing to meet, so the border search is skipped.
    if (parts.size() > 1 || !member_starts.empty())
        lock_meeting_borders(parts, member_starts, guards, threads);
    // Runs after the border locks, so a keeper that already lies on a meeting border is counted in
    // meeting and not again in joint_keepers. Each call touches only its own guard.
    if (skeleton)
        for_each_part(parts.size(), threads, [&](size_t k) { lock_joint_keepers(parts[k], guards[k]); });
    for (size_t k = 0; k < parts.size() && k < member_starts.size(); ++k)
        protect_member_seams(parts[k], member_starts[k], guards[k]);
    return guards;
}

std::vector<std::pair<uint32_t, uint32_t>> parts_sharing_border_positions(const std::vector<MeshPart>& parts,
    unsigned threads)
{
    struct Corner {
        std::array<uint32_t, 3> bits;
        uint32_t part;
        bool operator<(const Corner& other) const
        {
            // Orders by the raw bits, which has no spatial meaning but brings equal positions
            // together; within one position the parts ascend.
            return bits != other.bits ? bits < other.bits : part < other.part;
        }
    };
    std::vector<std::vector<Corner>> per_part(parts.size());
    for_each_part(parts.size(), threads, [&](size_t k) {
        const MeshPart& part = parts[k];
        const std::vector<uint32_t> group = position_groups(part.positions);
        const std::vector<bool> border = border_vertices(part, group), used = used_vertices(part);
        for (size_t v = 0; v < group.size(); ++v)
            if (used[v] && border[v] && group[v] == v)
                per_part[k].push_back({{float_bits(part.positions[3 * v]), float_bits(part.positions[3 * v + 1]),
                                           float_bits(part.positions[3 * v + 2])},
                    uint32_t(k)});
    });
    std::vector<Corner> corners;
    for (const std::vector<Corner>& part_corners : per_part)
        corners.insert(corners.end(), part_corners.begin(), part_corners.end());
    std::sort(corners.begin(), corners.end());
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    for (size_t i = 0; i < corners.size();) {
        size_t j = i + 1;
        while (j < corners.size() && corners[j].bits == corners[i].bits)
            ++j;
        // The parts ascend within a run, so the lower comes first in each pair: parts 0, 1 and 2
        // at one position give (0,1), (0,2) and (1,2).
        for (size_t a = i; a < j; ++a)
            for (size_t b = a + 1; b < j; ++b)
                pairs.emplace_back(corners[a].part, corners[b].part);
        i = j;
    }
    // Two parts meet at many positions and give the same pair each time; std::unique drops only
    // neighbours, so the sort must come first.
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    return pairs;
}

uint32_t lock_joint_triangles(const MeshPart& part, const std::vector<uint32_t>& joints,
    std::vector<unsigned char>& flags)
{
    const PartSkin& skin = part.skin;
    const size_t vertex_count = part.positions.size() / 3;
    // The flags must already be sized to the part: unlike the guard passes, this function does not
    // allocate them, and with any other size it locks nothing.
    if (!has_usable_skin(part) || flags.size() != vertex_count)
        return 0;
    uint32_t locked = 0;
    for (const uint32_t joint : joints) {
        // The index count stands for "no triangle found", since no triangle can start there.
        size_t best_triangle = part.indices.size();
        float best = 0.0f;
        for (size_t t = 0; t + 2 < part.indices.size(); t += 3) {
            const uint32_t* c = &part.indices[t];
            // A triangle that repeats a vertex has fewer than three corners to lock, so it cannot
            // hold its place.
            if (c[0] == c[1] || c[1] == c[2] || c[0] == c[2])
                continue;
            // The sum favours a triangle the joint moves as a whole: corners of 0.4, 0.4 and 0.4
            // total 1.2 and beat 0.5, 0.4 and 0, which total 0.9.
            const float total =
                joint_weight(skin, c[0], joint) + joint_weight(skin, c[1], joint) + joint_weight(skin, c[2], joint);
            // The first triangle wins a tie, and one the joint does not weight at all is never
            // chosen.
            if (total > best) {
                best = total;
                best_triangle = t;
            }
        }
        if (best_triangle == part.indices.size())
            continue;
        for (int c = 0; c < 3; ++c) {
            unsigned char& flag = flags[part.indices[best_triangle + c]];
            // A corner shared by two joints' triangles, or locked earlier, is counted at most
            // once.
            locked += (flag & kVertexLock) == 0 ? 1 : 0;
            flag |= kVertexLock;
        }
    }
    return locked;
}

void protect_uv_seams(const MeshPart& part, std::vector<unsigned char>& flags)
{
    const size_t vertex_count = part.positions.size() / 3;
    if (part.uvs.size() != 2 * vertex_count || flags.size() != vertex_count)
        return;
    const std::vector<uint32_t> group = position_groups(part.positions);
    std::vector<bool> seam(vertex_count, false);
    for (size_t v = 0; v < vertex_count; ++v) {
        const uint32_t first = group[v];
        // Checking against the group's first vertex finds any split: if all match the first, they
        // match each other. The UVs are compared as bits, so even a rounding difference makes a
        // seam.
        if (first != v && (float_bits(part.uvs[2 * v]) != float_bits(part.uvs[2 * first]) ||
                              float_bits(part.uvs[2 * v + 1]) != float_bits(part.uvs[2 * first + 1])))
            seam[first] = true;
    }
    for (size_t v = 0; v < vertex_count; ++v)
        if (seam[group[v]])
            flags[v] |= kVertexProtect;
}

std::vector<uint32_t> weakly_kept_joints(const MeshPart& part, const std::vector<uint32_t>& indices)
{
    if (!has_usable_skin(part))
        return {};
    std::vector<float> before, after;
    std::vector<uint32_t> keeper;
    // Both calls need somewhere to put the keepers, but only the weights are compared here.
    strongest_weights(part, part.indices, before, keeper);
    strongest_weights(part, indices, after, keeper);
    std::vector<uint32_t> weak;
    for (uint32_t joint = 0; joint < before.size(); ++joint)
        if (before[joint] > 0.0f && after[joint] < kKeptWeightShare * before[joint])
            weak.push_back(joint);
    return weak;
}

uint32_t lock_keepers_of(const MeshPart& part, const std::vector<uint32_t>& joints, std::vector<unsigned char>& flags)
{
    const size_t vertex_count = part.positions.size() / 3;
    if (!has_usable_skin(part) || flags.size() != vertex_count)
        return 0;
    std::vector<float> best;
    std::vector<uint32_t> keeper;
    // Keepers come from the part's own triangles, not from a reduced level's, so the vertex locked
    // is the strongest the joint has to begin with.
    strongest_weights(part, part.indices, best, keeper);
    uint32_t locked = 0;
    for (const uint32_t joint : joints) {
        if (joint >= keeper.size() || keeper[joint] == kNoVertex)
            continue;
        // Two joints can have the same keeper; it is locked once and counted once.
        locked += (flags[keeper[joint]] & kVertexLock) == 0 ? 1 : 0;
        flags[keeper[joint]] |= kVertexLock;
    }
    return locked;
}

uint32_t lock_every_keeper(const MeshPart& part, std::vector<unsigned char>& flags)
{
    // With no joints the list is empty and nothing is locked. The flags must be sized to the part
    // beforehand, as for lock_keepers_of.
    std::vector<uint32_t> every(part.skin.joint_names.size());
    for (uint32_t joint = 0; joint < every.size(); ++joint)
        every[joint] = joint;
    return lock_keepers_of(part, every, flags);
}

std::vector<uint32_t> joints_without_vertices(const MeshPart& part, const std::vector<uint32_t>& indices)
{
    const PartSkin& skin = part.skin;
    if (!has_usable_skin(part))
        return {};
    // Indices in either list must be within the part, because the skin is read at them directly.
    // An influence of weight 0 does not count as holding the joint.
    auto weighted_joints = [&](const std::vector<uint32_t>& list) {
        std::vector<bool> weighted(skin.joint_names.size(), false);
        for (const uint32_t v : list)
            for (int i = 0; i < kSkinInfluences; ++i) {
                const uint32_t joint = skin.joints[kSkinInfluences * v + i];
                if (joint < weighted.size() && skin.weights[kSkinInfluences * v + i] > 0.0f)
                    weighted[joint] = true;
            }
        return weighted;
    };
    const std::vector<bool> before = weighted_joints(part.indices), after = weighted_joints(indices);
    std::vector<uint32_t> missing;
    for (uint32_t joint = 0; joint < before.size(); ++joint)
        if (before[joint] && !after[joint])
            missing.push_back(joint);
    return missing;
}

double split_corner_share(const MeshPart& part)
{
    const std::vector<uint32_t> group = position_groups(part.positions);
    const std::vector<bool> used = used_vertices(part);
    // Counts only used vertices per position, so a leftover vertex no triangle uses does not make
    // its twin look split. A cube with 24 vertices, three at each corner, gives 1; a quad of 4
    // vertices at separate positions gives 0.
    std::vector<uint32_t> members(group.size(), 0);
    size_t used_count = 0, shared = 0;
    for (size_t v = 0; v < group.size(); ++v)
        if (used[v])
            ++members[group[v]], ++used_count;
    for (size_t v = 0; v < group.size(); ++v)
        if (used[v] && members[group[v]] > 1)
            ++shared;
    // A part whose triangles use no vertex gives 0 instead of dividing by zero.
    return used_count == 0 ? 0.0 : double(shared) / double(used_count);
}

} // namespace qova
