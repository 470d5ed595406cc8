// Meshes written as OBJ text, for tests that hand files to the tool.
#pragma once

#include "lod_wire.h"

#include <cstdint>
#include <sstream>
#include <string>

namespace qova::testing {

// Appends `mesh` (positions, then 5 attributes a vertex: normal and UV) as
// OBJ object `name` (none: the importer's default name), moved by x_offset
// along x; `first_vertex` is the OBJ number of its first vertex. One index
// triple per corner, so that normals and UVs stay with their vertex.
void append_obj(std::ostringstream& obj, const LodMesh& mesh, const char* name, float x_offset, uint32_t first_vertex);

// Two open capsules as objects "Head" and "Body" of one OBJ, 3 apart along
// x: 576 triangles and 312 vertices each.
std::string two_capsules_obj();

} // namespace qova::testing
