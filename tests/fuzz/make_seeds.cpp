// Writes the fuzzing seed corpus: valid requests of several shapes and
// settings from the project's encoder, and near-valid ones cut short or with
// one field bent, so that the fuzzer starts past the header checks.
//
// usage: qova-lod-fuzz-seeds OUTPUT_DIR
#include "lod_wire.h"
#include "synthetic_mesh.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

bool write_seed(const std::string& dir, const std::string& name, const std::vector<unsigned char>& bytes)
{
    const std::string path = dir + "/" + name;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        return false;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && written;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];

    qova::LodMesh triangle = qova::make_tetrahedron_mesh();
    triangle.positions.resize(9);
    triangle.attributes.resize(3);
    triangle.indices = {0, 1, 2};

    struct Seed {
        const char* name;
        qova::LodMesh mesh;
        qova::LodSettings settings;
    };
    const std::vector<Seed> seeds = {
        {"tetrahedron", qova::make_tetrahedron_mesh(), {3, 1.0f, 0}},
        {"triangle", triangle, {3, 0.0f, 0x41}},
        {"grid_2attr", qova::make_grid_mesh(5, 4, 2), {12, 0.05f, 0x01}},
        {"grid_32attr", qova::make_grid_mesh(4, 4, 32), {6, 0.5f, 0x40}},
        {"capsule_5attr", qova::make_capsule_mesh(8, 5, 5), {24, 0.01f, 0x41}},
    };

    bool ok = true;
    for (const Seed& seed : seeds) {
        const std::vector<unsigned char> bytes = qova::encode_request(seed.mesh, seed.settings);
        ok = write_seed(dir, std::string(seed.name) + ".req", bytes) && ok;
        // Cut inside the payload: limits pass, the length does not.
        ok = write_seed(dir, std::string(seed.name) + "_cut.req",
                 std::vector<unsigned char>(bytes.begin(), bytes.begin() + bytes.size() / 2)) && ok;
        // Last index bent out of range: everything but the last check passes.
        std::vector<unsigned char> bent = bytes;
        bent[bent.size() - 1] = 0xFF;
        ok = write_seed(dir, std::string(seed.name) + "_bad_index.req", bent) && ok;
    }
    if (!ok) {
        std::fprintf(stderr, "qova-lod-fuzz-seeds: cannot write seeds to %s\n", dir.c_str());
        return 1;
    }
    return 0;
}
