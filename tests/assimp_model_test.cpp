// The assimp path of qova-lod-mesh: what is read (every triangle mesh, quads
// and n-gons included, harmless animation timing accepted), what a LOD leaves
// in the written file (only the vertices it uses, every stream kept with its
// vertex, weights summing to 1, no bone without a weight), textures that
// resolve from the folder written, and the bind pose the preview is given.
#include "assimp/assimp_model.h"
#include "assimp/assimp_internal.h"
#include "child_process.h"
#include "common/skeleton_poses.h"
#include "gltf_checks.h"
#include "gltf_fixtures.h"
#include "js_peer.h"
#include "synthetic_mesh.h"

#include <assimp/Exporter.hpp>
#include <assimp/Importer.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using qova::testing::ScratchDir;
using qova::testing::read_text;

std::string write_text(const std::string& path, const std::string& text)
{
    EXPECT_TRUE(qova::testing::write_file(path, text.data(), text.size())) << path;
    return path;
}

// ---------------------------------------------------------------------------
// Scenes made in code and written by assimp's exporters: its own binary format
// (which keeps bones and animations, not names, morph targets or metadata),
// GLB for morph targets, text FBX for the up axis.

template <typename T>
T* copy_array(const std::vector<T>& values)
{
    T* out = new T[values.size()];
    std::copy(values.begin(), values.end(), out);
    return out;
}

void set_faces(aiMesh& mesh, const std::vector<unsigned>& indices)
{
    mesh.mNumFaces = unsigned(indices.size() / 3);
    mesh.mFaces = new aiFace[mesh.mNumFaces];
    for (unsigned f = 0; f < mesh.mNumFaces; ++f) {
        mesh.mFaces[f].mNumIndices = 3;
        mesh.mFaces[f].mIndices = new unsigned[3] {indices[3 * f], indices[3 * f + 1], indices[3 * f + 2]};
    }
    mesh.mPrimitiveTypes = aiPrimitiveType_TRIANGLE;
}

aiNode* add_child(aiNode& parent, const char* name, const aiMatrix4x4& transform, std::vector<unsigned> meshes = {})
{
    aiNode* child = new aiNode(name);
    child->mTransformation = transform;
    child->mParent = &parent;
    if (!meshes.empty()) {
        child->mNumMeshes = unsigned(meshes.size());
        child->mMeshes = copy_array(meshes);
    }
    aiNode** children = new aiNode*[parent.mNumChildren + 1];
    std::copy_n(parent.mChildren, parent.mNumChildren, children);
    children[parent.mNumChildren] = child;
    delete[] parent.mChildren;
    parent.mChildren = children;
    ++parent.mNumChildren;
    return child;
}

std::unique_ptr<aiScene> make_scene(std::vector<aiMesh*> meshes)
{
    std::unique_ptr<aiScene> scene(new aiScene);
    scene->mRootNode = new aiNode("root");
    scene->mNumMaterials = 1;
    scene->mMaterials = new aiMaterial*[1] {new aiMaterial};
    aiString name("skin");
    scene->mMaterials[0]->AddProperty(&name, AI_MATKEY_NAME);
    scene->mNumMeshes = unsigned(meshes.size());
    scene->mMeshes = copy_array(meshes);
    return scene;
}

aiMatrix4x4 translation(float x, float y, float z)
{
    aiMatrix4x4 m;
    return aiMatrix4x4::Translation(aiVector3D(x, y, z), m);
}

aiMatrix4x4 scaling(float s)
{
    aiMatrix4x4 m;
    return aiMatrix4x4::Scaling(aiVector3D(s, s, s), m);
}

std::string write_scene(const aiScene& scene, const std::string& path, const char* format = "assbin")
{
    Assimp::Exporter exporter;
    EXPECT_EQ(exporter.Export(&scene, format, path), AI_SUCCESS) << exporter.GetErrorString();
    return path;
}

// A strip of kColumns x 2 vertices along x (0 to 2), every vertex with its own
// normal, two UV sets and a color. Skinned: "bone_root" weighs every vertex,
// "bone_tip" (a child node at x = 1) shares the vertices right of x = 1.1 with
// it; the weights are not normalized (0.6 alone, 0.3 + 0.3 shared). A morph
// target moves every vertex by 0.1 in z; an animation of bone_tip has a key
// past the clip's duration, as real exports do.
constexpr unsigned kColumns = 9;

struct StripVertex {
    aiVector3D position, normal, uv0, uv1;
    aiColor4D color;
};

StripVertex strip_vertex(unsigned column, unsigned row)
{
    StripVertex v;
    v.position = aiVector3D(0.25f * float(column), float(row), 0.01f * float(column * row));
    v.normal = aiVector3D(0.1f * float(column), 0.2f * float(row), 1.0f).Normalize();
    v.uv0 = aiVector3D(float(column) / 8.0f, float(row), 0.0f);
    v.uv1 = aiVector3D(0.5f * float(column) / 8.0f, 0.25f + 0.5f * float(row), 0.0f);
    v.color = aiColor4D(float(column) / 8.0f, float(row), 0.5f, 1.0f);
    return v;
}

std::unique_ptr<aiScene> make_skinned_strip(const aiMatrix4x4& body_transform)
{
    aiMesh* mesh = new aiMesh;
    mesh->mName = "strip";
    const unsigned n = kColumns * 2;
    mesh->mNumVertices = n;
    mesh->mVertices = new aiVector3D[n];
    mesh->mNormals = new aiVector3D[n];
    mesh->mTextureCoords[0] = new aiVector3D[n];
    mesh->mTextureCoords[1] = new aiVector3D[n];
    mesh->mNumUVComponents[0] = mesh->mNumUVComponents[1] = 2;
    mesh->mColors[0] = new aiColor4D[n];
    std::vector<aiVertexWeight> root_weights, tip_weights;
    for (unsigned c = 0; c < kColumns; ++c)
        for (unsigned r = 0; r < 2; ++r) {
            const unsigned v = 2 * c + r;
            const StripVertex s = strip_vertex(c, r);
            mesh->mVertices[v] = s.position;
            mesh->mNormals[v] = s.normal;
            mesh->mTextureCoords[0][v] = s.uv0;
            mesh->mTextureCoords[1][v] = s.uv1;
            mesh->mColors[0][v] = s.color;
            const bool shared = s.position.x > 1.1f;
            root_weights.emplace_back(v, shared ? 0.3f : 0.6f);
            if (shared)
                tip_weights.emplace_back(v, 0.3f);
        }
    std::vector<unsigned> indices;
    for (unsigned c = 0; c + 1 < kColumns; ++c) {
        const unsigned a = 2 * c, b = 2 * c + 2, d = 2 * c + 1, e = 2 * c + 3;
        indices.insert(indices.end(), {a, b, e, a, e, d});
    }
    set_faces(*mesh, indices);

    mesh->mNumBones = 2;
    mesh->mBones = new aiBone*[2] {new aiBone, new aiBone};
    mesh->mBones[0]->mName = "bone_root";
    mesh->mBones[0]->mNumWeights = unsigned(root_weights.size());
    mesh->mBones[0]->mWeights = copy_array(root_weights);
    mesh->mBones[1]->mName = "bone_tip";
    mesh->mBones[1]->mNumWeights = unsigned(tip_weights.size());
    mesh->mBones[1]->mWeights = copy_array(tip_weights);
    mesh->mBones[1]->mOffsetMatrix = translation(-1, 0, 0);

    aiAnimMesh* target = new aiAnimMesh;
    target->mName = "lift";
    target->mNumVertices = n;
    target->mVertices = new aiVector3D[n];
    for (unsigned v = 0; v < n; ++v)
        target->mVertices[v] = mesh->mVertices[v] + aiVector3D(0, 0, 0.1f);
    mesh->mNumAnimMeshes = 1;
    mesh->mAnimMeshes = new aiAnimMesh*[1] {target};

    std::unique_ptr<aiScene> scene = make_scene({mesh});
    add_child(*scene->mRootNode, "body", body_transform, {0});
    aiNode* root_bone = add_child(*scene->mRootNode, "bone_root", aiMatrix4x4());
    add_child(*root_bone, "bone_tip", translation(1, 0, 0));

    aiAnimation* animation = new aiAnimation;
    animation->mName = "wave";
    animation->mDuration = 10.0;
    animation->mTicksPerSecond = 25.0;
    aiNodeAnim* channel = new aiNodeAnim;
    channel->mNodeName = "bone_tip";
    channel->mNumPositionKeys = 2;
    channel->mPositionKeys = new aiVectorKey[2] {
        aiVectorKey(0.0, aiVector3D(1, 0, 0)), aiVectorKey(12.0, aiVector3D(1, 0.5f, 0))};
    // Fewer rotation and scaling keys than position keys, as many files have
    // (assimp's COLLADA writer breaks on that unless the keys are aligned first).
    channel->mNumRotationKeys = 1;
    channel->mRotationKeys = new aiQuatKey[1] {aiQuatKey(0.0, aiQuaternion())};
    channel->mNumScalingKeys = 1;
    channel->mScalingKeys = new aiVectorKey[1] {aiVectorKey(0.0, aiVector3D(1, 1, 1))};
    animation->mNumChannels = 1;
    animation->mChannels = new aiNodeAnim*[1] {channel};
    scene->mNumAnimations = 1;
    scene->mAnimations = new aiAnimation*[1] {animation};
    return scene;
}

// A LOD of part 0 that keeps the triangles left of x = 1: the vertices bone_tip
// weighs are no longer used.
qova::PartLod left_half(const qova::MeshPart& part)
{
    qova::PartLod lod;
    for (size_t t = 0; t < part.indices.size(); t += 3) {
        bool left = true;
        for (int c = 0; c < 3; ++c)
            left = left && part.positions[3 * size_t(part.indices[t + c])] < 1.01f;
        if (left)
            lod.indices.insert(lod.indices.end(), &part.indices[t], &part.indices[t] + 3);
    }
    lod.reached = true;
    return lod;
}

qova::AssimpModelPtr read_model(const std::string& path)
{
    std::string problem;
    qova::AssimpModelPtr model = qova::read_assimp(path, &problem);
    EXPECT_NE(model, nullptr) << path << ": " << problem;
    return model;
}

const aiNode* find_node(const aiNode& node, const char* name)
{
    if (std::strcmp(node.mName.C_Str(), name) == 0)
        return &node;
    for (unsigned k = 0; k < node.mNumChildren; ++k)
        if (const aiNode* found = find_node(*node.mChildren[k], name))
            return found;
    return nullptr;
}

