// qova-lod-mesh from the outside: mesh files in, LOD files and a preview out,
// and one clear line with nothing left at OUTPUT when anything goes wrong.
#include "child_process.h"
#include "js_peer.h"
#include "synthetic_mesh.h"

#include <assimp/Importer.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <png.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <tuple>

namespace {

namespace fs = std::filesystem;
using qova::testing::ScratchDir;

qova::ChildResult run_tool(const std::vector<std::string>& arguments)
{
    qova::ChildOptions options;
    options.arguments = arguments;
    qova::ChildResult run = qova::run_child(QOVA_MESH_TOOL_PATH, {}, options);
    EXPECT_TRUE(run.started) << run.error;
    return run;
}

// Appends `mesh` (a capsule with normals and UVs) as OBJ object `name` (none:
// the importer's default name), moved by x_offset along x; `first_vertex` is
// the OBJ number of its first vertex.
void append_obj(std::ostringstream& obj, const qova::LodMesh& mesh, const char* name, float x_offset,
    uint32_t first_vertex)
{
    obj.precision(9);
    if (name != nullptr)
        obj << "o " << name << '\n';
    for (uint32_t v = 0; v < mesh.vertex_count(); ++v) {
        const float* p = &mesh.positions[3 * v];
        const float* a = &mesh.attributes[size_t(mesh.attribute_count) * v];
        obj << "v " << p[0] + x_offset << ' ' << p[1] << ' ' << p[2] << "\nvn " << a[0] << ' ' << a[1] << ' ' << a[2]
            << "\nvt " << a[3] << ' ' << a[4] << '\n';
    }
    for (size_t t = 0; t < mesh.indices.size(); t += 3) {
        obj << 'f';
        for (int c = 0; c < 3; ++c) {
            const uint32_t i = mesh.indices[t + c] + first_vertex;
            obj << ' ' << i << '/' << i << '/' << i;
        }
        obj << '\n';
    }
}

std::string write_text(const std::string& path, const std::string& text)
{
    EXPECT_TRUE(qova::testing::write_file(path, text.data(), text.size())) << path;
    return path;
}

// A capsule as an OBJ file with normals and UVs, one index triple per corner.
std::string write_capsule_obj(const std::string& dir, uint32_t segments, uint32_t rings)
{
    std::ostringstream obj;
    append_obj(obj, qova::make_capsule_mesh(segments, rings, 5), nullptr, 0.0f, 1);
    return write_text(dir + "/capsule.obj", obj.str());
}

struct Imported {
    size_t triangles = 0;
    std::set<std::tuple<float, float, float>> positions; // of the vertices the triangles use
};

bool import_mesh(const std::string& path, Imported& out)
{
    Assimp::Importer importer;
    const aiScene* scene = importer.ReadFile(path, aiProcess_Triangulate | aiProcess_JoinIdenticalVertices);
    if (scene == nullptr)
        return false;
    for (unsigned m = 0; m < scene->mNumMeshes; ++m) {
        const aiMesh& mesh = *scene->mMeshes[m];
        for (unsigned f = 0; f < mesh.mNumFaces; ++f) {
            if (mesh.mFaces[f].mNumIndices != 3)
                continue;
            ++out.triangles;
            for (int c = 0; c < 3; ++c) {
                const aiVector3D& p = mesh.mVertices[mesh.mFaces[f].mIndices[c]];
                out.positions.insert({p.x, p.y, p.z});
            }
        }
    }
    return true;
}

class RoundTrip : public ::testing::TestWithParam<const char*> {};

TEST_P(RoundTrip, KeepsTheVerticesAndTheRequestedShareOfTriangles)
{
    ScratchDir dir;
    const std::string input = write_capsule_obj(dir.path(), 40, 30);
    const std::string output = dir.path() + "/lod." + GetParam();

    const qova::ChildResult run = run_tool({"--ratio", "0.25", "--target-error", "0.5", input, output});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_TRUE(run.err.empty()) << run.err;
    EXPECT_NE(std::string(run.out.begin(), run.out.end()).find("-> 600 triangles"), std::string::npos)
        << std::string(run.out.begin(), run.out.end());

    Imported before, after;
    ASSERT_TRUE(import_mesh(input, before));
    ASSERT_TRUE(import_mesh(output, after)) << "the output does not read back";
    EXPECT_EQ(before.triangles, 2400u);
    EXPECT_EQ(after.triangles, 600u);
    // Only the index list changed: every vertex the LOD uses is an input vertex. Binary
    // formats carry it bit for bit; OBJ is text, which assimp's float parser reads back
    // to within a few units in the last place.
    const bool text = std::string(GetParam()) == "obj";
    for (const auto& position : after.positions) {
        if (!text) {
            EXPECT_EQ(before.positions.count(position), 1u);
            continue;
        }
        float nearest = 1.0f;
        for (const auto& candidate : before.positions)
            nearest = std::min(nearest,
                std::max({std::fabs(std::get<0>(candidate) - std::get<0>(position)),
                    std::fabs(std::get<1>(candidate) - std::get<1>(position)),
                    std::fabs(std::get<2>(candidate) - std::get<2>(position))}));
        EXPECT_LT(nearest, 1e-6f);
    }
    EXPECT_GT(after.positions.size(), 100u);
}

INSTANTIATE_TEST_SUITE_P(Formats, RoundTrip, ::testing::Values("obj", "ply", "glb", "gltf"));

// Two meshes of different sizes run as separate filters at once; each must get its own result back.
TEST(MeshTool, EveryMeshGetsItsOwnLod)
{
    ScratchDir dir;
    const qova::LodMesh small = qova::make_capsule_mesh(12, 10, 5), large = qova::make_capsule_mesh(40, 30, 5);
    std::ostringstream obj;
    append_obj(obj, small, "small", 0.0f, 1);
    append_obj(obj, large, "large", 2.0f, 1 + small.vertex_count());
    const std::string input = write_text(dir.path() + "/two.obj", obj.str()), output = dir.path() + "/two_lod.glb";

    const qova::ChildResult run = run_tool({"--ratio", "0.5", "--target-error", "1", input, output});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    const std::string printed(run.out.begin(), run.out.end());
    EXPECT_NE(printed.find("small: 240 -> 120 triangles"), std::string::npos) << printed;
    EXPECT_NE(printed.find("large: 2400 -> 1200 triangles"), std::string::npos) << printed;

    Assimp::Importer importer;
    const aiScene* scene = importer.ReadFile(output, 0);
    ASSERT_NE(scene, nullptr);
    ASSERT_EQ(scene->mNumMeshes, 2u);
    for (unsigned m = 0; m < 2; ++m) {
        const aiMesh& mesh = *scene->mMeshes[m];
        const bool is_small = std::string(mesh.mName.C_Str()) == "small";
        EXPECT_EQ(mesh.mNumFaces, is_small ? 120u : 1200u) << mesh.mName.C_Str();
        // Its own vertices: the small capsule sits at x in [-0.25, 0.25], the large one at [1.75, 2.25].
        for (unsigned f = 0; f < mesh.mNumFaces; ++f)
            for (unsigned c = 0; c < mesh.mFaces[f].mNumIndices; ++c)
                EXPECT_EQ(mesh.mVertices[mesh.mFaces[f].mIndices[c]].x > 1.0f, !is_small);
    }
}

bool read_png(const std::string& path, uint32_t& width, uint32_t& height, std::vector<unsigned char>& rgb)
{
    png_image image;
    std::memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return false;
    image.format = PNG_FORMAT_RGB;
    rgb.resize(PNG_IMAGE_SIZE(image));
    width = image.width;
    height = image.height;
    return png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr) != 0;
}

