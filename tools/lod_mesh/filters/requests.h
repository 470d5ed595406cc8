// From a model's part to the filter's request, and from the filter's answer
// back to what the lines say: the ratio's target, the error budget at the
// model's scale, the attributes and their weights, duplicate triangles.
#pragma once

#include "common/mesh_part.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qova {

// What one filter run takes; a larger part is refused before anything runs.
inline constexpr uint32_t kFilterMaxVertices = 1000000;
inline constexpr uint32_t kFilterMaxIndices = 6000000;

// The weight of each posed coordinate of a skinned part, as a share of the
// part's size: a vertex that moves off the level's surface in a pose costs
// three times what it costs in the bind pose, where the positions judge it
// too. Chosen on the quality benchmark: against 1, the players' posed mean
// falls by up to a fifth and the rest mean moves by a few percent.
inline constexpr float kPoseWeight = 3.0f;

struct RequestSettings {
    double ratio = 0.5;
    double target_error = -1.0; // below 0: no budget
    float normal_weight = 0.5f;
    float uv_weight = 1.0f;
    uint32_t options = 0;
    // Skinned parts go with their poses as attributes, so that joint rings
    // and thin weighted parts are judged as they look in motion.
    bool skeleton = true;
    float pose_weight = kPoseWeight;
    // Collapses across attribute seams are allowed, UV seams kept: for a
    // part that stopped short because its corners are split.
    bool permissive = false;
    // One flag per vertex (kVertexLock, kVertexProtect), or null: none.
    const std::vector<unsigned char>* vertex_flags = nullptr;
};

struct PartRequest {
    // On the wire: this request's own header, then the body (positions,
    // attributes, weights, indices), which every level of a part shares and
    // which is encoded once. No body: the part is kept as it is (or its
    // filter has ended and let go of it).
    std::vector<unsigned char> header;
    std::shared_ptr<const std::vector<unsigned char>> body;
    std::string kept_reason;          // why the part is kept as it is, when it is
    uint32_t triangles = 0;           // the part's own count
    uint32_t duplicates = 0;          // exact duplicates dropped before sending
    std::vector<std::string> left_out; // attribute streams not sent, and why
    uint32_t vertex_count = 0;        // of the request
    uint32_t index_count = 0;         // of the request
    uint32_t target_index_count = 0;  // of the request
    bool extended = false;            // an extended request: qova-character-lod-ext runs it
    bool permissive = false;          // sent with collapses across attribute seams allowed
    uint32_t poses = 0;               // poses sent as attributes
    uint32_t held = 0;                // vertices sent locked (joints' keepers, borders where parts meet)
    uint32_t protected_seams = 0;     // vertices on UV seams a permissive request keeps
    double split_share = 0.0;         // of its vertices, those sharing their position with another
    bool budget_in_force = false;     // an error budget below "anything goes" was sent
    // Sent with kOptionMoveVertices: the answer carries the kept vertices
    // moved, their attributes laid out as sent (normals, then UVs, then poses).
    bool moves_vertices = false;
    bool normals_sent = false;
    bool uvs_sent = false;
    uint32_t attribute_count = 0;
    // The filter's error is relative to the part's own extent; times this it
    // is relative to the whole model's size.
    float error_to_model = 1.0f;

    uint64_t size() const { return header.size() + (body ? body->size() : 0); }
    // Header and body in one buffer, as the filter reads them; empty without a body.
    std::vector<unsigned char> bytes() const;
};

// The part's largest axis extent, the size the library measures its error against.
float part_extent(const MeshPart& part);

// The part's triangles without exact duplicates (the same three indices in
// any rotation; the reversed triangle faces the other way and stays), first
// occurrences kept, in order.
std::vector<uint32_t> without_duplicate_triangles(const std::vector<uint32_t>& indices);

// Builds the request for one part at settings.ratio. False with *problem set
// (naming the part and the limit, no prefix) when the part is over what the
// filter takes.
bool build_request(const MeshPart& part, const RequestSettings& settings, PartRequest& request, std::string* problem);

// One request per ratio (settings.ratio is not used), all sharing one body.
// `level_errors`, when not empty, holds each level's error budget at the
// model's scale (below 0: none) in place of settings.target_error.
bool build_level_requests(const MeshPart& part, const RequestSettings& settings, const std::vector<double>& ratios,
    std::vector<PartRequest>& requests, std::string* problem, const std::vector<double>& level_errors = {});

// build_level_requests for every part (settings[k] for part k), `threads`
// parts at a time: levels[k] gets part k's requests. False with *problem set
// as the first part, in order, that failed set it.
bool build_parts_requests(const std::vector<MeshPart>& parts, const std::vector<RequestSettings>& settings,
    const std::vector<double>& ratios, std::vector<std::vector<PartRequest>>& levels, std::string* problem,
    const std::vector<double>& level_errors, unsigned threads);

// A share as the lines print it: "25%".
std::string percent(double share);

// How the line of a part the filter reduced begins: "Body: 2400 -> 600
// triangles (25%), error 0.0012, 12.3 ms", then the duplicate triangles
// dropped, if any. The single-LOD run and the chain each add their own end.
std::string lod_line_start(const std::string& name, const PartRequest& request, const PartLod& lod, double seconds);

// What the line adds when a part stopped short of `ratio` (as printed), and why.
std::string stopped_short_text(const PartRequest& request, const std::string& ratio);

} // namespace qova