bool near(const aiVector3D& a, const aiVector3D& b, float tolerance = 1e-5f)
{
    return std::fabs(a.x - b.x) <= tolerance && std::fabs(a.y - b.y) <= tolerance && std::fabs(a.z - b.z) <= tolerance;
}

// ---------------------------------------------------------------------------

// What each format carries back, so the checks ask only what it can hold.
struct OutputFormat {
    const char* extension;
    unsigned import_steps;  // glTF is read as stored; the others are joined, as their readers unindex
    bool bones, second_uv, colors, morph_target, animation;
};

void PrintTo(const OutputFormat& format, std::ostream* out)
{
    *out << format.extension;
}

class SkinnedLod : public ::testing::TestWithParam<OutputFormat> {};

// The LOD drops the strip's right half. Written back and read again, the mesh
// has exactly the ten vertices its triangles use, each with the streams it had,
// weights summing to 1, and no bone_tip among its bones, while the skeleton
// keeps the bone_tip node.
TEST_P(SkinnedLod, KeepsOnlyUsedVerticesWithTheirStreamsAndNormalizedWeights)
{
    const OutputFormat& format = GetParam();
    ScratchDir dir;
    const std::string input = write_scene(*make_skinned_strip(aiMatrix4x4()), dir.path() + "/strip.glb", "glb2");
    qova::AssimpModelPtr model = read_model(input);
    ASSERT_NE(model, nullptr);
    std::vector<std::string> notes;
    const std::vector<qova::MeshPart> parts = qova::assimp_parts(*model, &notes);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_TRUE(notes.empty());
    ASSERT_EQ(parts[0].positions.size(), 3u * 2 * kColumns);
    const qova::PartLod lod = left_half(parts[0]);
    ASSERT_EQ(lod.indices.size(), 3u * 8);

    std::string problem;
    ASSERT_TRUE(qova::apply_assimp_lods(*model, {lod}, &problem)) << problem;
    const fs::path output = fs::path(dir.path()) / (std::string("lod.") + format.extension);
    notes.clear();
    ASSERT_TRUE(qova::write_assimp(*model, output, qova::assimp_export_format(output), &problem, &notes)) << problem;

    // One note for each kind of data the format does not carry back, none for the others.
    const std::string label = std::string(".") + format.extension + " output keeps ";
    const struct {
        bool kept;
        std::string line;
    } kinds[] = {{format.bones, label + "no bones (1 bone in the model)"},
        {format.animation, label + "no animations (1 animation in the model)"},
        {format.morph_target, label + "no morph targets (1 morph target in the model)"},
        {format.second_uv, label + "1 of 2 UV sets of the model"},
        {format.colors, label + "no vertex color sets (1 vertex color set in the model)"}};
    size_t expected_notes = 0;
    for (const auto& kind : kinds) {
        const bool noted = std::find(notes.begin(), notes.end(), kind.line) != notes.end();
        EXPECT_EQ(noted, !kind.kept) << kind.line << "\nnotes: " << ::testing::PrintToString(notes);
        expected_notes += kind.kept ? 0 : 1;
    }
    EXPECT_EQ(notes.size(), expected_notes) << ::testing::PrintToString(notes);

    if (output.extension() == ".gltf" || output.extension() == ".glb") {
        const qova::testing::ValidatorReport report = qova::testing::validate_gltf(output.string());
        ASSERT_TRUE(report.ran) << report.problem;
        EXPECT_TRUE(report.errors.empty()) << ::testing::PrintToString(report.errors);
    }

    Assimp::Importer importer;
    const aiScene* scene = importer.ReadFile(output.string(), format.import_steps);
    ASSERT_NE(scene, nullptr) << importer.GetErrorString();
    ASSERT_EQ(scene->mNumMeshes, 1u);
    const aiMesh& mesh = *scene->mMeshes[0];
    EXPECT_EQ(mesh.mNumFaces, 8u);
    EXPECT_EQ(mesh.mNumVertices, 10u);

    std::vector<float> weight_sums(mesh.mNumVertices, 0.0f);
    for (unsigned b = 0; b < mesh.mNumBones; ++b) {
        const aiBone& bone = *mesh.mBones[b];
        EXPECT_STRNE(bone.mName.C_Str(), "bone_tip") << "a bone without a weight stayed in the mesh";
        for (unsigned w = 0; w < bone.mNumWeights; ++w)
            weight_sums[bone.mWeights[w].mVertexId] += bone.mWeights[w].mWeight;
    }
    if (std::strcmp(format.extension, "obj") != 0) { // OBJ has no node hierarchy
        EXPECT_NE(find_node(*scene->mRootNode, "bone_tip"), nullptr) << "the skeleton lost a node";
    }
    if (format.bones) {
        EXPECT_GE(mesh.mNumBones, 1u);
    }

    for (unsigned v = 0; v < mesh.mNumVertices; ++v) {
        SCOPED_TRACE("vertex " + std::to_string(v));
        if (format.bones) {
            EXPECT_NEAR(weight_sums[v], 1.0f, 1e-5f);
        }
        // Its original by position: columns 0 to 4, rows 0 and 1.
        const aiVector3D& p = mesh.mVertices[v];
        const unsigned column = unsigned(std::lround(p.x / 0.25f)), row = unsigned(std::lround(p.y));
        ASSERT_LE(column, 4u);
        const StripVertex original = strip_vertex(column, row);
        EXPECT_TRUE(near(p, original.position));
        ASSERT_TRUE(mesh.HasNormals());
        EXPECT_TRUE(near(mesh.mNormals[v], original.normal));
        ASSERT_TRUE(mesh.HasTextureCoords(0));
        EXPECT_TRUE(near(mesh.mTextureCoords[0][v], original.uv0));
        if (format.second_uv) {
            ASSERT_TRUE(mesh.HasTextureCoords(1));
            EXPECT_TRUE(near(mesh.mTextureCoords[1][v], original.uv1));
        }
        if (format.colors) {
            ASSERT_TRUE(mesh.HasVertexColors(0));
            const aiColor4D& c = mesh.mColors[0][v];
            EXPECT_TRUE(near(aiVector3D(c.r, c.g, c.b), aiVector3D(original.color.r, original.color.g, original.color.b)));
        }
        if (format.morph_target) {
            ASSERT_EQ(mesh.mNumAnimMeshes, 1u);
            const aiAnimMesh& target = *mesh.mAnimMeshes[0];
            ASSERT_EQ(target.mNumVertices, mesh.mNumVertices);
            EXPECT_TRUE(near(target.mVertices[v], original.position + aiVector3D(0, 0, 0.1f)));
        }
    }
    if (format.animation) {
        ASSERT_EQ(scene->mNumAnimations, 1u);
        // The last key still moves bone_tip to where the input's did.
        const aiAnimation& animation = *scene->mAnimations[0];
        ASSERT_GE(animation.mNumChannels, 1u);
        const aiNodeAnim* tip = nullptr;
        for (unsigned c = 0; c < animation.mNumChannels; ++c)
            if (std::strcmp(animation.mChannels[c]->mNodeName.C_Str(), "bone_tip") == 0)
                tip = animation.mChannels[c];
        ASSERT_NE(tip, nullptr);
        ASSERT_GE(tip->mNumPositionKeys, 2u);
        EXPECT_TRUE(near(tip->mPositionKeys[tip->mNumPositionKeys - 1].mValue, aiVector3D(1, 0.5f, 0), 1e-4f));
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, SkinnedLod,
    ::testing::Values(OutputFormat {"glb", 0, true, true, true, true, true},
        OutputFormat {"gltf", 0, true, true, true, true, true},
        OutputFormat {"assbin", 0, true, true, true, false, true},
        OutputFormat {"dae", aiProcess_JoinIdenticalVertices, true, true, true, false, true},
        // assimp writes .x without skin, animation or a second UV set
        OutputFormat {"x", aiProcess_JoinIdenticalVertices, false, false, true, false, false},
        OutputFormat {"obj", aiProcess_JoinIdenticalVertices, false, false, true, false, false},
        OutputFormat {"fbx", aiProcess_JoinIdenticalVertices, true, true, true, false, true}),
    [](const ::testing::TestParamInfo<OutputFormat>& info) { return std::string(info.param.extension); });

// A LOD that does not fit its mesh is refused before anything changes.
TEST(AssimpModel, RefusesLodsThatDoNotFitTheMesh)
{
    ScratchDir dir;
    const std::string input = write_scene(*make_skinned_strip(aiMatrix4x4()), dir.path() + "/strip.assbin");
    qova::AssimpModelPtr model = read_model(input);
    ASSERT_NE(model, nullptr);
    const qova::MeshPart part = qova::assimp_parts(*model, nullptr).at(0);

    qova::PartLod past_vertices, too_many, not_triangles;
    past_vertices.indices = {0, 1, uint32_t(2 * kColumns)};
    too_many.indices = part.indices;
    too_many.indices.insert(too_many.indices.end(), {0, 1, 2});
    not_triangles.indices = {0, 1};
    const struct {
        const char* name;
        std::vector<qova::PartLod> lods;
        const char* message_part;
    } cases[] = {
        {"index past the vertices", {past_vertices}, "index 18 past its 18 vertices"},
        {"more triangles than the mesh", {too_many}, "at most 16 triangles"},
        {"not a triangle list", {not_triangles}, "2 indices"},
        {"a LOD per part", {}, "0 levels of detail for 1 meshes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string problem;
        EXPECT_FALSE(qova::apply_assimp_lods(*model, c.lods, &problem));
        EXPECT_NE(problem.find(c.message_part), std::string::npos) << problem;
        // Nothing changed: the part reads as before.
        const qova::MeshPart again = qova::assimp_parts(*model, nullptr).at(0);
        EXPECT_EQ(again.indices, part.indices);
        EXPECT_EQ(again.positions, part.positions);
    }
}

// glTF names each bone's node as its joint: a bone with no node in the scene
// is one line, not a crash in assimp's writer; other formats take it.
TEST(AssimpModel, GltfNeedsANodeForEveryBone)
{
    ScratchDir dir;
    std::unique_ptr<aiScene> scene = make_skinned_strip(aiMatrix4x4());
    scene->mMeshes[0]->mBones[1]->mName = "ghost";
    qova::AssimpModelPtr model = read_model(write_scene(*scene, dir.path() + "/ghost.assbin"));
    ASSERT_NE(model, nullptr);
    std::string problem;
    EXPECT_FALSE(qova::write_assimp(*model, dir.path() + "/ghost.glb", "glb2", &problem));
    EXPECT_NE(problem.find("bone 'ghost' has no node"), std::string::npos) << problem;
    EXPECT_TRUE(qova::write_assimp(*model, dir.path() + "/ghost.dae", "collada", &problem)) << problem;
}

// Blitz3D files as exporters write them: an animation key on the clip's last
// frame + 1, which assimp's structure validation refuses.
void append_u32(std::string& out, uint32_t value)
{
    out.append(reinterpret_cast<const char*>(&value), 4);
}

void append_f32(std::string& out, std::initializer_list<float> values)
{
    for (float value : values)
        out.append(reinterpret_cast<const char*>(&value), 4);
}

std::string b3d_chunk(const char* tag, const std::string& body)
{
    std::string out(tag, 4);
    append_u32(out, uint32_t(body.size()));
    return out + body;
}

std::string make_b3d_with_late_key()
{
    std::string vertices, triangles, keys, anim, mesh, node, file;
    append_u32(vertices, 0); // flags: positions only
    append_u32(vertices, 0); // texture coordinate sets
    append_u32(vertices, 0); // their size
    append_f32(vertices, {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0});
    append_u32(triangles, 0xffffffffu); // no brush
    for (uint32_t i : {0u, 1u, 2u, 0u, 2u, 3u})
        append_u32(triangles, i);
    append_u32(mesh, 0xffffffffu);
    mesh += b3d_chunk("VRTS", vertices) + b3d_chunk("TRIS", triangles);
    append_u32(anim, 0);
    append_u32(anim, 10); // frames
    append_f32(anim, {25.0f});
    append_u32(keys, 1); // positions
    append_u32(keys, 0);
    append_f32(keys, {0, 0, 0});
    append_u32(keys, 11); // past the 10 frames
    append_f32(keys, {0, 1, 0});
    node = std::string("quad") + '\0';
    append_f32(node, {0, 0, 0, 1, 1, 1, -1, 0, 0, 0});
    node += b3d_chunk("MESH", mesh) + b3d_chunk("ANIM", anim) + b3d_chunk("KEYS", keys);
    append_u32(file, 1);
    file += b3d_chunk("NODE", node);
    return b3d_chunk("BB3D", file);
}

// Import takes quads, n-gons and late animation keys, refuses only what would
// break the result, and names every mesh that is not simplified.
TEST(AssimpModel, ReadsEveryTriangleMeshAndRefusesOnlyWhatMatters)
{
    ScratchDir dir;
    // A 4 x 4 grid of quads, a pentagon fan of 3 pentagons, 8 triangles and a line.
    std::ostringstream obj;
    obj << "o quads\n";
    for (int j = 0; j <= 4; ++j)
        for (int i = 0; i <= 4; ++i)
            obj << "v " << i << ' ' << j << " 0\n";
    for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i) {
            const int a = j * 5 + i + 1;
            obj << "f " << a << ' ' << a + 1 << ' ' << a + 6 << ' ' << a + 5 << '\n';
        }
    obj << "o pentagons\n";
    for (int k = 0; k < 3; ++k) {
        for (int c = 0; c < 5; ++c)
            obj << "v " << 10 + 3 * k + std::cos(1.2566f * float(c)) << ' ' << std::sin(1.2566f * float(c)) << " 0\n";
        obj << "f";
        for (int c = 0; c < 5; ++c)
            obj << ' ' << 26 + 5 * k + c;
        obj << '\n';
    }
    obj << "o triangles\n";
    for (int k = 0; k < 8; ++k)
        obj << "v " << k << " -3 0\nv " << k + 1 << " -3 0\nv " << k << " -2 0\nf -3 -2 -1\n";
    obj << "o wire\nv 0 -5 0\nv 1 -5 0\nl -2 -1\n";
    const std::string mixed = write_text(dir.path() + "/mixed.obj", obj.str());

    qova::AssimpModelPtr model = read_model(mixed);
    ASSERT_NE(model, nullptr);
    std::vector<std::string> notes;
    const std::vector<qova::MeshPart> parts = qova::assimp_parts(*model, &notes);
    std::map<std::string, size_t> triangles;
    for (const qova::MeshPart& part : parts)
        triangles[part.name] = part.indices.size() / 3;
    EXPECT_EQ(triangles, (std::map<std::string, size_t> {{"quads", 32}, {"pentagons", 9}, {"triangles", 8}}));
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find("wire"), std::string::npos) << notes[0];
    EXPECT_NE(notes[0].find("no triangles"), std::string::npos) << notes[0];

    const std::string b3d = make_b3d_with_late_key();
    qova::AssimpModelPtr animated = read_model(write_text(dir.path() + "/late_key.b3d", b3d));
    ASSERT_NE(animated, nullptr);
    EXPECT_EQ(qova::assimp_parts(*animated, nullptr).at(0).indices.size(), 6u);

    // What the tool cannot use: a position that is not a number, a face past
    // the vertices, a bone weighing a vertex that is not there.
    const struct {
        const char* name;
        void (*spoil)(aiMesh&);
        const char* message_part;
    } refused[] = {
        {"not a number", [](aiMesh& mesh) { mesh.mVertices[3].y = NAN; }, "mesh 0: vertex 3 has a position that is not finite"},
        {"infinite", [](aiMesh& mesh) { mesh.mVertices[0].x = INFINITY; }, "not finite"},
        {"face past the vertices", [](aiMesh& mesh) { mesh.mFaces[5].mIndices[1] = 18; }, "mesh 0: face 5 uses vertex 18 of 18"},
        {"weight past the vertices", [](aiMesh& mesh) { mesh.mBones[0]->mWeights[2].mVertexId = 40; },
            "bone 'bone_root' weights vertex 40 of 18"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<aiScene> scene = make_skinned_strip(aiMatrix4x4());
        c.spoil(*scene->mMeshes[0]);
        std::string problem;
        EXPECT_EQ(qova::read_assimp(write_scene(*scene, dir.path() + "/spoilt.assbin"), &problem), nullptr);
        EXPECT_NE(problem.find(c.message_part), std::string::npos) << problem;
    }
}

// A model already read is imported from its bytes, whatever the disk holds by
// then (another model, or nothing), while the files it names still come from
// its folder.
TEST(AssimpModel, ImportsTheInputFromTheBytesReadAndItsSideFilesFromDisk)
{
    ScratchDir dir;
    const fs::path folder = fs::canonical(dir.path());
    write_text((folder / "crate.mtl").string(), "newmtl wood\nKd 0.5 0.25 0\n");
    const std::string quad = "mtllib crate.mtl\nusemtl wood\nv 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nf 1 2 3 4\n";
    const std::string triangle = "v 0 0 0\nv 2 0 0\nv 0 2 0\nf 1 2 3\n";
    struct Case {
        const char* name;
        std::string read, on_disk; // on_disk empty: the file is removed once read
        size_t triangles;
        bool wood; // the material from crate.mtl
    };
    const Case cases[] = {
        {"the disk now holds another model", quad, triangle, 2, true},
        {"the disk now holds the model that names the .mtl", triangle, quad, 1, false},
        {"the file is gone", quad, "", 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = folder / "crate.obj";
        write_text(path.string(), c.read);
        qova::InputFile input;
        std::string problem;
        ASSERT_TRUE(qova::read_input_file(path, input, &problem)) << problem;
        if (c.on_disk.empty())
            fs::remove(path);
        else
            write_text(path.string(), c.on_disk);

        qova::AssimpModelPtr model = qova::read_assimp(input, &problem);
        ASSERT_NE(model, nullptr) << problem;
        const std::vector<qova::MeshPart> parts = qova::assimp_parts(*model, nullptr);
        ASSERT_EQ(parts.size(), 1u);
        EXPECT_EQ(parts[0].indices.size(), 3 * c.triangles);
        const aiScene& scene = qova::assimp_scene(*model);
        bool wood = false;
        for (unsigned m = 0; m < scene.mNumMaterials; ++m) {
            aiString name;
            wood = wood || (scene.mMaterials[m]->Get(AI_MATKEY_NAME, name) == AI_SUCCESS && name == aiString("wood"));
        }
        EXPECT_EQ(wood, c.wood);
        std::vector<fs::path> expected_files = {input.path};
        if (c.wood)
            expected_files.push_back(folder / "crate.mtl");
        EXPECT_EQ(qova::assimp_files_read(*model), expected_files);
    }
}

// The error budget is judged at the model's scale: a tiny part placed at 1/100
// scale sees the whole model's diagonal in its own (100 times larger) units.
TEST(AssimpModel, EveryPartCarriesTheSceneExtentInItsOwnUnits)
{
    ScratchDir dir;
    // A 1 x 2 x 1 body and, at its top, an eye modelled as a 2-unit cube shown at 1/100.
    auto box = [](const char* name, float sx, float sy, float sz, float y0) {
        aiMesh* mesh = new aiMesh;
        mesh->mName = name;
        mesh->mNumVertices = 8;
        mesh->mVertices = new aiVector3D[8];
        for (unsigned v = 0; v < 8; ++v)
            mesh->mVertices[v] = aiVector3D(v & 1 ? sx / 2 : -sx / 2, y0 + (v & 2 ? sy : 0.0f), v & 4 ? sz / 2 : -sz / 2);
        set_faces(*mesh, {0, 1, 3, 0, 3, 2, 4, 6, 7, 4, 7, 5, 0, 4, 5, 0, 5, 1, 2, 3, 7, 2, 7, 6, 0, 2, 6, 0, 6, 4, 1,
                             5, 7, 1, 7, 3});
        return mesh;
    };
    std::unique_ptr<aiScene> scene = make_scene({box("body", 1, 2, 1, 0), box("eye", 2, 2, 2, -1)});
    scene->mFlags |= AI_SCENE_FLAGS_NON_VERBOSE_FORMAT; // shared corners, read as they are
    add_child(*scene->mRootNode, "body", aiMatrix4x4(), {0});
    add_child(*scene->mRootNode, "eye", translation(0, 1.9f, 0) * scaling(0.01f), {1});
    qova::AssimpModelPtr model = read_model(write_scene(*scene, dir.path() + "/two_parts.assbin"));
    ASSERT_NE(model, nullptr);

    const std::vector<qova::MeshPart> parts = qova::assimp_parts(*model, nullptr);
    ASSERT_EQ(parts.size(), 2u);
    const float diagonal = std::sqrt(1.0f + 4.0f + 1.0f);
    EXPECT_EQ(parts[0].positions.size(), 3u * 8) << "the corners were not used as they are";
    EXPECT_NEAR(parts[0].model_extent, diagonal, 1e-4f);
    EXPECT_NEAR(parts[1].model_extent, diagonal / 0.01f, 1e-2f);
}

// A 2 x 2 PNG of one gray level.
std::string tiny_png(unsigned char gray)
{
    png_image image;
    std::memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    image.width = 2;
    image.height = 2;
    image.format = PNG_FORMAT_GRAY;
    const unsigned char pixels[4] = {gray, gray, gray, gray};
    std::vector<char> bytes(1024);
    png_alloc_size_t size = bytes.size();
    EXPECT_TRUE(png_image_write_to_memory(&image, bytes.data(), &size, 0, pixels, 0, nullptr)) << image.message;
    return std::string(bytes.data(), size);
}

// A textured OBJ read from one folder and written into another: the texture
// files come along, the references resolve from the new folder, a GLB carries
// them inside, and nothing outside the model's folder is read.
TEST(AssimpModel, TexturesResolveFromTheFolderWritten)
{
    ScratchDir dir;
    const fs::path source = fs::path(dir.path()) / "assets" / "hero", target = fs::path(dir.path()) / "lods";
    fs::create_directories(source / "textures");
    fs::create_directories(target);
    const std::string skin = tiny_png(200), bump = tiny_png(40);
    write_text((source / "textures" / "skin.png").string(), skin);
    write_text((source / "bump.png").string(), bump);
    write_text((fs::path(dir.path()) / "assets" / "secret.png").string(), "not the model's");
    write_text((source / "hero.mtl").string(),
        "newmtl skin\nKd 1 1 1\nmap_Kd textures/skin.png\nnorm C:\\art\\hero\\bump.png\n"
        "newmtl stolen\nKd 1 0 0\nmap_Kd ../secret.png\nnewmtl spare\nKd 0 1 0\n");
    write_text((source / "hero.obj").string(),
        "mtllib hero.mtl\nv 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nvt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\n"
        "o face\nusemtl skin\nf 1/1 2/2 3/3\no other\nusemtl stolen\nf 1/1 3/3 4/4\n");

    // Read through a relative path from another working folder.
    const fs::path was = fs::current_path();
    fs::current_path(target);
    qova::AssimpModelPtr model = read_model("../assets/hero/hero.obj");
    fs::current_path(was);
    ASSERT_NE(model, nullptr);
    std::vector<std::string> notes;
    ASSERT_EQ(qova::assimp_parts(*model, &notes).size(), 2u);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find("../secret.png"), std::string::npos) << notes[0];

    std::string problem;
    ASSERT_TRUE(qova::write_assimp(*model, target / "hero_lod.obj", qova::assimp_export_format("x.obj"), &problem))
        << problem;
    EXPECT_EQ(read_text((target / "skin.png").string()), skin);
    EXPECT_EQ(read_text((target / "bump.png").string()), bump);
    EXPECT_FALSE(fs::exists(target / "secret.png"));
    const std::string mtl = read_text((target / "hero_lod.mtl").string());
    EXPECT_NE(mtl.find("map_Kd skin.png"), std::string::npos) << mtl;

    EXPECT_EQ(mtl.find("secret.png"), std::string::npos) << "a reference out of the folder was passed on";
    // Read back, every texture a material names is beside the file.
    Assimp::Importer importer;
    const aiScene* written = importer.ReadFile((target / "hero_lod.obj").string(), 0);
    ASSERT_NE(written, nullptr) << importer.GetErrorString();
    size_t resolved = 0;
    for (unsigned m = 0; m < written->mNumMaterials; ++m) {
        aiString path;
        if (written->mMaterials[m]->GetTexture(aiTextureType_DIFFUSE, 0, &path) == AI_SUCCESS) {
            EXPECT_TRUE(fs::is_regular_file(target / path.C_Str())) << path.C_Str();
            ++resolved;
        }
    }
    EXPECT_EQ(resolved, 1u);

    // A GLB holds its textures: nothing is written beside it.
    const fs::path packed = fs::path(dir.path()) / "packed";
    fs::create_directories(packed);
    ASSERT_TRUE(qova::write_assimp(*model, packed / "hero.glb", "glb2", &problem)) << problem;
    EXPECT_EQ(std::distance(fs::directory_iterator(packed), fs::directory_iterator()), 1);
    const qova::testing::ValidatorReport report = qova::testing::validate_gltf((packed / "hero.glb").string());
    ASSERT_TRUE(report.ran) << report.problem;
    EXPECT_TRUE(report.errors.empty()) << ::testing::PrintToString(report.errors);
    // Only the materials the meshes use: not the unused "spare", nor the default the OBJ reader adds.
    tinygltf::Model document;
    ASSERT_TRUE(qova::testing::load_gltf((packed / "hero.glb").string(), &document, &problem)) << problem;
    std::vector<std::string> materials;
    for (const tinygltf::Material& material : document.materials)
        materials.push_back(material.name);
    std::sort(materials.begin(), materials.end());
    EXPECT_EQ(materials, (std::vector<std::string> {"skin", "stolen"}));
    const aiScene* glb = importer.ReadFile((packed / "hero.glb").string(), 0);
    ASSERT_NE(glb, nullptr) << importer.GetErrorString();
    std::vector<std::string> embedded;
    for (unsigned t = 0; t < glb->mNumTextures; ++t)
        embedded.emplace_back(reinterpret_cast<const char*>(glb->mTextures[t]->pcData), glb->mTextures[t]->mWidth);
    std::vector<std::string> expected = {bump, skin};
    std::sort(embedded.begin(), embedded.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(embedded, expected);
    EXPECT_NE(read_text((target / "hero_lod.mtl").string()).find("map_bump bump.png"), std::string::npos);
}

// A 2 x 2 uncompressed 32-bit TGA, top row first: red, green / blue, white
// at alpha 128.
std::string tiny_tga()
{
    std::string tga(18, '\0');
    tga[2] = 2;                  // uncompressed true color
    tga[12] = 2, tga[14] = 2;    // 2 x 2
    tga[16] = 32;                // bits per pixel
    tga[17] = 0x28;              // top-left origin, 8 alpha bits
    const unsigned char bgra[16] = {0, 0, 255, 128, 0, 255, 0, 128, 255, 0, 0, 128, 255, 255, 255, 128};
    tga.append(reinterpret_cast<const char*>(bgra), sizeof(bgra));
    return tga;
}

const std::vector<unsigned char> kTinyTgaRgba = {255, 0, 0, 128, 0, 255, 0, 128, 0, 0, 255, 128, 255, 255, 255, 128};

// The RGBA pixels of a PNG, or empty when the bytes are not one.
std::vector<unsigned char> png_pixels(const std::string& bytes)
{
    png_image image;
    std::memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
        return {};
    image.format = PNG_FORMAT_RGBA;
    std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr))
        return {};
    return pixels;
}