TEST(MeshTool, PreviewShowsBothMeshes)
{
    ScratchDir dir;
    const std::string input = write_capsule_obj(dir.path(), 40, 30);
    const std::string preview = dir.path() + "/preview.png";
    const qova::ChildResult run = run_tool({"--preview", preview, "--regularize", input, dir.path() + "/lod.obj"});
    ASSERT_EQ(run.exit_status, 0) << run.err;

    uint32_t width = 0, height = 0;
    std::vector<unsigned char> rgb;
    ASSERT_TRUE(read_png(preview, width, height, rgb));
    EXPECT_EQ(width, 1280u);
    EXPECT_EQ(height, 720u);
    // Each half has a mesh drawn on it: many pixels unlike the background, in several shades.
    const unsigned char* background = rgb.data();
    for (uint32_t half = 0; half < 2; ++half) {
        size_t drawn = 0;
        std::set<int> shades;
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = half * width / 2; x < (half + 1) * width / 2; ++x) {
                const unsigned char* p = &rgb[(size_t(y) * width + x) * 3];
                if (std::memcmp(p, background, 3) != 0) {
                    ++drawn;
                    shades.insert(p[0] << 16 | p[1] << 8 | p[2]);
                }
            }
        EXPECT_GT(drawn, size_t(width) * height / 40) << "half " << half;
        EXPECT_GT(shades.size(), 20u) << "half " << half;
    }
}

