// qova-lod-mesh from the outside: mesh files in, LOD files and a preview out,
// and one clear line with nothing left at OUTPUT when anything goes wrong.
#include "child_process.h"
#include "js_peer.h"
#include "lod_wire.h"
#include "obj_text.h"
#include "synthetic_mesh.h"
#include "tool_runs.h"

#include <assimp/Importer.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <png.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <map>
#include <thread>
#include <tuple>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using qova::testing::ScratchDir;
using qova::testing::append_obj;
using qova::testing::ended_within;
using qova::testing::run_tool;
using qova::testing::stdout_of;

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

    // --exact: the level keeps LOD0's vertices as they are (by default they move).
    const qova::ChildResult run = run_tool({"--exact", "--ratio", "0.25", "--target-error", "0.5", input, output});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_TRUE(run.err.empty()) << run.err;
    EXPECT_NE(stdout_of(run).find("-> 600 triangles"), std::string::npos) << stdout_of(run);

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
    const std::string printed = stdout_of(run);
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

// A capsule and beside it an open six-triangle pole, which the simplifier
// leaves nothing of below a third of its triangles.
std::string write_capsule_and_pole_obj(const std::string& dir)
{
    std::ostringstream obj;
    const qova::LodMesh capsule = qova::make_capsule_mesh(24, 16, 5);
    append_obj(obj, capsule, "capsule", 0.0f, 1);
    obj << "o pole\n";
    for (float y : {0.0f, 5.0f})
        obj << "v 3 " << y << " 0\nv 3.1 " << y << " 0\nv 3.05 " << y << " 0.08\n";
    const uint32_t base = capsule.vertex_count() + 1;
    for (uint32_t k = 0; k < 3; ++k) {
        const uint32_t a = base + k, b = base + (k + 1) % 3;
        obj << "f " << a << " " << b << " " << b + 3 << "\nf " << a << " " << b + 3 << " " << a + 3 << "\n";
    }
    return write_text(dir + "/pole.obj", obj.str());
}

// The triangles of the mesh named `name` in a file assimp reads; -1 if none.
long triangles_of_mesh(const std::string& path, const std::string& name)
{
    Assimp::Importer importer;
    const aiScene* scene = importer.ReadFile(path, 0);
    for (unsigned m = 0; scene != nullptr && m < scene->mNumMeshes; ++m)
        if (std::string(scene->mMeshes[m]->mName.C_Str()) == name)
            return long(scene->mMeshes[m]->mNumFaces);
    return -1;
}

TEST(MeshTool, APartThatWouldVanishKeepsItsPreviousLevel)
{
    struct Case {
        std::vector<std::string> arguments;
        std::string output;
        std::vector<std::string> lines;
        std::string checked_file; // where the pole's triangles are counted
        long pole_triangles;
    };
    const std::vector<Case> cases = {
        {{"--ratio", "0.25"}, "lod.obj",
            {"pole: 6 triangles, kept as it was (the simplifier would leave no triangle at 25%)",
                "note: pole would vanish: the simplifier leaves no triangle of it at 25%, so it keeps its 6 triangles",
                "1 mesh stopped short of 25%"},
            "lod.obj", 6},
        // Only the last level vanishes: it keeps the one before.
        {{"--lods", "0.5,0.25", "--split"}, "lod.obj",
            {"pole LOD1: 6 -> 2 triangles", "pole LOD2: 2 triangles, kept as LOD1",
                "note: pole LOD2 would vanish: the simplifier leaves no triangle of it at 25%, so it keeps LOD1's 2 "
                "triangles"},
            "lod_LOD2.obj", 2},
        // Vanishing from the first level on: LOD0's triangles all the way down.
        {{"--lods", "0.25,0.1"}, "lod.glb",
            {"pole LOD1: 6 triangles, kept as it was", "pole LOD2: 6 triangles, kept as LOD1"}, "", 0},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        std::vector<std::string> arguments = c.arguments;
        arguments.push_back(write_capsule_and_pole_obj(dir.path()));
        arguments.push_back(dir.path() + "/" + c.output);
        const qova::ChildResult run = run_tool(arguments);
        ASSERT_EQ(run.exit_status, 0) << c.arguments[1] << ": " << run.err;
        const std::string printed = stdout_of(run);
        for (const std::string& line : c.lines)
            EXPECT_NE(printed.find(line), std::string::npos) << line << "\n" << printed;
        if (!c.checked_file.empty()) {
            EXPECT_EQ(triangles_of_mesh(dir.path() + "/" + c.checked_file, "pole"), c.pole_triangles) << c.arguments[1];
        }
    }
}

