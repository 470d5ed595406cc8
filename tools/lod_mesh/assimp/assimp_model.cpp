#include "assimp/assimp_model.h"
#include "gltf/gltf_model.h"
#include "common/path_within.h"

#include <assimp/DefaultIOSystem.h>
#include <assimp/Exporter.hpp>
#include <assimp/cexport.h>
#include <assimp/Importer.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <png.h>
#include <stb_image.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>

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

void AssimpModelDeleter::operator()(AssimpModel* model) const
{
    delete model;
}

namespace {

namespace fs = std::filesystem;

// assimp's file access, held to the model's own folder: whatever a file names
// (an .mtl, a glTF buffer, a skin, a shader from a game's tree), nothing
// outside that folder is opened, links resolved. Every file opened is listed,
// so that the run can keep its output off them; a refused file that exists is
// listed too, and fails the import.
class ConfinedIOSystem : public Assimp::DefaultIOSystem {
public:
    explicit ConfinedIOSystem(fs::path folder) : folder_(std::move(folder)) {}

    bool Exists(const char* file) const override
    {
        return file != nullptr && !resolve(file).empty() && Assimp::DefaultIOSystem::Exists(file);
    }

    Assimp::IOStream* Open(const char* file, const char* mode) override
    {
        if (file == nullptr || mode == nullptr)
            return nullptr;
        const fs::path real = resolve(file);
        // A reader never writes.
        if (real.empty() || std::strpbrk(mode, "wa+") != nullptr) {
            std::error_code error;
            if (refused_.empty() && fs::exists(fs::absolute(file, error), error))
                refused_ = file;
            return nullptr;
        }
        Assimp::IOStream* stream = Assimp::DefaultIOSystem::Open(file, mode);
        if (stream != nullptr && std::find(opened_.begin(), opened_.end(), real) == opened_.end())
            opened_.push_back(real);
        return stream;
    }

    const std::vector<fs::path>& opened() const { return opened_; }
    const std::string& refused() const { return refused_; }

private:
    // The file with links and dots resolved, or empty when outside the folder.
    fs::path resolve(const char* file) const
    {
        std::error_code error;
        const fs::path real = fs::weakly_canonical(fs::absolute(file, error), error);
        return !error && path_within(folder_, real) && real != folder_ ? real : fs::path();
    }

    fs::path folder_;
    std::vector<fs::path> opened_;
    std::string refused_;
};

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

constexpr uint32_t kUnused = ~0u;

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
    const float rows[16] = {m.a1, m.a2, m.a3, m.a4, m.b1, m.b2, m.b3, m.b4, m.c1, m.c2, m.c3, m.c4, m.d1, m.d2, m.d3,
        m.d4};
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            out[c * 4 + r] = rows[r * 4 + c];
}

// The scene's nodes with their world transforms (the bind pose: the
// hierarchy as stored, no animation applied).
struct PlacedNode {
    const aiNode* node;
    aiMatrix4x4 world;
};

void place_nodes(const aiNode& node, const aiMatrix4x4& parent, std::vector<PlacedNode>& out)
{
    const aiMatrix4x4 world = parent * node.mTransformation;
    out.push_back({&node, world});
    for (unsigned k = 0; k < node.mNumChildren; ++k)
        place_nodes(*node.mChildren[k], world, out);
}

// Turns the file's up axis (FBX and others say it in the scene's metadata;
// assimp's own convention and glTF's is +Y) to +Y, with the front toward +Z.
aiMatrix4x4 up_axis_turn(const aiScene& scene)
{
    int32_t axis = 1, sign = 1;
    if (scene.mMetaData != nullptr) {
        scene.mMetaData->Get("UpAxis", axis);
        scene.mMetaData->Get("UpAxisSign", sign);
    }
    const float s = sign < 0 ? -1.0f : 1.0f;
    switch (axis) {
    case 0: // X up: x -> y
        return aiMatrix4x4(0, -s, 0, 0, s, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1);
    case 2: // Z up: z -> y, and the front (-Y in Z-up tools) toward the viewer
        return aiMatrix4x4(1, 0, 0, 0, 0, 0, s, 0, 0, -s, 0, 0, 0, 0, 0, 1);
    default:
        return aiMatrix4x4(1, 0, 0, 0, 0, s, 0, 0, 0, 0, s, 0, 0, 0, 0, 1);
    }
}

// Bone nodes by name: a bone names the node that moves it.
std::map<std::string, aiMatrix4x4> node_worlds_by_name(const std::vector<PlacedNode>& nodes)
{
    std::map<std::string, aiMatrix4x4> worlds;
    for (const PlacedNode& placed : nodes)
        worlds.emplace(placed.node->mName.C_Str(), placed.world);
    return worlds;
}

