/*
 * Works out, for one level of a part, which joints hand their weights on, which influences each
 * vertex keeps and where the posed vertices then lie. reduce_level_skin drives it: name patterns
 * give a first destination table, each used vertex is reduced through that table, and automatic
 * removal may then extend it. The `removed` flags, the destinations and the per-vertex influences
 * describe one state and have to change together. Posing comes last, because it needs the final
 * influences.
 */
#include "common/skin_reduction.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace qova {

namespace {

using Matrix4 = std::array<float, 16>; // column-major

// Each joint's depth below its skin's roots, so that removal can try the
// deepest joints first; a cycle in the parents ends at the joint count.
std::vector<int> joint_depths(const std::vector<int>& joint_parent)
{
    // Walks from every joint to its root, adding one per step. In a cycle such as 0 -> 1 -> 0 the
    // walk would not end by itself, so it stops once the depth reaches the joint count.
    const int count = int(joint_parent.size());
    std::vector<int> depth(joint_parent.size(), 0);
    for (int j = 0; j < count; ++j)
        for (int at = joint_parent[size_t(j)]; at >= 0 && at < count && depth[size_t(j)] < count;
             at = joint_parent[size_t(at)])
            ++depth[size_t(j)];
    return depth;
}

// The nearest ancestor of `joint` that is not removed, or -1.
int kept_ancestor(const std::vector<int>& joint_parent, const std::vector<char>& removed, int joint)
{
    // The step limit ends the walk when the parents form a cycle in which every joint is removed.
    // A parent outside the table counts as no parent.
    const int count = int(joint_parent.size());
    int at = joint_parent[size_t(joint)];
    for (int steps = 0; at >= 0 && at < count && steps < count; ++steps, at = joint_parent[size_t(at)])
        if (!removed[size_t(at)])
            return at;
    return -1;
}

// How far `m` and `n` put point p apart.
float moved_apart(const Matrix4& m, const Matrix4& n, const float* p)
{
    // Applies the difference of the two matrices to p, which equals the difference of the two
    // placed points because p counts as having w = 1. The bottom rows are not read, so both
    // matrices are taken to be affine.
    double squared = 0.0;
    for (int row = 0; row < 3; ++row) {
        const double d = double(m[size_t(row)] - n[size_t(row)]) * p[0] +
            double(m[size_t(4 + row)] - n[size_t(4 + row)]) * p[1] +
            double(m[size_t(8 + row)] - n[size_t(8 + row)]) * p[2] + double(m[size_t(12 + row)] - n[size_t(12 + row)]);
        squared += d * d;
    }
    return float(std::sqrt(squared));
}

// The vertex influences of the part's skin, the vertices `used` only.
std::vector<std::vector<JointWeight>> read_influences(const PartSkin& skin, const std::vector<char>& used)
{
    std::vector<std::vector<JointWeight>> out(used.size());
    for (size_t v = 0; v < used.size(); ++v) {
        // A vertex that is unused, or whose joints or weights run past the end of their arrays,
        // keeps an empty list, and the later steps pass over it.
        if (!used[v] || (v + 1) * kSkinInfluences > skin.weights.size() || (v + 1) * kSkinInfluences > skin.joints.size())
            continue;
        for (int k = 0; k < kSkinInfluences; ++k) {
            const size_t at = v * kSkinInfluences + size_t(k);
            // The comparison also drops NaN weights. The bound on the joint lets later code index
            // per-joint tables with it directly.
            if (skin.weights[at] > 0.0f && skin.joints[at] < skin.joint_names.size())
                out[v].push_back({skin.joints[at], skin.weights[at]});
        }
    }
    return out;
}

// Takes, deepest first, each joint whose weights can go to its nearest kept
// ancestor without moving a vertex of the level past `threshold` in any pose,
// counting what earlier removals moved it. Updates `removed`, the
// destinations and the influences.
void remove_unseen_joints(const MeshPart& part, const std::vector<int>& parents, double threshold, std::vector<char>& removed,
    std::vector<int>& destination, std::vector<std::vector<JointWeight>>& influences)
{
    // Each candidate is first measured on all its vertices and only then committed, so a joint
    // that fails halfway leaves no trace. The caller must already have run the influences through
    // `destination`, so that they name kept joints only.
    const PartSkin& skin = part.skin;
    const size_t joints = skin.joint_names.size();
    if (skin.joint_matrices.empty() || !(threshold > 0.0))
        return;
    // Poses are indexed by joint without a check further down, so one pose of the wrong size turns
    // automatic removal off.
    for (const std::vector<Matrix4>& pose : skin.joint_matrices)
        if (pose.size() != joints)
            return;
    std::vector<std::vector<size_t>> vertices_of(joints); // the level's vertices each joint weighs on
    for (size_t v = 0; v < influences.size(); ++v)
        for (const JointWeight& influence : influences[v])
            vertices_of[influence.joint].push_back(v);
    const std::vector<int> depth = joint_depths(parents);
    std::vector<size_t> order;
    for (size_t j = 0; j < joints; ++j)
        if (!removed[j] && !vertices_of[j].empty())
            order.push_back(j);
    // Children go before their parents, so weights can climb a chain one joint at a time. The
    // stable sort keeps joints of equal depth in index order, which makes the outcome repeatable.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return depth[a] > depth[b]; });
    std::vector<float> moved(influences.size(), 0.0f); // what removals so far moved each vertex, at most
    for (size_t j : order) {
        // Asked anew for each joint, since it depends on the current flags. A joint without a kept
        // ancestor has nowhere to send its weights and stays.
        const int ancestor = kept_ancestor(parents, removed, int(j));
        if (ancestor < 0)
            continue;
        bool unseen = true;
        std::vector<float> after(vertices_of[j].size(), 0.0f);
        for (size_t i = 0; i < vertices_of[j].size() && unseen; ++i) {
            const size_t v = vertices_of[j][i];
            // Read from the current influences, so it includes what already removed descendants
            // handed to this joint.
            float weight = 0.0f;
            for (const JointWeight& influence : influences[v])
                weight += influence.joint == j ? influence.weight : 0.0f;
            float worst = 0.0f;
            // Swapping one joint's matrix for another's moves the blended vertex by the weight
            // times the distance between the two placements: a weight of 0.25 and 8 units apart
            // move it by 2. The worst pose counts.
            for (const std::vector<Matrix4>& pose : skin.joint_matrices)
                worst = std::max(worst, weight * moved_apart(pose[j], pose[size_t(ancestor)], &part.positions[v * 3]));
            // Moves from separate removals may partly cancel, but their sum can't be exceeded, so
            // the threshold holds for the total. With 0.3 already spent and a threshold of 0.5, a
            // further 0.25 is refused.
            after[i] = moved[v] + worst;
            // The finite check keeps a joint whose matrices yield NaN or infinity.
            unseen = std::isfinite(after[i]) && after[i] <= threshold;
        }
        if (!unseen)
            continue;
        removed[j] = 1;
        // Everything that pointed at this joint is redirected as well, so the table needs a single
        // lookup: if 5 went to 3 and 3 now goes to 1, both entries become 1.
        for (int& to : destination)
            if (to == int(j))
                to = ancestor;
        for (size_t i = 0; i < vertices_of[j].size(); ++i) {
            const size_t v = vertices_of[j][i];
            moved[v] = after[i];
            // No limit is passed because merging can only shorten a list that was capped before.
            reduce_influences(influences[v], destination, 0);
            // The ancestor now weighs on this vertex, so its own turn has to measure it. A vertex
            // it already had is then listed twice, but both entries compute the same sum from the
            // same `moved` value, so nothing is counted double.
            vertices_of[size_t(ancestor)].push_back(v);
        }
        vertices_of[j].clear();
    }
}

// The part posed in each of its poses with `influences` (a vertex without
// any, or not used, keeps its rest position).
std::vector<std::vector<float>> pose_again(const MeshPart& part, const std::vector<std::vector<JointWeight>>& influences)
{
    std::vector<std::vector<float>> out;
    const size_t vertex_count = part.positions.size() / 3;
    for (const std::vector<Matrix4>& pose : part.skin.joint_matrices) {
        std::vector<float> posed(part.positions);
        for (size_t v = 0; v < vertex_count && v < influences.size(); ++v) {
            if (influences[v].empty())
                continue;
            const float* p = &part.positions[v * 3];
            double at[3] = {0.0, 0.0, 0.0}, total = 0.0;
            for (const JointWeight& influence : influences[v]) {
                if (influence.joint >= pose.size())
                    continue;
                const Matrix4& m = pose[influence.joint];
                for (int row = 0; row < 3; ++row)
                    at[row] += double(influence.weight) *
                        (double(m[size_t(row)]) * p[0] + double(m[size_t(4 + row)]) * p[1] +
                            double(m[size_t(8 + row)]) * p[2] + double(m[size_t(12 + row)]));
                total += influence.weight;
            }
            // Dividing by the weight actually applied keeps a vertex from shrinking toward the
            // origin when a joint had no matrix: if only 0.5 of the weight was used, the sum is
            // divided by 0.5. With no weight applied the rest position stays.
            if (total > 0.0)
                for (int row = 0; row < 3; ++row)
                    posed[v * 3 + size_t(row)] = float(at[row] / total);
        }
        out.push_back(std::move(posed));
    }
    return out;
}

} // namespace

