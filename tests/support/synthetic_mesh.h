// Generated meshes with a known shape and any number of attributes, for the
// demo, the tests and the benchmark. The same arguments always give the same
// bytes.
#pragma once

#include "lod_wire.h"

namespace qova {

// A closed capsule standing on the y axis, like a limb or a torso: `segments`
// around, `rings` along. Attributes start with the normal (3) and a UV pair
// (2); further attributes are smooth functions of the position.
LodMesh make_capsule_mesh(uint32_t segments, uint32_t rings, uint32_t attribute_count);

// An open, gently waving height field of columns x rows vertices, with
// attributes that vary smoothly over it.
LodMesh make_grid_mesh(uint32_t columns, uint32_t rows, uint32_t attribute_count);

// Replaces the mesh's attributes with `attribute_count` smooth functions of
// the position, each weighted `weight`: for meshes that come with positions only.
void set_position_attributes(LodMesh& mesh, uint32_t attribute_count, float weight);

// The four faces of a closed tetrahedron, one attribute.
LodMesh make_tetrahedron_mesh();

// `mesh` with every triangle three times, once in each rotation of its corners.
LodMesh with_triangles_tripled(const LodMesh& mesh);

} // namespace qova