// A mesh's vertices in the bind pose, in world space: a skinned vertex is
// placed by its bones (each bone node's world transform times its offset
// matrix, weighted), any other vertex by the node that instances the mesh.
void bind_pose(const aiMesh& mesh, const aiMatrix4x4& node_world, const std::map<std::string, aiMatrix4x4>& worlds,
    std::vector<float>& out)
{
    out.assign(size_t(mesh.mNumVertices) * 3, 0.0f);
    std::vector<float> weight_sums(mesh.mNumVertices, 0.0f);
    for (unsigned b = 0; b < mesh.mNumBones; ++b) {
        const aiBone& bone = *mesh.mBones[b];
        const auto found = worlds.find(bone.mName.C_Str());
        if (found == worlds.end())
            continue;
        const aiMatrix4x4 skin = found->second * bone.mOffsetMatrix;
        for (unsigned w = 0; w < bone.mNumWeights; ++w) {
            const unsigned v = bone.mWeights[w].mVertexId;
            const float weight = bone.mWeights[w].mWeight;
            if (!(weight > 0.0f))
                continue;
            const aiVector3D p = skin * mesh.mVertices[v];
            out[3 * size_t(v)] += weight * p.x;
            out[3 * size_t(v) + 1] += weight * p.y;
            out[3 * size_t(v) + 2] += weight * p.z;
            weight_sums[v] += weight;
        }
    }
    for (unsigned v = 0; v < mesh.mNumVertices; ++v) {
        float* p = &out[3 * size_t(v)];
        if (weight_sums[v] > 0.0f) {
            for (int a = 0; a < 3; ++a)
                p[a] /= weight_sums[v];
        } else {
            const aiVector3D placed = node_world * mesh.mVertices[v];
            p[0] = placed.x, p[1] = placed.y, p[2] = placed.z;
        }
    }
}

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

Bounds bounds_of(const std::vector<float>& positions)
{
    Bounds bounds;
    for (size_t k = 0; k + 3 <= positions.size(); k += 3)
        bounds.add(&positions[k]);
    return bounds;
}

Bounds bounds_of(const aiMesh& mesh)
{
    Bounds bounds;
    for (unsigned v = 0; v < mesh.mNumVertices; ++v) {
        const float p[3] = {mesh.mVertices[v].x, mesh.mVertices[v].y, mesh.mVertices[v].z};
        bounds.add(p);
    }
    return bounds;
}

// Most formats do not say which way a model faces (id Tech's face +X,
// glTF's +Z). A character is broader across its shoulders than front to
// back, so the preview looks at its broad side: when the model, turned
// upright, is thinner along X than along Z, its +X side is turned to the
// camera.
aiMatrix4x4 broad_side_to_front(const aiMatrix4x4& up_turn, const Bounds& world)
{
    if (world.empty())
        return aiMatrix4x4();
    Bounds upright;
    for (int corner = 0; corner < 8; ++corner) {
        const aiVector3D p = up_turn * aiVector3D(corner & 1 ? world.hi[0] : world.lo[0],
                                           corner & 2 ? world.hi[1] : world.lo[1], corner & 4 ? world.hi[2] : world.lo[2]);
        const float point[3] = {p.x, p.y, p.z};
        upright.add(point);
    }
    if (upright.hi[0] - upright.lo[0] >= upright.hi[2] - upright.lo[2])
        return aiMatrix4x4();
    return aiMatrix4x4(0, 0, -1, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1); // x -> z, z -> -x
}

// Per mesh, the world-space bounds of its first instance, and the whole
// scene's bounds over every instance, in the bind pose.
struct SceneBounds {
    std::vector<Bounds> first_instance;
    Bounds scene;
};

SceneBounds scene_bounds(const aiScene& scene)
{
    std::vector<PlacedNode> nodes;
    place_nodes(*scene.mRootNode, aiMatrix4x4(), nodes);
    const std::map<std::string, aiMatrix4x4> worlds = node_worlds_by_name(nodes);
    SceneBounds result;
    result.first_instance.resize(scene.mNumMeshes);
    std::vector<bool> seen(scene.mNumMeshes, false);
    std::vector<float> placed;
    for (const PlacedNode& node : nodes)
        for (unsigned k = 0; k < node.node->mNumMeshes; ++k) {
            const unsigned m = node.node->mMeshes[k];
            const aiMesh& mesh = *scene.mMeshes[m];
            if (seen[m] && mesh.mNumBones > 0)
                continue; // bones place a skinned mesh the same way whichever node holds it
            bind_pose(mesh, node.world, worlds, placed);
            const Bounds bounds = bounds_of(placed);
            if (!seen[m])
                result.first_instance[m] = bounds;
            seen[m] = true;
            result.scene.add(bounds);
        }
    return result;
}

// Texture references as materials store them.
constexpr const char* kTextureKey = _AI_MATKEY_TEXTURE_BASE;

bool is_embedded(const aiScene& scene, const std::string& reference)
{
    return (!reference.empty() && reference[0] == '*') || scene.GetEmbeddedTexture(reference.c_str()) != nullptr;
}

// Visits each texture reference; the visit may change or remove it, so the
// material's references are listed before the first visit.
template <typename Visit>
void for_each_texture(const aiScene& scene, Visit visit)
{
    for (unsigned m = 0; m < scene.mNumMaterials; ++m) {
        aiMaterial& material = *scene.mMaterials[m];
        std::vector<std::pair<unsigned, unsigned>> slots; // semantic (texture type), index
        for (unsigned p = 0; p < material.mNumProperties; ++p)
            if (std::strcmp(material.mProperties[p]->mKey.C_Str(), kTextureKey) == 0)
                slots.emplace_back(material.mProperties[p]->mSemantic, material.mProperties[p]->mIndex);
        for (const auto& slot : slots) {
            aiString path;
            if (material.Get(kTextureKey, slot.first, slot.second, path) == AI_SUCCESS)
                visit(material, slot.first, slot.second, std::string(path.C_Str()));
        }
    }
}