bool glob_matches(std::string_view pattern, std::string_view name)
{
    // Iterative, backtracking only to the last '*': linear in practice, never recursive.
    size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
            ++p, ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (star != std::string_view::npos) {
            // Lets the last '*' take one more character and tries the rest of the pattern again.
            // For "a*c" and "abcbc" the first 'c' matches too early, the name goes on, and the
            // retries reach the final 'c'.
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    // Once the name is used up, stars left in the pattern match nothing and can be skipped; any
    // other leftover means no match.
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

std::vector<int> joint_destinations(const std::vector<int>& joint_parent, const std::vector<char>& removed)
{
    std::vector<int> destination(joint_parent.size());
    for (size_t j = 0; j < joint_parent.size(); ++j) {
        destination[j] = int(j);
        // A `removed` list shorter than the parents leaves the remaining joints kept. A removed
        // joint for which no ancestor is found keeps itself as its destination.
        if (j < removed.size() && removed[j]) {
            const int ancestor = kept_ancestor(joint_parent, removed, int(j));
            if (ancestor >= 0)
                destination[j] = ancestor;
        }
    }
    return destination;
}

void reduce_influences(std::vector<JointWeight>& influences, const std::vector<int>& destination, int max_influences)
{
    // The order matters: merging comes before the cut, so that shares meeting on one joint compete
    // as one. With 0.4 on joint 5 and 0.35 and 0.25 both going to joint 3, a limit of 1 keeps
    // joint 3 at 0.6, not joint 5.
    std::vector<JointWeight> merged;
    for (const JointWeight& influence : influences) {
        // Written so that NaN fails too; one such weight would otherwise spoil the total and with
        // it every influence of the vertex.
        if (!(influence.weight > 0.0f) || !std::isfinite(influence.weight))
            continue;
        const uint32_t joint = influence.joint < destination.size() ? uint32_t(destination[influence.joint])
                                                                    : influence.joint;
        const auto same = std::find_if(merged.begin(), merged.end(), [&](const JointWeight& m) { return m.joint == joint; });
        if (same != merged.end())
            same->weight += influence.weight;
        else
            merged.push_back({joint, influence.weight});
    }
    // Ties go to the lower joint, so the result does not depend on the input's order.
    std::sort(merged.begin(), merged.end(), [](const JointWeight& a, const JointWeight& b) {
        return a.weight != b.weight ? a.weight > b.weight : a.joint < b.joint;
    });
    if (max_influences > 0 && merged.size() > size_t(max_influences))
        merged.resize(size_t(max_influences));
    // Summed after the cut, so the survivors share the whole weight: 0.5, 0.3 and 0.2 cut to two
    // become 0.625 and 0.375. With nothing left the loop below doesn't run and no division by zero
    // arises.
    double total = 0.0;
    for (const JointWeight& influence : merged)
        total += influence.weight;
    for (JointWeight& influence : merged)
        influence.weight = float(influence.weight / total);
    influences = std::move(merged);
}

LevelSkin reduce_level_skin(const MeshPart& part, const std::vector<uint32_t>& level_indices,
    const LevelSkinSettings& settings, double auto_threshold)
{
    LevelSkin level;
    const PartSkin& skin = part.skin;
    const size_t joints = skin.joint_names.size();
    if (skin.empty() || !settings.any())
        return level;
    std::vector<int> parents = skin.joint_parent; // a reader that gave none: every joint a root
    // Missing parents are filled with -1, so every per-joint table here has the same length.
    parents.resize(joints, -1);
    std::vector<char> removed(joints, 0);
    for (size_t j = 0; j < joints; ++j)
        for (const std::string& pattern : settings.remove_patterns)
            removed[j] = removed[j] || glob_matches(pattern, skin.joint_names[j]);
    std::vector<int> destination = joint_destinations(parents, removed);
    // Flags are taken back from joints that ended up as their own destination. Otherwise automatic
    // removal would pass over such a joint when looking for a kept ancestor, though it still
    // carries weights.
    for (size_t j = 0; j < joints; ++j)
        removed[j] = destination[j] != int(j);

    // Only vertices this level draws are marked, so motion elsewhere in the part can't keep a
    // joint alive.
    std::vector<char> used(part.positions.size() / 3, 0);
    for (uint32_t i : level_indices)
        if (i < used.size())
            used[i] = 1;
    std::vector<std::vector<JointWeight>> influences = read_influences(skin, used);
    // The limit is applied before automatic removal, which then judges joints by the weights the
    // level really keeps.
    for (std::vector<JointWeight>& vertex : influences)
        reduce_influences(vertex, destination, settings.max_influences);
    if (settings.auto_remove)
        remove_unseen_joints(part, parents, auto_threshold, removed, destination, influences);

    level.reduced = true;
    level.max_influences = settings.max_influences;
    level.destination = std::move(destination);
    level.joint_count = int(joints);
    std::vector<char> weighs(joints, 0);
    for (const std::vector<JointWeight>& vertex : influences) {
        // The largest count on any one vertex, which can be below the limit asked for.
        level.influences = std::max(level.influences, int(vertex.size()));
        for (const JointWeight& influence : vertex)
            if (influence.joint < joints)
                weighs[influence.joint] = 1;
    }
    level.joints_used = int(std::count(weighs.begin(), weighs.end(), 1));
    // Poses are rebuilt only when there is one set of matrices for each posed copy the part
    // already has.
    if (!skin.posed.empty() && skin.joint_matrices.size() == skin.posed.size())
        level.posed = pose_again(part, influences);
    return level;
}

std::string level_skin_text(const LevelSkin& skin)
{
    if (!skin.reduced)
        return "";
    return "; " + std::to_string(skin.influences) + (skin.influences == 1 ? " influence, " : " influences, ") +
        std::to_string(skin.joints_used) + " of " + std::to_string(skin.joint_count) + " joints";
}

} // namespace qova