// The bytes of every image a glTF file holds or names (as its readers load
// them), with the MIME types it declares.
std::vector<std::string> gltf_images(const fs::path& path, std::vector<std::string>* mime_types)
{
    tinygltf::Model document;
    std::string problem;
    EXPECT_TRUE(qova::testing::load_gltf(path.string(), &document, &problem)) << problem;
    std::vector<std::string> images;
    for (const tinygltf::Image& image : document.images) {
        images.emplace_back(image.image.begin(), image.image.end());
        mime_types->push_back(image.mimeType);
    }
    return images;
}

// glTF holds PNG and JPEG images only. An OBJ's TGA texture, a TGA embedded
// in the scene and raw texels all reach a GLB and a .gltf as PNG with the same
// pixels; an image that cannot be decoded is left out with a note; the
// validator finds nothing.
TEST(AssimpModel, GltfOutputsGetPngForOtherImages)
{
    ScratchDir dir;
    const fs::path source = fs::path(dir.path()) / "src";
    fs::create_directories(source);
    write_text((source / "skin.tga").string(), tiny_tga());
    write_text((source / "broken.tga").string(), "not an image at all");
    write_text((source / "hero.mtl").string(), "newmtl skin\nKd 1 1 1\nmap_Kd skin.tga\nmap_bump broken.tga\n");
    write_text((source / "hero.obj").string(),
        "mtllib hero.mtl\nv 0 0 0\nv 1 0 0\nv 1 1 0\nvt 0 0\nvt 1 0\nvt 1 1\nusemtl skin\nf 1/1 2/2 3/3\n");
    qova::AssimpModelPtr obj = read_model((source / "hero.obj").string());
    ASSERT_NE(obj, nullptr);

    // The same TGA embedded, and raw texels, in a scene of assimp's own format.
    aiMesh* mesh = new aiMesh;
    mesh->mNumVertices = 3;
    mesh->mVertices = new aiVector3D[3] {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}};
    mesh->mTextureCoords[0] = new aiVector3D[3] {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}};
    mesh->mNumUVComponents[0] = 2;
    set_faces(*mesh, {0, 1, 2});
    std::unique_ptr<aiScene> scene = make_scene({mesh});
    add_child(*scene->mRootNode, "tri", aiMatrix4x4(), {0});
    const std::string tga = tiny_tga();
    aiTexture* compressed = new aiTexture;
    compressed->mWidth = unsigned(tga.size());
    compressed->pcData = new aiTexel[(tga.size() + 3) / 4];
    std::memcpy(compressed->pcData, tga.data(), tga.size());
    std::strcpy(compressed->achFormatHint, "tga");
    aiTexture* raw = new aiTexture;
    raw->mWidth = raw->mHeight = 2;
    raw->pcData = new aiTexel[4];
    for (unsigned k = 0; k < 4; ++k)
        raw->pcData[k] = aiTexel {kTinyTgaRgba[4 * k + 2], kTinyTgaRgba[4 * k + 1], kTinyTgaRgba[4 * k],
            kTinyTgaRgba[4 * k + 3]};
    scene->mNumTextures = 2;
    scene->mTextures = new aiTexture*[2] {compressed, raw};
    const aiString first("*0"), second("*1");
    scene->mMaterials[0]->AddProperty(&first, AI_MATKEY_TEXTURE_DIFFUSE(0));
    scene->mMaterials[0]->AddProperty(&second, AI_MATKEY_TEXTURE_NORMALS(0));
    qova::AssimpModelPtr embedded = read_model(write_scene(*scene, dir.path() + "/embedded.assbin"));
    ASSERT_NE(embedded, nullptr);

    const struct {
        const qova::AssimpModel* model;
        const char* name;
        size_t images;
        bool note;
    } cases[] = {{obj.get(), "obj", 1, true}, {embedded.get(), "embedded", 2, false}};
    for (const auto& model : cases)
        for (const char* extension : {"glb", "gltf"}) {
            SCOPED_TRACE(std::string(model.name) + " to " + extension);
            const fs::path target = fs::path(dir.path()) / (std::string(model.name) + "_" + extension);
            fs::create_directories(target);
            const fs::path output = target / (std::string("hero.") + extension);
            std::vector<std::string> notes;
            std::string problem;
            ASSERT_TRUE(qova::write_assimp(*model.model, output, qova::assimp_export_format(output), &problem, &notes))
                << problem;
            const bool noted = std::any_of(notes.begin(), notes.end(), [](const std::string& note) {
                return note.find("'broken.tga'") != std::string::npos && note.find("left out") != std::string::npos;
            });
            EXPECT_EQ(noted, model.note) << ::testing::PrintToString(notes);

            const qova::testing::ValidatorReport report = qova::testing::validate_gltf(output.string());
            ASSERT_TRUE(report.ran) << report.problem;
            EXPECT_TRUE(report.errors.empty()) << ::testing::PrintToString(report.errors);
            std::vector<std::string> mime_types;
            const std::vector<std::string> images = gltf_images(output, &mime_types);
            EXPECT_EQ(images.size(), model.images);
            for (size_t i = 0; i < images.size(); ++i) {
                SCOPED_TRACE("image " + std::to_string(i));
                EXPECT_EQ(png_pixels(images[i]), kTinyTgaRgba);
                if (!mime_types[i].empty()) {
                    EXPECT_EQ(mime_types[i], "image/png");
                }
            }
            for (const auto& entry : fs::directory_iterator(target))
                EXPECT_NE(entry.path().extension(), ".tga") << entry.path();
        }
}

