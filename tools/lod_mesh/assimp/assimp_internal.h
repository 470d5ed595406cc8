// What the assimp room's files share: the model itself, the importer's
// confined file access, and each step's entry point. Not for other rooms.
#pragma once

#include "assimp/assimp_model.h"
#include "common/files.h"

#include <assimp/DefaultIOSystem.h>
#include <assimp/scene.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace qova {

struct AssimpModel {
    std::filesystem::path input;
    std::unique_ptr<aiScene> scene; // orphaned from the importer, so it outlives it

    // Each texture file the materials name, found inside the model's folder.
    struct TextureFile {
        std::string reference;         // as a material names it
        std::filesystem::path source;  // the file, or empty when it is not inside the model's folder
        std::string name;              // its file name in the folder written
    };
    std::vector<TextureFile> textures;
    std::vector<std::string> notes; // for the run's lines, from reading
    std::vector<std::filesystem::path> opened; // every file the importer opened, the input included
};

namespace assimp_internal {

constexpr uint32_t kUnused = ~0u;

// assimp's file access, held to the model's own folder: whatever a file names
// (an .mtl, a glTF buffer, a skin, a shader from a game's tree), nothing
// outside that folder is opened, links resolved. The input itself is served
// from the bytes already read, so however often an importer probes and opens
// it, the disk is not asked again. Every file opened is listed, so that the
// run can keep its output off them; a refused file that exists is listed too,
// and fails the import.
class ConfinedIOSystem : public Assimp::DefaultIOSystem {
public:
    // `input` (its path canonical) must outlive this.
    explicit ConfinedIOSystem(const InputFile& input);

    bool Exists(const char* file) const override;
    Assimp::IOStream* Open(const char* file, const char* mode) override;

    const std::vector<std::filesystem::path>& opened() const { return opened_; }
    const std::string& refused() const { return refused_; }
    const std::string& refused_why() const { return refused_why_; } // "which ...", said after the name

private:
    bool is_input(const char* file) const;
    std::filesystem::path resolve(const char* file) const;
    void note_opened(const std::filesystem::path& real);

    const InputFile& input_;
    std::string input_name_; // the name the importer is given, served from memory only when asked for exactly
    std::filesystem::path folder_;
    std::vector<std::filesystem::path> opened_;
    std::string refused_, refused_why_;
};

// What an exporter's writes came to: the first failure, as "file: reason".
struct StagedWrites {
    std::string failure;
    void fail(const std::string& file, const std::string& reason);
};

// The file access assimp's exporters get: files directly in `folder` (the
// staging folder) only, each write, sync and close checked into `writes`,
// which must outlive this.
class StagedIOSystem : public Assimp::IOSystem {
public:
    StagedIOSystem(const std::filesystem::path& folder, StagedWrites& writes);

    bool Exists(const char* file) const override;
    char getOsSeparator() const override { return '/'; }
    Assimp::IOStream* Open(const char* file, const char* mode) override;
    void Close(Assimp::IOStream* stream) override;

private:
    std::filesystem::path inside(const char* file) const;

    std::filesystem::path folder_;
    StagedWrites& writes_;
};

// Scene words every step uses.
bool has_triangles(const aiMesh& mesh);
std::string mesh_name(const aiScene& scene, unsigned m);
// The meshes that are parts, in scene order: part k is mesh part_meshes[k].
std::vector<unsigned> part_meshes(const aiScene& scene);

// Input the importers would spend the stack or memory on past what a model
// needs, refused before import: XML nested too deeply (assimp's XML readers
// recurse), and archives (.zae, .3mf) whose files inflate past a limit.
bool check_input_limits(const InputFile& input, std::string* problem);

// What the tool relies on: every index in range and every position finite.
bool check_scene(const aiScene& scene, std::string* problem);

struct Bounds {
    float lo[3] = {INFINITY, INFINITY, INFINITY};
    float hi[3] = {-INFINITY, -INFINITY, -INFINITY};
    void add(const float* p)
    {
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], p[a]);
            hi[a] = std::max(hi[a], p[a]);
        }
    }
    void add(const Bounds& other)
    {
        if (!other.empty()) {
            add(other.lo);
            add(other.hi);
        }
    }
    bool empty() const { return !(lo[0] <= hi[0]); }
    float diagonal() const
    {
        if (empty())
            return 0.0f;
        const double x = hi[0] - lo[0], y = hi[1] - lo[1], z = hi[2] - lo[2];
        return float(std::sqrt(x * x + y * y + z * z));
    }
};