// With --drop-vanishing the pole leaves the levels it would vanish from: no
// node draws it there, so the OBJ has no such group; the levels it keeps
// triangles at stay as they were.
TEST(MeshTool, DropVanishingLeavesThePartOut)
{
    struct Case {
        std::vector<std::string> arguments;
        std::string output;
        std::vector<std::pair<std::string, long>> pole_triangles; // mesh name in the output, triangles (-1: none)
        std::string line;
    };
    const std::vector<Case> cases = {
        {{"--ratio", "0.25"}, "lod.obj", {{"pole", -1}}, "pole: left out (the simplifier would leave no triangle at 25%)"},
        {{"--lods", "0.5,0.25"}, "chain.obj", {{"pole_LOD0", 6}, {"pole_LOD1", 2}, {"pole_LOD2", -1}},
            "pole LOD2: left out (the simplifier would leave no triangle at 25%)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        ScratchDir dir;
        std::vector<std::string> arguments = {"--drop-vanishing"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        arguments.push_back(write_capsule_and_pole_obj(dir.path()));
        arguments.push_back(dir.path() + "/" + c.output);
        const qova::ChildResult run = run_tool(arguments);
        ASSERT_EQ(run.exit_status, 0) << run.err;
        EXPECT_NE(stdout_of(run).find(c.line), std::string::npos) << stdout_of(run);
        EXPECT_NE(stdout_of(run).find("so it is left out (--drop-vanishing)"), std::string::npos);
        for (const auto& [name, triangles] : c.pole_triangles)
            EXPECT_EQ(triangles_of_mesh(dir.path() + "/" + c.output, name), triangles) << name;
        EXPECT_GT(triangles_of_mesh(dir.path() + "/" + c.output, c.pole_triangles.size() == 1 ? "capsule" : "capsule_LOD2"), 0);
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

// Every entry under a folder with its kind, size and modification time, so
// that "nothing changed" means nothing: no file added, removed or rewritten.
std::map<std::string, std::string> snapshot(const std::string& dir)
{
    std::map<std::string, std::string> entries;
    std::error_code error;
    for (fs::recursive_directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        struct stat info {};
        if (lstat(it->path().c_str(), &info) != 0)
            continue;
        entries[it->path().lexically_relative(dir).string()] = std::to_string(info.st_mode) + " " +
            std::to_string(info.st_size) + " " + std::to_string(info.st_mtim.tv_sec) + "." +
            std::to_string(info.st_mtim.tv_nsec);
    }
    return entries;
}

std::vector<std::string> staging_left(const std::string& dir)
{
    std::vector<std::string> left;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().rfind(".qova-lod-mesh-", 0) == 0)
            left.push_back(entry.path().string());
    return left;
}

std::string write_script(const std::string& path, const std::string& body)
{
    write_text(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

// A filter stand-in that takes the request and answers with `response`.
std::string answering_filter(const std::string& dir, const char* name, const std::vector<unsigned char>& response)
{
    const std::string bytes = dir + "/" + name + ".response";
    EXPECT_TRUE(qova::testing::write_file(bytes, response.data(), response.size()));
    return write_script(dir + "/" + name, "cat >/dev/null\ncat '" + bytes + "'\n");
}

std::vector<unsigned char> response_with(const std::vector<uint32_t>& indices)
{
    return qova::encode_response(qova::kLodFormatVersion, uint32_t(indices.size()), 0.0f, indices);
}

// A quad as glTF 2.0, its positions and indices in `buffer_uri` beside it.
// With `image_uri`, a material's texture names that file (written too, at
// its path below `dir`). `last_index` above 3 points past the 4 vertices.
std::string write_quad_gltf(const std::string& dir, const std::string& name, const std::string& buffer_uri,
    const std::string& image_uri = "", uint16_t last_index = 3)
{
    const float positions[12] = {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0};
    const uint16_t indices[6] = {0, 1, 2, 1, last_index, 2};
    std::string buffer(sizeof(positions) + sizeof(indices), '\0');
    std::memcpy(buffer.data(), positions, sizeof(positions));
    std::memcpy(buffer.data() + sizeof(positions), indices, sizeof(indices));
    fs::create_directories(fs::path(dir + "/" + buffer_uri).parent_path());
    write_text(dir + "/" + buffer_uri, buffer);
    std::string material;
    if (!image_uri.empty()) {
        fs::create_directories(fs::path(dir + "/" + image_uri).parent_path());
        write_text(dir + "/" + image_uri, "texture bytes, copied as they are");
        material = R"(,"materials":[{"pbrMetallicRoughness":{"baseColorTexture":{"index":0}}}],)"
                   R"("textures":[{"source":0}],"images":[{"uri":")" + image_uri + "\"}]";
    }
    const std::string json = R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[0]}],"nodes":[{"mesh":0}],)"
        R"("meshes":[{"name":"quad","primitives":[{"attributes":{"POSITION":0},"indices":1)" +
        std::string(image_uri.empty() ? "" : R"(,"material":0)") + R"(}]}],)"
        R"("accessors":[{"bufferView":0,"componentType":5126,"count":4,"type":"VEC3","min":[0,0,0],"max":[1,1,0]},)"
        R"({"bufferView":1,"componentType":5123,"count":6,"type":"SCALAR"}],)"
        R"("bufferViews":[{"buffer":0,"byteOffset":0,"byteLength":48,"target":34962},)"
        R"({"buffer":0,"byteOffset":48,"byteLength":12,"target":34963}],)"
        R"("buffers":[{"uri":")" + buffer_uri + R"(","byteLength":60}])" + material + "}";
    return write_text(dir + "/" + name, json);
}

// A small capsule as OBJ at `path`, its first lines `header` (mtllib, usemtl).
std::string write_obj_with(const std::string& path, const std::string& header)
{
    std::ostringstream obj;
    obj << header;
    append_obj(obj, qova::make_capsule_mesh(8, 6, 5), nullptr, 0.0f, 1);
    fs::create_directories(fs::path(path).parent_path());
    return write_text(path, obj.str());
}

// A textured OBJ in `dir`: model.obj, model.mtl and skin.png.
std::string write_textured_obj(const std::string& dir)
{
    write_text((fs::create_directories(dir), dir + "/model.mtl"), "newmtl skin\nKd 1 1 1\nmap_Kd skin.png\n");
    write_text(dir + "/skin.png", "texture bytes, copied as they are");
    return write_obj_with(dir + "/model.obj", "mtllib model.mtl\nusemtl skin\n");
}

// The 8 x 6 capsule the failure cases use: 96 triangles.
constexpr uint32_t kSmallTriangles = 96;

struct ErrorCase {
    const char* name;
    // Given a scratch folder, makes what the case needs and returns the arguments.
    std::function<std::vector<std::string>(const std::string&)> arguments;
    const char* message_part;
};

void PrintTo(const ErrorCase& c, std::ostream* out)
{
    *out << c.name;
}

// The options given, a small capsule as INPUT, then OUTPUT.
std::vector<std::string> capsule_to(const std::string& d, const std::string& output,
    std::vector<std::string> options = {})
{
    options.push_back(write_capsule_obj(d, 8, 6));
    options.push_back(output);
    return options;
}

std::vector<ErrorCase> error_cases()
{
    using Arguments = std::vector<std::string>;
    return {
        {"missing_input", [](const std::string& d) { return Arguments {d + "/none.obj", d + "/out.obj"}; },
            "none.obj: no such file"},
        {"input_is_a_folder",
            [](const std::string& d) {
                fs::create_directory(d + "/model.obj");
                return Arguments {d + "/model.obj", d + "/out.obj"};
            },
            "model.obj: it is a folder, not a model file"},
        {"unsupported_input",
            [](const std::string& d) { return Arguments {write_text(d + "/notes.xyz", "not a mesh\n"), d + "/out.obj"}; },
            "cannot import"},
        {"no_triangles",
            [](const std::string& d) {
                return Arguments {write_text(d + "/lines.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nl 1 2\nl 2 3\n"), d + "/out.obj"};
            },
            "lines.obj has no triangles"},
        {"output_is_input",
            [](const std::string& d) { return Arguments {write_capsule_obj(d, 8, 6), d + "/capsule.obj"}; }, "is INPUT"},
        {"output_is_input_through_a_symlink",
            [](const std::string& d) {
                const std::string input = write_capsule_obj(d, 8, 6);
                fs::create_symlink(input, d + "/link.obj");
                return Arguments {input, d + "/link.obj"};
            },
            "is INPUT"},
        {"output_is_input_through_a_hard_link",
            [](const std::string& d) {
                const std::string input = write_capsule_obj(d, 8, 6);
                fs::create_hard_link(input, d + "/same.obj");
                return Arguments {input, d + "/same.obj"};
            },
            "is INPUT"},
        {"output_is_input_by_another_path",
            [](const std::string& d) {
                fs::create_directory(d + "/sub");
                return Arguments {write_capsule_obj(d, 8, 6), d + "/sub/../capsule.obj"};
            },
            "is INPUT"},
        {"output_is_a_folder",
            [](const std::string& d) {
                fs::create_directory(d + "/out.obj");
                write_text(d + "/out.mtl", "newmtl kept\n");
                return capsule_to(d, d + "/out.obj");
            },
            "out.obj: it is a folder"},
        {"output_folder_missing", [](const std::string& d) { return capsule_to(d, d + "/no/out.obj"); },
            "no such folder"},
        // Under a regular file: no one, root included, can create anything there.
        {"output_folder_is_a_file",
            [](const std::string& d) {
                write_text(d + "/plain.txt", "text\n");
                return capsule_to(d, d + "/plain.txt/out.obj");
            },
            "plain.txt is not a folder"},
        {"output_format_unknown", [](const std::string& d) { return capsule_to(d, d + "/out.xyz"); },
            "cannot write '.xyz' files"},
        {"preview_is_output",
            [](const std::string& d) {
                return Arguments {"--preview", d + "/out.obj", write_capsule_obj(d, 8, 6), d + "/out.obj"};
            },
            "is OUTPUT"},
        {"preview_is_input",
            [](const std::string& d) {
                const std::string input = write_capsule_obj(d, 8, 6);
                return Arguments {"--preview", input, input, d + "/out.obj"};
            },
            "is INPUT"},
        {"preview_is_a_folder",
            [](const std::string& d) {
                fs::create_directory(d + "/picture.png");
                return Arguments {"--preview", d + "/picture.png", write_capsule_obj(d, 8, 6), d + "/out.obj"};
            },
            "picture.png: it is a folder"},
        // What stands at OUTPUT, the preview or the report and is no regular
        // file is never replaced by one.
        {"output_is_a_fifo",
            [](const std::string& d) {
                mkfifo((d + "/out.obj").c_str(), 0600);
                return capsule_to(d, d + "/out.obj");
            },
            "out.obj: it is a FIFO, not a regular file"},
        {"output_is_dev_null", [](const std::string& d) { return capsule_to(d, "/dev/null"); },
            "cannot write /dev/null: it is a character device, not a regular file"},
        {"preview_is_a_fifo",
            [](const std::string& d) {
                mkfifo((d + "/picture.png").c_str(), 0600);
                return capsule_to(d, d + "/out.obj", {"--preview", d + "/picture.png"});
            },
            "picture.png: it is a FIFO, not a regular file"},
        {"report_is_dev_null", [](const std::string& d) { return capsule_to(d, d + "/out.obj", {"--report", "/dev/null"}); },
            "cannot write the report /dev/null: it is not a regular file"},
        {"report_is_a_fifo",
            [](const std::string& d) {
                mkfifo((d + "/run.json").c_str(), 0600);
                return capsule_to(d, d + "/out.obj", {"--report", d + "/run.json"});
            },
            "run.json: it is not a regular file"},
        // The report is written after the model: never over one of its files.
        {"report_is_the_output_buffer",
            [](const std::string& d) {
                return Arguments {"--report", d + "/lod.bin", write_quad_gltf(d + "/in", "in.gltf", "in.bin"),
                    d + "/lod.gltf"};
            },
            "/lod.bin is one of OUTPUT's own files: give it a file of its own"},
        // Only regular files are read: a FIFO beside the model would never end.
        {"materials_are_a_fifo",
            [](const std::string& d) {
                mkfifo((d + "/m.mtl").c_str(), 0600);
                return Arguments {write_obj_with(d + "/m.obj", "mtllib m.mtl\nusemtl skin\n"), d + "/out.obj"};
            },
            "m.mtl, which is not a regular file"},
        {"gltf_buffer_is_a_fifo",
            [](const std::string& d) {
                const std::string input = write_quad_gltf(d, "in.gltf", "in.bin");
                fs::remove(d + "/in.bin");
                mkfifo((d + "/in.bin").c_str(), 0600);
                return Arguments {input, d + "/out.gltf"};
            },
            "not a regular file"},
        {"gltf_buffer_is_a_fifo_to_another_format",
            [](const std::string& d) {
                const std::string input = write_quad_gltf(d, "in.gltf", "in.bin");
                fs::remove(d + "/in.bin");
                mkfifo((d + "/in.bin").c_str(), 0600);
                return Arguments {input, d + "/out.obj"};
            },
            "not a regular file"},
        {"filter_fails",
            [](const std::string& d) {
                const std::string filter = write_script(
                    d + "/failing-filter", "cat >/dev/null\necho 'qova-character-lod: positions must be finite' >&2\nexit 2\n");
                return Arguments {"--filter", filter, write_capsule_obj(d, 8, 6), d + "/out.obj"};
            },
            "defaultobject: qova-character-lod: positions must be finite"},
        {"filter_missing",
            [](const std::string& d) {
                return Arguments {"--filter", d + "/nothing", write_capsule_obj(d, 8, 6), d + "/out.obj"};
            },
            "cannot run"},
        {"filter_answers_more_triangles_than_the_mesh",
            [](const std::string& d) {
                const std::vector<uint32_t> indices(3 * (kSmallTriangles + 1), 0);
                const std::string filter = answering_filter(d, "too-many", response_with(indices));
                return Arguments {"--filter", filter, write_capsule_obj(d, 8, 6), d + "/out.obj"};
            },
            "defaultobject: the filter's response is longer than the 1172 bytes"},
        {"filter_answers_an_index_past_the_vertices",
            [](const std::string& d) {
                const std::string filter = answering_filter(d, "past", response_with({0, 1, 1000}));
                return Arguments {"--filter", filter, write_capsule_obj(d, 8, 6), d + "/out.obj"};
            },
            "defaultobject: the filter's response is malformed: response has an index not below the vertex count"},
        {"filter_answers_endlessly",
            [](const std::string& d) { return Arguments {"--filter", "/usr/bin/yes", write_capsule_obj(d, 8, 6), d + "/out.obj"}; },
            "the filter's response is longer than"},
        {"filter_never_ends",
            [](const std::string& d) {
                const std::string filter = write_script(d + "/stuck", "cat >/dev/null\nsleep 60\n");
                return Arguments {"--timeout", "1", "--filter", filter, write_capsule_obj(d, 8, 6), d + "/out.obj"};
            },
            "defaultobject: the filter did not finish within 1 s (--timeout) and was ended"},
        // Nothing written may replace a file the input was read from: side
        // files, and a split chain's level files, checked like OUTPUT itself.
        {"output_buffer_is_the_input_buffer",
            [](const std::string& d) { return Arguments {write_quad_gltf(d, "in.gltf", "lod.bin"), d + "/lod.gltf"}; },
            "lod.bin: it is a file INPUT reads"},
        {"output_materials_are_the_input_materials",
            [](const std::string& d) {
                write_text(d + "/lod.mtl", "newmtl skin\nKd 1 0 0\n");
                return Arguments {write_obj_with(d + "/hi.obj", "mtllib lod.mtl\nusemtl skin\n"), d + "/lod.obj"};
            },
            "lod.mtl: it is a file INPUT reads"},
        {"split_level_buffer_is_the_input_buffer",
            [](const std::string& d) {
                return Arguments {"--lods", "0.5,0.25", "--split", write_quad_gltf(d, "in.gltf", "lod_LOD2.bin"),
                    d + "/lod.gltf"};
            },
            "lod_LOD2.bin: it is a file INPUT reads"},
        {"preview_is_a_texture_the_input_reads",
            [](const std::string& d) {
                return Arguments {"--preview", d + "/skin.png", write_quad_gltf(d, "in.gltf", "in.bin", "skin.png"),
                    d + "/lod.gltf"};
            },
            "skin.png is a file INPUT reads (skin.png)"},
        {"preview_is_a_texture_the_output_copies",
            [](const std::string& d) {
                return Arguments {"--preview", d + "/skin.png", write_textured_obj(d + "/in"), d + "/lod.obj"};
            },
            "skin.png is one of OUTPUT's own files"},
        // Whatever the format, a model reads nothing outside its own folder.
        {"materials_outside_the_model_folder",
            [](const std::string& d) {
                write_text(d + "/outside.mtl", "newmtl skin\nKd 1 0 0\n");
                return Arguments {write_obj_with(d + "/m/esc.obj", "mtllib ../outside.mtl\nusemtl skin\n"),
                    d + "/out.obj"};
            },
            "m/../outside.mtl, which leads outside the model's folder"},
        {"materials_through_a_link_out_of_the_model_folder",
            [](const std::string& d) {
                write_text(d + "/outside.mtl", "newmtl skin\nKd 1 0 0\n");
                const std::string input = write_obj_with(d + "/m/link.obj", "mtllib link.mtl\nusemtl skin\n");
                fs::create_symlink("../outside.mtl", d + "/m/link.mtl");
                return Arguments {input, d + "/out.obj"};
            },
            "m/link.mtl, which leads outside the model's folder"},
        {"gltf_buffer_outside_the_model_folder_to_another_format",
            [](const std::string& d) {
                write_quad_gltf(d, "good.gltf", "outside.bin");
                return Arguments {write_quad_gltf(d + "/a/b", "esc.gltf", "../../outside.bin"), d + "/out.dae"};
            },
            "\"../../outside.bin\" leaves the model's folder"},
        // glTF to another format is held to the glTF reader's checks.
        {"gltf_index_past_the_vertices_to_another_format",
            [](const std::string& d) { return Arguments {write_quad_gltf(d, "in.gltf", "in.bin", "", 7), d + "/out.obj"}; },
            "quad: index 4 (7) is past its 4 vertices"},
        {"bad_ratio", [](const std::string& d) { return capsule_to(d, d + "/out.obj", {"--ratio", "0"}); },
            "--ratio takes"},
        {"bad_timeout", [](const std::string& d) { return capsule_to(d, d + "/out.obj", {"--timeout", "0"}); },
            "--timeout takes"},
    };
}

class ToolError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ToolError, OneLineAndTheFolderExactlyAsItWas)
{
    ScratchDir dir;
    const std::vector<std::string> arguments = GetParam().arguments(dir.path());
    const auto before = snapshot(dir.path());

