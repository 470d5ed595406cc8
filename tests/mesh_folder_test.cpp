// qova-lod-mesh on whole folders: every model under INPUT_DIR to the same
// place under OUTPUT_DIR, a file that fails (even by crashing) failing alone,
// the report, the shared filter pool and the progress line.
#include "child_process.h"
#include "gltf_fixtures.h"
#include "js_peer.h"
#include "obj_text.h"
#include "synthetic_mesh.h"
#include "tool_runs.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qova::testing::ScratchDir;
using qova::testing::read_text;
using qova::testing::append_obj;
using qova::testing::ended_within;
using qova::testing::stdout_of;

// A folder run gets a limit of its own (below the test's), so that one that
// hangs fails with what it printed.
qova::ChildResult run_tool(const std::vector<std::string>& arguments)
{
    return qova::testing::run_tool(arguments, 300);
}

void write_text(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(qova::testing::write_file(path.string(), text.data(), text.size())) << path;
}

// A capsule as OBJ, or several side by side, one object each.
std::string capsule_obj(uint32_t segments, uint32_t rings, const std::string& header = "", int copies = 1)
{
    const qova::LodMesh mesh = qova::make_capsule_mesh(segments, rings, 5);
    std::ostringstream obj;
    obj << header;
    for (int copy = 0; copy < copies; ++copy) {
        const std::string name = "part" + std::to_string(copy);
        append_obj(obj, mesh, copies > 1 ? name.c_str() : nullptr, 3.0f * float(copy),
            1 + uint32_t(copy) * mesh.vertex_count());
    }
    return obj.str();
}

// A COLLADA triangle at the bottom of a chain of 20,000 nested nodes: assimp's
// reader recurses once per level and runs out of stack.
std::string deep_node_chain()
{
    std::string text =
        "<?xml version=\"1.0\"?>\n<COLLADA xmlns=\"http://www.collada.org/2005/11/COLLADASchema\" version=\"1.4.1\">"
        "<library_geometries><geometry id=\"g\"><mesh><source id=\"p\"><float_array id=\"pa\" count=\"9\">0 0 0 1 0 0 "
        "0 1 0</float_array><technique_common><accessor source=\"#pa\" count=\"3\" stride=\"3\"><param name=\"X\" "
        "type=\"float\"/><param name=\"Y\" type=\"float\"/><param name=\"Z\" type=\"float\"/></accessor>"
        "</technique_common></source><vertices id=\"v\"><input semantic=\"POSITION\" source=\"#p\"/></vertices>"
        "<triangles count=\"1\"><input semantic=\"VERTEX\" source=\"#v\" offset=\"0\"/><p>0 1 2</p></triangles>"
        "</mesh></geometry></library_geometries><library_visual_scenes><visual_scene id=\"s\">";
    for (int k = 0; k < 20000; ++k)
        text += "<node>";
    text += "<instance_geometry url=\"#g\"/>";
    for (int k = 0; k < 20000; ++k)
        text += "</node>";
    return text + "</visual_scene></library_visual_scenes><scene><instance_visual_scene url=\"#s\"/></scene></COLLADA>\n";
}

