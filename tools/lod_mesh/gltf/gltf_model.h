// glTF 2.0 and GLB in and out, keeping everything the tool does not change:
// each triangle primitive gets its new index list, its vertex streams are
// compacted to the vertices the LOD uses (every attribute, morph target and
// JOINTS/WEIGHTS stream remapped together), and skins, animations, materials,
// textures, extensions, extras and names come through as they were.
#pragma once

#include "common/files.h"
#include "common/mesh_part.h"
#include "common/preview_scene.h"

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tinygltf {
class Model;
}

namespace qova {

struct GltfModel; // the loaded document and where it came from

struct GltfModelDeleter {
    void operator()(GltfModel* model) const;
};
using GltfModelPtr = std::unique_ptr<GltfModel, GltfModelDeleter>;

// What reading a glTF input found.
enum class GltfRead { kRead, kNotGltf2, kFailed };

// Reads a .gltf or .glb from bytes already read (the file is not opened again; the
// buffers and images it names are, inside its folder only). One JSON parse serves the
// version check and the checks made before the loader; then tinygltf loads from memory.
// kNotGltf2: the file declares an older glTF (left to assimp, which reads 1.0), *model
// untouched, nothing else read. kFailed: *problem set (one line, no prefix).
// A file too damaged to tell its version counts as 2.0, so this reader names the damage.
// External URIs resolve only inside the input's folder: ".." escapes, absolute
// paths and file: URIs are refused.
GltfRead read_gltf(const InputFile& input, GltfModelPtr& model, std::string* problem);

// Reads the file at `input` and then the model as above, whatever glTF version
// it declares. Returns null with *problem set (one line, no prefix) on failure.
GltfModelPtr read_gltf(const std::filesystem::path& input, std::string* problem);

// Every file the model was read from: the input and each buffer and image
// file it names, all inside the input's folder.
std::vector<std::filesystem::path> gltf_files_read(const GltfModel& model);

// One part per triangle primitive, in document order. Primitives that are not
// triangle lists (points, lines, strips, fans) are not parts; each is named in
// *notes with why it is kept as it was.
std::vector<MeshPart> gltf_parts(const GltfModel& model, std::vector<std::string>* notes);

// Gives part k the triangle list lods[k] (indices into that part's vertices)
// and compacts its vertex streams. lods has one entry per part of gltf_parts.
// Morph targets below a part's morph_floor leave the level (each named in
// *notes, when given), the mesh's and its nodes' weights and the animations
// of those weights with them.
bool apply_gltf_lods(GltfModel& model, const std::vector<PartLod>& lods, std::string* problem,
    std::vector<std::string>* notes = nullptr);

// The scene's bind pose for the preview, meshes shared across instances.
PreviewScene gltf_preview_scene(const GltfModel& model);

// How many nodes deep the node hierarchy goes (a root alone: 1, no nodes: 0),
// found without recursion; a cycle ends at the node that closes it.
size_t gltf_node_depth(const GltfModel& model);

// Whether a skin leaves out inverseBindMatrices (each joint's is then the
// identity), which assimp's glTF importer cannot read.
bool gltf_skin_lacks_bind_matrices(const GltfModel& model);
// The input's bytes (a .gltf's JSON, or a whole GLB) with such skins given
// identity matrices in a buffer of their own, a data URI, for assimp to read.
// False with *problem set.
bool add_identity_bind_matrices(const InputFile& input, std::vector<unsigned char>& bytes, std::string* problem);

// Whether a file is named as glTF (.gltf or .glb, in any case), and as GLB.
bool has_gltf_extension(const std::filesystem::path& path);
bool has_glb_extension(const std::filesystem::path& path);

// Writes the model as `path` (GLB when binary), with every external file it
// references (textures, buffers) written beside it, so the caller can write
// into a staging folder and move the lot into place.
// `place` says where each side file goes; without one, beside `path`, in
// the folders its relative path names. The model's buffer and image bytes
// are written from where they are, never copied: they are moved aside while
// the document is prepared and are back in `model` when this returns, which
// leaves it as it was given.
bool write_gltf(GltfModel& model, const std::filesystem::path& path, bool binary, std::string* problem,
    const SideFilePlacer& place = {});

// For LOD chains: an independent copy to apply one level to, the document
// itself, and the (mesh, primitive) of each part, in the order of gltf_parts.
GltfModelPtr copy_gltf(const GltfModel& model);

// The relative path a glTF URI names, percent-decoded as this reader decodes
// it before opening the file (other readers of glTF files use it too).
std::string gltf_uri_path(const std::string& uri);
tinygltf::Model& gltf_document(GltfModel& model);
std::vector<std::pair<int, int>> gltf_part_primitives(const GltfModel& model);

} // namespace qova
