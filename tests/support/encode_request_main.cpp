// Writes the C++ codec's request bytes for a mesh described in text on
// standard input, so that other clients' encoders can be compared with it:
//   vertex_count index_count attribute_count target_index_count options target_error
//   then positions, attributes, attribute weights and indices, whitespace-separated,
//   and optionally one lock value per vertex (the extended request's lock bytes).
// Numbers are read as doubles and narrowed to float, as a caller holding
// doubles would do.
#include "lod_wire.h"

#include <cstdio>
#include <iostream>

namespace {

bool read_floats(std::istream& in, size_t count, std::vector<float>& out)
{
    out.resize(count);
    for (float& value : out) {
        double number;
        if (!(in >> number))
            return false;
        value = static_cast<float>(number);
    }
    return true;
}

} // namespace

int main()
{
    uint32_t vertex_count, index_count, attribute_count;
    qova::LodSettings settings;
    double target_error;
    if (!(std::cin >> vertex_count >> index_count >> attribute_count >> settings.target_index_count >>
            settings.options >> target_error)) {
        std::fprintf(stderr, "encode_request: cannot read the header line\n");
        return 1;
    }
    settings.target_error = static_cast<float>(target_error);

    qova::LodMesh mesh;
    mesh.attribute_count = attribute_count;
    mesh.indices.resize(index_count);
    bool ok = read_floats(std::cin, size_t(vertex_count) * 3, mesh.positions) &&
        read_floats(std::cin, size_t(vertex_count) * attribute_count, mesh.attributes) &&
        read_floats(std::cin, attribute_count, mesh.attribute_weights);
    for (uint32_t& index : mesh.indices)
        ok = ok && static_cast<bool>(std::cin >> index);
    if (!ok) {
        std::fprintf(stderr, "encode_request: the arrays are shorter than the header says\n");
        return 1;
    }
    unsigned lock;
    while (mesh.vertex_lock.size() < vertex_count && std::cin >> lock)
        mesh.vertex_lock.push_back(static_cast<unsigned char>(lock));
    if (!mesh.vertex_lock.empty() && mesh.vertex_lock.size() != vertex_count) {
        std::fprintf(stderr, "encode_request: fewer lock values than vertices\n");
        return 1;
    }

    const std::vector<unsigned char> bytes = qova::encode_request(mesh, settings);
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() || std::fflush(stdout) != 0) {
        std::fprintf(stderr, "encode_request: cannot write the request\n");
        return 1;
    }
    return 0;
}
