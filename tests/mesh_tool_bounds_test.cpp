// qova-lod-mesh on input built to exhaust it (nesting that would overflow
// the stack, sizes that cost the file nothing), on formats assimp reads but
// writes badly or not at all, and a folder run's worker given a link out of
// its INPUT_DIR.
#include "address_space.h"
#include "child_process.h"
#include "gltf_checks.h"
#include "gltf_fixtures.h"
#include "js_peer.h"
#include "tool_runs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using qova::testing::ScratchDir;
using qova::testing::run_tool;
using qova::testing::snapshot;
using qova::testing::stdout_of;

std::string write_text(const std::string& path, const std::string& text)
{
    fs::create_directories(fs::path(path).parent_path());
    EXPECT_TRUE(qova::testing::write_file(path, text.data(), text.size())) << path;
    return path;
}

std::string write_bytes(const std::string& path, const std::vector<unsigned char>& bytes)
{
    fs::create_directories(fs::path(path).parent_path());
    EXPECT_TRUE(qova::testing::write_file(path, bytes.data(), bytes.size())) << path;
    return path;
}

// A quad with its buffer in a data URI; `nodes` and `more` are spliced into
// the document as they are.
std::string quad_gltf(const std::string& nodes = R"("nodes":[{"mesh":0}],"scenes":[{"nodes":[0]}])",
    const std::string& more_accessors = "", const std::string& more_attributes = "", const std::string& extras = "")
{
    return R"({"asset":{"version":"2.0"},)"
           R"("buffers":[{"byteLength":60,"uri":"data:application/octet-stream;base64,)"
           R"(AAAAAAAAAAAAAAAAAACAPwAAAAAAAAAAAACAPwAAgD8AAAAAAAAAAAAAgD8AAAAAAAABAAIAAAACAAMA"}],)"
           R"("bufferViews":[{"buffer":0,"byteOffset":0,"byteLength":48},{"buffer":0,"byteOffset":48,"byteLength":12}],)"
           R"("accessors":[{"bufferView":0,"componentType":5126,"count":4,"type":"VEC3","min":[0,0,0],"max":[1,1,0]},)"
           R"({"bufferView":1,"componentType":5123,"count":6,"type":"SCALAR"})" +
        more_accessors + R"(],"meshes":[{"name":"quad","primitives":[{"attributes":{"POSITION":0)" + more_attributes +
        R"(},"indices":1}]}],)" + nodes + R"(,"scene":0)" + extras + "}";
}

// A chain of `depth` nodes, the quad on the last.
std::string node_chain(size_t depth)
{
    std::string nodes = R"("nodes":[)";
    for (size_t i = 0; i + 1 < depth; ++i)
        nodes += R"({"children":[)" + std::to_string(i + 1) + "]},";
    return nodes + R"({"mesh":0}],"scenes":[{"nodes":[0]}])";
}

const char* const kColladaHead = R"(<?xml version="1.0" encoding="utf-8"?>
<COLLADA xmlns="http://www.collada.org/2005/11/COLLADASchema" version="1.4.1">
<library_geometries><geometry id="g" name="cube"><mesh>
<source id="p"><float_array id="pa" count="24">-1 -1 -1 1 -1 -1 1 1 -1 -1 1 -1 -1 -1 1 1 -1 1 1 1 1 -1 1 1</float_array>
<technique_common><accessor source="#pa" count="8" stride="3"><param name="X" type="float"/><param name="Y" type="float"/>
<param name="Z" type="float"/></accessor></technique_common></source>
<source id="t0"><float_array id="t0a" count="12">0 0 0.5 1 0 0.5 1 1 0.5 0 1 0.5</float_array>
<technique_common><accessor source="#t0a" count="4" stride="3"><param name="S" type="float"/><param name="T" type="float"/>
<param name="P" type="float"/></accessor></technique_common></source>
<source id="t1"><float_array id="t1a" count="12">0 0 1 0.5 0 1 0.5 0.5 1 0 0.5 1</float_array>
<technique_common><accessor source="#t1a" count="4" stride="3"><param name="S" type="float"/><param name="T" type="float"/>
<param name="P" type="float"/></accessor></technique_common></source>
<vertices id="v"><input semantic="POSITION" source="#p"/></vertices>
<triangles count="12"><input semantic="VERTEX" source="#v" offset="0"/>
<input semantic="TEXCOORD" source="#t0" offset="1" set="0"/><input semantic="TEXCOORD" source="#t1" offset="1" set="1"/>
<p>0 0 2 2 1 1 0 0 3 3 2 2 4 0 5 1 6 2 4 0 6 2 7 3 0 0 1 1 5 2 0 0 5 2 4 3 1 0 2 1 6 2 1 0 6 2 5 3 2 0 3 1 7 2 2 0 7 2 6 3
3 0 0 1 4 2 3 0 4 2 7 3</p></triangles>
</mesh></geometry></library_geometries>
<library_visual_scenes><visual_scene id="s">)";
const char* const kColladaTail =
    "</visual_scene></library_visual_scenes><scene><instance_visual_scene url=\"#s\"/></scene></COLLADA>\n";