void set_texture(aiMaterial& material, unsigned semantic, unsigned index, const std::string& path)
{
    const aiString value(path);
    material.AddProperty(&value, kTextureKey, semantic, index);
}

// A texture reference as a file inside `folder` (canonical), or empty. Files
// outside it are never read, whatever the reference says; a reference that
// leads out of it (an absolute path from the artist's machine, "..") is tried
// as a bare file name beside the model, where such files usually are.
fs::path find_texture(const fs::path& folder, std::string reference)
{
    std::replace(reference.begin(), reference.end(), '\\', '/');
    const bool uri = reference.compare(0, 5, "file:") == 0;
    const fs::path relative(reference);
    std::vector<fs::path> candidates;
    if (!uri && !relative.is_absolute() && !relative.has_root_name())
        candidates.push_back(relative);
    if (relative.has_filename() && relative.filename() != relative)
        candidates.push_back(relative.filename());
    for (const fs::path& candidate : candidates) {
        std::error_code error;
        const fs::path resolved = fs::weakly_canonical(folder / candidate, error);
        if (!error && path_within(folder, resolved) && fs::is_regular_file(resolved, error))
            return resolved;
    }
    return fs::path();
}

// Finds each texture file the materials name, and gives each a distinct file
// name for the folder written.
void gather_textures(AssimpModel& model)
{
    std::error_code error;
    const fs::path folder = fs::weakly_canonical(fs::absolute(model.input).parent_path(), error);
    std::string extension = model.input.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
        [](unsigned char c) { return char(std::tolower(c)); });
    const bool gltf_input = extension == ".gltf" || extension == ".glb";
    std::map<fs::path, std::string> names; // by source, so a file shared by materials is written once
    std::set<std::string> taken;
    for_each_texture(*model.scene, [&](aiMaterial&, unsigned, unsigned, const std::string& reference) {
        if (reference.empty() || is_embedded(*model.scene, reference))
            return;
        for (const AssimpModel::TextureFile& known : model.textures)
            if (known.reference == reference)
                return;
        AssimpModel::TextureFile texture;
        texture.reference = reference;
        // assimp passes a glTF image's URI on as it is written: "%20" and the
        // like name the file only once decoded.
        const std::string file_reference = gltf_input ? gltf_uri_path(reference) : reference;
        texture.source = error ? fs::path() : find_texture(folder, file_reference);
        if (texture.source.empty()) {
            model.notes.push_back("texture '" + reference +
                "' is not a file in the model's folder: left out of the output");
        } else if (names.count(texture.source) != 0) {
            texture.name = names[texture.source];
        } else {
            const std::string stem = texture.source.stem().string(), extension = texture.source.extension().string();
            texture.name = stem + extension;
            for (int n = 2; taken.count(texture.name) != 0; ++n)
                texture.name = stem + "_" + std::to_string(n) + extension;
            taken.insert(texture.name);
            names[texture.source] = texture.name;
        }
        model.textures.push_back(texture);
    });
}

bool read_file(const fs::path& path, std::vector<char>& bytes)
{
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return in.good() || in.eof();
}

bool write_bytes(const fs::path& path, const char* data, size_t size, std::string* problem)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data, std::streamsize(size));
    out.close();
    if (!out) {
        *problem = "cannot write " + path.string();
        return false;
    }
    return true;
}

struct SceneCopyFree {
    void operator()(aiScene* scene) const { aiFreeScene(scene); }
};
using SceneCopy = std::unique_ptr<aiScene, SceneCopyFree>;

