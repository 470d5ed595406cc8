// qova-consumer request PATH: writes a request for a small grid to PATH.
// qova-consumer check PATH: decodes the response in PATH against that grid.
#include <qova/lod_wire.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kSide = 12;

// Both modes rebuild this mesh from constants, so a check run judges the response against the same
// grid the request run encoded.
qova::LodMesh grid()
{
    qova::LodMesh mesh;
    mesh.attribute_count = 1;
    mesh.attribute_weights = {1.0f};
    for (uint32_t y = 0; y < kSide; ++y)
        for (uint32_t x = 0; x < kSide; ++x) {
            // Heights cycle through 0 to 0.04: x = 3, y = 4 gives 12 % 5 = 2, so 0.02.
            mesh.positions.insert(mesh.positions.end(), {float(x), float(y), 0.01f * float((x * y) % 5)});
            mesh.attributes.push_back(float(x) / kSide);
        }
    for (uint32_t y = 0; y + 1 < kSide; ++y)
        for (uint32_t x = 0; x + 1 < kSide; ++x) {
            // Both triangles share the edge b-c; stopping one short of kSide keeps c and d inside
            // the grid.
            const uint32_t a = y * kSide + x, b = a + 1, c = a + kSide, d = c + 1;
            mesh.indices.insert(mesh.indices.end(), {a, b, c, b, d, c});
        }
    return mesh;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    const qova::LodMesh mesh = grid();
    if (std::strcmp(argv[1], "request") == 0) {
        // Half the indices, rounded down to whole triangles: 11 x 11 cells give 726, so the target
        // is 363.
        const std::vector<unsigned char> bytes = qova::encode_request(mesh, qova::LodSettings {mesh.index_count() / 2 / 3 * 3, 0.5f, 0});
        std::FILE* out = std::fopen(argv[2], "wb");
        const bool written = out != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
        // fclose runs before written is tested, so a short write still closes the file, and a
        // failed final flush also returns 1.
        return out != nullptr && std::fclose(out) == 0 && written ? 0 : 1;
    }
    std::vector<unsigned char> bytes;
    std::FILE* in = std::fopen(argv[2], "rb");
    if (in == nullptr)
        return 1;
    unsigned char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof(chunk), in)) > 0;)
        bytes.insert(bytes.end(), chunk, chunk + n);
    std::fclose(in);
    qova::LodResponse response;
    std::string problem;
    if (!qova::decode_response(bytes.data(), bytes.size(), response, &problem, mesh.vertex_count())) {
        std::printf("refused: %s\n", problem.c_str());
        return 1;
    }
    std::printf("%zu of %u indices\n", response.indices.size(), mesh.index_count());
    // Only a strict reduction passes; a response with all 726 indices returns 1.
    return response.indices.size() < mesh.indices.size() ? 0 : 1;
}