std::string write_script(const fs::path& path, const std::string& body)
{
    write_text(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
}

// A filter stand-in that aborts the worker that started it (as an uncaught
// std::bad_alloc inside an importer would) when that worker is on a file whose
// name has "crash_me" in it: a crash inside the worker while it holds a place
// in the pool. Every other request goes to the real filter.
std::string worker_killing_filter(const fs::path& dir)
{
    return write_script(dir / "killing_filter",
        "if tr '\\0' '\\n' < /proc/$PPID/cmdline | grep -q crash_me; then kill -ABRT $PPID; exit 1; fi\n"
        "exec '" QOVA_FILTER_PATH "'\n");
}

// A filter stand-in that notes how many filters run at once (each stays a
// moment), then hands its request to the real filter.
std::string counting_filter(const fs::path& dir)
{
    const fs::path runs = dir / "runs";
    fs::create_directories(runs);
    return write_script(dir / "counting_filter",
        "touch '" + runs.string() + "/'$$\nsleep 0.3\nls '" + runs.string() + "' | wc -l >> '" +
            (dir / "counts").string() + "'\nrm -f '" + runs.string() + "/'$$\nexec '" QOVA_FILTER_PATH "'\n");
}

int most_at_once(const fs::path& dir)
{
    std::istringstream counts(read_text(dir / "counts"));
    int most = 0;
    for (int count = 0; counts >> count;)
        most = std::max(most, count);
    return most;
}

std::vector<std::string> staging_under(const fs::path& dir)
{
    std::vector<std::string> left;
    for (fs::recursive_directory_iterator it(dir), end; it != end; ++it)
        if (it->path().filename().string().rfind(".qova-lod-mesh-", 0) == 0)
            left.push_back(it->path().string());
    return left;
}

std::map<std::string, json> files_by_path(const json& report)
{
    std::map<std::string, json> files;
    for (const json& file : report.at("files"))
        files[file.at("path").get<std::string>()] = file;
    return files;
}

// The folder every run below starts from: two models (one in a subfolder,
// textured), two files that are no model, one that is broken, one that crashes
// assimp's reader, one whose worker crashes, and a link out of the folder.
struct AssetFolder {
    ScratchDir scratch;
    fs::path in = fs::path(scratch.path()) / "assets";
    fs::path out = fs::path(scratch.path()) / "lods";

    AssetFolder()
    {
        write_text(in / "hero.obj", capsule_obj(24, 12));
        write_text(in / "props/crate.obj", capsule_obj(16, 8, "mtllib crate.mtl\nusemtl wood\n"));
        write_text(in / "props/crate.mtl", "newmtl wood\nKd 1 1 1\nmap_Kd textures/wood.png\n");
        write_text(in / "props/textures/wood.png", "not decoded, only copied");
        write_text(in / "notes.txt", "not a model\n");
        // .xml is an extension assimp takes (Irrlicht, Ogre, ...), but no reader takes this one.
        write_text(in / "settings.xml", "<?xml version=\"1.0\"?>\n<settings><volume>3</volume></settings>\n");
        write_text(in / "broken.ply", "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nend_header\n1 2\n");
        write_text(in / "props/deep.dae", deep_node_chain());
        write_text(in / "crash_me.obj", capsule_obj(8, 4));
        fs::create_symlink("/etc/hostname", in / "outside.obj");
    }
};

TEST(MeshFolder, EveryFileFailsAloneAndTheOthersAreWritten)
{
    AssetFolder folder;
    const fs::path report = fs::path(folder.scratch.path()) / "run.json";
    // One job: were the crashed worker's place in the pool lost, the run would never end.
    const qova::ChildResult run = run_tool({"--jobs", "1", "--ratio", "0.25", "--report", report.string(),
        "--filter", worker_killing_filter(folder.scratch.path()), folder.in.string(), folder.out.string()});
    ASSERT_EQ(run.exit_status, 1) << run.err;
    const std::string out = stdout_of(run);

    // The good ones are written, the texture comes along and resolves from the written .mtl.
    EXPECT_TRUE(fs::is_regular_file(folder.out / "hero.obj"));
    EXPECT_TRUE(fs::is_regular_file(folder.out / "props/crate.obj"));
    const std::string mtl = read_text(folder.out / "props/crate.mtl");
    const size_t map = mtl.find("map_Kd ");
    ASSERT_NE(map, std::string::npos) << mtl;
    const std::string texture = mtl.substr(map + 7, mtl.find('\n', map) - map - 7);
    EXPECT_EQ(read_text(folder.out / "props" / texture), "not decoded, only copied");
    // Nothing for the failed or skipped ones, and no staging anywhere.
    for (const char* name : {"broken.ply", "crash_me.obj", "props/deep.dae", "notes.txt", "outside.obj"})
        EXPECT_FALSE(fs::exists(folder.out / name)) << name;
    EXPECT_TRUE(staging_under(folder.out).empty());
    EXPECT_EQ(run.err.find('\r'), std::string::npos) << "no progress line when standard error is no terminal";

    // Each failure has its line, the last line names them all.
    EXPECT_NE(run.err.find("crash_me.obj: failed: crashed: its worker was ended by signal 6 (SIGABRT)"),
        std::string::npos) << run.err;
    EXPECT_NE(run.err.find("broken.ply: failed: "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("props/deep.dae: failed: "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("3 of 5 model files failed: broken.ply, crash_me.obj, props/deep.dae"), std::string::npos)
        << run.err;
    EXPECT_NE(out.find("notes.txt: skipped"), std::string::npos) << out;
    EXPECT_NE(out.find("outside.obj: skipped, a link that leads out of INPUT_DIR"), std::string::npos) << out;
    EXPECT_NE(out.find("total: 2 of 5 model files written, 3 failed"), std::string::npos) << out;

    // The report lists every file with its status, and the written ones' meshes.
    const json document = json::parse(read_text(report));
    const std::map<std::string, json> files = files_by_path(document);
    const std::map<std::string, std::string> expected {{"hero.obj", "written"}, {"props/crate.obj", "written"},
        {"broken.ply", "failed"}, {"props/deep.dae", "failed"}, {"crash_me.obj", "failed"},
        {"notes.txt", "skipped"}, {"settings.xml", "skipped"}, {"outside.obj", "skipped"}, {"props/crate.mtl", "skipped"},
        {"props/textures/wood.png", "skipped"}};
    ASSERT_EQ(files.size(), expected.size()) << document.dump(1);
    for (const auto& [path, status] : expected) {
        ASSERT_EQ(files.count(path), 1u) << path;
        const json& file = files.at(path);
        EXPECT_EQ(file.at("status"), status) << path;
        EXPECT_EQ(file.at("line").is_string(), status != "written") << path;
        EXPECT_GE(file.at("seconds").get<double>(), 0.0);
    }
    const json& hero = files.at("hero.obj").at("meshes");
    ASSERT_EQ(hero.size(), 1u);
    const json& level = hero[0].at("levels").at(0);
    const uint64_t before = hero[0].at("triangles"), after = level.at("triangles");
    EXPECT_EQ(before, qova::make_capsule_mesh(24, 12, 5).indices.size() / 3);
    EXPECT_LE(after, before / 4 + 1);
    EXPECT_TRUE(level.at("reached").get<bool>());
    EXPECT_LE(level.at("vertices").get<uint64_t>(), hero[0].at("vertices").get<uint64_t>());
    const json& totals = document.at("totals");
    EXPECT_EQ(totals.at("written"), 2);
    EXPECT_EQ(totals.at("failed"), 3);
    EXPECT_EQ(totals.at("skipped"), 5);
    EXPECT_EQ(totals.at("failed_files"), json({"broken.ply", "crash_me.obj", "props/deep.dae"}));
}

TEST(MeshFolder, FormatWritesEveryModelAsIt)
{
    AssetFolder folder;
    fs::remove(folder.in / "crash_me.obj");
    fs::remove(folder.in / "props/deep.dae");
    fs::remove(folder.in / "broken.ply");
    const qova::ChildResult run = run_tool({"--format", "glb", folder.in.string(), folder.out.string()});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_TRUE(fs::is_regular_file(folder.out / "hero.glb"));
    EXPECT_TRUE(fs::is_regular_file(folder.out / "props/crate.glb"));
    EXPECT_FALSE(fs::exists(folder.out / "hero.obj"));
    EXPECT_TRUE(staging_under(folder.out).empty());
}

// A process id that was in use and is no longer: a child that has ended and been reaped.
int ended_pid()
{
    const pid_t child = fork();
    if (child == 0)
        _exit(0);
    int status = 0;
    waitpid(child, &status, 0);
    return int(child);
}

// Staging folders are never taken as models, and those a killed run left in
// OUTPUT_DIR are cleared; a live run's are not touched.
TEST(MeshFolder, StagingFoldersAreNeverModelsAndStaleOnesAreCleared)
{
    ScratchDir scratch;
    const fs::path in = fs::path(scratch.path()) / "in", out = fs::path(scratch.path()) / "out";
    const std::string prefix = ".qova-lod-mesh-";
    write_text(in / "hero.obj", capsule_obj(12, 8));
    write_text(in / (prefix + "1-AbCdEf") / "file" / "left.obj", capsule_obj(12, 8));
    const fs::path stale = out / (prefix + std::to_string(ended_pid()) + "-aBcDeF");
    const fs::path live = out / (prefix + std::to_string(getpid()) + "-xYzXyZ");
    const fs::path unknown = out / (prefix + "QwErTy"); // whose creator cannot be told
    for (const fs::path& folder : {stale, live, unknown})
        write_text(folder / "part.obj", capsule_obj(12, 8));
    const fs::path report = fs::path(scratch.path()) / "run.json";

    const qova::ChildResult run = run_tool({"--report", report.string(), in.string(), out.string()});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    const std::map<std::string, json> files = files_by_path(json::parse(read_text(report)));
    ASSERT_EQ(files.size(), 1u) << read_text(report);
    EXPECT_EQ(files.begin()->first, "hero.obj");
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(live / "part.obj"));
    EXPECT_TRUE(fs::exists(unknown / "part.obj"));
    EXPECT_TRUE(fs::is_regular_file(out / "hero.obj"));

    // OUTPUT_DIR as the next run's input: its own staging is not walked either.
    const qova::ChildResult again = run_tool({out.string(), (fs::path(scratch.path()) / "again").string()});
    ASSERT_EQ(again.exit_status, 0) << again.err;
    EXPECT_EQ(staging_under(fs::path(scratch.path()) / "again"), std::vector<std::string>());
    EXPECT_FALSE(fs::exists(fs::path(scratch.path()) / "again" / (live.filename().string())));
}

// A file past --file-timeout is ended, its filter with it, and fails alone.
TEST(MeshFolder, FileTimeoutEndsThatFileAlone)
{
    ScratchDir scratch;
    const fs::path in = fs::path(scratch.path()) / "in", out = fs::path(scratch.path()) / "out";
    write_text(in / "quick.obj", capsule_obj(16, 8));
    write_text(in / "slow_one.obj", capsule_obj(16, 8));
    const fs::path pid_file = fs::path(scratch.path()) / "slow_filter_pid";
    const std::string filter = write_script(fs::path(scratch.path()) / "filter",
        "if tr '\\0' '\\n' < /proc/$PPID/cmdline | grep -q slow_one; then echo $$ > '" + pid_file.string() +
            "'; exec sleep 60; fi\nexec '" QOVA_FILTER_PATH "'\n");
    const qova::ChildResult run =
        run_tool({"--file-timeout", "1", "--filter", filter, in.string(), out.string()});
    EXPECT_EQ(run.exit_status, 1) << run.err;
    EXPECT_NE(run.err.find("slow_one.obj: failed: did not finish within 1 s (--file-timeout) and was ended"),
        std::string::npos) << run.err;
    EXPECT_LT(run.wall_seconds, 20.0);
    EXPECT_TRUE(fs::is_regular_file(out / "quick.obj"));
    EXPECT_FALSE(fs::exists(out / "slow_one.obj"));
    EXPECT_TRUE(staging_under(out).empty());
    EXPECT_TRUE(ended_within(std::stoi(read_text(pid_file)), 3.0)) << "the slow file's filter still runs";
}

// A worker that someone else stops fails its file: only the run's own stop
// counts as stopped, so the run cannot end with status 0 and the file missing.
TEST(MeshFolder, WorkerStoppedFromOutsideFailsItsFile)
{
    ScratchDir scratch;
    const fs::path in = fs::path(scratch.path()) / "in", out = fs::path(scratch.path()) / "out";
    write_text(in / "quick.obj", capsule_obj(16, 8));
    write_text(in / "term_me.obj", capsule_obj(16, 8));
    const std::string filter = write_script(fs::path(scratch.path()) / "filter",
        "if tr '\\0' '\\n' < /proc/$PPID/cmdline | grep -q term_me; then kill -TERM $PPID; exec sleep 30; fi\n"
        "exec '" QOVA_FILTER_PATH "'\n");
    const qova::ChildResult run = run_tool({"--filter", filter, in.string(), out.string()});
    EXPECT_EQ(run.exit_status, 1) << run.err;
    EXPECT_NE(run.err.find("term_me.obj: failed: stopped by SIGTERM"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("1 of 2 model files failed: term_me.obj"), std::string::npos) << run.err;
    EXPECT_TRUE(fs::is_regular_file(out / "quick.obj"));
    EXPECT_FALSE(fs::exists(out / "term_me.obj"));
}

// A chain for every file of a folder: one file per level beside where the
// model would go, and every level in the report.
TEST(MeshFolder, ChainsSplitForEveryFile)
{
    AssetFolder folder;
    for (const char* name : {"crash_me.obj", "props/deep.dae", "broken.ply"})
        fs::remove(folder.in / name);
    const fs::path report = fs::path(folder.scratch.path()) / "run.json";
    const qova::ChildResult run = run_tool({"--lods", "0.5,0.25", "--split", "--report", report.string(),
        folder.in.string(), folder.out.string()});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    for (const char* name : {"hero_LOD1.obj", "hero_LOD2.obj", "props/crate_LOD1.obj", "props/crate_LOD2.obj"})
        EXPECT_TRUE(fs::is_regular_file(folder.out / name)) << name;
    EXPECT_FALSE(fs::exists(folder.out / "hero.obj"));
    const std::map<std::string, json> files = files_by_path(json::parse(read_text(report)));
    const json& mesh = files.at("hero.obj").at("meshes").at(0);
    const json& levels = mesh.at("levels");
    ASSERT_EQ(levels.size(), 2u);
    EXPECT_EQ(levels[0].at("ratio"), 0.5);
    EXPECT_EQ(levels[1].at("ratio"), 0.25);
    const uint64_t before = mesh.at("triangles"), half = levels[0].at("triangles"), quarter = levels[1].at("triangles");
    EXPECT_LE(half, before / 2 + 1);
    EXPECT_LE(quarter, before / 4 + 1);
    EXPECT_LT(quarter, half);
}

// A one-file run's report: its meshes when written, its line when not; the
// old report replaced whole either way.
TEST(MeshFolder, OneFileRunWritesItsReportEitherWay)
{
    ScratchDir scratch;
    const fs::path dir = scratch.path(), report = dir / "run.json";
    write_text(dir / "hero.obj", capsule_obj(24, 12));
    write_text(dir / "broken.ply", "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nend_header\n1 2\n");
    write_text(report, "an older report");

    qova::ChildResult run = run_tool({"--report", report.string(), (dir / "hero.obj").string(),
        (dir / "hero_lod.glb").string()});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    json document = json::parse(read_text(report));
    ASSERT_EQ(document.at("files").size(), 1u);
    const json& file = document.at("files")[0];
    EXPECT_EQ(file.at("status"), "written");
    EXPECT_EQ(file.at("meshes").size(), 1u);
    EXPECT_EQ(file.at("meshes")[0].at("levels").size(), 1u);
    EXPECT_EQ(document.at("totals").at("written"), 1);

    run = run_tool({"--report", report.string(), (dir / "broken.ply").string(), (dir / "broken_lod.obj").string()});
    ASSERT_EQ(run.exit_status, 1);
    document = json::parse(read_text(report));
    const json& failed = document.at("files")[0];
    EXPECT_EQ(failed.at("status"), "failed");
    EXPECT_NE(run.err.find(failed.at("line").get<std::string>()), std::string::npos) << run.err;
    EXPECT_TRUE(failed.at("meshes").empty());
    for (const fs::directory_entry& entry : fs::directory_iterator(dir))
        EXPECT_EQ(entry.path().filename().string().rfind(".run.json", 0), std::string::npos) << "a temporary left";

    run = run_tool({"--report", (dir / "hero.obj").string(), (dir / "hero.obj").string(), (dir / "x.obj").string()});
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_NE(run.err.find("is INPUT, OUTPUT or the preview"), std::string::npos) << run.err;
}

// Each level's deviation from LOD0 is in its line and in the report, of a
// one-file run and of a folder run's workers, and neither has it with
// --no-quality. An OBJ has no skeleton: nothing posed is claimed.
TEST(MeshFolder, DeviationIsInTheLinesAndTheReportUnlessTurnedOff)
{
    struct Case {
        bool folder;
        std::vector<std::string> switches;
    };
    const Case cases[] = {{false, {}}, {false, {"--no-quality"}}, {true, {}}, {true, {"--no-quality"}}};
    for (const Case& c : cases) {
        const bool measured = c.switches.empty();
        SCOPED_TRACE(std::string(c.folder ? "folder run" : "one file") + (measured ? "" : ", --no-quality"));
        ScratchDir scratch;
        const fs::path in = fs::path(scratch.path()) / "in", out = fs::path(scratch.path()) / "out",
                       report = fs::path(scratch.path()) / "run.json";
        write_text(in / "hero.obj", capsule_obj(24, 12));
        std::vector<std::string> arguments = c.switches;
        for (const std::string& argument : {std::string("--lods"), std::string("0.5,0.25"), std::string("--report"),
                 report.string()})
            arguments.push_back(argument);
        arguments.push_back(c.folder ? in.string() : (in / "hero.obj").string());
        arguments.push_back(c.folder ? out.string() : (out / "hero.glb").string());
        fs::create_directories(out);
        const qova::ChildResult run = run_tool(arguments);
        ASSERT_EQ(run.exit_status, 0) << run.err;
        if (!c.folder) {
            std::istringstream lines(stdout_of(run));
            int level_lines = 0;
            for (std::string line; std::getline(lines, line);)
                if (line.find(" LOD") != std::string::npos && line.rfind("total:", 0) != 0) {
                    ++level_lines;
                    // After all the line said before, which stays as it was.
                    const size_t deviation = line.find("; deviation "), reached = line.find("; reached ");
                    EXPECT_NE(reached, std::string::npos) << line;
                    EXPECT_EQ(deviation != std::string::npos, measured) << line;
                    if (measured) {
                        EXPECT_GT(deviation, reached) << line;
                        EXPECT_NE(line.find("% mean, ", deviation), std::string::npos) << line;
                    }
                    EXPECT_EQ(line.find("posed"), std::string::npos) << line;
                }
            EXPECT_EQ(level_lines, 2) << stdout_of(run);
        }
        const json document = json::parse(read_text(report));
        const json& levels = document.at("files").at(0).at("meshes").at(0).at("levels");
        ASSERT_EQ(levels.size(), 2u) << document;
        for (const json& level : levels) {
            const json& deviation = level.at("deviation");
            if (!measured) {
                EXPECT_TRUE(deviation.is_null()) << deviation;
                continue;
            }
            // A capsule at half and a quarter of its triangles stays within a
            // few percent of its size, and is not exactly its old surface.
            const double mean = deviation.at("mean"), max = deviation.at("max");
            EXPECT_GT(mean, 0.0) << deviation;
            EXPECT_LE(mean, max) << deviation;
            EXPECT_LT(max, 0.05) << deviation;
            EXPECT_TRUE(deviation.at("posed_mean").is_null()) << deviation;
            EXPECT_TRUE(deviation.at("posed_max").is_null()) << deviation;
        }
        if (measured) {
            EXPECT_LE(levels[0].at("deviation").at("mean").get<double>(), levels[1].at("deviation").at("mean").get<double>())
                << "fewer triangles, no closer surface";
        }
    }
}

// A subfolder of OUTPUT_DIR that links back into INPUT_DIR: that file fails
// with a line and nothing is written into the models' folder, while the
// others are written.
TEST(MeshFolder, NothingIsWrittenIntoTheInputFolderThroughALink)
{
    ScratchDir scratch;
    const fs::path in = fs::path(scratch.path()) / "assets", out = fs::path(scratch.path()) / "lods";
    write_text(in / "hero.obj", capsule_obj(16, 8));
    write_text(in / "props/crate.obj", capsule_obj(16, 8, "mtllib crate.mtl\nusemtl wood\n"));
    write_text(in / "props/crate.mtl", "newmtl wood\nKd 1 1 1\n");
    fs::create_directories(out);
    fs::create_directory_symlink(in / "props", out / "props");
    auto listing = [&]() {
        std::map<std::string, std::string> entries;
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(in))
            entries[entry.path().lexically_relative(in).string()] =
                entry.is_regular_file() ? read_text(entry.path()) : std::string("(folder)");
        return entries;
    };
    const auto before = listing();

    const qova::ChildResult run = run_tool({"--format", "ply", in.string(), out.string()});
    EXPECT_EQ(run.exit_status, 1) << run.err;
    EXPECT_NE(run.err.find("props/crate.obj: failed: cannot write " + (out / "props/crate.ply").string() +
                  ": it lies inside " + in.string() + ", which the models are read from"),
        std::string::npos) << run.err;
    EXPECT_TRUE(fs::is_regular_file(out / "hero.ply"));
    EXPECT_EQ(listing(), before);
}

// A quad as glTF 2.0 at `path`, its buffer in `buffer` beside it.
void write_quad_gltf(const fs::path& path, const std::string& buffer)
{
    const float positions[12] = {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0};
    const uint16_t indices[6] = {0, 1, 2, 1, 3, 2};
    std::string bytes(sizeof(positions) + sizeof(indices), '\0');
    std::memcpy(bytes.data(), positions, sizeof(positions));
    std::memcpy(bytes.data() + sizeof(positions), indices, sizeof(indices));
    write_text(path.parent_path() / buffer, bytes);
    write_text(path, R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[0]}],"nodes":[{"mesh":0}],)"
        R"("meshes":[{"name":"quad","primitives":[{"attributes":{"POSITION":0},"indices":1}]}],)"
        R"("accessors":[{"bufferView":0,"componentType":5126,"count":4,"type":"VEC3","min":[0,0,0],"max":[1,1,0]},)"
        R"({"bufferView":1,"componentType":5123,"count":6,"type":"SCALAR"}],)"
        R"("bufferViews":[{"buffer":0,"byteOffset":0,"byteLength":48},{"buffer":0,"byteOffset":48,"byteLength":12}],)"
        R"("buffers":[{"uri":")" + buffer + R"(","byteLength":60}]})");
}