// Appends a texture file's bytes to the scene as a compressed embedded texture
// and returns its reference ("*N").
std::string embed_texture(aiScene& scene, const std::vector<char>& bytes, const std::string& name)
{
    std::unique_ptr<aiTexture> texture(new aiTexture);
    texture->mWidth = unsigned(bytes.size());
    texture->mHeight = 0;
    texture->pcData = new aiTexel[(bytes.size() + sizeof(aiTexel) - 1) / sizeof(aiTexel)];
    std::memcpy(texture->pcData, bytes.data(), bytes.size());
    std::string hint = fs::path(name).extension().string();
    hint = hint.empty() ? "" : hint.substr(1);
    std::transform(hint.begin(), hint.end(), hint.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (hint == "jpeg")
        hint = "jpg";
    std::strncpy(texture->achFormatHint, hint.c_str(), HINTMAXTEXTURELEN - 1);
    texture->mFilename = aiString(name);

    std::unique_ptr<aiTexture*[]> grown(new aiTexture*[scene.mNumTextures + 1]);
    std::copy_n(scene.mTextures, scene.mNumTextures, grown.get());
    grown[scene.mNumTextures] = texture.release();
    std::unique_ptr<aiTexture*[]> old(scene.mTextures);
    scene.mTextures = grown.release();
    return "*" + std::to_string(scene.mNumTextures++);
}

// glTF holds PNG and JPEG images only; they are told by their first bytes,
// whatever the file is called.
bool is_png_or_jpeg(const unsigned char* data, size_t size)
{
    static const unsigned char png[8] = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
    if (size >= 8 && std::memcmp(data, png, 8) == 0)
        return true;
    return size >= 3 && data[0] == 0xff && data[1] == 0xd8 && data[2] == 0xff;
}

bool encode_png(const unsigned char* rgba, unsigned width, unsigned height, std::vector<char>& png)
{
    png_image image;
    std::memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    if (!png_image_write_get_memory_size(image, size, 0, rgba, 0, nullptr))
        return false;
    png.resize(size);
    if (!png_image_write_to_memory(&image, png.data(), &size, 0, rgba, 0, nullptr))
        return false;
    png.resize(size);
    return true;
}

// Any image stb_image decodes (TGA, BMP, PSD, GIF, HDR, PNM, ...) as a PNG.
bool convert_to_png(const unsigned char* data, size_t size, std::vector<char>& png)
{
    if (size == 0 || size > size_t(INT_MAX))
        return false;
    int width = 0, height = 0, channels = 0;
    std::unique_ptr<unsigned char, void (*)(void*)> pixels(
        stbi_load_from_memory(data, int(size), &width, &height, &channels, 4), stbi_image_free);
    return pixels != nullptr && encode_png(pixels.get(), unsigned(width), unsigned(height), png);
}

// Raw texels (assimp's ARGB8888, stored as b, g, r, a) as a PNG.
bool texels_to_png(const aiTexture& texture, std::vector<char>& png)
{
    const size_t count = size_t(texture.mWidth) * texture.mHeight;
    std::vector<unsigned char> rgba(count * 4);
    for (size_t k = 0; k < count; ++k) {
        const aiTexel& texel = texture.pcData[k];
        rgba[4 * k] = texel.r, rgba[4 * k + 1] = texel.g, rgba[4 * k + 2] = texel.b, rgba[4 * k + 3] = texel.a;
    }
    return encode_png(rgba.data(), texture.mWidth, texture.mHeight, png);
}

void set_texture_bytes(aiTexture& texture, const std::vector<char>& bytes, const char* hint)
{
    delete[] texture.pcData;
    texture.pcData = new aiTexel[(bytes.size() + sizeof(aiTexel) - 1) / sizeof(aiTexel)];
    std::memcpy(texture.pcData, bytes.data(), bytes.size());
    texture.mWidth = unsigned(bytes.size());
    texture.mHeight = 0;
    std::memset(texture.achFormatHint, 0, sizeof(texture.achFormatHint));
    std::strncpy(texture.achFormatHint, hint, HINTMAXTEXTURELEN - 1);
    if (texture.mFilename.length > 0)
        texture.mFilename = aiString(fs::path(texture.mFilename.C_Str()).replace_extension(".png").string());
}

// An embedded texture made one glTF holds: PNG and JPEG stay, other images
// become PNG. False when it cannot be decoded.
bool fit_embedded_for_gltf(aiTexture& texture)
{
    const unsigned char* data = reinterpret_cast<const unsigned char*>(texture.pcData);
    if (texture.mHeight == 0 && is_png_or_jpeg(data, texture.mWidth))
        return true;
    std::vector<char> png;
    if (!(texture.mHeight == 0 ? convert_to_png(data, texture.mWidth, png) : texels_to_png(texture, png)))
        return false;
    set_texture_bytes(texture, png, "png");
    return true;
}

// A texture's file name with .png for its converted copy, taken by no other
// texture written beside it.
std::string png_name(const AssimpModel& model, const std::map<std::string, std::string>& placed,
    const std::string& name)
{
    const std::string stem = fs::path(name).stem().string();
    std::string candidate = stem + ".png";
    for (int n = 2;; ++n) {
        bool taken = false;
        for (const AssimpModel::TextureFile& other : model.textures)
            taken = taken || other.name == candidate;
        for (const auto& other : placed)
            taken = taken || other.second == candidate;
        if (!taken)
            return candidate;
        candidate = stem + "_" + std::to_string(n) + ".png";
    }
}

// Texture references that resolve from the folder written: files found beside
// the input are copied there (or, for GLB, embedded); embedded textures are
// written out as files for formats that cannot hold them.
bool place_textures(const AssimpModel& model, aiScene& scene, const fs::path& folder, bool embed, bool gltf,
    std::vector<std::string>& notes, std::string* problem)
{
    std::map<std::string, std::string> placed; // output name -> reference in the written scene
    std::map<int, bool> fitted;                // embedded texture -> whether glTF can hold it now
    bool ok = true;
    std::vector<char> bytes, png;
    for_each_texture(scene, [&](aiMaterial& material, unsigned semantic, unsigned index, const std::string& reference) {
        if (!ok || reference.empty())
            return;
        if (is_embedded(scene, reference)) {
            if (gltf) {
                const int t = scene.GetEmbeddedTextureAndIndex(reference.c_str()).second;
                if (t < 0)
                    return;
                if (fitted.count(t) == 0) {
                    fitted[t] = fit_embedded_for_gltf(*scene.mTextures[t]);
                    if (!fitted[t])
                        notes.push_back("embedded texture '" + reference +
                            "' is an image glTF cannot hold and could not be read to turn it into PNG: left out "
                            "of the output");
                }
                if (!fitted[t])
                    material.RemoveProperty(kTextureKey, semantic, index);
                return;
            }
            const aiTexture* texture = scene.GetEmbeddedTexture(reference.c_str());
            if (texture == nullptr || texture->mHeight != 0)
                return; // raw texels: left as they are
            std::string name = fs::path(texture->mFilename.C_Str()).filename().string();
            if (name.empty())
                name = "texture_" + reference.substr(reference[0] == '*' ? 1 : 0) + "." +
                    std::string(texture->achFormatHint);
            if (placed.count(name) == 0) {
                ok = write_bytes(folder / name, reinterpret_cast<const char*>(texture->pcData), texture->mWidth, problem);
                placed[name] = name;
            }
            set_texture(material, semantic, index, name);
            return;
        }
        const AssimpModel::TextureFile* file = nullptr;
        for (const AssimpModel::TextureFile& known : model.textures)
            if (known.reference == reference)
                file = &known;
        if (file == nullptr)
            return;
        if (file->source.empty()) {
            // A reference that resolves nowhere, or outside the folder, is not
            // passed on for the output's readers to follow.
            material.RemoveProperty(kTextureKey, semantic, index);
            return;
        }
        if (placed.count(file->name) == 0 && gltf) {
            if (!read_file(file->source, bytes)) {
                *problem = "cannot read " + file->source.string();
                ok = false;
                return;
            }
            const unsigned char* data = reinterpret_cast<const unsigned char*>(bytes.data());
            std::string name = file->name;
            if (!is_png_or_jpeg(data, bytes.size())) {
                if (!convert_to_png(data, bytes.size(), png)) {
                    notes.push_back("texture '" + reference +
                        "' is an image glTF cannot hold and could not be read to turn it into PNG: left out of "
                        "the output");
                    placed[file->name] = "";
                } else {
                    bytes.swap(png);
                    name = png_name(model, placed, file->name);
                }
            }
            if (placed.count(file->name) == 0) {
                if (embed) {
                    placed[file->name] = embed_texture(scene, bytes, name);
                } else {
                    ok = write_bytes(folder / name, bytes.data(), bytes.size(), problem);
                    placed[file->name] = name;
                }
            }
        }
        if (placed.count(file->name) == 0) {
            {
                std::error_code error;
                fs::copy_file(file->source, folder / file->name, fs::copy_options::overwrite_existing, error);
                if (error) {
                    *problem = "cannot copy " + file->source.string() + ": " + error.message();
                    ok = false;
                    return;
                }
                placed[file->name] = file->name;
            }
        }
        if (placed[file->name].empty())
            material.RemoveProperty(kTextureKey, semantic, index);
        else
            set_texture(material, semantic, index, placed[file->name]);
    });
    return ok;
}

// Materials no mesh uses are dropped (importers add a default one), keeping at
// least one, since every mesh needs a material.
void drop_unused_materials(aiScene& scene)
{
    std::vector<uint32_t> remap(scene.mNumMaterials, kUnused);
    for (unsigned m = 0; m < scene.mNumMeshes; ++m)
        remap[scene.mMeshes[m]->mMaterialIndex] = 0;
    unsigned kept = 0;
    for (unsigned k = 0; k < scene.mNumMaterials; ++k) {
        if (remap[k] == kUnused && !(kept == 0 && k + 1 == scene.mNumMaterials)) {
            std::unique_ptr<aiMaterial> dropped(scene.mMaterials[k]);
            continue;
        }
        remap[k] = kept;
        scene.mMaterials[kept++] = scene.mMaterials[k];
    }
    scene.mNumMaterials = kept;
    for (unsigned m = 0; m < scene.mNumMeshes; ++m)
        scene.mMeshes[m]->mMaterialIndex = remap[scene.mMeshes[m]->mMaterialIndex];
}

// glTF keeps four influences per vertex: the strongest four, summing to 1.
void limit_influences(aiMesh& mesh, size_t limit)
{
    std::vector<std::vector<std::pair<float, unsigned>>> influences(mesh.mNumVertices); // weight, bone
    for (unsigned b = 0; b < mesh.mNumBones; ++b)
        for (unsigned w = 0; w < mesh.mBones[b]->mNumWeights; ++w)
            influences[mesh.mBones[b]->mWeights[w].mVertexId].emplace_back(mesh.mBones[b]->mWeights[w].mWeight, b);
    bool any = false;
    for (auto& list : influences)
        if (list.size() > limit) {
            std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
            for (size_t k = limit; k < list.size(); ++k)
                list[k].first = 0.0f;
            any = true;
        }
    if (!any)
        return;
    for (unsigned b = 0; b < mesh.mNumBones; ++b)
        for (unsigned w = 0; w < mesh.mBones[b]->mNumWeights; ++w) {
            aiVertexWeight& weight = mesh.mBones[b]->mWeights[w];
            for (const auto& influence : influences[weight.mVertexId])
                if (influence.second == b && influence.first == 0.0f)
                    weight.mWeight = 0.0f;
        }
}

// assimp's exporter runs steps of its own on the scene. Told that vertices are
// shared, it first gives every face corner its own vertex, leaving morph
// targets behind (assimp then aborts on its own assertion), or refuses to add
// normals. Its steps all work on shared vertices, so it is not told.
void clear_shared_vertices_flag(aiScene& scene)
{
    scene.mFlags &= ~unsigned(AI_SCENE_FLAGS_NON_VERBOSE_FORMAT);
}

// assimp's .x writer turns the scene left-handed but writes each normal
// negated, pointing inward (its reader takes them as written). Turned here
// first, they come out as the file format means them.
void turn_normals_for_x(aiScene& scene)
{
    for (unsigned m = 0; m < scene.mNumMeshes; ++m) {
        aiMesh& mesh = *scene.mMeshes[m];
        if (mesh.mNormals != nullptr)
            for (unsigned v = 0; v < mesh.mNumVertices; ++v)
                mesh.mNormals[v] = -mesh.mNormals[v];
    }
}

// The keys either side of `time` in keys sorted by time (count above 0), and
// how far between them it lies; both the first key before it and the last
// after it, where the value is held.
template <typename Key>
float bracket(const Key* keys, unsigned count, double time, const Key*& a, const Key*& b)
{
    unsigned next = 0;
    while (next < count && keys[next].mTime < time)
        ++next;
    if (next == 0 || next == count) {
        a = b = &keys[next == 0 ? 0 : count - 1];
        return 0.0f;
    }
    a = &keys[next - 1];
    b = &keys[next];
    return b->mTime > a->mTime ? float((time - a->mTime) / (b->mTime - a->mTime)) : 0.0f;
}

// A channel's value at `time`: held before the first key and after the last,
// interpolated between.
aiVector3D sample(const aiVectorKey* keys, unsigned count, double time)
{
    if (count == 0)
        return aiVector3D();
    const aiVectorKey *a = nullptr, *b = nullptr;
    const float t = bracket(keys, count, time, a, b);
    if (a == b)
        return a->mValue;
    return a->mValue + (b->mValue - a->mValue) * t;
}

aiQuaternion sample(const aiQuatKey* keys, unsigned count, double time)
{
    if (count == 0)
        return aiQuaternion();
    const aiQuatKey *a = nullptr, *b = nullptr;
    const float t = bracket(keys, count, time, a, b);
    if (a == b)
        return a->mValue;
    aiQuaternion out;
    aiQuaternion::Interpolate(out, a->mValue, b->mValue, t);
    return out.Normalize();
}

// assimp's COLLADA writer stores one matrix per position key, built from the
// rotation and scaling keys of the same number; for a channel whose counts
// differ it writes the channel but none of its sources (its issue #2641), and
// no reader loads the file. Each such channel gets keys of every kind at the
// same times, sampled from the keys it has.
void align_channel_keys(aiScene& scene)
{
    for (unsigned a = 0; a < scene.mNumAnimations; ++a)
        for (unsigned c = 0; c < scene.mAnimations[a]->mNumChannels; ++c) {
            aiNodeAnim& channel = *scene.mAnimations[a]->mChannels[c];
            std::vector<double> times;
            for (unsigned k = 0; k < channel.mNumPositionKeys; ++k)
                times.push_back(channel.mPositionKeys[k].mTime);
            for (unsigned k = 0; k < channel.mNumRotationKeys; ++k)
                times.push_back(channel.mRotationKeys[k].mTime);
            for (unsigned k = 0; k < channel.mNumScalingKeys; ++k)
                times.push_back(channel.mScalingKeys[k].mTime);
            std::sort(times.begin(), times.end());
            times.erase(std::unique(times.begin(), times.end()), times.end());
            const bool aligned = channel.mNumPositionKeys == times.size() && channel.mNumRotationKeys == times.size() &&
                channel.mNumScalingKeys == times.size();
            if (aligned || times.empty())
                continue;
            const unsigned count = unsigned(times.size());
            std::unique_ptr<aiVectorKey[]> positions(new aiVectorKey[count]), scalings(new aiVectorKey[count]);
            std::unique_ptr<aiQuatKey[]> rotations(new aiQuatKey[count]);
            for (unsigned k = 0; k < count; ++k) {
                positions[k] = aiVectorKey(times[k], channel.mNumPositionKeys == 0
                        ? aiVector3D()
                        : sample(channel.mPositionKeys, channel.mNumPositionKeys, times[k]));
                rotations[k] = aiQuatKey(times[k], sample(channel.mRotationKeys, channel.mNumRotationKeys, times[k]));
                scalings[k] = aiVectorKey(times[k], channel.mNumScalingKeys == 0
                        ? aiVector3D(1, 1, 1)
                        : sample(channel.mScalingKeys, channel.mNumScalingKeys, times[k]));
            }
            std::unique_ptr<aiVectorKey[]> old_positions(channel.mPositionKeys), old_scalings(channel.mScalingKeys);
            std::unique_ptr<aiQuatKey[]> old_rotations(channel.mRotationKeys);
            channel.mPositionKeys = positions.release();
            channel.mRotationKeys = rotations.release();
            channel.mScalingKeys = scalings.release();
            channel.mNumPositionKeys = channel.mNumRotationKeys = channel.mNumScalingKeys = count;
        }
}

bool has_node(const aiNode& node, const aiString& name)
{
    if (node.mName == name)
        return true;
    for (unsigned k = 0; k < node.mNumChildren; ++k)
        if (has_node(*node.mChildren[k], name))
            return true;
    return false;
}

// Moves the entries of a per-vertex array down to their new places. New
// places never pass old ones (kept vertices keep their order), so this runs in
// place and the array keeps the size it was allocated with.
template <typename T>
void compact_stream(T* values, const std::vector<uint32_t>& remap)
{
    if (values == nullptr)
        return;
    for (size_t v = 0; v < remap.size(); ++v)
        if (remap[v] != kUnused)
            values[remap[v]] = values[v];
}

// Weights of vertices the LOD no longer uses are dropped and the others
// renumbered; a bone left with no weight leaves the mesh (its node stays in the
// skeleton), since exporters expect every bone of a mesh to weigh something.
void compact_bones(aiMesh& mesh, const std::vector<uint32_t>& remap)
{
    unsigned kept_bones = 0;
    for (unsigned b = 0; b < mesh.mNumBones; ++b) {
        aiBone* bone = mesh.mBones[b];
        unsigned kept = 0;
        for (unsigned w = 0; w < bone->mNumWeights; ++w) {
            const uint32_t vertex = remap[bone->mWeights[w].mVertexId];
            if (vertex != kUnused && bone->mWeights[w].mWeight > 0.0f)
                bone->mWeights[kept++] = aiVertexWeight(vertex, bone->mWeights[w].mWeight);
        }
        bone->mNumWeights = kept;
        if (kept == 0) {
            std::unique_ptr<aiBone> dropped(bone);
            continue;
        }
        mesh.mBones[kept_bones++] = bone;
    }
    mesh.mNumBones = kept_bones;
    if (kept_bones == 0) {
        // assimp frees the bone array only while it counts bones.
        std::unique_ptr<aiBone*[]> bones(mesh.mBones);
        mesh.mBones = nullptr;
    }

    // Each vertex's weights sum to 1, as engines and glTF expect.
    std::vector<float> sums(mesh.mNumVertices, 0.0f);
    for (unsigned b = 0; b < mesh.mNumBones; ++b)
        for (unsigned w = 0; w < mesh.mBones[b]->mNumWeights; ++w)
            sums[mesh.mBones[b]->mWeights[w].mVertexId] += mesh.mBones[b]->mWeights[w].mWeight;
    for (unsigned b = 0; b < mesh.mNumBones; ++b)
        for (unsigned w = 0; w < mesh.mBones[b]->mNumWeights; ++w) {
            aiVertexWeight& weight = mesh.mBones[b]->mWeights[w];
            if (sums[weight.mVertexId] > 0.0f)
                weight.mWeight /= sums[weight.mVertexId];
        }
}

// Gives the mesh its new triangles and keeps only the vertices they use, every
// per-vertex stream, morph target and bone weight renumbered together.
void apply_lod(aiMesh& mesh, const std::vector<uint32_t>& indices)
{
    std::vector<uint32_t> remap(mesh.mNumVertices, kUnused);
    for (uint32_t i : indices)
        remap[i] = 0;
    uint32_t vertices = 0;
    for (uint32_t& slot : remap)
        if (slot != kUnused)
            slot = vertices++;

    // SortByPType left this mesh with three-index faces only; the faces past the
    // new count are still freed with the mesh's face array.
    const size_t triangles = indices.size() / 3;
    for (size_t t = 0; t < triangles; ++t)
        for (int c = 0; c < 3; ++c)
            mesh.mFaces[t].mIndices[c] = remap[indices[3 * t + c]];
    mesh.mNumFaces = unsigned(triangles);
    mesh.mPrimitiveTypes = aiPrimitiveType_TRIANGLE;

    compact_stream(mesh.mVertices, remap);
    compact_stream(mesh.mNormals, remap);
    compact_stream(mesh.mTangents, remap);
    compact_stream(mesh.mBitangents, remap);
    for (aiColor4D* colors : mesh.mColors)
        compact_stream(colors, remap);
    for (aiVector3D* uvs : mesh.mTextureCoords)
        compact_stream(uvs, remap);
    for (unsigned a = 0; a < mesh.mNumAnimMeshes; ++a) {
        aiAnimMesh& target = *mesh.mAnimMeshes[a];
        if (target.mNumVertices != remap.size())
            continue; // checked on import; a morph target always matches its mesh
        compact_stream(target.mVertices, remap);
        compact_stream(target.mNormals, remap);
        compact_stream(target.mTangents, remap);
        compact_stream(target.mBitangents, remap);
        for (aiColor4D* colors : target.mColors)
            compact_stream(colors, remap);
        for (aiVector3D* uvs : target.mTextureCoords)
            compact_stream(uvs, remap);
        target.mNumVertices = vertices;
    }
    compact_bones(mesh, remap);
    mesh.mNumVertices = vertices;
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

// What the file keeps is found by reading it back with assimp, so the notes
// hold for every format and for what this version of each exporter writes.
void check_what_was_kept(const Holdings& had, const fs::path& path, std::vector<std::string>& notes)
{
    std::string label = path.extension().string();
    std::transform(label.begin(), label.end(), label.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    const bool anything = had.bones + had.animations + had.morph_targets + had.color_sets > 0 || had.uv_sets > 1;
    Assimp::Importer importer;
    const aiScene* read_back = importer.ReadFile(path.string(), 0);
    if (read_back == nullptr) {
        if (anything)
            notes.push_back("assimp cannot read " + label + " files back (" + importer.GetErrorString() +
                "), so which of the input's bones, animations, morph targets, UV and vertex color sets " + label +
                " output keeps is not checked");
        return;
    }
    note_what_was_lost(label, had, holdings_of(*read_back), notes);
}

} // namespace

AssimpModelPtr read_assimp(const std::filesystem::path& input, std::string* problem)
{
    // Read through the real file, so its side files are looked for beside it.
    std::error_code error;
    const fs::path file = fs::canonical(input, error);
    if (error) {
        *problem = "could not be opened: " + error.message();
        return nullptr;
    }
    Assimp::Importer importer;
    ConfinedIOSystem* files = new ConfinedIOSystem(file.parent_path());
    importer.SetIOHandler(files); // the importer owns it from here
    // The scene is checked before any step of assimp's runs on it: the steps
    // trust every index.
    const aiScene* imported = importer.ReadFile(file.string(), 0);
    if (!files->refused().empty()) {
        *problem = "it names " + files->refused() + ", which leads outside the model's folder (only files inside it "
            "are read)";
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
    model->input = input;
    model->opened = files->opened();
    model->scene.reset(importer.GetOrphanedScene());
    gather_textures(*model);
    return model;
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
    return parts;
}

bool apply_assimp_lods(AssimpModel& model, const std::vector<PartLod>& lods, std::string* problem)
{
    aiScene& scene = *model.scene;
    const std::vector<unsigned> meshes = part_meshes(scene);
    if (lods.size() != meshes.size()) {
        *problem = "got " + std::to_string(lods.size()) + " levels of detail for " + std::to_string(meshes.size()) +
            " meshes";
        return false;
    }
    // Everything is checked before the first mesh changes.
    for (size_t k = 0; k < meshes.size(); ++k) {
        const aiMesh& mesh = *scene.mMeshes[meshes[k]];
        const std::vector<uint32_t>& indices = lods[k].indices;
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
        for (size_t t = 0; t < indices.size() / 3; ++t)
            if (mesh.mFaces[t].mNumIndices != 3) {
                *problem = mesh_name(scene, meshes[k]) + ": face " + std::to_string(t) + " is not a triangle";
                return false;
            }
    }
    for (size_t k = 0; k < meshes.size(); ++k)
        apply_lod(*scene.mMeshes[meshes[k]], lods[k].indices);
    return true;
}

PreviewScene assimp_preview_scene(const AssimpModel& model)
{
    const aiScene& scene = *model.scene;
    std::vector<PlacedNode> nodes;
    place_nodes(*scene.mRootNode, aiMatrix4x4(), nodes);
    const std::map<std::string, aiMatrix4x4> worlds = node_worlds_by_name(nodes);
    const aiMatrix4x4 upright = up_axis_turn(scene);
    const aiMatrix4x4 turn = broad_side_to_front(upright, scene_bounds(scene).scene) * upright;

    // A rigid mesh is stored once and placed by each node that uses it; a
    // skinned one is placed by its bones, so it is stored in world space.
    PreviewScene preview;
    preview.meshes.resize(scene.mNumMeshes);
    std::vector<bool> skinned_done(scene.mNumMeshes, false);
    for (const PlacedNode& node : nodes)
        for (unsigned k = 0; k < node.node->mNumMeshes; ++k) {
            const unsigned m = node.node->mMeshes[k];
            const aiMesh& mesh = *scene.mMeshes[m];
            if (!has_triangles(mesh))
                continue;
            PreviewScene::Mesh& out = preview.meshes[m];
            PreviewScene::Instance instance;
            instance.mesh = m;
            if (mesh.mNumBones > 0) {
                if (skinned_done[m])
                    continue;
                skinned_done[m] = true;
                bind_pose(mesh, node.world, worlds, out.positions);
                to_column_major(turn, instance.transform);
            } else {
                if (out.positions.empty()) {
                    out.positions.reserve(size_t(mesh.mNumVertices) * 3);
                    for (unsigned v = 0; v < mesh.mNumVertices; ++v)
                        out.positions.insert(out.positions.end(),
                            {mesh.mVertices[v].x, mesh.mVertices[v].y, mesh.mVertices[v].z});
                }
                to_column_major(turn * node.world, instance.transform);
            }
            if (out.indices.empty()) {
                out.indices.reserve(size_t(mesh.mNumFaces) * 3);
                for (unsigned f = 0; f < mesh.mNumFaces; ++f)
                    if (mesh.mFaces[f].mNumIndices == 3)
                        out.indices.insert(out.indices.end(), mesh.mFaces[f].mIndices, mesh.mFaces[f].mIndices + 3);
            }
            preview.instances.push_back(instance);
        }
    return preview;
}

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

    Assimp::Exporter exporter;
    if (exporter.Export(scene.get(), format, path.string()) != AI_SUCCESS) {
        *problem = exporter.GetErrorString();
        if (problem->empty())
            *problem = "assimp's " + format + " exporter failed without saying why";
        return false;
    }
    if (notes != nullptr) {
        check_what_was_kept(holdings_of(*scene), path, lines);
        notes->insert(notes->end(), lines.begin(), lines.end());
    }
    return true;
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