// A cube with two sets of three-component texture coordinates, its node
// `depth` nodes deep.
std::string collada_cube(size_t depth)
{
    std::string nodes;
    for (size_t i = 0; i < depth; ++i)
        nodes += "<node id=\"n" + std::to_string(i) + "\">";
    nodes += "<instance_geometry url=\"#g\"/>";
    for (size_t i = 0; i < depth; ++i)
        nodes += "</node>";
    return kColladaHead + nodes + kColladaTail;
}

// An MD5 character (two joints, the second turned, so that its bind matrix
// comes back from assimp not quite affine) and a clip of it.
const char* const kMd5Mesh = R"(MD5Version 10
commandline ""

numJoints 2
numMeshes 1

joints {
	"root"	-1 ( 0 0 0 ) ( 0 0 0 )
	"arm"	0 ( 1.3 0.2 0.7 ) ( 0.3127 0.2211 0.4093 )
}

mesh {
	shader "skin"
	numverts 4
	vert 0 ( 0 0 ) 0 1
	vert 1 ( 1 0 ) 1 1
	vert 2 ( 1 1 ) 2 1
	vert 3 ( 0 1 ) 3 1
	numtris 2
	tri 0 0 1 2
	tri 1 0 2 3
	numweights 4
	weight 0 0 1.0 ( 0 0 0 )
	weight 1 1 1.0 ( 1 0 0 )
	weight 2 1 1.0 ( 1 1 0 )
	weight 3 0 1.0 ( 0 1 0 )
}
)";
const char* const kMd5Anim = R"(MD5Version 10
commandline ""

numFrames 2
numJoints 2
frameRate 24
numAnimatedComponents 0
hierarchy {
	"root"	-1 0 0
	"arm"	0 0 0
}
bounds {
	( -1 -1 -1 ) ( 1 1 1 )
	( -1 -1 -1 ) ( 1 1 1 )
}
baseframe {
	( 0 0 0 ) ( 0 0 0 )
	( 1.3 0.2 0.7 ) ( 0.3127 0.2211 0.4093 )
}
frame 0 {
}
frame 1 {
}
)";

void put_u16(std::vector<unsigned char>& out, uint32_t value)
{
    out.push_back(uint8_t(value));
    out.push_back(uint8_t(value >> 8));
}

void put_u32(std::vector<unsigned char>& out, uint32_t value)
{
    put_u16(out, value & 0xffff);
    put_u16(out, value >> 16);
}

