#include "filters/requests.h"

#include "common/part_threads.h"
#include "filters/vertex_guards.h"
#include "lod_wire.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

namespace qova {

namespace {

// The error budget that never stops the simplifier: the whole part's size.
constexpr float kNoErrorBudget = 1.0f;
// Poses sent at most: with normals and UVs, 5 + 3 per pose stays within the
// filter's 32 attributes and its time within a few times the plain request's.
constexpr size_t kMaxPoseAttributes = 4;
// A part with at least this share of its vertices split from a neighbour at
// the same place is one whose corners are not shared.
constexpr double kSplitCornerShare = 0.9;

std::array<uint32_t, 3> rotated_to_smallest_first(uint32_t a, uint32_t b, uint32_t c)
{
    if (b < a && b <= c)
        return {b, c, a};
    if (c < a && c < b)
        return {c, a, b};
    return {a, b, c};
}

// Groups up to this size are checked pair by pair; larger ones (a fan of many
// triangles round one vertex) are sorted instead.
constexpr size_t kPairwiseGroup = 16;

std::array<uint32_t, 3> triangle_corners(const std::vector<uint32_t>& indices, size_t t)
{
    return rotated_to_smallest_first(indices[3 * t], indices[3 * t + 1], indices[3 * t + 2]);
}

// The triangles grouped by their smallest corner (wrapped to the group count),
// each group in the triangles' order; group g is [start[g], start[g + 1]).
std::vector<uint32_t> grouped_by_first_corner(const std::vector<uint32_t>& indices, std::vector<uint32_t>& start)
{
    const size_t triangle_count = indices.size() / 3;
    size_t group_count = 16;
    while (group_count < triangle_count)
        group_count *= 2;
    const size_t mask = group_count - 1;
    start.assign(group_count + 1, 0);
    for (size_t t = 0; t < triangle_count; ++t)
        ++start[triangle_corners(indices, t)[0] & mask];
    for (size_t g = 0; g < group_count; ++g)
        start[g + 1] += start[g]; // each group's end, for now
    // Placed from the last triangle back, each end moves to its group's start.
    std::vector<uint32_t> grouped(triangle_count);
    for (size_t t = triangle_count; t-- > 0;)
        grouped[--start[triangle_corners(indices, t)[0] & mask]] = uint32_t(t);
    return grouped;
}

// Marks every triangle of one group that repeats an earlier one of it.
void mark_repeats(const std::vector<uint32_t>& indices, std::vector<uint32_t>::iterator first,
    std::vector<uint32_t>::iterator last, std::vector<char>& repeated)
{
    if (size_t(last - first) <= kPairwiseGroup) {
        for (auto at = first + 1; at < last; ++at)
            for (auto before = first; before < at; ++before)
                if (triangle_corners(indices, *before) == triangle_corners(indices, *at)) {
                    repeated[*at] = 1;
                    break;
                }
        return;
    }
    std::sort(first, last, [&indices](uint32_t a, uint32_t b) {
        const std::array<uint32_t, 3> corners_a = triangle_corners(indices, a), corners_b = triangle_corners(indices, b);
        return corners_a != corners_b ? corners_a < corners_b : a < b;
    });
    for (auto at = first + 1; at < last; ++at)
        if (triangle_corners(indices, *at) == triangle_corners(indices, *(at - 1)))
            repeated[*at] = 1;
}

size_t count_not_finite(const std::vector<float>& values)
{
    return size_t(std::count_if(values.begin(), values.end(), [](float value) { return !std::isfinite(value); }));
}

// How many of a skinned part's poses can go as attributes: each must give
// every vertex a finite place, and all of them must fit beside the normals
// and UVs in what the filter takes. A pose that cannot is named in
// `left_out`, and then none is sent.
uint32_t usable_poses(const MeshPart& part, float own_extent, std::vector<std::string>& left_out)
{
    const std::vector<std::vector<float>>& posed = part.skin.posed;
    if (posed.empty() || !(own_extent > 0.0f))
        return 0;
    for (const std::vector<float>& pose : posed)
        if (pose.size() != part.positions.size() || count_not_finite(pose) != 0) {
            left_out.push_back("poses (a pose without a finite place for every vertex)");
            return 0;
        }
    return uint32_t(std::min<size_t>(posed.size(), kMaxPoseAttributes));
}

} // namespace

float part_extent(const MeshPart& part)
{
    const size_t vertex_count = part.positions.size() / 3;
    if (vertex_count == 0)
        return 0.0f;
    float low[3] = {part.positions[0], part.positions[1], part.positions[2]};
    float high[3] = {low[0], low[1], low[2]};
    for (size_t v = 1; v < vertex_count; ++v)
        for (int axis = 0; axis < 3; ++axis) {
            low[axis] = std::min(low[axis], part.positions[3 * v + axis]);
            high[axis] = std::max(high[axis], part.positions[3 * v + axis]);
        }
    return std::max({high[0] - low[0], high[1] - low[1], high[2] - low[2]});
}

std::vector<uint32_t> without_duplicate_triangles(const std::vector<uint32_t>& indices)
{
    // A triangle is dropped only when the same triangle with the same winding
    // (its corners rotated to start at the smallest) came before it. A repeat
    // shares the smallest corner, so only triangles grouped by it are compared;
    // in a part's order the groups lie close together in memory.
    const size_t triangle_count = indices.size() / 3;
    std::vector<uint32_t> start;
    std::vector<uint32_t> grouped = grouped_by_first_corner(indices, start);
    std::vector<char> repeated(triangle_count, 0);
    for (size_t g = 0; g + 1 < start.size(); ++g)
        if (start[g + 1] - start[g] > 1)
            mark_repeats(indices, grouped.begin() + start[g], grouped.begin() + start[g + 1], repeated);
    std::vector<uint32_t> kept;
    kept.reserve(indices.size());
    for (size_t t = 0; t < triangle_count; ++t)
        if (!repeated[t])
            kept.insert(kept.end(), &indices[3 * t], &indices[3 * t] + 3);
    return kept;
}

bool build_level_requests(const MeshPart& part, const RequestSettings& settings, const std::vector<double>& ratios,
    std::vector<PartRequest>& requests, std::string* problem, const std::vector<double>& level_errors)
{
    if (!level_errors.empty() && level_errors.size() != ratios.size()) {
        *problem = part.name + ": " + std::to_string(level_errors.size()) + " error budgets for " +
            std::to_string(ratios.size()) + " levels";
        return false;
    }
    requests.assign(ratios.size(), PartRequest());
    PartRequest shared; // what every level's request has in common
    const size_t vertex_count = part.positions.size() / 3;
    shared.triangles = uint32_t(part.indices.size() / 3);
    if (vertex_count > kFilterMaxVertices) {
        *problem = part.name + ": " + std::to_string(vertex_count) + " vertices, more than the filter takes (" +
            std::to_string(kFilterMaxVertices) + ")";
        return false;
    }
    if (vertex_count < 3) {
        shared.kept_reason = "fewer than 3 vertices";
        requests.assign(ratios.size(), shared);
        return true;
    }

    LodMesh lod;
    lod.positions = part.positions;
    lod.indices = without_duplicate_triangles(part.indices);
    shared.duplicates = shared.triangles - uint32_t(lod.indices.size() / 3);
    if (lod.indices.size() > kFilterMaxIndices) {
        *problem = part.name + ": " + std::to_string(lod.indices.size()) + " indices, more than the filter takes (" +
            std::to_string(kFilterMaxIndices) + ")";
        return false;
    }

    // An attribute weighted 0 would count for nothing, so it is not sent; with
    // none left, one constant attribute lets positions alone decide (the filter
    // needs one weight above 0).
    // A stream with values that are not numbers (assimp's glTF import can give
    // such UVs) would make the filter refuse the whole mesh: it is left out of
    // the decision instead, and the mesh's line says so.
    const size_t bad_normals = count_not_finite(part.normals), bad_uvs = count_not_finite(part.uvs);
    const bool normals =
        part.normals.size() == 3 * vertex_count && settings.normal_weight > 0.0f && bad_normals == 0;
    const bool uvs = part.uvs.size() == 2 * vertex_count && settings.uv_weight > 0.0f && bad_uvs == 0;
    if (bad_normals != 0)
        shared.left_out.push_back("normals (" + std::to_string(bad_normals) + " values not finite)");
    if (bad_uvs != 0)
        shared.left_out.push_back("UVs (" + std::to_string(bad_uvs) + " values not finite)");
    if (normals)
        lod.attribute_weights.insert(lod.attribute_weights.end(), 3, settings.normal_weight);
    if (uvs)
        lod.attribute_weights.insert(lod.attribute_weights.end(), 2, settings.uv_weight);
    const float own_extent = part_extent(part);
    const uint32_t poses =
        settings.skeleton && settings.pose_weight > 0.0f ? usable_poses(part, own_extent, shared.left_out) : 0;
    for (uint32_t pose = 0; pose < poses; ++pose)
        lod.attribute_weights.insert(lod.attribute_weights.end(), 3, settings.pose_weight);
    if (lod.attribute_weights.empty())
        lod.attribute_weights.push_back(1.0f);
    lod.attribute_count = uint32_t(lod.attribute_weights.size());
    lod.attributes.reserve(vertex_count * lod.attribute_count);
    // A pose goes as each vertex's displacement from the bind pose, measured
    // like positions against the part's size: the same cost as the posed
    // place itself (the bind place varies linearly over every triangle),
    // without the precision a model far from the origin would take.
    const float to_unit = poses != 0 ? 1.0f / own_extent : 1.0f;
    for (size_t v = 0; v < vertex_count; ++v) {
        if (normals)
            lod.attributes.insert(lod.attributes.end(), &part.normals[3 * v], &part.normals[3 * v] + 3);
        if (uvs)
            lod.attributes.insert(lod.attributes.end(), &part.uvs[2 * v], &part.uvs[2 * v] + 2);
        for (uint32_t pose = 0; pose < poses; ++pose)
            for (int axis = 0; axis < 3; ++axis)
                lod.attributes.push_back((part.skin.posed[pose][3 * v + axis] - part.positions[3 * v + axis]) * to_unit);
        if (lod.attribute_count == 1 && !normals && !uvs)
            lod.attributes.push_back(0.0f);
    }
    shared.poses = poses;

    uint32_t options = settings.options;
    if (settings.vertex_flags != nullptr && settings.vertex_flags->size() == vertex_count)
        lod.vertex_lock = *settings.vertex_flags;
    if (settings.permissive) {
        options |= kOptionPermissive;
        if (lod.vertex_lock.empty())
            lod.vertex_lock.assign(vertex_count, 0);
        protect_uv_seams(part, lod.vertex_lock);
        shared.permissive = true;
    }
    if (std::none_of(lod.vertex_lock.begin(), lod.vertex_lock.end(), [](unsigned char f) { return f != 0; }) &&
        !settings.permissive)
        lod.vertex_lock.clear();
    shared.extended = is_extended_request(lod, options);
    shared.held = uint32_t(std::count_if(lod.vertex_lock.begin(), lod.vertex_lock.end(),
        [](unsigned char flag) { return (flag & kVertexLock) != 0; }));
    shared.split_share = split_corner_share(part);
    shared.protected_seams = uint32_t(std::count_if(lod.vertex_lock.begin(), lod.vertex_lock.end(),
        [](unsigned char flag) { return (flag & kVertexProtect) != 0; }));

    // The budget is asked at the model's scale and the library measures at the
    // part's: convert one to the other, and the answer back for the lines.
    const bool scaled = part.model_extent > 0.0f && own_extent > 0.0f;
    if (scaled)
        shared.error_to_model = own_extent / part.model_extent;
    auto part_error = [&](double asked) {
        if (asked < 0.0)
            return kNoErrorBudget;
        const double relative = scaled ? asked * part.model_extent / own_extent : asked;
        return float(std::clamp(relative, 0.0, double(kNoErrorBudget)));
    };
    shared.vertex_count = uint32_t(vertex_count);
    shared.index_count = lod.index_count();
    shared.moves_vertices = (options & kOptionMoveVertices) != 0;
    shared.normals_sent = normals;
    shared.uvs_sent = uvs;
    shared.attribute_count = lod.attribute_count;
    auto body = std::make_shared<std::vector<unsigned char>>();
    append_request_body(*body, lod, shared.extended);
    shared.body = std::move(body);

    // The ratio counts the part's own triangles, duplicates included, so that
    // a part made mostly of duplicates is not held above the ratio by them.
    const uint32_t sent_triangles = uint32_t(lod.indices.size() / 3);
    for (size_t level = 0; level < ratios.size(); ++level) {
        const uint64_t wanted = std::max<uint64_t>(1, uint64_t(std::llround(ratios[level] * shared.triangles)));
        const uint32_t target_triangles = uint32_t(std::min<uint64_t>(wanted, sent_triangles));
        PartRequest& request = requests[level];
        request = shared;
        const double asked = level_errors.empty() ? settings.target_error : level_errors[level];
        const float target_error = part_error(asked);
        request.budget_in_force = asked >= 0.0 && target_error < kNoErrorBudget;
        request.target_index_count = target_triangles * 3;
        request.header = encode_request_header(
            request_header_for(lod, LodSettings {request.target_index_count, target_error, options}));
    }
    return true;
}

bool build_parts_requests(const std::vector<MeshPart>& parts, const std::vector<RequestSettings>& settings,
    const std::vector<double>& ratios, std::vector<std::vector<PartRequest>>& levels, std::string* problem,
    const std::vector<double>& level_errors, unsigned threads)
{
    levels.assign(parts.size(), {});
    std::vector<std::string> problems(parts.size());
    std::vector<char> built(parts.size(), 0);
    for_each_part(parts.size(), threads, [&](size_t k) {
        built[k] = build_level_requests(parts[k], settings[k], ratios, levels[k], &problems[k], level_errors);
    });
    for (size_t k = 0; k < parts.size(); ++k)
        if (!built[k]) {
            *problem = problems[k];
            return false;
        }
    return true;
}

bool build_request(const MeshPart& part, const RequestSettings& settings, PartRequest& request, std::string* problem)
{
    std::vector<PartRequest> one;
    if (!build_level_requests(part, settings, {settings.ratio}, one, problem))
        return false;
    request = std::move(one.front());
    return true;
}

std::vector<unsigned char> PartRequest::bytes() const
{
    if (!body)
        return {};
    std::vector<unsigned char> joined = header;
    joined.insert(joined.end(), body->begin(), body->end());
    return joined;
}

std::string percent(double share)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%.3g%%", 100.0 * share);
    return text;
}

