// Writing: the model's scene copied, fitted to the format, exported, and read
// back to say what the written file keeps less of.
#include "assimp/assimp_internal.h"

#include <assimp/Exporter.hpp>
#include <assimp/Importer.hpp>
#include <assimp/cexport.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>
#include <string>

namespace qova {

namespace {

namespace fs = std::filesystem;
using namespace assimp_internal;

struct SceneCopyFree {
    void operator()(aiScene* scene) const { aiFreeScene(scene); }
};
using SceneCopy = std::unique_ptr<aiScene, SceneCopyFree>;

bool has_node(const aiNode& node, const aiString& name)
{
    if (node.mName == name)
        return true;
    for (unsigned k = 0; k < node.mNumChildren; ++k)
        if (has_node(*node.mChildren[k], name))
            return true;
    return false;
}

// What a scene holds that some formats cannot: the counts compared between
// the scene given to the exporter and the file it wrote, read back.
struct Holdings {
    size_t bones = 0, animations = 0, morph_targets = 0, uv_sets = 0, color_sets = 0;
};

Holdings holdings_of(const aiScene& scene)
{
    Holdings held;
    std::set<std::string> bones; // by name: a bone shared by meshes is one
    for (unsigned m = 0; m < scene.mNumMeshes; ++m) {
        const aiMesh& mesh = *scene.mMeshes[m];
        for (unsigned b = 0; b < mesh.mNumBones; ++b)
            bones.insert(mesh.mBones[b]->mName.C_Str());
        held.morph_targets += mesh.mNumAnimMeshes;
        held.uv_sets = std::max<size_t>(held.uv_sets, mesh.GetNumUVChannels());
        held.color_sets = std::max<size_t>(held.color_sets, mesh.GetNumColorChannels());
    }
    held.bones = bones.size();
    held.animations = scene.mNumAnimations;
    return held;
}

std::string counted(size_t count, const std::string& one, const std::string& many)
{
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// One line per kind the written file holds less of than the scene did.
void note_what_was_lost(const std::string& label, const Holdings& had, const Holdings& kept,
    std::vector<std::string>& notes)
{
    struct Kind {
        size_t had, kept;
        const char *one, *many;
    };
    const Kind kinds[] = {{had.bones, kept.bones, "bone", "bones"},
        {had.animations, kept.animations, "animation", "animations"},
        {had.morph_targets, kept.morph_targets, "morph target", "morph targets"},
        {had.uv_sets, kept.uv_sets, "UV set", "UV sets"},
        {had.color_sets, kept.color_sets, "vertex color set", "vertex color sets"}};
    for (const Kind& kind : kinds) {
        if (kind.kept >= kind.had)
            continue;
        if (kind.kept == 0)
            notes.push_back(label + " output keeps no " + kind.many + " (" + counted(kind.had, kind.one, kind.many) +
                " in the model)");
        else
            notes.push_back(label + " output keeps " + std::to_string(kind.kept) + " of " +
                counted(kind.had, kind.one, kind.many) + " of the model");
    }
}

// Keys per channel past which assimp's COLLADA reader is slow: it looks each
// key time up from the channel's first key, so its time grows with the square
// of the keys (80,000 keys: 12 s).
constexpr unsigned kColladaReadBackKeys = 1024;

bool has_long_channels(const aiScene& scene)
{
    for (unsigned a = 0; a < scene.mNumAnimations; ++a)
        for (unsigned c = 0; c < scene.mAnimations[a]->mNumChannels; ++c) {
            const aiNodeAnim& channel = *scene.mAnimations[a]->mChannels[c];
            if (std::max({channel.mNumPositionKeys, channel.mNumRotationKeys, channel.mNumScalingKeys}) >
                kColladaReadBackKeys)
                return true;
        }
    return false;
}

// The scene as the COLLADA writer writes it, with each channel cut to its
// first keys (the arrays stay whole; only the counts shrink). What the writer
// keeps of bones, animations, morph targets, UV and color sets does not
// depend on how many keys a channel has. Null if assimp cannot write it.
const aiExportDataBlob* short_clip_collada(const aiScene& scene, Assimp::Exporter& exporter)
{
    aiScene* copied = nullptr;
    aiCopyScene(&scene, &copied);
    SceneCopy copy(copied);
    if (copy == nullptr)
        return nullptr;
    for (unsigned a = 0; a < copy->mNumAnimations; ++a)
        for (unsigned c = 0; c < copy->mAnimations[a]->mNumChannels; ++c) {
            aiNodeAnim& channel = *copy->mAnimations[a]->mChannels[c];
            channel.mNumPositionKeys = std::min(channel.mNumPositionKeys, kColladaReadBackKeys);
            channel.mNumRotationKeys = std::min(channel.mNumRotationKeys, kColladaReadBackKeys);
            channel.mNumScalingKeys = std::min(channel.mNumScalingKeys, kColladaReadBackKeys);
        }
    return exporter.ExportToBlob(copy.get(), "collada");
}

// What the file keeps is found by reading it back with assimp, so the notes
// hold for every format and for what this version of each exporter writes.
// A COLLADA file with long channels is read back as written with shorter ones.
void check_what_was_kept(const Holdings& had, const aiScene& scene, const std::string& format, const fs::path& path,
    std::vector<std::string>& notes)
{
    std::string label = path.extension().string();
    std::transform(label.begin(), label.end(), label.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    const bool anything = had.bones + had.animations + had.morph_targets + had.color_sets > 0 || had.uv_sets > 1;
    Assimp::Importer importer;
    Assimp::Exporter exporter;
    const aiExportDataBlob* blob =
        format == "collada" && has_long_channels(scene) ? short_clip_collada(scene, exporter) : nullptr;
    const aiScene* read_back = blob != nullptr ? importer.ReadFileFromMemory(blob->data, blob->size, 0, "dae")
                                               : importer.ReadFile(path.string(), 0);
    if (read_back == nullptr) {
        if (anything)
            notes.push_back("assimp cannot read " + label + " files back (" + importer.GetErrorString() +
                "), so which of the input's bones, animations, morph targets, UV and vertex color sets " + label +
                " output keeps is not checked");
        return;
    }
    note_what_was_lost(label, had, holdings_of(*read_back), notes);
}

// Exports through the staging IO system: a write the disk refused fails the
// file, with the file named and the system's reason, whatever the exporter
// itself says of it.
bool export_checked(const aiScene& scene, const std::string& format, const fs::path& path, std::string* problem)
{
    StagedWrites writes;
    bool exported = false;
    std::string exporter_error;
    {
        Assimp::Exporter exporter;
        exporter.SetIOHandler(new StagedIOSystem(path.parent_path(), writes));
        exported = exporter.Export(&scene, format, path.string()) == AI_SUCCESS;
        exporter_error = exporter.GetErrorString();
    } // every stream closed, and checked, with the exporter
    if (!writes.failure.empty()) {
        *problem = writes.failure;
        return false;
    }
    if (!exported) {
        *problem = exporter_error.empty() ? "assimp's " + format + " exporter failed without saying why" : exporter_error;
        return false;
    }
    return true;
}

} // namespace

std::string assimp_export_format(const std::filesystem::path& output)
{
    std::string extension = output.extension().string();
    if (extension.empty())
        return "";
    extension = extension.substr(1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
        [](unsigned char c) { return char(std::tolower(c)); });
    if (extension == "gltf")
        return "gltf2";
    if (extension == "glb")
        return "glb2";
    if (extension == "ply")
        return "plyb"; // binary PLY keeps every float exactly
    if (extension == "fbx")
        return "fbxa"; // assimp reads its own binary FBX back only in part; its text FBX whole
    Assimp::Exporter exporter;
    for (size_t k = 0; k < exporter.GetExportFormatCount(); ++k) {
        const aiExportFormatDesc* format = exporter.GetExportFormatDescription(k);
        if (extension == format->fileExtension)
            return format->id;
    }
    return "";
}

namespace {

// How far an inverse bind matrix's last row may stray from 0, 0, 0, 1 and
// still be taken for it: formats that store bind poses as rotations and
// offsets come back with 0.9999999 there, which glTF refuses.
constexpr float kAffineTolerance = 1e-5f;

// What glTF requires and assimp's exporter does not see to: texture
// coordinates of two components (a third, from COLLADA or ASE, becomes a
// VEC3 attribute no reader takes), and affine inverse bind matrices.
void fit_scene_for_gltf(aiScene& scene)
{
    for (unsigned m = 0; m < scene.mNumMeshes; ++m) {
        aiMesh& mesh = *scene.mMeshes[m];
        for (unsigned set = 0; set < AI_MAX_NUMBER_OF_TEXTURECOORDS; ++set)
            if (mesh.mTextureCoords[set] != nullptr)
                mesh.mNumUVComponents[set] = 2;
        for (unsigned b = 0; b < mesh.mNumBones; ++b) {
            aiMatrix4x4& inverse = mesh.mBones[b]->mOffsetMatrix;
            const bool affine = inverse.d1 == 0.0f && inverse.d2 == 0.0f && inverse.d3 == 0.0f && inverse.d4 == 1.0f;
            if (!affine && std::fabs(inverse.d1) < kAffineTolerance && std::fabs(inverse.d2) < kAffineTolerance &&
                std::fabs(inverse.d3) < kAffineTolerance && std::fabs(inverse.d4 - 1.0f) < kAffineTolerance) {
                inverse.d1 = inverse.d2 = inverse.d3 = 0.0f;
                inverse.d4 = 1.0f;
            }
        }
    }
}

} // namespace

bool write_assimp(const AssimpModel& model, const std::filesystem::path& path, const std::string& format,
    std::string* problem, std::vector<std::string>* notes)
{
    std::vector<std::string> lines;
    // The scene is written from a copy: placing textures and fitting the format
    // changes it, and the model stays as the caller gave it.
    aiScene* copied = nullptr;
    aiCopyScene(model.scene.get(), &copied);
    SceneCopy scene(copied);
    if (scene == nullptr) {
        *problem = "cannot copy the scene";
        return false;
    }
    drop_unused_materials(*scene);
    clear_shared_vertices_flag(*scene);

    if (format == "x")
        turn_normals_for_x(*scene);
    if (format == "collada")
        align_channel_keys(*scene);
    const bool gltf = format == "gltf2" || format == "glb2";
    if (!place_textures(model, *scene, path.parent_path(), format == "glb2", gltf, lines, problem))
        return false;
    if (gltf) {
        fit_scene_for_gltf(*scene);
        for (unsigned m = 0; m < scene->mNumMeshes; ++m) {
            aiMesh& mesh = *scene->mMeshes[m];
            for (unsigned b = 0; b < mesh.mNumBones; ++b)
                if (!has_node(*scene->mRootNode, mesh.mBones[b]->mName)) {
                    *problem = mesh_name(*scene, m) + ": bone '" + std::string(mesh.mBones[b]->mName.C_Str()) +
                        "' has no node in the scene, which glTF needs as its joint";
                    return false;
                }
            limit_influences(mesh, 4);
            std::vector<uint32_t> same(mesh.mNumVertices);
            for (uint32_t v = 0; v < mesh.mNumVertices; ++v)
                same[v] = v;
            compact_bones(mesh, same);
        }
    }

    if (!export_checked(*scene, format, path, problem))
        return false;
    if (gltf && !clear_unviewed_bytes(path, format == "glb2", problem))
        return false;
    if (notes != nullptr) {
        check_what_was_kept(holdings_of(*scene), *scene, format, path, lines);
        notes->insert(notes->end(), lines.begin(), lines.end());
    }
    return true;
}

} // namespace qova