    // A limit of its own, so that a run that waits forever fails the case.
    const qova::ChildResult run = run_tool(arguments, 120.0);
    qova::testing::expect_one_failure_line(run, GetParam().message_part);
    EXPECT_EQ(snapshot(dir.path()), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolError, ::testing::ValuesIn(error_cases()),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

// Past a file-size limit (as on a full disk) every assimp writer fails with
// one line naming the file and the system's reason, and the output of an
// earlier run stays whole: no short file is moved into place.
TEST(MeshTool, FileSizeLimitFailsEveryAssimpWriterAndKeepsTheOldOutput)
{
    for (const char* extension : {".obj", ".ply", ".stl", ".dae", ".fbx"}) {
        SCOPED_TRACE(extension);
        ScratchDir dir;
        write_textured_obj(dir.path() + "/in");
        std::ostringstream obj;
        obj << "mtllib model.mtl\nusemtl skin\n";
        append_obj(obj, qova::make_capsule_mesh(24, 12, 5), nullptr, 0.0f, 1);
        const std::string input = write_text(dir.path() + "/in/model.obj", obj.str());
        const std::string out = dir.path() + "/out", output = out + "/keep" + extension;
        fs::create_directory(out);
        ASSERT_EQ(run_tool({input, output}).exit_status, 0);
        const auto before = snapshot(out);

        qova::ChildOptions options;
        // 4 blocks of 512 bytes (sh's unit): the texture and the .mtl fit, the model does not.
        options.arguments = {"-c", "ulimit -f 4; exec \"$0\" \"$@\"", QOVA_MESH_TOOL_PATH, input, output};
        options.timeout_seconds = 120.0;
        const qova::ChildResult run = qova::run_child("/bin/sh", {}, options);
        ASSERT_TRUE(run.started) << run.error;
        EXPECT_EQ(run.term_signal, 0) << "ended by a signal, not by its own line";
        EXPECT_EQ(run.exit_status, 1) << run.err;
        EXPECT_EQ(run.err.rfind("qova-lod-mesh: cannot write " + output + ": ", 0), 0u) << run.err;
        EXPECT_NE(run.err.find(": File too large"), std::string::npos) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_EQ(snapshot(out), before);
    }
}

// A link in OUTPUT's folder does not carry a side file out of it: the run is
// refused before anything moves, and the file the link leads to stays.
TEST(MeshTool, NoSideFileIsWrittenThroughALinkOutOfOutputsFolder)
{
    ScratchDir dir;
    const std::string elsewhere = dir.path() + "/elsewhere", out = dir.path() + "/out";
    write_text((fs::create_directories(elsewhere), elsewhere + "/skin.png"), "not ours");
    fs::create_directories(out);
    fs::create_directory_symlink(elsewhere, out + "/tex");
    const std::string input = write_quad_gltf(dir.path() + "/in", "in.gltf", "in.bin", "tex/skin.png");

    const qova::ChildResult run = run_tool({input, out + "/lod.gltf"}, 120.0);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.err.rfind("qova-lod-mesh: cannot write " + out + "/tex/skin.png: its folder leads to " + elsewhere +
                  ", outside " + out, 0), 0u) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(qova::testing::read_text(elsewhere + "/skin.png"), "not ours");
    std::set<std::string> left;
    for (const fs::directory_entry& entry : fs::directory_iterator(out))
        left.insert(entry.path().filename().string());
    EXPECT_EQ(left, std::set<std::string>({"tex"})) << "nothing moved into OUTPUT's folder, no staging left";
}

// OUTPUT that is a link to a regular file is allowed, as it always was: the
// link is replaced by the new file, and the file it named stays as it was.
TEST(MeshTool, OutputThatIsALinkToARegularFileReplacesTheLink)
{
    ScratchDir dir;
    const std::string kept = write_text(dir.path() + "/kept.obj", "an earlier file\n");
    fs::create_symlink(kept, dir.path() + "/out.obj");
    const qova::ChildResult run = run_tool({write_capsule_obj(dir.path(), 8, 6), dir.path() + "/out.obj"});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_FALSE(fs::is_symlink(dir.path() + "/out.obj"));
    EXPECT_EQ(qova::testing::read_text(kept), "an earlier file\n");
}

// A preview in a folder of its own that one of the model's side files also
// goes to: refused before either moves. The folder the picture was staged in
// was written in, so only the files are compared.
TEST(MeshTool, PreviewIsASideFileInASubfolderOfOutput)
{
    ScratchDir dir;
    const std::string d = dir.path();
    fs::create_directories(d + "/textures");
    write_text(d + "/textures/skin.png", "an older texture");
    const std::string input = write_quad_gltf(d + "/in", "in.gltf", "in.bin", "textures/skin.png");
    auto files = [&]() {
        std::map<std::string, std::string> entries = snapshot(d);
        for (auto it = entries.begin(); it != entries.end();)
            it = fs::is_directory(d + "/" + it->first) ? entries.erase(it) : std::next(it);
        return entries;
    };
    const auto before = files();

    const qova::ChildResult run = run_tool({"--preview", d + "/textures/skin.png", input, d + "/lod.gltf"});
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_NE(run.err.find("textures/skin.png twice: the picture and the model would both go there"),
        std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(files(), before);
    EXPECT_EQ(staging_left(d + "/textures"), std::vector<std::string>());
}

// Writing the LOD beside its model copies each texture onto the file it came
// from: that file is left as it is, and the run succeeds.
TEST(MeshTool, TextureBesideTheInputIsLeftAsItIs)
{
    ScratchDir dir;
    const std::string d = dir.path();
    struct Case {
        const char* name;
        std::string input, output;
    };
    for (const Case& c : {Case {"obj", write_textured_obj(d + "/obj"), d + "/obj/lod.obj"},
             Case {"gltf", write_quad_gltf(d + "/gltf", "in.gltf", "in.bin", "skin.png"), d + "/gltf/lod.gltf"}}) {
        SCOPED_TRACE(c.name);
        const fs::path texture = fs::path(c.input).parent_path() / "skin.png";
        struct stat before {}, after {};
        ASSERT_EQ(stat(texture.c_str(), &before), 0);
        const qova::ChildResult run = run_tool({c.input, c.output});
        EXPECT_EQ(run.exit_status, 0) << run.err;
        EXPECT_TRUE(fs::is_regular_file(c.output));
        ASSERT_EQ(stat(texture.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    }
}

// A folder we may not write in, found before any filter runs. Root may write
// anywhere, so this one needs an ordinary user (the case under a regular file
// above covers root).
TEST(MeshTool, UnwritableOutputFolderIsFoundBeforeAnyFilterRuns)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "root writes in any folder; output_folder_is_a_file covers this path as root";
    ScratchDir dir, records;
    fs::create_directory(dir.path() + "/locked");
    const std::string marker = records.path() + "/filter-ran";
    const std::string filter = write_script(records.path() + "/filter", "touch '" + marker + "'\nexec " QOVA_FILTER_PATH "\n");
    fs::permissions(dir.path() + "/locked", fs::perms::owner_read | fs::perms::owner_exec);
    const qova::ChildResult run =
        run_tool({"--filter", filter, write_capsule_obj(dir.path(), 8, 6), dir.path() + "/locked/out.obj"});
    fs::permissions(dir.path() + "/locked", fs::perms::owner_all);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_NE(run.err.find("cannot write in " + dir.path() + "/locked"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(marker)) << "a filter ran before the output folder was found unwritable";
}

// While the filters run, OUTPUT is untouched and a staging folder exists beside
// it; a failure after the model was written (here: the preview's place turned
// into a folder mid-run) leaves OUTPUT as it was; success leaves no staging.
TEST(MeshTool, WritesThroughStagingAndLeavesNoneBehind)
{
    ScratchDir dir, records;
    const std::string input = write_capsule_obj(dir.path(), 12, 10);
    const std::string output = dir.path() + "/out.obj", preview = dir.path() + "/pictures/preview.png";
    fs::create_directory(dir.path() + "/pictures");
    write_text(output, "# the previous LOD\n");
    const std::string listing = records.path() + "/listing";
    const std::string filter = write_script(records.path() + "/filter",
        "ls -a '" + dir.path() + "' >> '" + listing + "'\n"
        "if [ -n \"$MAKE_FOLDER\" ]; then mkdir -p \"$MAKE_FOLDER\"; fi\n"
        "exec " QOVA_FILTER_PATH "\n");

    // The preview's place becomes a folder while the filter runs: found when moving, before anything moved.
    const std::string folder_trap = "MAKE_FOLDER=" + preview;
    qova::ChildOptions options;
    options.arguments = {"-c", std::string("env ") + folder_trap + " '" QOVA_MESH_TOOL_PATH "' --filter '" + filter +
            "' --preview '" + preview + "' '" + input + "' '" + output + "'"};
    // The pictures folder's own time changes with the test's mkdir; what is in it must not.
    auto without_pictures_time = [&] {
        auto entries = snapshot(dir.path());
        entries.erase("pictures");
        return entries;
    };
    const auto before = without_pictures_time();
    qova::ChildResult run = qova::run_child("/bin/sh", {}, options);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_NE(run.err.find("preview.png: it is a folder"), std::string::npos) << run.err;
    fs::remove(preview);
    EXPECT_EQ(without_pictures_time(), before) << "OUTPUT or its folder changed on a failed run";
    EXPECT_TRUE(staging_left(dir.path()).empty());
    EXPECT_TRUE(staging_left(dir.path() + "/pictures").empty());

    std::ifstream seen(listing);
    const std::string seen_text((std::istreambuf_iterator<char>(seen)), std::istreambuf_iterator<char>());
    EXPECT_NE(seen_text.find(".qova-lod-mesh-"), std::string::npos) << "no staging folder while the filter ran";

    run = run_tool({"--filter", filter, "--preview", preview, input, output});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    Imported written;
    ASSERT_TRUE(import_mesh(output, written));
    EXPECT_EQ(written.triangles, 120u);
    EXPECT_TRUE(fs::is_regular_file(preview));
    EXPECT_TRUE(staging_left(dir.path()).empty());
    EXPECT_TRUE(staging_left(dir.path() + "/pictures").empty());
}

// The name a stop line gives a stop signal.
std::string stop_name(int signal)
{
    return signal == SIGINT ? "SIGINT" : signal == SIGHUP ? "SIGHUP" : "SIGTERM";
}

// The report of a one-file run a stop ended: its one file "stopped", with
// the line the tool printed.
void expect_stopped_report(const std::string& report, const std::string& line)
{
    std::ifstream in(report);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("\"status\": \"stopped\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"line\": \"" + line + "\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"stopped\": 1,"), std::string::npos) << text;
}

// SIGINT, SIGTERM or SIGHUP while a filter runs: the filter is ended, nothing
// staged is left, OUTPUT is as it was, the tool says so with 128 + the
// signal, and its report says the file was stopped.
TEST(MeshTool, StopSignalEndsTheFiltersAndLeavesNothing)
{
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        ScratchDir dir, records;
        const std::string report = records.path() + "/run.json";
        const std::string input = write_capsule_obj(dir.path(), 8, 6), output = dir.path() + "/out.obj";
        const std::string pids = records.path() + "/pids";
        const std::string filter =
            write_script(records.path() + "/slow", "echo $PPID $$ > '" + pids + ".tmp'\nmv '" + pids + ".tmp' '" +
                    pids + "'\ncat >/dev/null\nsleep 60\n");
        const auto before = snapshot(dir.path());

        qova::ChildResult run;
        std::thread tool([&] { run = run_tool({"--report", report, "--filter", filter, input, output}); });
        int tool_pid = 0, filter_pid = 0;
        for (int attempt = 0; attempt < 1000 && tool_pid == 0; ++attempt) {
            std::ifstream in(pids);
            if (!(in >> tool_pid >> filter_pid))
                tool_pid = 0, usleep(10000);
        }
        ASSERT_GT(tool_pid, 0) << "the filter never started";
        EXPECT_EQ(kill(tool_pid, signal), 0);
        tool.join();

        const std::string line = "stopped by " + stop_name(signal) + "; its filters were ended and nothing was written";
        EXPECT_EQ(run.exit_status, 128 + signal) << run.err;
        EXPECT_EQ(run.err, "qova-lod-mesh: " + line + "\n");
        EXPECT_LT(run.wall_seconds, 30.0) << "the tool waited for its filter";
        EXPECT_EQ(snapshot(dir.path()), before);
        EXPECT_TRUE(ended_within(filter_pid, 2.0)) << "the filter still runs";
        expect_stopped_report(report, line);
    }
}

// Lines of the tool's standard output that start with `name: `.
std::string line_of(const qova::ChildResult& run, const std::string& name)
{
    std::istringstream lines(stdout_of(run));
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind(name + ": ", 0) == 0)
            return line;
    return "";
}

// A body and a tooth a hundredth its size: with default settings each reaches
// the ratio; an error budget that stops them says so, mesh by mesh and in sum.
TEST(MeshTool, RatioIsReachedOnEveryMeshUnlessABudgetStopsIt)
{
    ScratchDir dir;
    qova::LodMesh tooth = qova::make_capsule_mesh(12, 10, 5);
    for (float& p : tooth.positions)
        p *= 0.01f;
    const qova::LodMesh body = qova::make_capsule_mesh(40, 30, 5);
    std::ostringstream obj;
    append_obj(obj, body, "body", 0.0f, 1);
    append_obj(obj, tooth, "tooth", 0.3f, 1 + body.vertex_count());
    const std::string input = write_text(dir.path() + "/character.obj", obj.str()), output = dir.path() + "/lod.obj";

    const std::vector<std::tuple<const char*, int, int>> ratios = {{"0.5", 1200, 120}, {"0.25", 600, 60}, {"0.1", 240, 24}};
    for (const auto& [ratio, body_triangles, tooth_triangles] : ratios) {
        SCOPED_TRACE(ratio);
        const qova::ChildResult run = run_tool({"--ratio", ratio, input, output});
        ASSERT_EQ(run.exit_status, 0) << run.err;
        EXPECT_EQ(line_of(run, "body").rfind("body: 2400 -> " + std::to_string(body_triangles) + " triangles", 0), 0u)
            << line_of(run, "body");
        EXPECT_EQ(line_of(run, "tooth").rfind("tooth: 240 -> " + std::to_string(tooth_triangles) + " triangles", 0), 0u)
            << line_of(run, "tooth");
        EXPECT_EQ(stdout_of(run).find("stopped short"), std::string::npos);
    }

    // No collapse of these curved meshes is free, so a zero budget holds both back.
    const qova::ChildResult run = run_tool({"--ratio", "0.25", "--target-error", "0", input, output});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    for (const char* name : {"body", "tooth"})
        EXPECT_NE(line_of(run, name).find("; stopped short of 25% by the error budget"), std::string::npos)
            << line_of(run, name);
    EXPECT_NE(line_of(run, "total").find("; 2 meshes stopped short of 25%"), std::string::npos) << line_of(run, "total");
}

// Weight 0 means "ignore it", so no weight at all leaves positions to decide,
// as on a mesh that has no attributes; the filter never sees all-zero weights.
TEST(MeshTool, ZeroWeightsLetPositionsAloneDecide)
{
    ScratchDir dir;
    const std::string with_uvs = write_capsule_obj(dir.path(), 40, 30);
    // The same capsule with normals but no UVs.
    std::ostringstream obj;
    const qova::LodMesh mesh = qova::make_capsule_mesh(40, 30, 5);
    for (uint32_t v = 0; v < mesh.vertex_count(); ++v)
        obj << "v " << mesh.positions[3 * v] << ' ' << mesh.positions[3 * v + 1] << ' ' << mesh.positions[3 * v + 2]
            << "\nvn " << mesh.attributes[5 * v] << ' ' << mesh.attributes[5 * v + 1] << ' ' << mesh.attributes[5 * v + 2]
            << '\n';
    for (size_t t = 0; t < mesh.indices.size(); t += 3)
        obj << "f " << mesh.indices[t] + 1 << "//" << mesh.indices[t] + 1 << ' ' << mesh.indices[t + 1] + 1 << "//"
            << mesh.indices[t + 1] + 1 << ' ' << mesh.indices[t + 2] + 1 << "//" << mesh.indices[t + 2] + 1 << '\n';
    const std::string without_uvs = write_text(dir.path() + "/no_uvs.obj", obj.str());

    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--normal-weight", "0", "--uv-weight", "0"}, with_uvs},
        {{"--normal-weight", "0"}, without_uvs},
        {{"--normal-weight", "0", "--uv-weight", "0"}, without_uvs},
    };
    for (const auto& [options, input] : cases) {
        std::vector<std::string> arguments = options;
        arguments.insert(arguments.end(), {"--ratio", "0.25", input, dir.path() + "/lod.obj"});
        SCOPED_TRACE(::testing::PrintToString(arguments));
        const qova::ChildResult run = run_tool(arguments);
        ASSERT_EQ(run.exit_status, 0) << run.err;
        Imported written;
        ASSERT_TRUE(import_mesh(dir.path() + "/lod.obj", written));
        EXPECT_EQ(written.triangles, 600u);
    }
}