std::string lod_line_start(const std::string& name, const PartRequest& request, const PartLod& lod, double seconds)
{
    const size_t after = lod.indices.size() / 3;
    std::string line = name + ": " + std::to_string(request.triangles) + " -> " + std::to_string(after) +
        " triangles (" + percent(double(after) / double(request.triangles)) + ")";
    char figures[96];
    std::snprintf(figures, sizeof(figures), ", error %.3g, %.1f ms", double(lod.error * request.error_to_model),
        1e3 * seconds);
    line += figures;
    if (request.duplicates != 0)
        line += "; " + std::to_string(request.duplicates) + " duplicate triangles dropped";
    if (request.permissive)
        line += "; simplified across its normal seams, its UV seams kept";
    return line;
}

std::string stopped_short_text(const PartRequest& request, const std::string& ratio)
{
    if (request.budget_in_force)
        return "; stopped short of " + ratio + " by the error budget";
    std::string why = "no more triangles could be removed";
    if (request.split_share >= kSplitCornerShare && !request.permissive)
        why = "its triangles share almost no vertices (corners split at normal or UV seams)";
    else if (request.permissive)
        why += request.protected_seams != 0 ? " without cutting across its UV seams" : ", even across its seams";
    if (request.held != 0)
        why += " (" + std::to_string(request.held) + " vertices held for joints and where parts meet)";
    return "; stopped short of " + ratio + ": " + why;
}

} // namespace qova
