#include "assimp/assimp_internal.h"

#include <cmath>
#include <string>

namespace qova::assimp_internal {

namespace {

bool is_finite(const aiVector3D& v)
{
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

// What the tool relies on: every index in range and every position finite.
bool check_node(const aiScene& scene, const aiNode& node, unsigned depth, std::string* problem)
{
    if (depth > 1024) {
        *problem = "the node hierarchy is nested too deeply";
        return false;
    }
    if (node.mNumMeshes > 0 && node.mMeshes == nullptr) {
        *problem = "node '" + std::string(node.mName.C_Str()) + "' lists no meshes";
        return false;
    }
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
    if (mesh->mNumAnimMeshes > 0 && mesh->mAnimMeshes == nullptr) {
        *problem = name + ": morph targets are missing";
        return false;
    }
    for (unsigned a = 0; a < mesh->mNumAnimMeshes; ++a) {
        const aiAnimMesh* target = mesh->mAnimMeshes[a];
        if (target == nullptr || target->mNumVertices != mesh->mNumVertices) {
            *problem = name + ": morph target " + std::to_string(a) + " does not have the mesh's " +
                std::to_string(mesh->mNumVertices) + " vertices";
            return false;
        }
        if (target->mVertices != nullptr)
            for (unsigned v = 0; v < target->mNumVertices; ++v)
                if (!is_finite(target->mVertices[v])) {
                    *problem = name + ": morph target " + std::to_string(a) + " has a position that is not finite";
                    return false;
                }
    }
    if (scene.mNumMaterials > 0 && mesh->mMaterialIndex >= scene.mNumMaterials) {
        *problem = name + ": uses material " + std::to_string(mesh->mMaterialIndex) + " of " +
            std::to_string(scene.mNumMaterials);
        return false;
    }
    return true;
}

} // namespace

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

} // namespace qova::assimp_internal