// Repeats of a triangle (in any rotation) go before the filter sees the mesh,
// the line says how many, and the ratio counts the mesh as it was.
TEST(MeshTool, DuplicateTrianglesAreDroppedAndCounted)
{
    ScratchDir dir;
    const qova::LodMesh tripled = qova::with_triangles_tripled(qova::make_capsule_mesh(12, 10, 5));
    std::ostringstream obj;
    append_obj(obj, tripled, "tripled", 0.0f, 1);
    const std::string input = write_text(dir.path() + "/tripled.obj", obj.str()), output = dir.path() + "/lod.obj";

    const qova::ChildResult run = run_tool({"--ratio", "0.25", input, output});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    const std::string line = line_of(run, "tripled");
    EXPECT_EQ(line.rfind("tripled: 720 -> 180 triangles", 0), 0u) << line;
    EXPECT_NE(line.find("; 480 duplicate triangles dropped"), std::string::npos) << line;

    Assimp::Importer importer;
    const aiScene* scene = importer.ReadFile(output, aiProcess_JoinIdenticalVertices);
    ASSERT_NE(scene, nullptr);
    ASSERT_EQ(scene->mNumMeshes, 1u);
    std::set<std::array<unsigned, 3>> seen;
    const aiMesh& written = *scene->mMeshes[0];
    EXPECT_EQ(written.mNumFaces, 180u);
    for (unsigned f = 0; f < written.mNumFaces; ++f) {
        std::array<unsigned, 3> corners = {written.mFaces[f].mIndices[0], written.mFaces[f].mIndices[1],
            written.mFaces[f].mIndices[2]};
        std::rotate(corners.begin(), std::min_element(corners.begin(), corners.end()), corners.end());
        EXPECT_TRUE(seen.insert(corners).second) << "triangle " << f << " is a repeat";
    }
}

