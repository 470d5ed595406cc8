/*
 * Groups parts that meet into units, builds one joined part for each unit of several members so
 * that it can be simplified as one surface, and afterwards cuts the unit's levels back into levels
 * of the original parts. The units tie the steps together: a member's `first_vertex` and `used`
 * map its own vertices into the joined numbering and back, so the same units in the same order
 * must go to each step. Lone parts are swapped out of `parts` by unit_parts and return with
 * give_units_back. split_unit_levels turns results indexed by unit into results indexed by part,
 * reading the joined members' original data, which stayed in `parts`.
 */
#include "filters/joined_parts.h"

#include "lod_wire.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numeric>

namespace qova {

namespace {

size_t vertex_count_of(const MeshPart& part)
{
    return part.positions.size() / 3;
}

template <typename T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b)
{
    // The empty case is tested first because data() of an empty vector may be null, which memcmp
    // must not be given. Comparing bits is stricter than ==: 0.0 and -0.0 differ here.
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

bool same_space(const MeshPart& a, const MeshPart& b)
{
    // The joined part has a single matrix and a single extent, taken from its first member, so
    // even a one-bit difference keeps two parts apart.
    return std::memcmp(a.to_model.data(), b.to_model.data(), sizeof(a.to_model)) == 0 &&
        std::memcmp(&a.model_extent, &b.model_extent, sizeof(float)) == 0;
}

// Both have the stream for every vertex, or neither has it.
bool same_streams(const MeshPart& a, const MeshPart& b)
{
    // A stream that is neither empty nor full length rules out the join. In a joined part each
    // stream is one member's values after another's, so a member that added too few would shift
    // the values of those after it.
    const size_t na = vertex_count_of(a), nb = vertex_count_of(b);
    const bool normals_a = a.normals.size() == 3 * na, normals_b = b.normals.size() == 3 * nb;
    const bool uvs_a = a.uvs.size() == 2 * na, uvs_b = b.uvs.size() == 2 * nb;
    return normals_a == normals_b && uvs_a == uvs_b && (normals_a || a.normals.empty()) &&
        (normals_b || b.normals.empty()) && (uvs_a || a.uvs.empty()) && (uvs_b || b.uvs.empty());
}

bool whole_skin(const MeshPart& part)
{
    // joined_part and member_stream address joints, weights and posed places by vertex, so each
    // array must cover the whole part before the skin can be merged.
    const size_t n = vertex_count_of(part);
    if (part.skin.joints.size() != kSkinInfluences * n || part.skin.weights.size() != kSkinInfluences * n)
        return false;
    return std::all_of(part.skin.posed.begin(), part.skin.posed.end(),
        [n](const std::vector<float>& pose) { return pose.size() == 3 * n; });
}

// The same skeleton, bound the same way, posed in the same poses.
bool same_skin(const MeshPart& a, const MeshPart& b)
{
    // Without joints there is nothing to match, but posed places could still exist; two unskinned
    // parts join only when neither has them.
    if (a.skin.empty() || b.skin.empty())
        return a.skin.empty() && b.skin.empty() && a.skin.posed.empty() && b.skin.posed.empty();
    if (!whole_skin(a) || !whole_skin(b) || a.skin.joint_names != b.skin.joint_names ||
        a.skin.joint_parent != b.skin.joint_parent || a.skin.pose_source != b.skin.pose_source ||
        a.skin.posed.size() != b.skin.posed.size() || a.skin.joint_matrices.size() != b.skin.joint_matrices.size())
        return false;
    // Both lists have the same length by now, so `p` is valid in `b` too.
    for (size_t p = 0; p < a.skin.joint_matrices.size(); ++p)
        if (!same_bits(a.skin.joint_matrices[p], b.skin.joint_matrices[p]))
            return false;
    return true;
}

// Each test is an equality, so it carries over from part to part: checking the two parts that meet
// is enough to join the whole units they already belong to.
bool can_join(const MeshPart& a, const MeshPart& b)
{
    return same_space(a, b) && same_streams(a, b) && same_skin(a, b);
}

uint32_t find_root(std::vector<uint32_t>& root, uint32_t k)
{
    while (root[k] != k) {
        // Halves the path while walking it, so later searches are shorter. With root = {0, 0, 1,
        // 2}, a search from 3 points 3 at 1, goes to 1, and ends at 0.
        root[k] = root[root[k]];
        k = root[k];
    }
    return k;
}

template <typename T>
void append(std::vector<T>& to, const std::vector<T>& from)
{
    to.insert(to.end(), from.begin(), from.end());
}

// The values of `from` (`width` a vertex) of the vertices `used`, appended to `to`.
template <typename T>
void append_used(std::vector<T>& to, const std::vector<T>& from, size_t width, const std::vector<uint32_t>& used)
{
    // `used` is ascending, so its last entry is the largest vertex read. A stream that doesn't
    // reach it, such as absent normals, adds nothing and stays absent in the joined part.
    if (from.size() < width * (used.empty() ? 0 : size_t(used.back()) + 1))
        return;
    for (const uint32_t v : used)
        to.insert(to.end(), from.begin() + std::ptrdiff_t(width * v), from.begin() + std::ptrdiff_t(width * (v + 1)));
}

// Lists the vertices that the triangles refer to, in ascending order. append_used and
// member_stream rely on that order when they take back() as the largest. Vertices no triangle uses
// are left out, so they don't count toward the filter's limits for a joined unit.
std::vector<uint32_t> used_vertices(const MeshPart& part)
{
    std::vector<bool> used(vertex_count_of(part), false);
    for (const uint32_t index : part.indices)
        if (index < used.size())
            used[index] = true;
    std::vector<uint32_t> list;
    for (uint32_t v = 0; v < used.size(); ++v)
        if (used[v])
            list.push_back(v);
    return list;
}

// Lays the members' used vertices one after another, in the unit's order, which is what makes each
// `first_vertex` true. Nothing is welded: two members' vertices at the same place stay separate
// entries. Space and skeleton come from the first member, since can_join required them to be
// equal.
MeshPart joined_part(const std::vector<MeshPart>& parts, const JoinedUnit& unit)
{
    const MeshPart& first = parts[unit.front().part];
    MeshPart joined;
    joined.model_extent = first.model_extent;
    joined.to_model = first.to_model;
    joined.skin.joint_names = first.skin.joint_names;
    joined.skin.joint_matrices = first.skin.joint_matrices;
    joined.skin.joint_parent = first.skin.joint_parent;
    joined.skin.pose_source = first.skin.pose_source;
    joined.skin.posed.resize(first.skin.posed.size());
    for (const JoinedMember& member : unit) {
        const MeshPart& part = parts[member.part];
        joined.name += (joined.name.empty() ? "" : " + ") + part.name;
        // Maps the part's vertex numbers to the joined ones. With first_vertex 100 and used {2, 5,
        // 7}, index 5 becomes 101. Unused vertices keep 0, which no triangle looks up because
        // `used` was made from these same indices.
        std::vector<uint32_t> to_unit(vertex_count_of(part), 0);
        for (size_t i = 0; i < member.used.size(); ++i)
            to_unit[member.used[i]] = member.first_vertex + uint32_t(i);
        for (const uint32_t index : part.indices)
            joined.indices.push_back(to_unit[index]);
        append_used(joined.positions, part.positions, 3, member.used);
        append_used(joined.normals, part.normals, 3, member.used);
        append_used(joined.uvs, part.uvs, 2, member.used);
        append_used(joined.skin.joints, part.skin.joints, kSkinInfluences, member.used);
        append_used(joined.skin.weights, part.skin.weights, kSkinInfluences, member.used);
        for (size_t p = 0; p < joined.skin.posed.size(); ++p)
            append_used(joined.skin.posed[p], part.skin.posed[p], 3, member.used);
    }
    return joined;
}

// The member of `unit` vertex `v` of the joined part belongs to.
size_t member_of(const JoinedUnit& unit, uint32_t v)
{
    // Finds the first member that starts after `v` and steps back one. With starts 0, 100 and 250,
    // vertex 99 gives member 0 and vertex 100 gives member 1. The first member starts at 0, so
    // there is one to step back to.
    const auto after = std::upper_bound(unit.begin(), unit.end(), v,
        [](uint32_t vertex, const JoinedMember& member) { return vertex < member.first_vertex; });
    return size_t(after - unit.begin()) - 1;
}

// The part's own vertex that vertex `v` of the joined part is.
uint32_t part_vertex(const JoinedMember& member, uint32_t v)
{
    // The reverse of the mapping in joined_part; `v` must lie in this member's range, or the
    // subtraction leaves `used`.
    return member.used[v - member.first_vertex];
}

// A member's vertices by their exact place (the bits of the position as
// read), each place's first vertex first: built when a triangle first
// reaches into the member, so that finding a place costs a search, not a
// pass over the member.
struct PlacedVertex {
    std::array<uint32_t, 3> bits;
    uint32_t vertex; // in the joined part's numbering
    bool operator<(const PlacedVertex& other) const
    {
        // The order of the bits has no geometric meaning; it only has to be a strict order, which
        // comparing floats would not give with a NaN. Ties go by vertex, so the lowest number at a
        // place comes first.
        return bits != other.bits ? bits < other.bits : vertex < other.vertex;
    }
};

std::array<uint32_t, 3> place_bits(const float* at)
{
    std::array<uint32_t, 3> bits;
    // Copies the three floats' bytes, since reading them through an integer pointer would break
    // the aliasing rules.
    std::memcpy(bits.data(), at, sizeof(bits));
    return bits;
}

std::vector<PlacedVertex> member_places(const std::vector<MeshPart>& parts, const JoinedMember& member)
{
    // Places come from the original part, not from a level, so they don't depend on how far a
    // filter moved a vertex.
    const MeshPart& part = parts[member.part];
    std::vector<PlacedVertex> places(member.used.size());
    for (size_t i = 0; i < member.used.size(); ++i)
        places[i] = {place_bits(&part.positions[3 * size_t(member.used[i])]), member.first_vertex + uint32_t(i)};
    std::sort(places.begin(), places.end());
    return places;
}

// A vertex of member `m` at exactly the place of the joined part's vertex
// `v` (both as read), in the joined part's numbering, or ~0u. `places` holds
// each member's places, made on first use.
uint32_t same_place_in_member(const std::vector<MeshPart>& parts, const JoinedUnit& unit, size_t m, uint32_t v,
    std::vector<std::vector<PlacedVertex>>& places)
{
    const JoinedMember& from = unit[member_of(unit, v)];
    const std::array<uint32_t, 3> bits = place_bits(&parts[from.part].positions[3 * size_t(part_vertex(from, v))]);
    // An empty list means not built yet. The caller keeps `places` for one whole level of the
    // unit, so a member is sorted once however many triangles reach into it.
    if (places[m].empty())
        places[m] = member_places(parts, unit[m]);
    // Vertex 0 is the smallest tie-breaker, so the search lands on the first entry with these
    // bits, if there is one. Normals and uvs play no part in the choice.
    const auto found = std::lower_bound(places[m].begin(), places[m].end(), PlacedVertex {bits, 0});
    return found != places[m].end() && found->bits == bits ? found->vertex : ~0u;
}

// Each member's triangles of a unit's level, in the part's own vertices. A
// triangle whose corners lie in several members goes to its first corner's
// member, each other corner replaced by that member's vertex at the same
// place; with none there, the triangle is dropped and counted in `crossed`.
std::vector<std::vector<uint32_t>> member_indices(const std::vector<MeshPart>& parts, const JoinedUnit& unit,
    const std::vector<uint32_t>& indices, uint64_t& crossed)
{
    std::vector<std::vector<uint32_t>> split(unit.size());
    std::vector<std::vector<PlacedVertex>> places(unit.size());
    for (size_t t = 0; t + 2 < indices.size(); t += 3) {
        // With members starting at 0 and 100, triangle (98, 99, 120) goes to member 0. Corner 120
        // is then replaced by member 0's vertex at the same original place; without one the whole
        // triangle goes, and `crossed` grows by one.
        const size_t m = member_of(unit, indices[t]);
        uint32_t corners[3];
        bool kept = true;
        for (int c = 0; c < 3; ++c) {
            corners[c] = indices[t + c];
            if (member_of(unit, corners[c]) != m)
                corners[c] = same_place_in_member(parts, unit, m, corners[c], places);
            kept = kept && corners[c] != ~0u;
        }
        if (!kept) {
            ++crossed;
            continue;
        }
        for (const uint32_t corner : corners)
            split[m].push_back(part_vertex(unit[m], corner));
    }
    return split;
}

// The part's stream (`width` values a vertex) with its used vertices' values
// taken from the joined part's `stream`; empty when either is.
std::vector<float> member_stream(const std::vector<float>& stream, const std::vector<float>& own, size_t width,
    const JoinedMember& member)
{
    if (stream.size() < width * (size_t(member.first_vertex) + member.used.size()) ||
        own.size() < width * (member.used.empty() ? 0 : size_t(member.used.back()) + 1))
        return {};
    // Starting from the part's own values keeps its full length and numbering, so unused vertices
    // hold their old values. With width 3, first_vertex 100 and used {2, 5}, values 300 to 302
    // land at 6 to 8 and 303 to 305 at 15 to 17.
    std::vector<float> values = own;
    for (size_t i = 0; i < member.used.size(); ++i)
        std::copy_n(stream.begin() + std::ptrdiff_t(width * (member.first_vertex + i)), width,
            values.begin() + std::ptrdiff_t(width * member.used[i]));
    return values;
}

uint32_t flags_in(const VertexGuards& guard, uint32_t first, size_t count, unsigned char flag)
{
    // Guards that don't cover the member's range, such as an empty list, count as no flagged
    // vertices.
    if (guard.flags.size() < size_t(first) + count)
        return 0;
    return uint32_t(std::count_if(guard.flags.begin() + first, guard.flags.begin() + first + std::ptrdiff_t(count),
        [flag](unsigned char f) { return (f & flag) != 0; }));
}

// What a part's lines and records say of its request within its unit's.
PartRequest member_request(const PartRequest& unit_request, const MeshPart& part, double ratio, uint32_t sent_triangles,
    double split_share, const VertexGuards& guard, const JoinedMember& member)
{
    // Starts from the unit's request, so whatever is not set below, `kept_reason` for one, is the
    // unit's. The header and body go because they hold the bytes of the whole unit, not of this
    // part.
    PartRequest request = unit_request;
    request.header.clear();
    request.body.reset();
    request.triangles = uint32_t(part.indices.size() / 3);
    request.duplicates = request.triangles - sent_triangles;
    request.vertex_count = uint32_t(vertex_count_of(part));
    request.index_count = 3 * sent_triangles;
    // Asks for at least one triangle and at most those sent. With 1000 triangles of which 990 are
    // sent, ratio 0.5 gives 500 triangles, or 1500 indices; ratio 1 gives 990, or 2970. With 3
    // triangles, ratio 0.1 rounds to 0 and is raised to 1.
    const uint64_t wanted = std::max<uint64_t>(1, uint64_t(std::llround(ratio * request.triangles)));
    request.target_index_count = 3 * uint32_t(std::min<uint64_t>(wanted, sent_triangles));
    request.split_share = split_share;
    request.held = flags_in(guard, member.first_vertex, member.used.size(), kVertexLock);
    request.protected_seams = flags_in(guard, member.first_vertex, member.used.size(), kVertexProtect);
    return request;
}

// The part's level cut out of its unit's: its triangles, and where the
// unit's vertices moved, its own vertices' moved values.
PartLod member_lod(const PartLod& unit_lod, std::vector<uint32_t> indices, const MeshPart& part,
    const JoinedMember& member)
{
    PartLod lod;
    lod.indices = std::move(indices);
    // The error and whether the target was reached were found for the whole unit; each member
    // takes them as they are.
    lod.error = unit_lod.error;
    lod.reached = unit_lod.reached;
    lod.positions = member_stream(unit_lod.positions, part.positions, 3, member);
    // No positions means no vertices were moved for this level, so the other streams stay empty
    // too and the indices refer to the part's own vertices.
    if (!lod.positions.empty()) {
        lod.normals = member_stream(unit_lod.normals, part.normals, 3, member);
        lod.uvs = member_stream(unit_lod.uvs, part.uvs, 2, member);
        for (size_t p = 0; p < unit_lod.skin.posed.size() && p < part.skin.posed.size(); ++p)
            lod.skin.posed.push_back(member_stream(unit_lod.skin.posed[p], part.skin.posed[p], 3, member));
    }
    return lod;
}

} // namespace

std::vector<JoinedUnit> join_meeting_parts(const std::vector<MeshPart>& parts, unsigned threads)
{
    const uint32_t part_count = uint32_t(parts.size());
    std::vector<uint32_t> root(part_count);
    std::iota(root.begin(), root.end(), 0u);
    std::vector<std::vector<uint32_t>> used(part_count);
    // Totals per unit, kept current at its root only. They are 64-bit so that adding two units
    // can't wrap before the limits are checked.
    std::vector<uint64_t> vertices(part_count), indices(part_count);
    for (uint32_t k = 0; k < part_count; ++k) {
        used[k] = used_vertices(parts[k]);
        vertices[k] = used[k].size();
        indices[k] = parts[k].indices.size();
    }
    if (part_count > 1)
        for (const auto& [a, b] : parts_sharing_border_positions(parts, threads)) {
            // Pairs are taken in the order given, and a join that would pass a filter limit is
            // skipped, not undone later. Near a limit, the order therefore decides which parts end
            // up together.
            const uint32_t ra = find_root(root, a), rb = find_root(root, b);
            if (ra == rb || !can_join(parts[a], parts[b]) || vertices[ra] + vertices[rb] > kFilterMaxVertices ||
                indices[ra] + indices[rb] > kFilterMaxIndices)
                continue;
            // The lower number becomes the root, so a unit's root is its smallest part. The loop
            // below relies on this: it meets the root first and creates the unit before any other
            // member looks it up in `unit_of`.
            const uint32_t low = std::min(ra, rb), high = std::max(ra, rb);
            root[high] = low;
            vertices[low] += vertices[high];
            indices[low] += indices[high];
        }
    std::vector<JoinedUnit> units;
    std::vector<size_t> unit_of(part_count, 0);
    std::vector<uint32_t> next_vertex;
    for (uint32_t k = 0; k < part_count; ++k) {
        const uint32_t r = find_root(root, k);
        if (r == k) {
            unit_of[k] = units.size();
            units.push_back({});
            next_vertex.push_back(0);
        }
        const size_t u = unit_of[r];
        // The running total is the next free vertex, and taking this part's size off again gives
        // its start. Members using 100, 150 and 50 vertices start at 0, 100 and 250. The size is
        // read before `used[k]` is moved away, as braces evaluate from left to right.
        next_vertex[u] += uint32_t(used[k].size());
        units[u].push_back({k, next_vertex[u] - uint32_t(used[k].size()), std::move(used[k])});
    }
    return units;
}

bool any_joined(const std::vector<JoinedUnit>& units)
{
    return std::any_of(units.begin(), units.end(), [](const JoinedUnit& unit) { return unit.size() > 1; });
}

// A lone part is swapped rather than copied, so until give_units_back its entry in `parts` is a
// default-made one. Members of a joined unit stay in place, and the joined part is built as a
// copy.
std::vector<MeshPart> unit_parts(std::vector<MeshPart>& parts, const std::vector<JoinedUnit>& units)
{
    std::vector<MeshPart> as_parts(units.size());
    for (size_t u = 0; u < units.size(); ++u)
        if (units[u].size() == 1)
            std::swap(as_parts[u], parts[units[u].front().part]);
        else
            as_parts[u] = joined_part(parts, units[u]);
    return as_parts;
}

void give_units_back(std::vector<MeshPart>& parts, std::vector<MeshPart>& units_as_parts,
    const std::vector<JoinedUnit>& units)
{
    for (size_t u = 0; u < units.size() && u < units_as_parts.size(); ++u)
        if (units[u].size() == 1)
            std::swap(units_as_parts[u], parts[units[u].front().part]);
    // Swapping with a temporary frees the joined copies and the vector's own storage at once. A
    // second call then finds an empty list and changes nothing.
    std::vector<MeshPart>().swap(units_as_parts);
}

// Gives each joined unit its members' starts, ascending from 0; a lone part's entry stays empty,
// which tells the two apart.
std::vector<std::vector<uint32_t>> unit_member_starts(const std::vector<JoinedUnit>& units)
{
    std::vector<std::vector<uint32_t>> starts(units.size());
    for (size_t u = 0; u < units.size(); ++u)
        if (units[u].size() > 1)
            for (const JoinedMember& member : units[u])
                starts[u].push_back(member.first_vertex);
    return starts;
}

void split_unit_levels(const std::vector<MeshPart>& parts, const std::vector<JoinedUnit>& units,
    const std::vector<double>& ratios, const std::vector<VertexGuards>& guards,
    std::vector<PartRequest>& requests, std::vector<FilterRun>& runs, std::vector<std::vector<PartLod>>& lods,
    uint64_t& crossed)
{
    // On entry `requests` and `runs` hold one entry per unit for each level, level after level,
    // and `lods` must already hold the units' levels: a joined unit's triangles are read from
    // there, not from its run. On return all three are by part. `crossed` is added to, not reset.
    const size_t part_count = parts.size(), unit_count = units.size();
    // What each member sends and how split its corners are, the same at every level.
    std::vector<uint32_t> sent_triangles(part_count, 0);
    // Filled for joined members only; a lone part's request moves over whole and needs neither
    // value.
    std::vector<double> split_share(part_count, 0.0);
    for (const JoinedUnit& unit : units)
        if (unit.size() > 1)
            for (const JoinedMember& member : unit) {
                const MeshPart& part = parts[member.part];
                sent_triangles[member.part] = uint32_t(without_duplicate_triangles(part.indices).size() / 3);
                split_share[member.part] = split_corner_share(part);
            }
    std::vector<PartRequest> part_requests(ratios.size() * part_count);
    std::vector<FilterRun> part_runs(ratios.size() * part_count);
    std::vector<std::vector<PartLod>> part_lods(ratios.size(), std::vector<PartLod>(part_count));
    for (size_t level = 0; level < ratios.size(); ++level)
        for (size_t u = 0; u < unit_count; ++u) {
            const size_t from = level * unit_count + u;
            const JoinedUnit& unit = units[u];
            if (unit.size() == 1) {
                // With 2 levels and parts 0 and 2 joined, the units are {0, 2} and {1}. Part 1's
                // second level then moves from 1 * 2 + 1 = 3 to 1 * 3 + 1 = 4.
                const size_t to = level * part_count + unit.front().part;
                part_requests[to] = std::move(requests[from]);
                part_runs[to] = std::move(runs[from]);
                part_lods[level][unit.front().part] = std::move(lods[level][u]);
                continue;
            }
            std::vector<std::vector<uint32_t>> split = member_indices(parts, unit, lods[level][u].indices, crossed);
            for (size_t m = 0; m < unit.size(); ++m) {
                const uint32_t k = unit[m].part;
                const size_t to = level * part_count + k;
                part_requests[to] = member_request(requests[from], parts[k], ratios[level], sent_triangles[k],
                    split_share[k], guards[u], unit[m]);
                FilterRun& run = part_runs[to];
                // The outcome is copied to every member, including the unit's full time, not a
                // share of it. The run's own `lod` and `moved` stay empty, as the level goes into
                // `lods`.
                run.ran = runs[from].ran;
                run.done = runs[from].done;
                run.vanished = runs[from].vanished;
                run.problem = runs[from].problem;
                run.seconds = runs[from].seconds;
                // The unit can succeed while one member loses its last triangle, to the simplifier
                // or as a crossing one. That member is recorded as vanished, like a part whose own
                // filter refused the result; a part that had no triangles to begin with is not.
                if (run.done && split[m].empty() && !parts[k].indices.empty()) {
                    run.done = false;
                    run.vanished = true;
                }
                part_lods[level][k] =
                    run.vanished ? PartLod() : member_lod(lods[level][u], std::move(split[m]), parts[k], unit[m]);
            }
        }
    requests = std::move(part_requests);
    runs = std::move(part_runs);
    lods = std::move(part_lods);
}

std::vector<std::string> joined_notes(const std::vector<MeshPart>& parts, const std::vector<JoinedUnit>& units)
{
    std::vector<std::string> notes;
    for (const JoinedUnit& unit : units) {
        if (unit.size() < 2)
            continue;
        std::string names;
        // Two names read "A and B", three read "A, B and C".
        for (size_t m = 0; m < unit.size(); ++m)
            names += (m == 0 ? "" : m + 1 == unit.size() ? " and " : ", ") + parts[unit[m].part].name;
        notes.push_back(names + " meet, so they were simplified as one surface: where they meet, their border "
            "collapses alike on both sides and stays joined");
    }
    return notes;
}

} // namespace qova