// Through the tool: a format that drops what the model has says so, one
// line per kind, and the run still succeeds (the user chose the format).
TEST(AssimpModel, ToolNamesWhatTheOutputFormatCannotHold)
{
    ScratchDir dir;
    const std::string input = write_scene(*make_skinned_strip(aiMatrix4x4()), dir.path() + "/strip.glb", "glb2");
    qova::ChildOptions options;
    options.arguments = {"--ratio", "0.5", input, dir.path() + "/strip.x"};
    const qova::ChildResult run = qova::run_child(QOVA_MESH_TOOL_PATH, {}, options);
    ASSERT_EQ(run.exit_status, 0) << run.err;
    const std::string out(run.out.begin(), run.out.end());
    for (const char* line : {"note: .x output keeps no bones (", "note: .x output keeps no animations (1 animation",
             "note: .x output keeps no morph targets (1 morph target", "note: .x output keeps 1 of 2 UV sets"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    EXPECT_EQ(out.find("vertex color"), std::string::npos) << out;
}

// A glTF image URI is percent-escaped ("skin%20tone.png" names "skin
// tone.png"): through assimp into OBJ, the texture is found and comes along.
TEST(AssimpModel, GltfTextureUrisAreDecodedBeforeTheFileIsLookedUp)
{
    ScratchDir dir;
    const fs::path source = fs::path(dir.path()) / "model", target = fs::path(dir.path()) / "out";
    fs::create_directories(source / "textures");
    fs::create_directories(target);
    const std::string skin = tiny_png(90);
    write_text((source / "textures" / "skin tone.png").string(), skin);
    const std::string input = qova::testing::textured_fixture().write_gltf(source.string(), "face.gltf", "mesh.bin");
    qova::AssimpModelPtr model = read_model(input);
    ASSERT_NE(model, nullptr);
    std::vector<std::string> notes;
    ASSERT_EQ(qova::assimp_parts(*model, &notes).size(), 1u);
    EXPECT_TRUE(notes.empty()) << ::testing::PrintToString(notes);
    std::string problem;
    ASSERT_TRUE(qova::write_assimp(*model, target / "face.obj", "obj", &problem)) << problem;
    EXPECT_EQ(read_text((target / "skin tone.png").string()), skin);
    Assimp::Importer importer;
    const aiScene* written = importer.ReadFile((target / "face.obj").string(), 0);
    ASSERT_NE(written, nullptr) << importer.GetErrorString();
    size_t resolved = 0;
    for (unsigned m = 0; m < written->mNumMaterials; ++m) {
        aiString path;
        if (written->mMaterials[m]->GetTexture(aiTextureType_DIFFUSE, 0, &path) == AI_SUCCESS) {
            EXPECT_EQ(read_text((target / path.C_Str()).string()), skin) << path.C_Str();
            ++resolved;
        }
    }
    EXPECT_EQ(resolved, 1u);
}

// The preview gets the bind pose: a skinned mesh placed by its bones (its
// node's own transform, 5 up, does not move it), as engines draw it.
TEST(AssimpModel, PreviewPlacesSkinnedMeshesByTheirBones)
{
    ScratchDir dir;
    qova::AssimpModelPtr model =
        read_model(write_scene(*make_skinned_strip(translation(0, 5, 0)), dir.path() + "/strip.assbin"));
    ASSERT_NE(model, nullptr);
    const qova::PreviewScene preview = qova::assimp_preview_scene(*model);
    ASSERT_EQ(preview.instances.size(), 1u);
    const qova::PreviewScene::Instance& instance = preview.instances[0];
    const qova::PreviewScene::Mesh& mesh = preview.meshes.at(instance.mesh);
    ASSERT_EQ(mesh.positions.size(), 3u * 2 * kColumns);
    EXPECT_EQ(mesh.indices.size(), 3u * 16);
    for (size_t v = 0; v < mesh.positions.size() / 3; ++v) {
        const float* p = &mesh.positions[3 * v];
        const float* t = instance.transform;
        const aiVector3D world(t[0] * p[0] + t[4] * p[1] + t[8] * p[2] + t[12],
            t[1] * p[0] + t[5] * p[1] + t[9] * p[2] + t[13], t[2] * p[0] + t[6] * p[1] + t[10] * p[2] + t[14]);
        const unsigned column = unsigned(std::lround(world.x / 0.25f)), row = unsigned(std::lround(world.y));
        ASSERT_LT(column, kColumns);
        ASSERT_LT(row, 2u) << "the mesh was placed by its node, not its bones: y = " << world.y;
        EXPECT_TRUE(near(world, strip_vertex(column, row).position)) << "vertex " << v;
    }
}

// The same in a DirectX file as exporters write skinned characters: the
// mesh's frame sits 5 up, its one bone at the origin with an identity offset,
// so the bones put the quad at y 0 to 1.
TEST(AssimpModel, PreviewPlacesSkinnedDirectXMeshesByTheirBones)
{
    ScratchDir dir;
    const std::string x = write_text(dir.path() + "/skinned.x", R"(xof 0303txt 0032
Frame Root {
  FrameTransformMatrix {
   1.000000, 0.000000, 0.000000, 0.000000, 0.000000, 1.000000, 0.000000, 0.000000, 0.000000, 0.000000, 1.000000, 0.000000, 0.000000, 0.000000, 0.000000, 1.000000;;
  }
 Frame Body {
  FrameTransformMatrix {
   1.000000, 0.000000, 0.000000, 0.000000, 0.000000, 1.000000, 0.000000, 0.000000, 0.000000, 0.000000, 1.000000, 0.000000, 0.000000, 5.000000, 0.000000, 1.000000;;
  }
  Mesh {
   4;
   -0.500000;0.000000;0.000000;,
   0.500000;0.000000;0.000000;,
   0.500000;1.000000;0.000000;,
   -0.500000;1.000000;0.000000;;
   2;
   3;0,1,2;,
   3;0,2,3;;
   XSkinMeshHeader {
    1;
    1;
    1;
   }
   SkinWeights {
    "Bone";
    4;
    0,
    1,
    2,
    3;
    1.000000,
    1.000000,
    1.000000,
    1.000000;
    1.000000, 0.000000, 0.000000, 0.000000, 0.000000, 1.000000, 0.000000, 0.000000, 0.000000, 0.000000, 1.000000, 0.000000, 0.000000, 0.000000, 0.000000, 1.000000;;
   }
  }
 }
 Frame Bone {
  FrameTransformMatrix {
   1.000000, 0.000000, 0.000000, 0.000000, 0.000000, 1.000000, 0.000000, 0.000000, 0.000000, 0.000000, 1.000000, 0.000000, 0.000000, 0.000000, 0.000000, 1.000000;;
  }
 }
}
)");
    qova::AssimpModelPtr model = read_model(x);
    ASSERT_NE(model, nullptr);
    const qova::PreviewScene preview = qova::assimp_preview_scene(*model);
    ASSERT_EQ(preview.instances.size(), 1u);
    const float* t = preview.instances[0].transform;
    const std::vector<float>& positions = preview.meshes.at(preview.instances[0].mesh).positions;
    ASSERT_EQ(positions.size(), 3u * 4);
    float lowest = INFINITY, highest = -INFINITY;
    for (size_t k = 0; k < positions.size(); k += 3) {
        const float* p = &positions[k];
        const float y = t[1] * p[0] + t[5] * p[1] + t[9] * p[2] + t[13];
        lowest = std::min(lowest, y);
        highest = std::max(highest, y);
    }
    EXPECT_NEAR(lowest, 0.0f, 1e-5f);
    EXPECT_NEAR(highest, 1.0f, 1e-5f);
}

// A file that says Z is up is turned so that Z draws upward; with nothing
// said, Y is up. A pillar 3 times as tall as it is wide, along Z, then along
// Y; and one whose broad side faces X (as id Tech models face), turned to
// the camera.
TEST(AssimpModel, PreviewTurnsTheFilesUpAxisUpAndTheBroadSideToTheFront)
{
    ScratchDir dir;
    const struct {
        const char* name;
        bool z_up;
        aiVector3D across, along;
    } cases[] = {
        {"Z up", true, aiVector3D(1, 0, 0), aiVector3D(0, 0, 1)},
        {"Y up", false, aiVector3D(1, 0, 0), aiVector3D(0, 1, 0)},
        {"Y up, facing X", false, aiVector3D(0, 0, 1), aiVector3D(0, 1, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool z_up = c.z_up;
        aiMesh* mesh = new aiMesh;
        mesh->mName = "pillar";
        mesh->mNumVertices = 4;
        mesh->mVertices = new aiVector3D[4];
        for (unsigned v = 0; v < 4; ++v)
            mesh->mVertices[v] = c.across * (v & 1 ? 0.5f : -0.5f) + c.along * (v & 2 ? 3.0f : 0.0f);
        set_faces(*mesh, {0, 1, 3, 0, 3, 2});
        std::unique_ptr<aiScene> scene = make_scene({mesh});
        add_child(*scene->mRootNode, "pillar", aiMatrix4x4(), {0});
        std::string fbx = read_text(write_scene(*scene, dir.path() + "/pillar.fbx", "fbxa"));
        const std::string y_up = "\"UpAxis\", \"int\", \"Integer\", \"\", 1";
        ASSERT_NE(fbx.find(y_up), std::string::npos);
        if (z_up)
            fbx.replace(fbx.find(y_up), y_up.size(), "\"UpAxis\", \"int\", \"Integer\", \"\", 2");
        qova::AssimpModelPtr model = read_model(write_text(dir.path() + "/pillar.fbx", fbx));
        ASSERT_NE(model, nullptr);

        const qova::PreviewScene preview = qova::assimp_preview_scene(*model);
        float lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
        for (const qova::PreviewScene::Instance& instance : preview.instances) {
            const float* t = instance.transform;
            const std::vector<float>& positions = preview.meshes.at(instance.mesh).positions;
            for (size_t k = 0; k < positions.size(); k += 3)
                for (int a = 0; a < 3; ++a) {
                    const float* p = &positions[k];
                    const float w = t[a] * p[0] + t[4 + a] * p[1] + t[8 + a] * p[2] + t[12 + a];
                    lo[a] = std::min(lo[a], w);
                    hi[a] = std::max(hi[a], w);
                }
        }
        const float width = hi[0] - lo[0], height = hi[1] - lo[1], depth = hi[2] - lo[2];
        ASSERT_GT(width, 0.0f);
        EXPECT_NEAR(height / width, 3.0f, 1e-4f) << "lying down";
        EXPECT_NEAR(depth / width, 0.0f, 1e-4f);
        // Upright, not upside down: the pillar's base (its widest-spread y) is at the bottom.
        EXPECT_NEAR(lo[1] / width, 0.0f, 1e-4f) << "upside down";
    }
}

// Through the tool: quads are simplified like triangles, and a mesh used by
// 10,000 nodes is drawn from one copy (the preview once took 3.3 GB for this).
TEST(AssimpModel, ToolSimplifiesQuadsAndPreviewsManyInstancesInBoundedMemory)
{
    ScratchDir dir;
    std::ostringstream obj;
    obj << "o quads\n";
    for (int j = 0; j <= 20; ++j)
        for (int i = 0; i <= 20; ++i)
            obj << "v " << i * 0.05 << ' ' << j * 0.05 << ' ' << 0.02 * std::sin(i * 0.7) * std::cos(j * 0.5) << '\n';
    for (int j = 0; j < 20; ++j)
        for (int i = 0; i < 20; ++i) {
            const int a = j * 21 + i + 1;
            obj << "f " << a << ' ' << a + 1 << ' ' << a + 22 << ' ' << a + 21 << '\n';
        }
    const std::string quads = write_text(dir.path() + "/quads.obj", obj.str());
    qova::ChildOptions options;
    options.arguments = {"--ratio", "0.25", "--target-error", "1", quads, dir.path() + "/quads_lod.glb"};
    qova::ChildResult run = qova::run_child(QOVA_MESH_TOOL_PATH, {}, options);
    ASSERT_EQ(run.exit_status, 0) << run.err;
    Assimp::Importer importer;
    const aiScene* lod = importer.ReadFile(dir.path() + "/quads_lod.glb", 0);
    ASSERT_NE(lod, nullptr) << importer.GetErrorString();
    ASSERT_EQ(lod->mNumMeshes, 1u);
    EXPECT_LE(lod->mMeshes[0]->mNumFaces, 200u);
    EXPECT_GE(lod->mMeshes[0]->mNumFaces, 180u);

    const qova::LodMesh capsule = qova::make_capsule_mesh(49, 49, 5);
    aiMesh* mesh = new aiMesh;
    mesh->mName = "crowd";
    mesh->mNumVertices = capsule.vertex_count();
    mesh->mVertices = new aiVector3D[mesh->mNumVertices];
    for (unsigned v = 0; v < mesh->mNumVertices; ++v)
        mesh->mVertices[v] = aiVector3D(capsule.positions[3 * v], capsule.positions[3 * v + 1], capsule.positions[3 * v + 2]);
    set_faces(*mesh, capsule.indices);
    ASSERT_EQ(mesh->mNumFaces, 4802u);
    std::unique_ptr<aiScene> scene = make_scene({mesh});
    for (int k = 0; k < 10000; ++k)
        add_child(*scene->mRootNode, ("n" + std::to_string(k)).c_str(),
            translation(float(k % 100), float(k / 100), 0), {0});
    const std::string crowd = write_scene(*scene, dir.path() + "/crowd.assbin");
    scene.reset();

    options.arguments = {"--ratio", "0.5", "--preview", dir.path() + "/crowd.png", crowd, dir.path() + "/crowd_lod.assbin"};
    run = qova::run_child(QOVA_MESH_TOOL_PATH, {}, options);
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_TRUE(fs::is_regular_file(dir.path() + "/crowd.png"));
    EXPECT_LT(run.peak_rss_bytes, uint64_t(1) << 30) << "peak " << (run.peak_rss_bytes >> 20) << " MiB";
}

// ---------------------------------------------------------------------------
// Parts' skins: a tube of four rings of eight (y = 0 to 3, radius 0.5) whose
// node stands at x = 2, on a chain hip (at the origin) -> knee (y 1.5) -> tip
// (y 2.5), with two straps beside the hip. Offsets match the nodes, so the
// bind pose is the tube as stored. Ring 0 is the hip's, rings 2 and 3 the
// knee's, ring 1 the hip's and the knee's at 0.3 each (not normalized),
// except its vertex at +x, which all five bones weigh.

constexpr unsigned kRingVertices = 8;
constexpr unsigned kRings = 4;
const aiVector3D kTubePlace(2, 0, 0);
const aiVector3D kKneePlace(0, 1.5f, 0);

struct TubeBone {
    const char* name;
    const char* parent; // nullptr: the root
    aiVector3D local;   // its node's translation
    aiVector3D world;   // where that puts it
};
const TubeBone kTubeBones[] = {{"hip", nullptr, {0, 0, 0}, {0, 0, 0}}, {"knee", "hip", {0, 1.5f, 0}, {0, 1.5f, 0}},
    {"tip", "knee", {0, 1, 0}, {0, 2.5f, 0}}, {"strap_a", "hip", {0.5f, 0, 0}, {0.5f, 0, 0}},
    {"strap_b", "hip", {-0.5f, 0, 0}, {-0.5f, 0, 0}}};

// What the five-bone vertex's bones weigh on it (they sum to 1).
const std::map<std::string, float> kFiveWeights = {
    {"strap_a", 0.1f}, {"hip", 0.4f}, {"knee", 0.2f}, {"strap_b", 0.05f}, {"tip", 0.25f}};

aiVector3D tube_vertex(unsigned ring, unsigned k)
{
    const float angle = 6.2831853f * float(k) / float(kRingVertices);
    return aiVector3D(0.5f * std::cos(angle), float(ring), 0.5f * std::sin(angle));
}

bool is_five_bone_vertex(const float* p)
{
    return near(aiVector3D(p[0], p[1], p[2]), tube_vertex(1, 0), 1e-4f);
}

// The knee's rotation keys: (time, degrees about z). The tube has no
// animation when there are none; else "sway" moves a prop only, and "bend"
// turns the knee. Its position and scaling keys (the knee's own) are at 0
// and 10, as many files have them, or at the rotation keys' times where the
// format needs every kind keyed alike (assimp's COLLADA writer).
using KneeTurns = std::vector<std::pair<double, float>>;

aiNodeAnim* knee_channel(const KneeTurns& turns, bool keys_aligned)
{
    std::vector<double> times = {0.0, 10.0};
    if (keys_aligned) {
        times.clear();
        for (const auto& turn : turns)
            times.push_back(turn.first);
    }
    aiNodeAnim* channel = new aiNodeAnim;
    channel->mNodeName = "knee";
    channel->mNumPositionKeys = channel->mNumScalingKeys = unsigned(times.size());
    channel->mPositionKeys = new aiVectorKey[times.size()];
    channel->mScalingKeys = new aiVectorKey[times.size()];
    for (size_t k = 0; k < times.size(); ++k) {
        channel->mPositionKeys[k] = aiVectorKey(times[k], kKneePlace);
        channel->mScalingKeys[k] = aiVectorKey(times[k], aiVector3D(1, 1, 1));
    }
    channel->mNumRotationKeys = unsigned(turns.size());
    channel->mRotationKeys = new aiQuatKey[turns.size()];
    for (size_t k = 0; k < turns.size(); ++k)
        channel->mRotationKeys[k] =
            aiQuatKey(turns[k].first, aiQuaternion(aiVector3D(0, 0, 1), turns[k].second * 3.14159265f / 180.0f));
    return channel;
}

// The knee's turn at `time`: held before the first key and after the last,
// linear between (which slerp about one axis is).
float knee_degrees_at(const KneeTurns& turns, double time)
{
    if (time <= turns.front().first)
        return turns.front().second;
    for (size_t k = 1; k < turns.size(); ++k)
        if (time <= turns[k].first) {
            const double t = (time - turns[k - 1].first) / (turns[k].first - turns[k - 1].first);
            return float(turns[k - 1].second + t * (turns[k].second - turns[k - 1].second));
        }
    return turns.back().second;
}

aiAnimation* animation_of(const char* name, aiNodeAnim* channel)
{
    aiAnimation* animation = new aiAnimation;
    animation->mName = name;
    animation->mDuration = 10.0;
    animation->mTicksPerSecond = 25.0;
    animation->mNumChannels = 1;
    animation->mChannels = new aiNodeAnim*[1] {channel};
    return animation;
}

std::unique_ptr<aiScene> make_skinned_tube(const KneeTurns& turns, bool keys_aligned = false)
{
    aiMesh* mesh = new aiMesh;
    mesh->mName = "tube";
    mesh->mNumVertices = kRings * kRingVertices;
    mesh->mVertices = new aiVector3D[mesh->mNumVertices];
    std::map<std::string, std::vector<aiVertexWeight>> weights;
    for (unsigned ring = 0; ring < kRings; ++ring)
        for (unsigned k = 0; k < kRingVertices; ++k) {
            const unsigned v = ring * kRingVertices + k;
            mesh->mVertices[v] = tube_vertex(ring, k);
            if (ring == 1 && k == 0) {
                for (const auto& [bone, weight] : kFiveWeights)
                    weights[bone].emplace_back(v, weight);
            } else if (ring == 1) {
                weights["hip"].emplace_back(v, 0.3f);
                weights["knee"].emplace_back(v, 0.3f);
            } else {
                weights[ring == 0 ? "hip" : "knee"].emplace_back(v, 1.0f);
            }
        }
    std::vector<unsigned> indices;
    for (unsigned ring = 0; ring + 1 < kRings; ++ring)
        for (unsigned k = 0; k < kRingVertices; ++k) {
            const unsigned a = ring * kRingVertices + k, b = ring * kRingVertices + (k + 1) % kRingVertices;
            indices.insert(indices.end(), {a, b + kRingVertices, b, a, a + kRingVertices, b + kRingVertices});
        }
    set_faces(*mesh, indices);

    std::unique_ptr<aiScene> scene = make_scene({mesh});
    add_child(*scene->mRootNode, "tube", translation(kTubePlace.x, kTubePlace.y, kTubePlace.z), {0});
    add_child(*scene->mRootNode, "prop", aiMatrix4x4());
    mesh->mNumBones = unsigned(std::size(kTubeBones));
    mesh->mBones = new aiBone*[mesh->mNumBones];
    for (unsigned b = 0; b < mesh->mNumBones; ++b) {
        const TubeBone& bone = kTubeBones[b];
        aiNode* parent = bone.parent == nullptr ? scene->mRootNode : const_cast<aiNode*>(find_node(*scene->mRootNode, bone.parent));
        add_child(*parent, bone.name, translation(bone.local.x, bone.local.y, bone.local.z));
        mesh->mBones[b] = new aiBone;
        mesh->mBones[b]->mName = bone.name;
        mesh->mBones[b]->mNumWeights = unsigned(weights[bone.name].size());
        mesh->mBones[b]->mWeights = copy_array(weights[bone.name]);
        // From the tube's space to the bone's, where the nodes put them.
        mesh->mBones[b]->mOffsetMatrix = translation(kTubePlace.x - bone.world.x, kTubePlace.y - bone.world.y,
            kTubePlace.z - bone.world.z);
    }
    if (!turns.empty()) {
        aiNodeAnim* sway = new aiNodeAnim;
        sway->mNodeName = "prop";
        sway->mNumPositionKeys = 2;
        sway->mPositionKeys = new aiVectorKey[2] {aiVectorKey(0.0, aiVector3D()), aiVectorKey(10.0, aiVector3D(0, 7, 0))};
        sway->mNumRotationKeys = 2;
        sway->mRotationKeys = new aiQuatKey[2] {aiQuatKey(0.0, aiQuaternion()), aiQuatKey(10.0, aiQuaternion())};
        sway->mNumScalingKeys = 2;
        sway->mScalingKeys = new aiVectorKey[2] {
            aiVectorKey(0.0, aiVector3D(1, 1, 1)), aiVectorKey(10.0, aiVector3D(1, 1, 1))};
        scene->mNumAnimations = 2;
        scene->mAnimations = new aiAnimation*[2] {animation_of("sway", sway), animation_of("bend", knee_channel(turns, keys_aligned))};
    }
    return scene;
}

// Where the knee turned by `degrees` about z puts tube point p, wholly its.
aiVector3D knee_turned(const aiVector3D& p, float degrees)
{
    const float a = degrees * 3.14159265f / 180.0f;
    const aiVector3D r = p + kTubePlace - kKneePlace;
    return aiVector3D(r.x * std::cos(a) - r.y * std::sin(a), r.x * std::sin(a) + r.y * std::cos(a), r.z) + kKneePlace -
        kTubePlace;
}

// Where a pose whose knee is turned by `degrees` puts vertex v: the hip's
// share stays, the knee's and the tip's (its child) turn, every influence
// counted, not only the four kept.
aiVector3D expected_posed(const qova::MeshPart& part, size_t v, float degrees)
{
    const float* p = &part.positions[3 * v];
    const aiVector3D at(p[0], p[1], p[2]);
    const float ring = std::round(p[1]);
    const float turned_share = is_five_bone_vertex(p) ? 0.45f : ring == 0 ? 0.0f : ring == 1 ? 0.5f : 1.0f;
    return at * (1.0f - turned_share) + knee_turned(at, degrees) * turned_share;
}

qova::MeshPart only_part(const qova::AssimpModel& model, std::vector<std::string>* notes = nullptr)
{
    std::vector<qova::MeshPart> parts = qova::assimp_parts(model, notes);
    EXPECT_EQ(parts.size(), 1u);
    return parts.empty() ? qova::MeshPart() : parts[0];
}

// An assimp export format, its file's extension, and whether its writer
// needs every kind of key at the same times.
struct TubeFormat {
    const char* format;
    const char* extension;
    bool keys_aligned;
};

void PrintTo(const TubeFormat& format, std::ostream* out)
{
    *out << format.extension;
}

class SkinnedTube : public ::testing::TestWithParam<TubeFormat> {
protected:
    std::string write_tube(const ScratchDir& dir, const KneeTurns& turns)
    {
        return write_scene(*make_skinned_tube(turns, GetParam().keys_aligned),
            dir.path() + "/tube." + GetParam().extension, GetParam().format);
    }
};

// Each vertex keeps its strongest four influences summing to 1, named by
// bone, in the part's own vertex order; the part's place is the tube node's.
TEST_P(SkinnedTube, KeepsTheStrongestFourInfluencesRenormalized)
{
    ScratchDir dir;
    qova::AssimpModelPtr model = read_model(write_tube(dir, {}));
    ASSERT_NE(model, nullptr);
    std::vector<std::string> notes;
    const qova::MeshPart part = only_part(*model, &notes);
    EXPECT_TRUE(notes.empty()) << ::testing::PrintToString(notes);
    const size_t vertices = part.positions.size() / 3;
    ASSERT_EQ(vertices, kRings * kRingVertices);
    ASSERT_EQ(part.skin.joint_names.size(), std::size(kTubeBones));
    ASSERT_EQ(part.skin.joints.size(), vertices * qova::kSkinInfluences);
    ASSERT_EQ(part.skin.weights.size(), vertices * qova::kSkinInfluences);
    EXPECT_NEAR(part.to_model[12], kTubePlace.x, 1e-6f);
    EXPECT_NEAR(part.to_model[0] * part.to_model[5] * part.to_model[10], 1.0f, 1e-6f);

    size_t five_bone_vertices = 0;
    for (size_t v = 0; v < vertices; ++v) {
        SCOPED_TRACE("vertex " + std::to_string(v));
        const float* p = &part.positions[3 * v];
        std::map<std::string, float> expected;
        if (is_five_bone_vertex(p)) {
            ++five_bone_vertices; // the strongest four, over their sum 0.95
            for (const char* bone : {"hip", "tip", "knee", "strap_a"})
                expected[bone] = kFiveWeights.at(bone) / 0.95f;
        } else {
            const long ring = std::lround(p[1]);
            if (ring <= 1)
                expected["hip"] = ring == 0 ? 1.0f : 0.5f;
            if (ring >= 1)
                expected["knee"] = ring == 1 ? 0.5f : 1.0f;
        }
        std::map<std::string, float> kept;
        for (int k = 0; k < qova::kSkinInfluences; ++k) {
            const size_t slot = v * qova::kSkinInfluences + size_t(k);
            if (part.skin.weights[slot] == 0.0f)
                continue;
            ASSERT_LT(part.skin.joints[slot], part.skin.joint_names.size());
            kept[part.skin.joint_names[part.skin.joints[slot]]] += part.skin.weights[slot];
        }
        ASSERT_EQ(kept.size(), expected.size()) << ::testing::PrintToString(kept);
        for (const auto& [bone, weight] : expected) {
            ASSERT_EQ(kept.count(bone), 1u) << bone;
            EXPECT_NEAR(kept[bone], weight, 1e-5f) << bone;
        }
    }
    EXPECT_EQ(five_bone_vertices, 1u);
}

// The part posed by the first animation that moves one of its bones, sampled
// a quarter, half and three quarters through its length: keys equal to the
// bind pose give the tube back; one key turning the knee 90 degrees holds for
// the whole clip and puts the top ring at x = -0.5 - y, y = x + 3.5 (worked
// by hand); keys from 0 to 90 over the clip are slerped to 22.5, 45 and 67.5
// degrees.
TEST_P(SkinnedTube, IsPosedByItsAnimation)
{
    const struct {
        const char* name;
        KneeTurns turns;
    } cases[] = {
        {"bind pose", {{0.0, 0.0f}, {10.0, 0.0f}}},
        {"one key", {{0.0, 90.0f}}},
        {"two keys", {{0.0, 0.0f}, {10.0, 90.0f}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        qova::AssimpModelPtr model = read_model(write_tube(dir, c.turns));
        ASSERT_NE(model, nullptr);
        std::vector<std::string> notes;
        const qova::MeshPart part = only_part(*model, &notes);
        EXPECT_TRUE(notes.empty()) << ::testing::PrintToString(notes);
        // The clip that moves the knee as read: "bend", after "sway", which
        // moves no bone (assimp's COLLADA reader makes a file's clips one,
        // named after the first). Its length as read: a format that keeps no
        // length has it from the keys, so a single key gives one pose.
        const aiScene& scene = qova::assimp_scene(*model);
        if (std::strcmp(GetParam().extension, "assbin") == 0) {
            ASSERT_EQ(scene.mNumAnimations, 2u);
            EXPECT_EQ(scene.mAnimations[1]->mDuration, 10.0);
        }
        const aiAnimation* bend = nullptr;
        for (unsigned a = 0; a < scene.mNumAnimations && bend == nullptr; ++a)
            for (unsigned k = 0; k < scene.mAnimations[a]->mNumChannels; ++k)
                if (std::strcmp(scene.mAnimations[a]->mChannels[k]->mNodeName.C_Str(), "knee") == 0)
                    bend = scene.mAnimations[a];
        ASSERT_NE(bend, nullptr);
        EXPECT_STREQ(bend->mName.C_Str(), scene.mNumAnimations == 2 ? "bend" : "sway");
        EXPECT_EQ(part.skin.pose_source, "animation \"" + std::string(bend->mName.C_Str()) + "\"");
        // COLLADA keeps seconds, read back as milliseconds: the keys' times
        // are scaled with the clip's length.
        const double ticks_per_key_tick = bend->mDuration > 0.0 ? bend->mDuration / 10.0 : 1.0;
        const std::vector<double> times = qova::pose_sample_times(0.0, bend->mDuration);
        if (c.turns.size() > 1) {
            ASSERT_EQ(times.size(), size_t(qova::kPoseCount));
        }
        ASSERT_EQ(part.skin.posed.size(), times.size());
        for (size_t pose = 0; pose < times.size(); ++pose) {
            const float degrees = knee_degrees_at(c.turns, times[pose] / ticks_per_key_tick);
            const std::vector<float>& posed = part.skin.posed[pose];
            ASSERT_EQ(posed.size(), part.positions.size());
            for (size_t v = 0; v < posed.size() / 3; ++v) {
                const aiVector3D expected = expected_posed(part, v, degrees);
                EXPECT_TRUE(near(aiVector3D(posed[3 * v], posed[3 * v + 1], posed[3 * v + 2]), expected, 1e-4f))
                    << "pose " << pose << " (" << degrees << " degrees), vertex " << v << " at (" << posed[3 * v]
                    << ", " << posed[3 * v + 1] << ", " << posed[3 * v + 2] << "), expected (" << expected.x << ", "
                    << expected.y << ", " << expected.z << ")";
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, SkinnedTube, ::testing::Values(TubeFormat {"assbin", "assbin", false}, TubeFormat {"collada", "dae", true}),
    [](const ::testing::TestParamInfo<TubeFormat>& info) { return std::string(info.param.extension); });

// Without an animation each bone's node is turned by its seeded rotation
// after its own transform: the same bits on every read; the hip's ring turned
// about the hip (at the origin, the tube standing at x = 2), the knee's rings
// turned about the knee and then, with the knee, about the hip.
aiMatrix3x3 seeded_turn(const qova::MeshPart& part, uint32_t pose, const char* bone)
{
    const auto found = std::find(part.skin.joint_names.begin(), part.skin.joint_names.end(), bone);
    EXPECT_NE(found, part.skin.joint_names.end()) << bone;
    const std::array<float, 4> q = qova::seeded_joint_rotation(pose, uint32_t(found - part.skin.joint_names.begin()));
    return aiQuaternion(q[3], q[0], q[1], q[2]).GetMatrix(); // from x, y, z, w
}

TEST(AssimpModel, SkinWithoutAnimationIsPosedBySeededJointRotations)
{
    ScratchDir dir;
    const std::string input = write_scene(*make_skinned_tube({}), dir.path() + "/tube.assbin");
    qova::AssimpModelPtr first = read_model(input), second = read_model(input);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    const qova::MeshPart part = only_part(*first);
    EXPECT_EQ(part.skin.pose_source, "seeded joint rotations");
    ASSERT_EQ(part.skin.posed.size(), size_t(qova::kPoseCount));
    EXPECT_EQ(part.skin.posed, only_part(*second).skin.posed);

    for (uint32_t pose = 0; pose < qova::kPoseCount; ++pose) {
        SCOPED_TRACE("pose " + std::to_string(pose));
        const aiMatrix3x3 hip = seeded_turn(part, pose, "hip"), knee = seeded_turn(part, pose, "knee");
        const std::vector<float>& posed = part.skin.posed[pose];
        size_t checked = 0;
        for (size_t v = 0; v < posed.size() / 3; ++v) {
            const aiVector3D at(part.positions[3 * v], part.positions[3 * v + 1], part.positions[3 * v + 2]);
            const aiVector3D got(posed[3 * v], posed[3 * v + 1], posed[3 * v + 2]);
            const long ring = std::lround(at.y);
            if (ring == 1)
                continue; // shared
            const aiVector3D expected = ring == 0
                ? hip * (at + kTubePlace) - kTubePlace
                : hip * (kKneePlace + knee * (at + kTubePlace - kKneePlace)) - kTubePlace;
            EXPECT_TRUE(near(got, expected, 1e-4f)) << "vertex " << v;
            EXPECT_GT((got - at).Length(), 1e-3f) << "vertex " << v << " did not move";
            ++checked;
        }
        EXPECT_EQ(checked, 3u * kRingVertices);
    }
}

// Weights the tool cannot use leave the part without a skin, and a node that
// cannot be inverted or bones that name no node leave it unposed; each is a
// note, not a failure, and the part is still read. (assimp's binary format
// keeps no mesh names.)
TEST(AssimpModel, SkinThatCannotBeUsedIsANoteNotAFailure)
{
    const struct {
        const char* name;
        void (*spoil)(aiScene&);
        bool influences_kept;
        const char* note;
    } cases[] = {
        {"a weight not a number", [](aiScene& scene) { scene.mMeshes[0]->mBones[1]->mWeights[3].mWeight = NAN; }, false,
            "mesh 0: its skin is not used (for guarding joints or judging motion): bone 'knee' has a weight that is "
            "not finite"},
        {"a flattened node",
            [](aiScene& scene) {
                const_cast<aiNode*>(find_node(*scene.mRootNode, "tube"))->mTransformation = aiMatrix4x4(
                    1, 0, 0, 2, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1);
            },
            true, "mesh 0: not posed for judging its motion: its node's transform cannot be inverted"},
        {"bones without nodes",
            [](aiScene& scene) {
                for (unsigned b = 0; b < scene.mMeshes[0]->mNumBones; ++b)
                    scene.mMeshes[0]->mBones[b]->mName = "ghost " + std::to_string(b);
            },
            true, "mesh 0: not posed for judging its motion: none of its bones names a node of the scene"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        std::unique_ptr<aiScene> scene = make_skinned_tube({});
        c.spoil(*scene);
        qova::AssimpModelPtr model = read_model(write_scene(*scene, dir.path() + "/tube.assbin"));
        ASSERT_NE(model, nullptr);
        std::vector<std::string> notes;
        const qova::MeshPart part = only_part(*model, &notes);
        EXPECT_EQ(part.positions.size(), 3u * kRings * kRingVertices);
        EXPECT_EQ(part.skin.empty(), !c.influences_kept);
        EXPECT_EQ(part.skin.weights.empty(), !c.influences_kept);
        EXPECT_TRUE(part.skin.posed.empty());
        EXPECT_TRUE(part.skin.pose_source.empty());
        EXPECT_EQ(notes, std::vector<std::string> {c.note});
    }
}

} // namespace

namespace {

std::vector<unsigned char> bytes_of(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put_u32(std::vector<unsigned char>& out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

} // namespace

// assimp's glTF exporter leaves heap contents in the buffer bytes between
// streams (a skin's joints reserved as floats, stored as 16-bit integers):
// after writing, the bytes no view covers are zero, in a GLB's binary chunk
// and in a .gltf's .bin, and every byte a view covers is as it was.
TEST(AssimpModel, BufferBytesNoViewCoversAreClearedAfterWriting)
{
    ScratchDir dir;
    const std::string views = R"("bufferViews":[{"buffer":0,"byteOffset":0,"byteLength":4},)"
                              R"({"buffer":0,"byteOffset":12,"byteLength":4}])";
    const std::vector<unsigned char> junk(20, 0xAB);
    std::vector<unsigned char> expected = junk;
    std::fill(expected.begin() + 4, expected.begin() + 12, 0);
    std::fill(expected.begin() + 16, expected.end(), 0);

    std::string text = R"({"asset":{"version":"2.0"},"buffers":[{"byteLength":20}],)" + views + "}";
    text.resize(qova::round_up(text.size(), 4), ' ');
    std::vector<unsigned char> glb;
    put_u32(glb, 0x46546C67);
    put_u32(glb, 2);
    put_u32(glb, uint32_t(12 + 8 + text.size() + 8 + junk.size()));
    put_u32(glb, uint32_t(text.size()));
    put_u32(glb, 0x4E4F534A);
    glb.insert(glb.end(), text.begin(), text.end());
    put_u32(glb, uint32_t(junk.size()));
    put_u32(glb, 0x004E4942);
    const size_t bin_start = glb.size();
    glb.insert(glb.end(), junk.begin(), junk.end());
    const std::filesystem::path glb_path = dir.path() + "/model.glb";
    std::ofstream(glb_path, std::ios::binary).write(reinterpret_cast<const char*>(glb.data()), std::streamsize(glb.size()));

    std::string problem;
    ASSERT_TRUE(qova::assimp_internal::clear_unviewed_bytes(glb_path, true, &problem)) << problem;
    const std::vector<unsigned char> cleared = bytes_of(glb_path);
    ASSERT_EQ(cleared.size(), glb.size());
    EXPECT_TRUE(std::equal(cleared.begin(), cleared.begin() + std::ptrdiff_t(bin_start), glb.begin()));
    EXPECT_EQ(std::vector<unsigned char>(cleared.begin() + std::ptrdiff_t(bin_start), cleared.end()), expected);

    const std::string gltf = R"({"asset":{"version":"2.0"},"buffers":[{"uri":"model.bin","byteLength":20}],)" + views + "}";
    const std::filesystem::path gltf_path = dir.path() + "/model.gltf";
    std::ofstream(gltf_path) << gltf;
    std::ofstream(dir.path() + "/model.bin", std::ios::binary).write(reinterpret_cast<const char*>(junk.data()), std::streamsize(junk.size()));
    ASSERT_TRUE(qova::assimp_internal::clear_unviewed_bytes(gltf_path, false, &problem)) << problem;
    EXPECT_EQ(bytes_of(dir.path() + "/model.bin"), expected);

    // A buffer the document names but that is not there is one line naming it.
    std::ofstream(gltf_path) << R"({"buffers":[{"uri":"gone.bin","byteLength":4}]})";
    EXPECT_FALSE(qova::assimp_internal::clear_unviewed_bytes(gltf_path, false, &problem));
    EXPECT_NE(problem.find("gone.bin"), std::string::npos) << problem;
}
