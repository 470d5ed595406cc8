// A LOD chain for the formats assimp writes, named the way engines read one:
// under each node that had meshes, NAME_LOD0 holds them as they were and
// NAME_LOD1, NAME_LOD2, ... the same meshes at each level. The original node
// keeps its name, transform, children and place in the hierarchy, so bones
// and animations that name it still find it.
#include "assimp/assimp_levels.h"

#include <assimp/scene.h>

#include <algorithm>
#include <vector>

namespace qova {

namespace {

void nodes_with_meshes(aiNode* node, std::vector<aiNode*>& out)
{
    if (node->mNumMeshes > 0)
        out.push_back(node);
    for (unsigned c = 0; c < node->mNumChildren; ++c)
        nodes_with_meshes(node->mChildren[c], out);
}

std::string suffixed(const aiString& name, const char* fallback, size_t level)
{
    const std::string base = name.length > 0 ? std::string(name.C_Str()) : std::string(fallback);
    return base + "_LOD" + std::to_string(level);
}

} // namespace

bool add_assimp_lod_levels(AssimpModel& lod0, std::vector<AssimpModelPtr>& levels, std::string* problem)
{
    aiScene& scene = assimp_scene(lod0);
    const unsigned mesh_count = scene.mNumMeshes;
    for (size_t level = 0; level < levels.size(); ++level)
        if (assimp_scene(*levels[level]).mNumMeshes != mesh_count) {
            *problem = "LOD" + std::to_string(level + 1) + " does not have LOD0's meshes";
            return false;
        }

    // Mesh m of level L (LOD0 being level 0) is mesh L * mesh_count + m.
    // Meshes are named by level too: formats without a hierarchy (OBJ) name
    // their groups after the meshes. Animations that name a mesh follow it.
    for (unsigned m = 0; m < mesh_count; ++m) {
        aiMesh& mesh = *scene.mMeshes[m];
        const aiString renamed(suffixed(mesh.mName, ("mesh " + std::to_string(m)).c_str(), 0));
        for (unsigned a = 0; a < scene.mNumAnimations; ++a) {
            aiAnimation& animation = *scene.mAnimations[a];
            for (unsigned c = 0; c < animation.mNumMeshChannels; ++c)
                if (animation.mMeshChannels[c]->mName == mesh.mName)
                    animation.mMeshChannels[c]->mName = renamed;
            for (unsigned c = 0; c < animation.mNumMorphMeshChannels; ++c)
                if (animation.mMorphMeshChannels[c]->mName == mesh.mName)
                    animation.mMorphMeshChannels[c]->mName = renamed;
        }
        mesh.mName = renamed;
    }
    // A mesh no node of a level draws was left out of it (--drop-vanishing).
    std::vector<std::vector<bool>> drawn(levels.size(), std::vector<bool>(mesh_count, false));
    for (size_t level = 0; level < levels.size(); ++level) {
        std::vector<aiNode*> drawing;
        nodes_with_meshes(assimp_scene(*levels[level]).mRootNode, drawing);
        for (const aiNode* node : drawing)
            for (unsigned k = 0; k < node->mNumMeshes; ++k)
                if (node->mMeshes[k] < mesh_count)
                    drawn[level][node->mMeshes[k]] = true;
    }
    const size_t total = size_t(mesh_count) * (levels.size() + 1);
    aiMesh** meshes = new aiMesh*[total];
    std::copy(scene.mMeshes, scene.mMeshes + mesh_count, meshes);
    for (size_t level = 0; level < levels.size(); ++level) {
        aiScene& from = assimp_scene(*levels[level]);
        for (unsigned m = 0; m < mesh_count; ++m) {
            aiMesh* mesh = from.mMeshes[m];
            from.mMeshes[m] = nullptr; // now the chain's
            mesh->mName = aiString(suffixed(mesh->mName, ("mesh " + std::to_string(m)).c_str(), level + 1));
            meshes[(level + 1) * mesh_count + m] = mesh;
        }
    }
    delete[] scene.mMeshes;
    scene.mMeshes = meshes;
    scene.mNumMeshes = unsigned(total);

    std::vector<aiNode*> holders;
    nodes_with_meshes(scene.mRootNode, holders);
    for (aiNode* holder : holders) {
        const unsigned level_nodes = unsigned(levels.size() + 1);
        aiNode** children = new aiNode*[holder->mNumChildren + level_nodes];
        for (unsigned level = 0; level < level_nodes; ++level) {
            aiNode* node = new aiNode(suffixed(holder->mName, "node", level));
            node->mParent = holder;
            node->mMeshes = new unsigned[holder->mNumMeshes];
            for (unsigned k = 0; k < holder->mNumMeshes; ++k)
                if (level == 0 || drawn[level - 1][holder->mMeshes[k]])
                    node->mMeshes[node->mNumMeshes++] = level * mesh_count + holder->mMeshes[k];
            children[level] = node;
        }
        std::copy(holder->mChildren, holder->mChildren + holder->mNumChildren, children + level_nodes);
        delete[] holder->mChildren;
        holder->mChildren = children;
        holder->mNumChildren += level_nodes;
        delete[] holder->mMeshes;
        holder->mMeshes = nullptr;
        holder->mNumMeshes = 0;
    }
    return true;
}

} // namespace qova