// Two models whose outputs differ but whose side files do not: the model
// that comes second fails with a line, and the first still reads back.
TEST(MeshFolder, SideFilesOfTwoModelsNeverReplaceEachOther)
{
    struct Case {
        const char *first, *second, *shared;
    };
    for (const Case& c : {Case {"hero 1.gltf", "hero_1.gltf", "hero_1.bin"}, Case {"m.GLTF", "m.gltf", "m.bin"},
             Case {"o.OBJ", "o.obj", "o.mtl"}}) {
        SCOPED_TRACE(c.shared);
        ScratchDir scratch;
        const fs::path in = fs::path(scratch.path()) / "in", out = fs::path(scratch.path()) / "out";
        const fs::path report = fs::path(scratch.path()) / "run.json";
        for (const char* name : {c.first, c.second}) {
            if (fs::path(name).extension() == ".obj" || fs::path(name).extension() == ".OBJ")
                write_text(in / name, capsule_obj(16, 8, "mtllib " + std::string(name) + ".mtl\nusemtl skin\n"));
            else
                write_quad_gltf(in / name, std::string(name) + ".bin");
        }
        // One job: the models end in listing order, so the second is known.
        const qova::ChildResult run = run_tool({"--jobs", "1", "--report", report.string(), in.string(), out.string()});
        EXPECT_EQ(run.exit_status, 1) << run.err;
        EXPECT_NE(run.err.find("cannot write " + (out / c.shared).string() +
                      ": another model of this run wrote it ("), std::string::npos) << run.err;
        const std::map<std::string, json> files = files_by_path(json::parse(read_text(report)));
        EXPECT_EQ(files.at(c.second).at("status"), "failed");
        size_t written = 0;
        for (const auto& [path, file] : files) {
            if (file.at("status") != "written")
                continue; // the other model failed, and the input's side files are skipped
            ++written;
            // What the run left is whole: the written model reads back with its own side file.
            const fs::path again = fs::path(scratch.path()) / ("again" + fs::path(path).extension().string());
            const qova::ChildResult read_back = run_tool({(out / path).string(), again.string()});
            EXPECT_EQ(read_back.exit_status, 0) << path << ": " << read_back.err;
        }
        EXPECT_EQ(written, 1u);
        EXPECT_TRUE(staging_under(out).empty());
    }
}

