// Parts of one model that meet along a border in the same space (most often
// the primitives of one mesh, split by material) are simplified as one
// surface. Their shared border is then a seam, which the library collapses
// on both sides alike, so the parts stay joined; simplified apart, that
// border has to be held whole, and the level pays for it where the parts
// meet. Each level's answer is cut back into the parts afterwards, so lines,
// records and the routes see the parts as they were read.
#pragma once

#include "common/mesh_part.h"
#include "filters/filter_runs.h"
#include "filters/requests.h"
#include "filters/vertex_guards.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qova {

struct JoinedMember {
    uint32_t part = 0;         // index into the model's parts
    uint32_t first_vertex = 0; // where its vertices start in the joined part
    // The part's vertices its triangles use, ascending, in the joined part's
    // order: primitives over one shared vertex list would otherwise bring each
    // other's vertices along, unused, on top of the used ones.
    std::vector<uint32_t> used;
};

// The parts a unit simplifies, in the model's order; a unit of one member is that part alone.
using JoinedUnit = std::vector<JoinedMember>;

// Every part in exactly one unit, units ordered by their first part. Parts
// join when they share a border position exactly and have the same space,
// scale, streams and skin (so one request can carry them), within what one
// filter run takes.
std::vector<JoinedUnit> join_meeting_parts(const std::vector<MeshPart>& parts, unsigned threads = 1);

// Whether some unit has more than one member.
bool any_joined(const std::vector<JoinedUnit>& units);

// The units as parts, ready for requests: a unit of one member is moved out
// of `parts` (give_units_back returns it), the others are their members one
// after the other, named "A + B".
std::vector<MeshPart> unit_parts(std::vector<MeshPart>& parts, const std::vector<JoinedUnit>& units);
void give_units_back(std::vector<MeshPart>& parts, std::vector<MeshPart>& units_as_parts,
    const std::vector<JoinedUnit>& units);

// Each unit's members' first vertices, empty for a unit of one member (what
// guard_vertices takes).
std::vector<std::vector<uint32_t>> unit_member_starts(const std::vector<JoinedUnit>& units);

// The runs of the units, level by level, cut back into the parts: the
// requests and runs the lines and records read, and each part's list with
// its own vertices (moved where the unit's were). `guards` are the units'.
// A member the level left without a triangle counts as vanished there.
// `crossed` gets how many triangles reached across from one member into
// another and could not be given back to one of them (dropped).
void split_unit_levels(const std::vector<MeshPart>& parts, const std::vector<JoinedUnit>& units,
    const std::vector<double>& ratios, const std::vector<VertexGuards>& guards,
    std::vector<PartRequest>& requests, std::vector<FilterRun>& runs, std::vector<std::vector<PartLod>>& lods,
    uint64_t& crossed);

// "body (primitive 0) and body (primitive 1) meet, so they are simplified as one ...": one per joined unit.
std::vector<std::string> joined_notes(const std::vector<MeshPart>& parts, const std::vector<JoinedUnit>& units);

} // namespace qova
