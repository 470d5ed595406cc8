/*
 * Turns meshes into OBJ text, either from a given LodMesh or from a shape computed on the spot.
 * OBJ numbers vertices from 1 across the whole file, not per object, so both functions offset face
 * indices by the number of the object's first vertex.
 */
#include "obj_text.h"

#include <cmath>
#include <utility>

namespace qova::testing {

void append_obj(std::ostringstream& obj, const LodMesh& mesh, const char* name, float x_offset, uint32_t first_vertex)
{
    // Nine digits let each float be read back unchanged.
    obj.precision(9);
    if (name != nullptr)
        obj << "o " << name << '\n';
    for (uint32_t v = 0; v < mesh.vertex_count(); ++v) {
        const float* p = &mesh.positions[3 * v];
        const float* a = &mesh.attributes[size_t(mesh.attribute_count) * v];
        obj << "v " << p[0] + x_offset << ' ' << p[1] << ' ' << p[2] << "\nvn " << a[0] << ' ' << a[1] << ' ' << a[2]
            << "\nvt " << a[3] << ' ' << a[4] << '\n';
    }
    for (size_t t = 0; t < mesh.indices.size(); t += 3) {
        obj << 'f';
        for (int c = 0; c < 3; ++c) {
            const uint32_t i = mesh.indices[t + c] + first_vertex;
            obj << ' ' << i << '/' << i << '/' << i;
        }
        obj << '\n';
    }
}

std::string two_capsules_obj()
{
    std::ostringstream obj;
    uint32_t first = 1;
    const uint32_t segments = 24, rings = 12;
    for (const auto& [part, offset] : {std::pair<const char*, float>{"Head", 0.0f}, {"Body", 3.0f}}) {
        obj << "o " << part << '\n';
        for (uint32_t r = 0; r <= rings; ++r)
            for (uint32_t s = 0; s < segments; ++s) {
                // theta runs from 0.05 pi to 0.95 pi and so misses both poles, which leaves the
                // ends open.
                const double theta = M_PI * (0.05 + 0.9 * r / rings), phi = 2 * M_PI * s / segments;
                obj << "v " << offset + std::sin(theta) * std::cos(phi) << ' ' << 1.5 * std::cos(theta) << ' '
                    << std::sin(theta) * std::sin(phi) << '\n';
            }
        for (uint32_t r = 0; r < rings; ++r)
            for (uint32_t s = 0; s < segments; ++s) {
                // The modulo joins the last column to the first: s = 23 puts b in column 0.
                const uint32_t a = first + r * segments + s, b = first + r * segments + (s + 1) % segments;
                obj << "f " << a << ' ' << a + segments << ' ' << b << "\nf " << b << ' ' << a + segments << ' '
                    << b + segments << '\n';
            }
        // 13 rows of 24 make 312 vertices, so Body starts at 313.
        first += (rings + 1) * segments;
    }
    return obj.str();
}

} // namespace qova::testing
