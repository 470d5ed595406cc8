#include "obj_text.h"

namespace qova::testing {

void append_obj(std::ostringstream& obj, const LodMesh& mesh, const char* name, float x_offset, uint32_t first_vertex)
{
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

} // namespace qova::testing
