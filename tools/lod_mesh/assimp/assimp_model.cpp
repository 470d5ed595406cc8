// The model's home: reading it, its parts, and its copies. Each later step
// has a file of its own in this folder (see assimp_internal.h).
#include "assimp/assimp_internal.h"

#include <assimp/Importer.hpp>
#include <assimp/cexport.h>
#include <assimp/postprocess.h>

#include <cmath>
#include <string>

namespace qova {

void AssimpModelDeleter::operator()(AssimpModel* model) const
{
    delete model;
}

namespace assimp_internal {

bool has_triangles(const aiMesh& mesh)
{
    return (mesh.mPrimitiveTypes & aiPrimitiveType_TRIANGLE) != 0 && mesh.mNumFaces > 0;
}

std::string mesh_name(const aiScene& scene, unsigned m)
{
    const aiMesh& mesh = *scene.mMeshes[m];
    return mesh.mName.length > 0 ? std::string(mesh.mName.C_Str()) : "mesh " + std::to_string(m);
}

// The meshes that are parts, in scene order: part k is mesh part_meshes[k].
std::vector<unsigned> part_meshes(const aiScene& scene)
{
    std::vector<unsigned> meshes;
    for (unsigned m = 0; m < scene.mNumMeshes; ++m)
        if (has_triangles(*scene.mMeshes[m]))
            meshes.push_back(m);
    return meshes;
}

} // namespace assimp_internal

namespace {

namespace fs = std::filesystem;
using namespace assimp_internal;

// Triangulate turns quads and n-gons into triangles (the mesh keeps the
// polygon flag beside the triangle one); SortByPType splits points and lines
// off into meshes of their own, so a mesh is either triangles or not.
// Validation is ours (check_scene): assimp's own refuses harmless data such
// as animation keys past the clip's duration.
constexpr unsigned kImportSteps = aiProcess_Triangulate | aiProcess_SortByPType;
// Then, on files that store a vertex per face corner (most do): normals where
// there are none, and corners that are the same vertex joined into one. Files
// that are indexed already (assimp's own binary format) are used as they are.
constexpr unsigned kUnindexedSteps = aiProcess_GenSmoothNormals | aiProcess_JoinIdenticalVertices;

// `named` is the input as the caller named it: textures are looked for beside
// that name, as they always were.
AssimpModelPtr import_model(const InputFile& input, const fs::path& named, std::string* problem)
{
    if (!check_input_limits(input, problem))
        return nullptr;
    Assimp::Importer importer;
    ConfinedIOSystem* files = new ConfinedIOSystem(input);
    importer.SetIOHandler(files); // the importer owns it from here
    // The scene is checked before any step of assimp's runs on it: the steps
    // trust every index.
    const aiScene* imported = importer.ReadFile(input.path.string(), 0);
    if (!files->refused().empty()) {
        *problem = "it names " + files->refused() + ", " + files->refused_why();
        return nullptr;
    }
    if (imported == nullptr) {
        *problem = importer.GetErrorString();
        return nullptr;
    }
    if (!check_scene(*imported, problem))
        return nullptr;
    imported = importer.ApplyPostProcessing(kImportSteps);
    if (imported != nullptr && !(imported->mFlags & AI_SCENE_FLAGS_NON_VERBOSE_FORMAT))
        imported = importer.ApplyPostProcessing(kUnindexedSteps);
    if (imported == nullptr) {
        *problem = importer.GetErrorString();
        return nullptr;
    }
    AssimpModelPtr model(new AssimpModel);
    model->input = named;
    model->opened = files->opened();
    model->scene.reset(importer.GetOrphanedScene());
    gather_textures(*model);
    return model;
}

} // namespace

AssimpModelPtr read_assimp(const InputFile& input, std::string* problem)
{
    // Textures are looked for beside the name the user gave, as the path form does.
    return import_model(input, input.named.empty() ? input.path : input.named, problem);
}

AssimpModelPtr read_assimp(const std::filesystem::path& input, std::string* problem)
{
    // Read through the real file, so its side files are looked for beside it.
    InputFile file;
    std::string reason;
    if (!read_input_file(input, file, &reason)) {
        *problem = "could not be opened: " + reason;
        return nullptr;
    }
    return import_model(file, input, problem);
}

std::vector<MeshPart> assimp_parts(const AssimpModel& model, std::vector<std::string>* notes)
{
    const aiScene& scene = *model.scene;
    if (notes != nullptr)
        notes->insert(notes->end(), model.notes.begin(), model.notes.end());
    // The scene's size in each part's own units: its world size over how much
    // the part's placement scales it.
    const SceneBounds bounds = scene_bounds(scene);
    const float scene_extent = bounds.scene.diagonal();
    std::vector<MeshPart> parts;
    for (unsigned m = 0; m < scene.mNumMeshes; ++m) {
        const aiMesh& mesh = *scene.mMeshes[m];
        if (!has_triangles(mesh)) {
            if (notes != nullptr)
                notes->push_back(mesh_name(scene, m) + ": kept as it was, it has no triangles (only points or lines)");
            continue;
        }
        MeshPart part;
        part.name = mesh_name(scene, m);
        part.positions.reserve(size_t(mesh.mNumVertices) * 3);
        for (unsigned v = 0; v < mesh.mNumVertices; ++v)
            part.positions.insert(part.positions.end(), {mesh.mVertices[v].x, mesh.mVertices[v].y, mesh.mVertices[v].z});
        if (mesh.HasNormals()) {
            part.normals.reserve(size_t(mesh.mNumVertices) * 3);
            for (unsigned v = 0; v < mesh.mNumVertices; ++v)
                part.normals.insert(part.normals.end(), {mesh.mNormals[v].x, mesh.mNormals[v].y, mesh.mNormals[v].z});
        }
        if (mesh.HasTextureCoords(0)) {
            part.uvs.reserve(size_t(mesh.mNumVertices) * 2);
            for (unsigned v = 0; v < mesh.mNumVertices; ++v)
                part.uvs.insert(part.uvs.end(), {mesh.mTextureCoords[0][v].x, mesh.mTextureCoords[0][v].y});
        }
        part.indices.reserve(size_t(mesh.mNumFaces) * 3);
        for (unsigned f = 0; f < mesh.mNumFaces; ++f)
            if (mesh.mFaces[f].mNumIndices == 3)
                part.indices.insert(part.indices.end(), mesh.mFaces[f].mIndices, mesh.mFaces[f].mIndices + 3);
        const float own = bounds_of(mesh).diagonal(), placed = bounds.first_instance[m].diagonal();
        const float scale = own > 0.0f && placed > 0.0f ? placed / own : 1.0f;
        if (std::isfinite(scene_extent / scale))
            part.model_extent = scene_extent / scale;
        parts.push_back(std::move(part));
    }
    fill_part_skins(scene, part_meshes(scene), parts, notes);
    return parts;
}

AssimpModelPtr copy_assimp(const AssimpModel& model)
{
    aiScene* copied = nullptr;
    aiCopyScene(model.scene.get(), &copied);
    if (copied == nullptr)
        return nullptr;
    AssimpModelPtr copy(new AssimpModel);
    copy->input = model.input;
    copy->scene.reset(copied);
    copy->textures = model.textures;
    copy->notes = model.notes;
    copy->opened = model.opened;
    return copy;
}

std::vector<std::filesystem::path> assimp_files_read(const AssimpModel& model)
{
    std::vector<fs::path> files = model.opened;
    for (const AssimpModel::TextureFile& texture : model.textures)
        if (!texture.source.empty())
            files.push_back(texture.source);
    return files;
}

aiScene& assimp_scene(AssimpModel& model)
{
    return *model.scene;
}

} // namespace qova