// A crash of the tool itself (here: the signal a crash raises, sent while a
// filter runs) still takes the staging folder with it, and the tool dies of it.
TEST(MeshTool, CrashLeavesNoStagingFolder)
{
    for (const int signal : {SIGSEGV, SIGABRT}) {
        SCOPED_TRACE(signal);
        ScratchDir dir, records;
        const std::string input = write_capsule_obj(dir.path(), 8, 6), output = dir.path() + "/out.obj";
        const std::string filter = write_script(
            records.path() + "/crashing", "cat >/dev/null\nkill -" + std::to_string(signal) + " $PPID\n");
        const auto before = snapshot(dir.path());
        const qova::ChildResult run = run_tool({"--filter", filter, input, output});
#ifdef QOVA_SANITIZED_BUILD
        // AddressSanitizer's own SIGSEGV handler, put back, reports it and exits with status 1.
        if (signal == SIGSEGV) {
            EXPECT_EQ(run.exit_status, 1) << run.err;
        }
        else
#endif
            EXPECT_EQ(run.term_signal, signal) << run.err;
        EXPECT_EQ(snapshot(dir.path()), before);
    }
}

// The same while the model is still being read (a large grid takes assimp a
// while): the staging folder made before reading goes too, and the report
// (beside the model, where nothing else may change) says it was stopped.
TEST(MeshTool, StopSignalWhileReadingLeavesNothing)
{
    ScratchDir dir;
    std::ostringstream obj;
    const uint32_t side = 400;
    for (uint32_t y = 0; y < side; ++y)
        for (uint32_t x = 0; x < side; ++x)
            obj << "v " << x << ' ' << y << ' ' << (x * 7 + y * 13) % 10 << '\n';
    for (uint32_t y = 0; y + 1 < side; ++y)
        for (uint32_t x = 0; x + 1 < side; ++x) {
            const uint32_t a = y * side + x + 1, b = a + 1, c = a + side, d = c + 1;
            obj << "f " << a << ' ' << b << ' ' << d << "\nf " << a << ' ' << d << ' ' << c << '\n';
        }
    const std::string input = write_text(dir.path() + "/grid.obj", obj.str());
    const std::string report = dir.path() + "/run.json";
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        fs::remove(report);
        const auto before = snapshot(dir.path());
        qova::ChildOptions options;
        // A background job of sh starts with SIGINT ignored: the tool is
        // given it back by env's --default-signal. The signal goes once the
        // staging folder is there (made just before the model is read), not
        // after a fixed sleep that a loaded machine can outlast.
        options.arguments = {"-c", "env --default-signal=INT '" QOVA_MESH_TOOL_PATH "' --report '" + report + "' '" +
                input + "' '" + dir.path() + "/out.obj' & tool=$!; n=0; while [ $n -lt 1000 ] && ! ls -d '" +
                dir.path() + "'/.qova-lod-mesh-* >/dev/null 2>&1; do sleep 0.01; n=$((n + 1)); done; kill -" +
                stop_name(signal).substr(3) + " $tool; wait $tool; echo $?"};
        const qova::ChildResult run = qova::run_child("/bin/sh", {}, options);
        const std::string line = "stopped by " + stop_name(signal) + "; nothing was written";
        EXPECT_EQ(stdout_of(run), std::to_string(128 + signal) + "\n");
        EXPECT_EQ(run.err, "qova-lod-mesh: " + line + "\n");
        auto after = snapshot(dir.path());
        EXPECT_EQ(after.erase("run.json"), 1u) << "no report";
        EXPECT_EQ(after, before);
        expect_stopped_report(report, line);
    }
}

// A tool started with its standard input closed still gives its filters one.
TEST(MeshTool, RunsWithStandardInputClosed)
{
    ScratchDir dir;
    const std::string input = write_capsule_obj(dir.path(), 12, 10);
    qova::ChildOptions options;
    options.arguments = {"-c", "exec '" QOVA_MESH_TOOL_PATH "' '" + input + "' '" + dir.path() + "/out.obj' <&-"};
    const qova::ChildResult run = qova::run_child("/bin/sh", {}, options);
    EXPECT_EQ(run.exit_status, 0) << run.err;
    Imported written;
    ASSERT_TRUE(import_mesh(dir.path() + "/out.obj", written));
    EXPECT_EQ(written.triangles, 120u);
}

} // namespace