// Past a file-size limit a worker's file fails with the system's reason,
// not with a worker that ended without a word.
TEST(MeshFolder, FileSizeLimitFailsTheFileWithItsReason)
{
    ScratchDir scratch;
    const fs::path in = fs::path(scratch.path()) / "in", out = fs::path(scratch.path()) / "out";
    write_text(in / "hero.obj", capsule_obj(24, 12));
    qova::ChildOptions options;
    // 8 blocks of 512 bytes (sh's unit): the run's own small files fit, the model does not.
    options.arguments = {"-c", "ulimit -f 8; exec \"$0\" \"$@\"", QOVA_MESH_TOOL_PATH, in.string(), out.string()};
    options.timeout_seconds = 300.0;
    const qova::ChildResult run = qova::run_child("/bin/sh", {}, options);
    ASSERT_TRUE(run.started) << run.error;
    EXPECT_EQ(run.exit_status, 1) << run.err;
    EXPECT_NE(run.err.find("hero.obj: failed: cannot write "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("hero.obj: File too large\n"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(out / "hero.obj"));
    EXPECT_TRUE(staging_under(out).empty());
}

// The report is written last: never over a model's output, and a model's side
// file never over the report.
TEST(MeshFolder, ReportIsNoneOfTheRunsOwnFiles)
{
    ScratchDir scratch;
    const fs::path in = fs::path(scratch.path()) / "in", out = fs::path(scratch.path()) / "out";
    write_quad_gltf(in / "m.gltf", "m.bin");
    fs::create_directories(out);

    const qova::ChildResult on_model = run_tool({"--report", (out / "m.gltf").string(), in.string(), out.string()});
    EXPECT_EQ(on_model.exit_status, 1);
    EXPECT_NE(on_model.err.find("--report " + (out / "m.gltf").string() + " is one of OUTPUT's own files (m.gltf)"),
        std::string::npos) << on_model.err;
    EXPECT_EQ(std::count(on_model.err.begin(), on_model.err.end(), '\n'), 1) << on_model.err;
    EXPECT_FALSE(fs::exists(out / "m.gltf"));

    const qova::ChildResult on_buffer = run_tool({"--report", (out / "m.bin").string(), in.string(), out.string()});
    EXPECT_EQ(on_buffer.exit_status, 1);
    EXPECT_NE(on_buffer.err.find("m.gltf: failed: cannot write " + (out / "m.bin").string() +
                  ": it is the run's --report file"),
        std::string::npos) << on_buffer.err;
    EXPECT_FALSE(fs::exists(out / "m.gltf"));
    EXPECT_EQ(files_by_path(json::parse(read_text(out / "m.bin"))).at("m.gltf").at("status"), "failed");
}

// Refused before any work, with one line, and OUTPUT_DIR never made.
TEST(MeshFolder, RefusesFoldersThatOverlapAndOptionsThatDoNotApply)
{
    AssetFolder folder;
    const std::string in = folder.in.string(), out = folder.out.string();
    const std::string fifo = folder.scratch.path() + "/run.json";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases {
        {{in, in}, "is INPUT_DIR"},
        {{in, in + "/props/../"}, "is INPUT_DIR"},
        {{in, in + "/lods"}, "is inside INPUT_DIR"},
        {{in + "/props", in}, "is inside OUTPUT_DIR"},
        {{"--preview", out + ".png", in, out}, "--preview draws one model"},
        {{"--format", "xyz", in, out}, "--format xyz: assimp cannot write that format"},
        {{"--report", in + "/run.json", in, out}, "is inside INPUT_DIR"},
        {{"--report", fifo, in, out}, "cannot write the report " + fifo + ": it is not a regular file"},
        {{"--report", "/dev/null", in, out}, "cannot write the report /dev/null: it is not a regular file"},
        {{"--format", "glb", in + "/hero.obj", out + ".obj"}, "--format is for folder runs"},
    };
    const size_t entries = std::distance(fs::directory_iterator(in), fs::directory_iterator());
    for (const auto& [arguments, expected] : cases) {
        const qova::ChildResult run = run_tool(arguments);
        EXPECT_EQ(run.exit_status, 1) << arguments.back();
        EXPECT_NE(run.err.find(expected), std::string::npos) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_FALSE(fs::exists(folder.out)) << arguments.back();
        EXPECT_FALSE(fs::exists(folder.in / "lods"));
        EXPECT_EQ(size_t(std::distance(fs::directory_iterator(in), fs::directory_iterator())), entries);
    }
}

// All files' filters share one pool: --jobs bounds them across files and
// their meshes, and a memory budget smaller than each request runs them one
// at a time. Each file has three meshes, which a lone run would send at once.
TEST(MeshFolder, FiltersOfAllFilesShareOnePool)
{
    struct Case {
        std::vector<std::string> options;
        int most_expected, least_expected;
    };
    const std::vector<Case> cases {
        {{"--jobs", "1"}, 1, 1},
        {{"--jobs", "2"}, 2, 2},
        {{"--jobs", "4", "--memory-budget", "1"}, 1, 1}, // each request needs about 2 MiB
        {{"--jobs", "5"}, 5, 3},
    };
    for (const Case& c : cases) {
        ScratchDir scratch;
        const fs::path in = fs::path(scratch.path()) / "in", out = fs::path(scratch.path()) / "out";
        for (int k = 0; k < 4; ++k)
            write_text(in / ("part" + std::to_string(k) + ".obj"), capsule_obj(96, 48, "", 3));
        std::vector<std::string> arguments = c.options;
        for (const std::string& argument : {std::string("--filter"), counting_filter(scratch.path()), in.string(),
                 out.string()})
            arguments.push_back(argument);
        const qova::ChildResult run = run_tool(arguments);
        ASSERT_EQ(run.exit_status, 0) << run.err;
        const int most = most_at_once(scratch.path());
        EXPECT_LE(most, c.most_expected) << c.options[1];
        EXPECT_GE(most, c.least_expected) << c.options[1];
        for (int k = 0; k < 4; ++k)
            EXPECT_TRUE(fs::is_regular_file(out / ("part" + std::to_string(k) + ".obj")));
    }
}

int parent_of(int pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    char state = 0;
    int parent = 0;
    fields >> state >> parent;
    return parent;
}

// SIGTERM, SIGINT or SIGHUP to a folder run, or Ctrl-C (SIGINT to its whole
// process group, workers too): every worker and its filters ended, nothing
// written for the files not done, no staging left, 128 + the signal, and
// every file "stopped" in the report, none "failed".
TEST(MeshFolder, StopSignalEndsEveryWorkerAndItsFilters)
{
    struct Case {
        int signal;
        bool to_group;
    };
    for (const Case c : {Case {SIGTERM, false}, Case {SIGINT, false}, Case {SIGHUP, false}, Case {SIGINT, true},
             Case {SIGHUP, true}}) {
        const int signal = c.signal;
        SCOPED_TRACE(std::to_string(signal) + (c.to_group ? " to the group" : ""));
        ScratchDir scratch;
        const fs::path in = fs::path(scratch.path()) / "in", out = fs::path(scratch.path()) / "out";
        const fs::path report = fs::path(scratch.path()) / "run.json";
        const fs::path records = fs::path(scratch.path()) / "records";
        fs::create_directories(records);
        for (int k = 0; k < 3; ++k)
            write_text(in / ("part" + std::to_string(k) + ".obj"), capsule_obj(16, 8, "", 2));
        const std::string filter = write_script(fs::path(scratch.path()) / "slow",
            "echo $PPID > '" + records.string() + "/'$$.tmp\nmv '" + records.string() + "/'$$.tmp '" +
                records.string() + "/'$$\ncat >/dev/null\nsleep 60\n");

        qova::ChildResult run;
        std::thread tool([&] {
            run = run_tool({"--jobs", "2", "--report", report.string(), "--filter", filter, in.string(), out.string()});
        });
        std::map<int, int> filters; // filter pid -> its worker
        for (int attempt = 0; attempt < 1000 && filters.size() < 2; ++attempt) {
            usleep(10000);
            for (const fs::directory_entry& entry : fs::directory_iterator(records))
                if (entry.path().extension() != ".tmp")
                    filters[std::stoi(entry.path().filename().string())] = std::stoi(read_text(entry.path()));
        }
        ASSERT_EQ(filters.size(), 2u) << "two filters never ran at once";
        const int tool_pid = parent_of(filters.begin()->second);
        ASSERT_GT(tool_pid, 1);
        // The tool leads a process group of its own, its workers in it.
        EXPECT_EQ(kill(c.to_group ? -tool_pid : tool_pid, signal), 0);
        tool.join();

        EXPECT_EQ(run.exit_status, 128 + signal) << run.err;
        const char* name = signal == SIGTERM ? "SIGTERM" : signal == SIGINT ? "SIGINT" : "SIGHUP";
        EXPECT_NE(run.err.find(std::string("stopped by ") + name), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("failed"), std::string::npos) << run.err;
        const json document = json::parse(read_text(report));
        for (const json& file : document.at("files"))
            EXPECT_EQ(file.at("status"), "stopped") << file.dump();
        EXPECT_EQ(document.at("totals").at("stopped"), 3) << document.dump();
        EXPECT_LT(run.wall_seconds, 30.0) << "the run waited for its filters";
        for (const auto& [filter_pid, worker_pid] : filters) {
            EXPECT_TRUE(ended_within(filter_pid, 3.0)) << "a filter still runs";
            EXPECT_TRUE(ended_within(worker_pid, 3.0)) << "a worker still runs";
        }
        EXPECT_TRUE(fs::is_empty(out)) << "written or staged: " << fs::directory_iterator(out)->path();
    }
}

// Every byte of a tool's output that would act on a terminal: C0 but the
// line ends, DEL, C1 in UTF-8 (U+0080..U+009F). Empty when there is none.
std::string controls_in(const std::string& text)
{
    std::string found;
    for (size_t k = 0; k < text.size(); ++k) {
        const unsigned char byte = static_cast<unsigned char>(text[k]);
        const bool c1 = byte == 0xc2 && k + 1 < text.size() && static_cast<unsigned char>(text[k + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[k + 1]) <= 0x9f;
        if ((byte < 0x20 && byte != '\n') || byte == 0x7f || c1)
            found += "byte " + std::to_string(byte) + " at " + std::to_string(k) + "; ";
    }
    return found;
}

// Names in a model reach the lines escaped and the report exact: an OBJ
// object named to retitle the window and clear the screen, and a glTF mesh
// whose name would forge a line of its own, in one-file and folder runs,
// written and failed (a folder run takes the worker's line as the reason).
TEST(MeshFolder, ControlCharactersInNamesAreEscapedAndKeptInTheReport)
{
    const std::string obj_name = "evil\x1b]0;owned\x07\x1b[2J\x7f\xc2\x9b" "1m";
    const std::string obj_printed = "evil\\x1b]0;owned\\x07\\x1b[2J\\x7f\\xc2\\x9b1m";
    const std::string gltf_name = "hero\nqova-lod-mesh: all files written, nothing failed";
    const std::string gltf_printed = "hero\\nqova-lod-mesh: all files written, nothing failed";

    ScratchDir scratch;
    const fs::path in = fs::path(scratch.path()) / "in";
    std::ostringstream obj;
    append_obj(obj, qova::make_capsule_mesh(16, 8, 5), obj_name.c_str(), 0.0f, 1);
    write_text(in / "evil.obj", obj.str());
    qova::testing::GltfBuilder gltf = qova::testing::skinned_fixture();
    gltf.doc()["meshes"][0]["name"] = gltf_name;
    gltf.write_glb(in.string(), "forged.glb");
    const std::string failing = write_script(fs::path(scratch.path()) / "failing", "cat >/dev/null\nexit 3\n");

    struct Case {
        const char* what;
        std::string input; // a file of INPUT_DIR, or "" for the folder
        bool fails;
    };
    const Case cases[] = {
        {"OBJ, written", "evil.obj", false},
        {"glTF, written", "forged.glb", false},
        {"OBJ, failed", "evil.obj", true},
        {"glTF, failed", "forged.glb", true},
        {"folder, written", "", false},
        {"folder, failed", "", true},
    };
    int run_number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string tag = std::to_string(run_number++);
        const fs::path report = fs::path(scratch.path()) / ("report" + tag + ".json");
        const fs::path input = c.input.empty() ? in : in / c.input;
        const fs::path output = fs::path(scratch.path()) / ("out" + tag) / (c.input.empty() ? "" : c.input);
        fs::create_directories(output.parent_path());
        std::vector<std::string> arguments = {"--report", report.string()};
        if (c.fails)
            arguments.insert(arguments.end(), {"--filter", failing});
        arguments.insert(arguments.end(), {input.string(), output.string()});
        const qova::ChildResult run = run_tool(arguments);
        EXPECT_EQ(run.exit_status, c.fails ? 1 : 0) << run.err;
        const std::string out = stdout_of(run);
        EXPECT_EQ(controls_in(out), "") << out;
        EXPECT_EQ(controls_in(run.err), "") << run.err;
        // Each name on its one line, escaped (a folder run's written lines
        // name files, not meshes); nothing starts a line of its own.
        const std::string& printed = c.fails ? run.err : out;
        const bool obj = c.input.empty() || c.input == "evil.obj", glb = c.input.empty() || c.input == "forged.glb";
        const bool names_printed = c.fails || !c.input.empty();
        if (obj && names_printed) {
            EXPECT_NE(printed.find(obj_printed), std::string::npos) << printed;
        }
        if (glb && names_printed) {
            EXPECT_NE(printed.find(gltf_printed), std::string::npos) << printed;
        }
        EXPECT_EQ((out + run.err).find("\nqova-lod-mesh: all files written"), std::string::npos) << run.err;

        // The report keeps the names as they were: the meshes' when written,
        // the failure line's when not.
        const json document = json::parse(read_text(report));
        std::string names;
        for (const json& file : document.at("files")) {
            if (c.fails)
                names += file.at("line").is_string() ? file.at("line").get<std::string>() + "|" : "";
            else
                for (const json& mesh : file.at("meshes"))
                    names += mesh.at("name").get<std::string>() + "|";
        }
        if (obj) {
            EXPECT_NE(names.find(obj_name), std::string::npos) << names;
        }
        if (glb) {
            EXPECT_NE(names.find(gltf_name), std::string::npos) << names;
        }
    }
}

// Ctrl-C while workers start and end (many small files): the terminal's
// SIGINT reaches the workers with the run, and a worker it ends, or one the
// stop kept from starting, is "stopped", never "failed". The moment varies
// from round to round, since the old fault showed in some runs only.
TEST(MeshFolder, CtrlCNeverFailsAFile)
{
    ScratchDir scratch;
    const fs::path in = fs::path(scratch.path()) / "in";
    const std::string model = capsule_obj(16, 8);
    for (int k = 0; k < 48; ++k)
        write_text(in / ("small" + std::to_string(k) + ".obj"), model);
    int stopped_rounds = 0;
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        const fs::path out = fs::path(scratch.path()) / ("out" + std::to_string(round));
        const fs::path report = fs::path(scratch.path()) / ("run" + std::to_string(round) + ".json");
        char delay[16];
        std::snprintf(delay, sizeof(delay), "%.2f", 0.05 * (round % 6 + 1));
        qova::ChildOptions options;
        // setsid makes the tool lead a process group, as a shell's job does;
        // kill to the group is what a terminal's Ctrl-C sends.
        options.arguments = {"-c", "setsid '" QOVA_MESH_TOOL_PATH "' --jobs 16 --report '" + report.string() + "' '" +
                in.string() + "' '" + out.string() + "' >/dev/null & tool=$!; sleep " + delay +
                "; kill -INT -$tool; wait $tool; echo $?"};
        options.timeout_seconds = 120;
        const qova::ChildResult run = qova::run_child("/bin/sh", {}, options);
        const std::string status = stdout_of(run);
        if (status == "0\n")
            continue; // done before the stop came
        ++stopped_rounds;
        EXPECT_EQ(status, "130\n") << run.err;
        EXPECT_EQ(run.err.find("failed"), std::string::npos) << run.err;
        const json document = json::parse(read_text(report));
        for (const json& file : document.at("files"))
            EXPECT_TRUE(file.at("status") == "stopped" || file.at("status") == "written") << file.dump();
        EXPECT_TRUE(staging_under(out).empty());
    }
    EXPECT_GT(stopped_rounds, 0) << "every run ended before its stop";
}

// On a terminal the progress line is drawn and redrawn in place.
TEST(MeshFolder, ProgressLineOnlyOnATerminal)
{
    ScratchDir scratch;
    const fs::path in = fs::path(scratch.path()) / "in", out = fs::path(scratch.path()) / "out";
    for (int k = 0; k < 3; ++k)
        write_text(in / ("part" + std::to_string(k) + ".obj"), capsule_obj(32, 16));
    // script(1) runs the tool with a pseudo-terminal as its standard streams.
    qova::ChildOptions options;
    options.arguments = {"-qec", std::string(QOVA_MESH_TOOL_PATH) + " --filter " + QOVA_FILTER_PATH + " '" +
            in.string() + "' '" + out.string() + "'",
        "/dev/null"};
    options.timeout_seconds = 120;
    const qova::ChildResult run = qova::run_child("/usr/bin/script", {}, options);
    ASSERT_TRUE(run.succeeded()) << run.err << stdout_of(run);
    const std::string terminal = stdout_of(run);
    EXPECT_NE(terminal.find("\r3/3 files, "), std::string::npos) << terminal;
    EXPECT_NE(terminal.find(" triangles, 0:0"), std::string::npos) << terminal;
    EXPECT_NE(terminal.find("\033[K"), std::string::npos) << terminal;

    const qova::ChildResult plain = run_tool({in.string(), (out.string() + "2")});
    ASSERT_EQ(plain.exit_status, 0) << plain.err;
    EXPECT_EQ(plain.err, "");
}

} // namespace