Bounds bounds_of(const aiMesh& mesh);

// Per mesh, the world-space bounds of its first instance, and the whole
// scene's bounds over every instance, in the bind pose.
struct SceneBounds {
    std::vector<Bounds> first_instance;
    Bounds scene;
};

SceneBounds scene_bounds(const aiScene& scene);

// A transform as a column-major array, as the preview and MeshPart take it.
void to_column_major(const aiMatrix4x4& m, float* out);

// Each part's skin from its mesh's bones (influences, joint names, poses)
// and its place in the model (to_model), part k read from mesh meshes[k]. A
// skin whose weights cannot be used is left empty, and poses that cannot be
// made are left out, each with a line in *notes (if given); neither fails
// the read.
void fill_part_skins(const aiScene& scene, const std::vector<unsigned>& meshes, std::vector<MeshPart>& parts,
    std::vector<std::string>* notes);

// Finds each texture file the materials name, and gives each a distinct file
// name for the folder written.
void gather_textures(AssimpModel& model);

// Texture references that resolve from the folder written: files found beside
// the input are copied there (or, for GLB, embedded); embedded textures are
// written out as files for formats that cannot hold them.
bool place_textures(const AssimpModel& model, aiScene& scene, const std::filesystem::path& folder, bool embed,
    bool gltf, std::vector<std::string>& notes, std::string* problem);

// glTF holds PNG and JPEG images only; they are told by their first bytes,
// whatever the file is called.
bool is_png_or_jpeg(const unsigned char* data, size_t size);
// Any image stb_image decodes (TGA, BMP, PSD, GIF, HDR, PNM, ...) as a PNG.
bool convert_to_png(const unsigned char* data, size_t size, std::vector<unsigned char>& png);
// An embedded texture made one glTF holds: PNG and JPEG stay, other images
// become PNG. False when it cannot be decoded.
bool fit_embedded_for_gltf(aiTexture& texture);

// A channel's value at `time` (in ticks), from keys sorted by time: held
// before the first key and after the last, positions and scalings
// interpolated linearly between, rotations by slerp. No keys: zero, identity.
aiVector3D sample_keys(const aiVectorKey* keys, unsigned count, double time);
aiQuaternion sample_keys(const aiQuatKey* keys, unsigned count, double time);

// What assimp's exporters need done to a scene first.
void drop_unused_materials(aiScene& scene);
void limit_influences(aiMesh& mesh, size_t limit);
void clear_shared_vertices_flag(aiScene& scene);
void turn_normals_for_x(aiScene& scene);
void align_channel_keys(aiScene& scene);

// Drops the weights of vertices `remap` leaves out (kUnused), renumbers the
// others, drops bones left weighing nothing, and normalizes each vertex's
// weights.
void compact_bones(aiMesh& mesh, const std::vector<uint32_t>& remap);

// --- gltf_gaps.cpp

// Zeroes the buffer bytes no buffer view covers in a glTF assimp has just
// written at `path` (a GLB, or a .gltf with its .bin files beside it), which
// its exporter leaves holding heap contents. False with *problem (naming the
// file) when a file cannot be read or written again.
bool clear_unviewed_bytes(const std::filesystem::path& path, bool glb, std::string* problem);

} // namespace assimp_internal

} // namespace qova
