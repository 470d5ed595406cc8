/*
 * Computes meshes from fixed formulas and index arithmetic, with no random input. The capsule and
 * the grid append each position and then its attributes in the same order, since a vertex is found
 * in both arrays by its number alone. Faces follow once the vertices are numbered, and wind
 * counter-clockwise seen from outside, or from above for the grid.
 */
#include "synthetic_mesh.h"

#include <cmath>

namespace qova {

namespace {

constexpr float kPi = 3.14159265358979f;
constexpr float kDefaultWeight = 0.5f;

// Attribute k of a vertex beyond the ones with a meaning: smooth, bounded, distinct per k.
float extra_attribute(uint32_t k, float x, float y, float z)
{
    // Each k gets its own frequency and phase: k = 5 gives f = 2.85 and a phase of 1.5 in x. The
    // two terms keep the value between -0.75 and 0.75.
    const float f = 1.0f + 0.37f * float(k);
    return 0.5f * std::sin(f * x + 0.3f * float(k)) * std::cos(f * y - 0.2f * float(k)) + 0.25f * std::sin(f * z);
}

void push_attributes(LodMesh& mesh, const float normal[3], float u, float v, float x, float y, float z)
{
    const float known[5] = {normal[0], normal[1], normal[2], u, v};
    // A count below 5 cuts the known values short, so 3 gives the normal alone.
    for (uint32_t k = 0; k < mesh.attribute_count; ++k)
        mesh.attributes.push_back(k < 5 ? known[k] : extra_attribute(k, x, y, z));
}

// Splits the quad along a-c. The corners must go round its edge in order, and their direction sets
// the side it faces.
void push_quad(LodMesh& mesh, uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
    mesh.indices.insert(mesh.indices.end(), {a, b, c, a, c, d});
}

} // namespace

// Gives rings * segments + 2 vertices and 2 * rings * segments triangles: 8 segments and 4 rings
// make 34 vertices and 64 triangles, 48 in the side and 16 in the two end fans.
LodMesh make_capsule_mesh(uint32_t segments, uint32_t rings, uint32_t attribute_count)
{
    LodMesh mesh;
    mesh.attribute_count = attribute_count;
    mesh.attribute_weights.assign(attribute_count, kDefaultWeight);

    // Rows of `segments` vertices from the bottom pole's ring to the top pole's ring, then the two poles.
    const float radius = 0.25f, half_height = 0.5f;
    for (uint32_t r = 0; r < rings; ++r) {
        // The half step keeps the rows off the poles, where a ring would shrink to a point: 4
        // rings give t = 0.125, 0.375, 0.625 and 0.875.
        const float t = (float(r) + 0.5f) / float(rings); // 0..1 along the capsule, poles excluded
        const float polar = t * kPi;                      // 0 at the bottom, pi at the top
        const float ring_radius = radius * std::sin(polar);
        const float cap = -std::cos(polar);
        // The sine term adds a ripple of at most 0.0375 that fades to zero at both poles, so the
        // rows lead up to pole_y = 0.65.
        const float y = cap * (radius + half_height * 0.8f) + 0.15f * std::sin(3.0f * polar) * radius;
        for (uint32_t s = 0; s < segments; ++s) {
            const float angle = 2.0f * kPi * float(s) / float(segments);
            const float x = ring_radius * std::cos(angle), z = ring_radius * std::sin(angle);
            const float normal[3] = {std::sin(polar) * std::cos(angle), cap, std::sin(polar) * std::sin(angle)};
            mesh.positions.insert(mesh.positions.end(), {x, y, z});
            push_attributes(mesh, normal, float(s) / float(segments), t, x, y, z);
        }
    }
    const uint32_t bottom = rings * segments, top = bottom + 1;
    const float pole_y = radius + half_height * 0.8f;
    const float down[3] = {0, -1, 0}, up[3] = {0, 1, 0};
    mesh.positions.insert(mesh.positions.end(), {0.0f, -pole_y, 0.0f});
    push_attributes(mesh, down, 0.5f, 0.0f, 0.0f, -pole_y, 0.0f);
    mesh.positions.insert(mesh.positions.end(), {0.0f, pole_y, 0.0f});
    push_attributes(mesh, up, 0.5f, 1.0f, 0.0f, pole_y, 0.0f);

    for (uint32_t r = 0; r + 1 < rings; ++r)
        for (uint32_t s = 0; s < segments; ++s) {
            const uint32_t next = (s + 1) % segments;
            push_quad(mesh, r * segments + s, (r + 1) * segments + s, (r + 1) * segments + next, r * segments + next);
        }
    // The fans take their rings in opposite directions, so that the bottom faces down and the top
    // faces up.
    for (uint32_t s = 0; s < segments; ++s) {
        const uint32_t next = (s + 1) % segments;
        mesh.indices.insert(mesh.indices.end(), {bottom, s, next});
        const uint32_t last = (rings - 1) * segments;
        mesh.indices.insert(mesh.indices.end(), {top, last + next, last + s});
    }
    return mesh;
}

// columns and rows count vertices, not cells, and both must be at least 2, since the coordinates
// divide by the count less one. A 3 x 3 grid has 4 cells and so 8 triangles.
LodMesh make_grid_mesh(uint32_t columns, uint32_t rows, uint32_t attribute_count)
{
    LodMesh mesh;
    mesh.attribute_count = attribute_count;
    mesh.attribute_weights.assign(attribute_count, kDefaultWeight);
    mesh.positions.reserve(size_t(columns) * rows * 3);
    mesh.attributes.reserve(size_t(columns) * rows * attribute_count);
    for (uint32_t j = 0; j < rows; ++j)
        for (uint32_t i = 0; i < columns; ++i) {
            const float x = float(i) / float(columns - 1), z = float(j) / float(rows - 1);
            const float y = 0.05f * std::sin(6.0f * x) * std::cos(4.0f * z);
            const float normal[3] = {0.0f, 1.0f, 0.0f};
            mesh.positions.insert(mesh.positions.end(), {x, y, z});
            push_attributes(mesh, normal, x, z, x, y, z);
        }
    mesh.indices.reserve(size_t(columns - 1) * (rows - 1) * 6);
    for (uint32_t j = 0; j + 1 < rows; ++j)
        for (uint32_t i = 0; i + 1 < columns; ++i)
            push_quad(mesh, j * columns + i, (j + 1) * columns + i, (j + 1) * columns + i + 1, j * columns + i + 1);
    return mesh;
}

void set_position_attributes(LodMesh& mesh, uint32_t attribute_count, float weight)
{
    mesh.attribute_count = attribute_count;
    mesh.attribute_weights.assign(attribute_count, weight);
    mesh.attributes.clear();
    mesh.attributes.reserve(size_t(mesh.vertex_count()) * attribute_count);
    // The position functions start at k = 0 here, so no slot holds a normal or a UV.
    for (size_t v = 0; v < mesh.vertex_count(); ++v)
        for (uint32_t k = 0; k < attribute_count; ++k)
            mesh.attributes.push_back(
                extra_attribute(k, mesh.positions[3 * v], mesh.positions[3 * v + 1], mesh.positions[3 * v + 2]));
}

LodMesh make_tetrahedron_mesh()
{
    LodMesh mesh;
    mesh.attribute_count = 1;
    mesh.attribute_weights = {1.0f};
    mesh.positions = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
    mesh.attributes = {0.0f, 0.25f, 0.5f, 0.75f};
    // Each face winds outwards: 0, 2, 1 lies in z = 0 and faces -z.
    mesh.indices = {0, 2, 1, 0, 1, 3, 0, 3, 2, 1, 2, 3};
    return mesh;
}

LodMesh with_triangles_tripled(const LodMesh& mesh)
{
    LodMesh tripled = mesh;
    tripled.indices.clear();
    for (size_t t = 0; t + 2 < mesh.indices.size(); t += 3) {
        const uint32_t a = mesh.indices[t], b = mesh.indices[t + 1], c = mesh.indices[t + 2];
        // Rotating the corners keeps the winding, so all three copies face the same way.
        tripled.indices.insert(tripled.indices.end(), {a, b, c, b, c, a, c, a, b});
    }
    return tripled;
}

} // namespace qova