struct ErrorCase {
    const char* name;
    // Given a scratch folder, the arguments; and what the line must say.
    std::function<std::vector<std::string>(const std::string&)> arguments;
    const char* message_part;
};

void PrintTo(const ErrorCase& c, std::ostream* out)
{
    *out << c.name;
}

std::vector<ErrorCase> error_cases()
{
    return {
        {"missing_input", [](const std::string& d) { return std::vector<std::string> {d + "/none.obj", d + "/out.obj"}; },
            "cannot read"},
        {"unsupported_input",
            [](const std::string& d) {
                return std::vector<std::string> {write_text(d + "/notes.xyz", "not a mesh\n"), d + "/out.obj"};
            },
            "cannot import"},
        {"no_triangles",
            [](const std::string& d) {
                return std::vector<std::string> {
                    write_text(d + "/lines.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nl 1 2\nl 2 3\n"), d + "/out.obj"};
            },
            "lines.obj has no triangles"},
        {"output_folder_missing",
            [](const std::string& d) { return std::vector<std::string> {write_capsule_obj(d, 8, 6), d + "/no/out.obj"}; },
            "cannot write"},
        {"output_format_unknown",
            [](const std::string& d) { return std::vector<std::string> {write_capsule_obj(d, 8, 6), d + "/out.xyz"}; },
            "cannot write '.xyz' files"},
        {"filter_fails",
            [](const std::string& d) {
                const std::string filter = write_text(d + "/failing-filter",
                    "#!/bin/sh\ncat >/dev/null\necho 'qova-character-lod: positions must be finite' >&2\nexit 2\n");
                fs::permissions(filter, fs::perms::owner_all);
                return std::vector<std::string> {"--filter", filter, write_capsule_obj(d, 8, 6), d + "/out.obj"};
            },
            "defaultobject: qova-character-lod: positions must be finite"},
        {"filter_missing",
            [](const std::string& d) {
                return std::vector<std::string> {"--filter", d + "/nothing", write_capsule_obj(d, 8, 6), d + "/out.obj"};
            },
            "cannot run"},
        {"bad_ratio",
            [](const std::string& d) {
                return std::vector<std::string> {"--ratio", "0", write_capsule_obj(d, 8, 6), d + "/out.obj"};
            },
            "--ratio takes"},
    };
}

class ToolError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ToolError, OneLineAndNothingLeftAtOutput)
{
    ScratchDir dir;
    const std::vector<std::string> arguments = GetParam().arguments(dir.path());
    const std::set<fs::path> before(fs::directory_iterator(dir.path()), fs::directory_iterator());

    const qova::ChildResult run = run_tool(arguments);
    EXPECT_NE(run.exit_status, 0);
    EXPECT_EQ(run.term_signal, 0);
    EXPECT_EQ(run.err.rfind("qova-lod-mesh: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(GetParam().message_part), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;

    // Nothing new in the folder: no output, no side file, no staging folder.
    const std::set<fs::path> after(fs::directory_iterator(dir.path()), fs::directory_iterator());
    EXPECT_EQ(after, before);
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolError, ::testing::ValuesIn(error_cases()),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

} // namespace
