// Every format assimp reads and writes (OBJ, FBX, COLLADA, .x, b3d, PLY, ...):
// quads and n-gons are triangulated, each triangle mesh becomes a part, and
// the written model is indexed and compact, with bone weights kept and
// normalized and texture paths that resolve from the output's folder.
#pragma once

#include "common/files.h"
#include "common/mesh_part.h"
#include "common/preview_scene.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

struct aiScene;

namespace qova {

struct AssimpModel; // the imported scene and where it came from

struct AssimpModelDeleter {
    void operator()(AssimpModel* model) const;
};
using AssimpModelPtr = std::unique_ptr<AssimpModel, AssimpModelDeleter>;

// Deepest node hierarchy taken through assimp, whose importers and steps walk
// nodes recursively: deeper ones are refused before they overflow the stack.
inline constexpr size_t kMaxAssimpNodeDepth = 1024;

// Imports a model from bytes already read: the importer's IO system serves the
// input's own path from `input.bytes` (assimp probes and opens it several times;
// none of those reaches the disk), and every other file it asks for from disk,
// inside the input's folder only. Refuses only what matters to the result
// (indices out of range, non-finite positions), not harmless data such as
// animation timing. Returns null with *problem set (one line, no prefix) on
// failure.
AssimpModelPtr read_assimp(const InputFile& input, std::string* problem);

// The same, the file read first with read_input_file.
AssimpModelPtr read_assimp(const std::filesystem::path& input, std::string* problem);

// Every file the model was read from: the input, each side file the importer
// opened, and each texture file the writer copies from. None lies outside the
// input's folder: the importer is refused anything there.
std::vector<std::filesystem::path> assimp_files_read(const AssimpModel& model);

// One part per mesh with triangles, in scene order. Meshes without triangles
// (points, lines) are not parts; each is named in *notes with why it is kept,
// and so is each texture reference that is not a file inside the model's
// folder (it is left out of the output).
std::vector<MeshPart> assimp_parts(const AssimpModel& model, std::vector<std::string>* notes);

// Gives part k the triangle list lods[k] and compacts that mesh to the
// vertices it still uses, every per-vertex stream, bone and morph target
// remapped together.
// Morph targets (anim meshes) below a part's morph_floor leave its mesh,
// each named in *notes when given, and the morph animations follow.
bool apply_assimp_lods(AssimpModel& model, const std::vector<PartLod>& lods, std::string* problem,
    std::vector<std::string>* notes = nullptr);

// The scene's bind pose for the preview, meshes shared across instances.
PreviewScene assimp_preview_scene(const AssimpModel& model);

// assimp's export format id for an output path's extension, or "" if none.
std::string assimp_export_format(const std::filesystem::path& output);

// Writes the model as `path` in `format`, with the files it references
// (textures, .mtl) written beside it, or embedded where the format does that
// (GLB), so the caller can write into a staging folder and move the lot.
// glTF gets PNG and JPEG images only: others are converted to PNG, or left
// out when they cannot be decoded. *notes (if given) gets a line for such a
// texture and one per kind of data (bones, animations, morph targets, UV
// sets, vertex color sets) the written file keeps less of than the model,
// found by reading the file back.
bool write_assimp(const AssimpModel& model, const std::filesystem::path& path, const std::string& format,
    std::string* problem, std::vector<std::string>* notes = nullptr);

// For LOD chains: an independent copy to apply one level to, and the scene
// itself, whose nodes and meshes a chain rearranges.
AssimpModelPtr copy_assimp(const AssimpModel& model);
aiScene& assimp_scene(AssimpModel& model);

} // namespace qova