uint32_t crc32_of(const std::string& bytes)
{
    uint32_t crc = 0xffffffffu;
    for (unsigned char byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A ZIP archive of one stored file whose headers claim it inflates to
// `declared` bytes, as a bomb's would (its CRC is the content's).
std::vector<unsigned char> zip_claiming(const std::string& name, const std::string& content, uint32_t declared)
{
    std::vector<unsigned char> out;
    auto header = [&](uint32_t signature, bool central) {
        put_u32(out, signature);
        if (central)
            put_u16(out, 20); // made by
        put_u16(out, 20);     // version needed
        put_u16(out, 0);      // flags
        put_u16(out, 0);      // stored
        put_u32(out, 0);      // time and date
        put_u32(out, crc32_of(content));
        put_u32(out, uint32_t(content.size()));
        put_u32(out, declared);
        put_u16(out, uint32_t(name.size()));
        put_u16(out, 0); // extra
        if (central) {
            put_u16(out, 0); // comment
            put_u16(out, 0); // disk
            put_u16(out, 0); // internal attributes
            put_u32(out, 0); // external attributes
            put_u32(out, 0); // local header offset
        }
        out.insert(out.end(), name.begin(), name.end());
    };
    header(0x04034b50u, false);
    out.insert(out.end(), content.begin(), content.end());
    const uint32_t directory = uint32_t(out.size());
    header(0x02014b50u, true);
    const uint32_t directory_size = uint32_t(out.size()) - directory;
    put_u32(out, 0x06054b50u);
    put_u32(out, 0); // disks
    put_u16(out, 1);
    put_u16(out, 1);
    put_u32(out, directory_size);
    put_u32(out, directory);
    put_u16(out, 0);
    return out;
}

// An OBJ of one polygon with `corners` corners on a circle.
std::string polygon_obj(uint32_t corners)
{
    std::ostringstream obj;
    for (uint32_t i = 0; i < corners; ++i) {
        const double angle = 2.0 * M_PI * i / corners;
        obj << "v " << std::cos(angle) << ' ' << std::sin(angle) << " 0\n";
    }
    obj << "f";
    for (uint32_t i = 1; i <= corners; ++i)
        obj << ' ' << i;
    obj << '\n';
    return obj.str();
}

// A TGA header (run-length encoded, 24-bit) claiming width x height, and one packet.
std::vector<unsigned char> tga_claiming(uint16_t width, uint16_t height)
{
    std::vector<unsigned char> out {0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    put_u16(out, width);
    put_u16(out, height);
    out.insert(out.end(), {24, 0, 0xff, 0, 0, 0xff});
    return out;
}

struct ToolRun {
    std::vector<std::string> environment; // NAME=value, for the tool alone
    std::vector<std::string> arguments;
};

qova::ChildResult run_with(const ToolRun& run)
{
    if (run.environment.empty())
        return run_tool(run.arguments, 120.0);
    qova::ChildOptions options;
    options.arguments = run.environment;
    options.arguments.push_back(QOVA_MESH_TOOL_PATH);
    options.arguments.insert(options.arguments.end(), run.arguments.begin(), run.arguments.end());
    options.timeout_seconds = 120.0;
    return qova::run_child("/usr/bin/env", {}, options);
}

struct RefusedCase {
    const char* name;
    std::function<ToolRun(const std::string& dir)> setup;
    const char* message_part;
};

std::vector<RefusedCase> refused_cases()
{
    return {
        // Nesting that the readers would follow down until the stack ends.
        {"gltf_extras_nested_20000_deep",
            [](const std::string& d) {
                const std::string extras = R"(,"extras":)" + std::string(20000, '[') + std::string(20000, ']');
                return ToolRun {{}, {write_text(d + "/deep.gltf", quad_gltf(node_chain(1), "", "", extras)), d + "/out.glb"}};
            },
            "its JSON nests arrays and objects more than 512 deep"},
        {"gltf_node_chain_30000_deep_to_another_format",
            [](const std::string& d) {
                return ToolRun {{}, {write_text(d + "/chain.gltf", quad_gltf(node_chain(30000))), d + "/out.obj"}};
            },
            "its node hierarchy is more than 1024 nodes deep"},
        {"collada_nodes_nested_20000_deep",
            [](const std::string& d) { return ToolRun {{}, {write_text(d + "/deep.dae", collada_cube(20000)), d + "/out.glb"}}; },
            "its XML nests elements more than 1024 deep"},
        // Sizes a small file claims and would have the tool allocate or work through.
        {"gltf_sparse_accessor_without_a_view_claims_30000000",
            [](const std::string& d) {
                const std::string sparse = R"(,{"componentType":5126,"count":30000000,"type":"VEC3","sparse":{"count":1,)"
                                           R"("indices":{"bufferView":1,"componentType":5123},"values":{"bufferView":0}}})";
                return ToolRun {{}, {write_text(d + "/sparse.gltf", quad_gltf(node_chain(1), sparse, R"(,"NORMAL":2)")),
                                    d + "/out.glb"}};
            },
            "accessor 2 claims 30000000 elements without a buffer view to hold them"},
        {"zae_claiming_a_gibibyte",
            [](const std::string& d) {
                return ToolRun {{}, {write_bytes(d + "/bomb.zae", zip_claiming("m.dae", collada_cube(1), 1u << 30)),
                                    d + "/out.glb"}};
            },
            "it is an archive whose files inflate to more than 512 MiB"},
        {"zae_whose_file_is_longer_than_declared",
            [](const std::string& d) {
                const std::string cube = collada_cube(1);
                return ToolRun {{}, {write_bytes(d + "/short.zae", zip_claiming("m.dae", cube, uint32_t(cube.size() / 2))),
                                    d + "/out.glb"}};
            },
            "it is an archive whose file m.dae does not hold what its directory declares"},
        {"obj_face_of_100000_corners",
            [](const std::string& d) { return ToolRun {{}, {write_text(d + "/ngon.obj", polygon_obj(100000)), d + "/out.obj"}}; },
            "face 0 has 100000 corners, more than the 2048 the tool triangulates"},
        // A folder run's worker given a model that is now a link out of INPUT_DIR.
        {"worker_input_is_a_link_out_of_input_dir",
            [](const std::string& d) {
                write_text(d + "/outside/secret.obj", polygon_obj(4));
                fs::create_directories(d + "/in");
                fs::create_symlink("../outside/secret.obj", d + "/in/model.obj");
                return ToolRun {{"QOVA_LOD_MESH_INPUT_DIR=" + fs::canonical(d + "/in").string()},
                    {d + "/in/model.obj", d + "/out.obj"}};
            },
            "it leads out of INPUT_DIR"},
    };
}

class RefusedInput : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedInput, OneLineNoCrashAndTheFolderAsItWas)
{
    ScratchDir dir;
    const ToolRun run = GetParam().setup(dir.path());
    const auto before = snapshot(dir.path());
    const qova::ChildResult result = run_with(run);
    EXPECT_EQ(result.term_signal, 0);
    qova::testing::expect_one_failure_line(result, GetParam().message_part);
    EXPECT_EQ(snapshot(dir.path()), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedInput, ::testing::ValuesIn(refused_cases()),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

// What stays within the limits is converted as before: a deep chain on the
// glTF route, which walks nodes without recursion; a link inside INPUT_DIR in
// a worker; nesting just under the XML limit.
TEST(MeshToolBounds, WithinTheLimitsIsConverted)
{
    ScratchDir dir;
    const std::string d = dir.path();
    const std::string chain = write_text(d + "/chain.gltf", quad_gltf(node_chain(30000)));
    const qova::ChildResult gltf = run_with({{}, {chain, d + "/chain_lod.glb"}});
    EXPECT_EQ(gltf.exit_status, 0) << gltf.err;
    EXPECT_EQ(qova::testing::load_ok(d + "/chain_lod.glb").nodes.size(), 30000u);

    const qova::ChildResult collada = run_with({{}, {write_text(d + "/n.dae", collada_cube(1000)), d + "/n.glb"}});
    EXPECT_EQ(collada.exit_status, 0) << collada.err;
    const std::string cube = collada_cube(1);
    const qova::ChildResult archive =
        run_with({{}, {write_bytes(d + "/cube.zae", zip_claiming("m.dae", cube, uint32_t(cube.size()))), d + "/z.glb"}});
    EXPECT_EQ(archive.exit_status, 0) << archive.err;

    write_text(d + "/in/real.obj", polygon_obj(2048));
    fs::create_symlink("real.obj", d + "/in/alias.obj");
    const qova::ChildResult worker = run_with(
        {{"QOVA_LOD_MESH_INPUT_DIR=" + fs::canonical(d + "/in").string()}, {d + "/in/alias.obj", d + "/alias_lod.obj"}});
    EXPECT_EQ(worker.exit_status, 0) << worker.err;
    EXPECT_TRUE(fs::exists(d + "/alias_lod.obj"));
}

// An image whose header claims more than the tool decodes (past a side's
// limit, or more pixels than its few bytes can describe) is left out of the
// glTF with a note, as an image that cannot be read is; a small one is still
// turned into PNG.
TEST(MeshToolBounds, HugeImageIsLeftOutWithANote)
{
    struct ImageCase {
        uint16_t width, height;
        bool decoded;
    };
    const ImageCase cases[] = {{20000, 20000, false}, {8000, 8000, false}, {2, 2, true}};
    for (const ImageCase& image : cases) {
        SCOPED_TRACE(std::to_string(image.width) + "x" + std::to_string(image.height));
        ScratchDir dir;
        const std::string d = dir.path();
        write_bytes(d + "/huge.tga", tga_claiming(image.width, image.height));
        write_text(d + "/tex.mtl", "newmtl m\nmap_Kd huge.tga\n");
        const std::string input = write_text(d + "/tex.obj",
            "mtllib tex.mtl\nv 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nvt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\nusemtl m\n"
            "f 1/1 2/2 3/3 4/4\n");
        const qova::ChildResult run = run_with({{}, {input, d + "/out.glb"}});
        ASSERT_EQ(run.exit_status, 0) << run.err;
        const bool noted = stdout_of(run).find("texture 'huge.tga' is an image glTF cannot hold and could not be read") !=
            std::string::npos;
        EXPECT_EQ(noted, !image.decoded) << stdout_of(run);
        EXPECT_EQ(qova::testing::load_ok(d + "/out.glb").images.size(), image.decoded ? 1u : 0u);
    }
}

// Memory the system refuses (an address-space limit here) ends the run with
// one line and status 1, wherever the allocation was (the reader, the
// tool's own arrays, a thread's stack), and takes the staging folder with it.
TEST(MeshToolBounds, MemoryRefusedIsOneLine)
{
    SKIP_UNDER_ADDRESS_SPACE_LIMIT();
    ScratchDir dir;
    const std::string d = dir.path();
    const qova::testing::Grid grid = qova::testing::make_grid(250, 250);
    qova::testing::GltfBuilder builder;
    const int position = builder.add_floats(grid.positions, "VEC3", 34962, true);
    nlohmann::json primitive;
    primitive["attributes"]["POSITION"] = position;
    primitive["indices"] = builder.add_u16_indices(grid.indices);
    builder.doc()["meshes"] = nlohmann::json::array({{{"name", "grid"}, {"primitives", {primitive}}}});
    builder.doc()["nodes"] = nlohmann::json::array({{{"mesh", 0}}});
    builder.doc()["scenes"] = nlohmann::json::array({{{"nodes", {0}}}});
    builder.doc()["scene"] = 0;
    fs::create_directories(d + "/in");
    fs::create_directories(d + "/out");
    const std::string input = builder.write_glb(d + "/in", "grid.glb");

    size_t refused = 0;
    for (uint64_t mib : {24u, 28u, 32u, 40u, 48u, 512u}) {
        SCOPED_TRACE(std::to_string(mib) + " MiB");
        qova::ChildOptions options;
        options.address_space_limit = mib << 20;
        options.arguments = {input, d + "/out/grid.glb"};
        options.timeout_seconds = 60.0;
        const qova::ChildResult run = qova::run_child(QOVA_MESH_TOOL_PATH, {}, options);
        EXPECT_EQ(run.term_signal, 0) << run.err;
        if (run.err.find("error while loading shared libraries") != std::string::npos)
            continue; // too little for the program to start at all: nothing of the tool's
        if (run.exit_status != 0) {
            ++refused;
            EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
            EXPECT_EQ(run.err.rfind("qova-lod-mesh: ", 0), 0u) << run.err;
            EXPECT_TRUE(qova::testing::names_in(d + "/out").empty());
        }
    }
    // The limits must bite, and the largest is room enough for the run.
    EXPECT_GE(refused, 1u);
    EXPECT_TRUE(fs::exists(d + "/out/grid.glb"));
}

// glTF written through assimp passes the validator: texture coordinates of
// three components (COLLADA) become two, and bind matrices read back just
// off affine (MD5) are made exactly affine.
TEST(MeshToolBounds, GltfWrittenThroughAssimpIsValid)
{
    ScratchDir dir;
    const std::string d = dir.path();
    write_text(d + "/md5/mesh.md5mesh", kMd5Mesh);
    const std::vector<std::pair<std::string, std::string>> cases {
        {write_text(d + "/cube.dae", collada_cube(1)), d + "/cube.glb"},
        {d + "/md5/mesh.md5mesh", d + "/md5.glb"},
        {d + "/md5/mesh.md5mesh", d + "/md5.gltf"},
    };
    for (const auto& [input, output] : cases) {
        const qova::ChildResult run = run_with({{}, {"--ratio", "0.5", input, output}});
        ASSERT_EQ(run.exit_status, 0) << input << ": " << run.err;
        const qova::testing::ValidatorReport report = qova::testing::validate_gltf(output);
        ASSERT_TRUE(report.ran) << report.problem;
        EXPECT_TRUE(report.errors.empty()) << output << ": " << ::testing::PrintToString(report.errors);
    }
    // Both UV sets are still there, as two-component coordinates.
    const tinygltf::Model cube = qova::testing::load_ok(d + "/cube.glb");
    ASSERT_FALSE(cube.meshes.empty());
    for (const char* set : {"TEXCOORD_0", "TEXCOORD_1"}) {
        const auto it = cube.meshes[0].primitives[0].attributes.find(set);
        ASSERT_NE(it, cube.meshes[0].primitives[0].attributes.end()) << set;
        EXPECT_EQ(cube.accessors[size_t(it->second)].type, TINYGLTF_TYPE_VEC2) << set;
    }
}

// In a folder run, MD5 clips are no models, and a model assimp cannot write
// in its own format is written as .glb with a note, or as --format says.
TEST(MeshToolBounds, FolderRunSkipsAnimationsAndWritesUnwritableFormatsAsGlb)
{
    ScratchDir dir;
    const std::string d = dir.path();
    write_text(d + "/in/mesh.md5mesh", kMd5Mesh);
    write_text(d + "/in/mesh.md5anim", kMd5Anim);
    write_text(d + "/in/walk.md5camera", "MD5Version 10\n");
    write_text(d + "/in/cube.dae", collada_cube(1));

    const qova::ChildResult listed = run_with({{}, {"--list", d + "/in", d + "/listed"}});
    ASSERT_EQ(listed.exit_status, 0) << listed.err;
    EXPECT_NE(stdout_of(listed).find("mesh.md5anim: skipped, animation only, not a model"), std::string::npos)
        << stdout_of(listed);
    EXPECT_NE(stdout_of(listed).find("walk.md5camera: skipped, animation only, not a model"), std::string::npos);
    EXPECT_NE(stdout_of(listed).find("mesh.md5mesh: listed, to mesh.glb (written as .glb, since assimp cannot write "
                                     "'.md5mesh' files"),
        std::string::npos)
        << stdout_of(listed);

    const qova::ChildResult run = run_with({{}, {"--ratio", "0.5", d + "/in", d + "/out"}});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_NE(stdout_of(run).find("mesh.md5mesh -> mesh.glb: 1 mesh"), std::string::npos) << stdout_of(run);
    EXPECT_NE(stdout_of(run).find("written as .glb, since assimp cannot write '.md5mesh' files"), std::string::npos);
    std::vector<std::string> written;
    for (const fs::directory_entry& entry : fs::directory_iterator(d + "/out"))
        written.push_back(entry.path().filename().string());
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, (std::vector<std::string> {"cube.dae", "mesh.glb"}));
    EXPECT_EQ(qova::testing::load_ok(d + "/out/mesh.glb").skins.size(), 1u);

    const qova::ChildResult formatted = run_with({{}, {"--ratio", "0.5", "--format", "obj", d + "/in", d + "/obj"}});
    ASSERT_EQ(formatted.exit_status, 0) << formatted.err;
    EXPECT_TRUE(fs::exists(d + "/obj/mesh.obj"));
    EXPECT_EQ(stdout_of(formatted).find("written as .glb"), std::string::npos);
}

} // namespace
