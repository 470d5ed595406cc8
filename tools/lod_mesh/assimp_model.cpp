/*
 * Loads a model through assimp, hands its triangle meshes out as flat arrays, puts reduced index
 * lists back into the same scene, and exports it. Reading checks indices, positions and array
 * pointers once, and the later steps walk meshes and nodes relying on that. The parts given out
 * and the levels of detail taken back are matched only by position, so both sides pick meshes with
 * the same triangle test in scene order. Levels of detail change the scene in place, so a preview
 * or export made afterwards shows the reduced triangles, while the vertices stay as they were
 * read.
 */
#include "assimp_model.h"

#include <assimp/Exporter.hpp>
#include <assimp/Importer.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>

namespace qova {

struct AssimpModel {
    std::filesystem::path input;
    std::unique_ptr<aiScene> scene; // orphaned from the importer, so it outlives it
};

// The delete has to sit where AssimpModel is a complete type, below its definition, so that the
// scene it owns is destroyed with it.
void AssimpModelDeleter::operator()(AssimpModel* model) const
{
    delete model;
}

namespace {

namespace fs = std::filesystem;

// Triangulate turns quads and n-gons into triangles (the mesh keeps the
// polygon flag beside the triangle one); SortByPType splits points and lines
// off into meshes of their own, so a mesh is either triangles or not.
// Validation is ours (check_scene): assimp's own refuses harmless data such
// as animation keys past the clip's duration.
constexpr unsigned kImportSteps =
    aiProcess_Triangulate | aiProcess_JoinIdenticalVertices | aiProcess_SortByPType | aiProcess_GenSmoothNormals;

// Tested as a bit, not for equality, because the polygon flag can stand beside the triangle one.
// The face count matters too: an empty level of detail leaves a mesh with the flag set and no
// faces, and from then on that mesh is not a part.
bool has_triangles(const aiMesh& mesh)
{
    return (mesh.mPrimitiveTypes & aiPrimitiveType_TRIANGLE) != 0 && mesh.mNumFaces > 0;
}

// Names are for messages and part labels, not for lookup: an unnamed mesh at index 3 becomes "mesh
// 3", and nothing here makes names distinct. The mesh pointer must already be known not to be
// null.
std::string mesh_name(const aiScene& scene, unsigned m)
{
    const aiMesh& mesh = *scene.mMeshes[m];
    return mesh.mName.length > 0 ? std::string(mesh.mName.C_Str()) : "mesh " + std::to_string(m);
}

// The meshes that are parts, in scene order: part k is mesh part_meshes[k].
std::vector<unsigned> part_meshes(const aiScene& scene)
{
    // With meshes of triangles, lines and triangles, the result is {0, 2}, so the second level of
    // detail belongs to mesh 2. This must select the same meshes as assimp_parts does.
    std::vector<unsigned> meshes;
    for (unsigned m = 0; m < scene.mNumMeshes; ++m)
        if (has_triangles(*scene.mMeshes[m]))
            meshes.push_back(m);
    return meshes;
}

bool is_finite(const aiVector3D& v)
{
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

// What the tool relies on: every index in range and every position finite.
bool check_node(const aiScene& scene, const aiNode& node, unsigned depth, std::string* problem)
{
    // The root is depth 0, so 1025 levels pass and the next one fails. The limit bounds this
    // recursion and also the one in collect_instances, which walks the same tree without a limit
    // of its own.
    if (depth > 1024) {
        *problem = "the node hierarchy is nested too deeply";
        return false;
    }
    if (node.mNumMeshes > 0 && node.mMeshes == nullptr) {
        *problem = "node '" + std::string(node.mName.C_Str()) + "' lists no meshes";
        return false;
    }
    // These numbers become the mesh indices of preview instances, which refer to an array with one
    // entry per scene mesh.
    for (unsigned k = 0; k < node.mNumMeshes; ++k)
        if (node.mMeshes[k] >= scene.mNumMeshes) {
            *problem = "node '" + std::string(node.mName.C_Str()) + "' uses mesh " + std::to_string(node.mMeshes[k]) +
                " of " + std::to_string(scene.mNumMeshes);
            return false;
        }
    if (node.mNumChildren > 0 && node.mChildren == nullptr) {
        *problem = "node '" + std::string(node.mName.C_Str()) + "' lists no children";
        return false;
    }
    for (unsigned k = 0; k < node.mNumChildren; ++k)
        if (node.mChildren[k] == nullptr || !check_node(scene, *node.mChildren[k], depth + 1, problem))
            return false;
    return true;
}

bool check_mesh(const aiScene& scene, unsigned m, std::string* problem)
{
    // The null test has to come before mesh_name, which dereferences the mesh.
    const aiMesh* mesh = scene.mMeshes[m];
    if (mesh == nullptr) {
        *problem = "mesh " + std::to_string(m) + " is missing";
        return false;
    }
    const std::string name = mesh_name(scene, m);
    if (mesh->mNumVertices > 0 && mesh->mVertices == nullptr) {
        *problem = name + ": no positions";
        return false;
    }
    for (unsigned v = 0; v < mesh->mNumVertices; ++v)
        if (!is_finite(mesh->mVertices[v])) {
            *problem = name + ": vertex " + std::to_string(v) + " has a position that is not finite";
            return false;
        }
    if (mesh->mNumFaces > 0 && mesh->mFaces == nullptr) {
        *problem = name + ": no faces";
        return false;
    }
    for (unsigned f = 0; f < mesh->mNumFaces; ++f) {
        const aiFace& face = mesh->mFaces[f];
        if (face.mNumIndices > 0 && face.mIndices == nullptr) {
            *problem = name + ": face " + std::to_string(f) + " has no indices";
            return false;
        }
        // Index and count are compared strictly, so a mesh of 8 vertices accepts 0 to 7, and a
        // mesh without vertices rejects any index at all.
        for (unsigned c = 0; c < face.mNumIndices; ++c)
            if (face.mIndices[c] >= mesh->mNumVertices) {
                *problem = name + ": face " + std::to_string(f) + " uses vertex " + std::to_string(face.mIndices[c]) +
                    " of " + std::to_string(mesh->mNumVertices);
                return false;
            }
    }
    if (mesh->mNumBones > 0 && mesh->mBones == nullptr) {
        *problem = name + ": bones are missing";
        return false;
    }
    for (unsigned b = 0; b < mesh->mNumBones; ++b) {
        const aiBone* bone = mesh->mBones[b];
        if (bone == nullptr || (bone->mNumWeights > 0 && bone->mWeights == nullptr)) {
            *problem = name + ": bone " + std::to_string(b) + " is missing";
            return false;
        }
        for (unsigned w = 0; w < bone->mNumWeights; ++w)
            if (bone->mWeights[w].mVertexId >= mesh->mNumVertices) {
                *problem = name + ": bone '" + std::string(bone->mName.C_Str()) + "' weights vertex " +
                    std::to_string(bone->mWeights[w].mVertexId) + " of " + std::to_string(mesh->mNumVertices);
                return false;
            }
    }
    // A scene without materials passes whatever material index its meshes carry, as there is
    // nothing to compare it with.
    if (scene.mNumMaterials > 0 && mesh->mMaterialIndex >= scene.mNumMaterials) {
        *problem = name + ": uses material " + std::to_string(mesh->mMaterialIndex) + " of " +
            std::to_string(scene.mNumMaterials);
        return false;
    }
    return true;
}

// Stops at the first failure. The array pointer is tested before the loop that indexes it, and the
// root before the walk that starts from it; a scene with no meshes passes as long as it has a
// root.
bool check_scene(const aiScene& scene, std::string* problem)
{
    if (scene.mRootNode == nullptr) {
        *problem = "the scene has no root node";
        return false;
    }
    if (scene.mNumMeshes > 0 && scene.mMeshes == nullptr) {
        *problem = "the scene's meshes are missing";
        return false;
    }
    for (unsigned m = 0; m < scene.mNumMeshes; ++m)
        if (!check_mesh(scene, m, problem))
            return false;
    return check_node(scene, *scene.mRootNode, 0, problem);
}

// Column-major, as the preview takes it.
void to_column_major(const aiMatrix4x4& m, float* out)
{
    // In assimp's matrix the letter is the row and the digit the column, so the translation is a4,
    // b4, c4. Transposing puts it at out[12], out[13] and out[14]: a4 is row 0, column 3, hence 3
    // * 4 + 0.
    const float rows[16] = {m.a1, m.a2, m.a3, m.a4, m.b1, m.b2, m.b3, m.b4, m.c1, m.c2, m.c3, m.c4, m.d1, m.d2, m.d3,
        m.d4};
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            out[c * 4 + r] = rows[r * 4 + c];
}

// The parent's matrix goes on the left because assimp transforms column vectors: a point passes
// through the node's own transform first, then its ancestors'. A mesh used by two nodes yields two
// instances sharing one mesh index.
void collect_instances(const aiNode& node, const aiMatrix4x4& parent, PreviewScene& out)
{
    const aiMatrix4x4 world = parent * node.mTransformation;
    for (unsigned k = 0; k < node.mNumMeshes; ++k) {
        PreviewScene::Instance instance;
        instance.mesh = node.mMeshes[k];
        to_column_major(world, instance.transform);
        out.instances.push_back(instance);
    }
    for (unsigned k = 0; k < node.mNumChildren; ++k)
        collect_instances(*node.mChildren[k], world, out);
}

} // namespace

AssimpModelPtr read_assimp(const std::filesystem::path& input, std::string* problem)
{
    Assimp::Importer importer;
    if (importer.ReadFile(input.string(), kImportSteps) == nullptr) {
        *problem = importer.GetErrorString();
        // The text belongs to the importer, which is destroyed on return, so it is copied into the
        // caller's string here.
        return nullptr;
    }
    AssimpModelPtr model(new AssimpModel);
    model->input = input;
    // The model takes ownership before the scene is checked, so a scene that fails check_scene is
    // freed along with the model.
    model->scene.reset(importer.GetOrphanedScene());
    if (!check_scene(*model->scene, problem))
        return nullptr;
    return model;
}

// Vertices are copied in mesh order, without merging or dropping any, so an index into a part is
// also an index into its mesh; apply_assimp_lods depends on this. Normals and UVs stay empty when
// the mesh has none, and notes may be null.
std::vector<MeshPart> assimp_parts(const AssimpModel& model, std::vector<std::string>* notes)
{
    const aiScene& scene = *model.scene;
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
        // Only the first UV set goes into the part, and only its first two components.
        if (mesh.HasTextureCoords(0)) {
            part.uvs.reserve(size_t(mesh.mNumVertices) * 2);
            for (unsigned v = 0; v < mesh.mNumVertices; ++v)
                part.uvs.insert(part.uvs.end(), {mesh.mTextureCoords[0][v].x, mesh.mTextureCoords[0][v].y});
        }
        part.indices.reserve(size_t(mesh.mNumFaces) * 3);
        for (unsigned f = 0; f < mesh.mNumFaces; ++f)
            if (mesh.mFaces[f].mNumIndices == 3)
                part.indices.insert(part.indices.end(), mesh.mFaces[f].mIndices, mesh.mFaces[f].mIndices + 3);
        parts.push_back(std::move(part));
    }
    return parts;
}

// The number of lists is checked before anything changes. After that, each list is checked against
// its mesh and applied before the next is looked at, so when a later part fails, the earlier ones
// are already reduced.
bool apply_assimp_lods(AssimpModel& model, const std::vector<PartLod>& lods, std::string* problem)
{
    aiScene& scene = *model.scene;
    const std::vector<unsigned> meshes = part_meshes(scene);
    if (lods.size() != meshes.size()) {
        *problem = "got " + std::to_string(lods.size()) + " levels of detail for " + std::to_string(meshes.size()) +
            " meshes";
        return false;
    }
    for (size_t k = 0; k < meshes.size(); ++k) {
        aiMesh& mesh = *scene.mMeshes[meshes[k]];
        const std::vector<uint32_t>& indices = lods[k].indices;
        // The existing faces are reused, so a list can shrink a mesh or keep its size but not grow
        // it: a mesh of 100 faces takes at most 300 indices, in multiples of three. An empty list
        // is accepted and leaves no faces.
        if (indices.size() % 3 != 0 || indices.size() / 3 > mesh.mNumFaces) {
            *problem = mesh_name(scene, meshes[k]) + ": " + std::to_string(indices.size()) +
                " indices do not make a triangle list of at most " + std::to_string(mesh.mNumFaces) + " triangles";
            return false;
        }
        for (uint32_t i : indices)
            if (i >= mesh.mNumVertices) {
                *problem = mesh_name(scene, meshes[k]) + ": index " + std::to_string(i) + " past its " +
                    std::to_string(mesh.mNumVertices) + " vertices";
                return false;
            }
        // The kept triangles first, the count cut to them. SortByPType left this
        // mesh with three-index faces only, and the faces past the count are
        // still freed with the mesh's face array.
        const size_t triangles = indices.size() / 3;
        for (size_t t = 0; t < triangles; ++t) {
            // The copy below writes three indices into the array this face already owns, so its
            // length must be exactly three.
            if (mesh.mFaces[t].mNumIndices != 3) {
                *problem = mesh_name(scene, meshes[k]) + ": face " + std::to_string(t) + " is not a triangle";
                return false;
            }
            std::copy_n(&indices[3 * t], 3, mesh.mFaces[t].mIndices);
        }
        mesh.mNumFaces = unsigned(triangles);
        // Clears the polygon flag that triangulation may have left, so the mesh is marked as
        // triangles alone.
        mesh.mPrimitiveTypes = aiPrimitiveType_TRIANGLE;
    }
    return true;
}

PreviewScene assimp_preview_scene(const AssimpModel& model)
{
    const aiScene& scene = *model.scene;
    PreviewScene preview;
    // Sized for all meshes, not just those with triangles: instances refer to meshes by scene
    // index, so a mesh of points or lines keeps its place as an empty entry.
    preview.meshes.resize(scene.mNumMeshes);
    for (unsigned m = 0; m < scene.mNumMeshes; ++m) {
        const aiMesh& mesh = *scene.mMeshes[m];
        PreviewScene::Mesh& out = preview.meshes[m];
        if (!has_triangles(mesh))
            continue;
        out.positions.reserve(size_t(mesh.mNumVertices) * 3);
        for (unsigned v = 0; v < mesh.mNumVertices; ++v)
            out.positions.insert(out.positions.end(), {mesh.mVertices[v].x, mesh.mVertices[v].y, mesh.mVertices[v].z});
        out.indices.reserve(size_t(mesh.mNumFaces) * 3);
        for (unsigned f = 0; f < mesh.mNumFaces; ++f)
            if (mesh.mFaces[f].mNumIndices == 3)
                out.indices.insert(out.indices.end(), mesh.mFaces[f].mIndices, mesh.mFaces[f].mIndices + 3);
    }
    // A default aiMatrix4x4 is the identity, so the root's own transform becomes its world
    // transform.
    collect_instances(*scene.mRootNode, aiMatrix4x4(), preview);
    return preview;
}

// Turns a file name into the format id that write_assimp expects, or an empty string if there is
// no extension or no exporter for it. "Chair.GLB" becomes "glb" and then "glb2".
std::string assimp_export_format(const std::filesystem::path& output)
{
    std::string extension = output.extension().string();
    if (extension.empty())
        return "";
    extension = extension.substr(1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
        [](unsigned char c) { return char(std::tolower(c)); });
    // Settled before the search below because assimp can offer several formats for one extension,
    // such as text and binary PLY, and the search would take whichever is listed first.
    if (extension == "gltf")
        return "gltf2";
    if (extension == "glb")
        return "glb2";
    if (extension == "ply")
        return "plyb"; // binary PLY keeps every float exactly
    Assimp::Exporter exporter;
    for (size_t k = 0; k < exporter.GetExportFormatCount(); ++k) {
        const aiExportFormatDesc* format = exporter.GetExportFormatDescription(k);
        if (extension == format->fileExtension)
            return format->id;
    }
    return "";
}

// The format is an exporter id such as "glb2", not a file extension. The scene goes out as it
// stands, with any levels of detail already applied to it.
bool write_assimp(const AssimpModel& model, const std::filesystem::path& path, const std::string& format,
    std::string* problem)
{
    Assimp::Exporter exporter;
    if (exporter.Export(model.scene.get(), format, path.string()) != AI_SUCCESS) {
        *problem = exporter.GetErrorString();
        return false;
    }
    return true;
}

} // namespace qova
