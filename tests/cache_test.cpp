// qova-lod-mesh --cache and --shard: a warm run places what a cold one
// stored, byte for byte; a change in any byte the model reads, or in a
// setting, makes the file again; a damaged entry is redone and replaced; two
// runs on one cache at once are both right; N shards write one run's files.
#include "cache/sha256.h"
#include "child_process.h"
#include "gltf_fixtures.h"
#include "js_peer.h"
#include "obj_text.h"
#include "synthetic_mesh.h"
#include "tool_runs.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qova::testing::ScratchDir;
using qova::testing::read_text;
using qova::testing::snapshot;
using qova::testing::stdout_of;

using Snapshot = std::map<std::string, std::vector<unsigned char>>;

qova::ChildResult run_tool(const std::vector<std::string>& arguments)
{
    return qova::testing::run_tool(arguments, 300);
}

// Parent folders are made first, so a test can name a file in a folder that isn't there yet, such
// as extra/prop0.obj. A failed ASSERT returns from this helper alone: the failure is recorded, but
// the calling test runs on.
void write_text(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(qova::testing::write_file(path.string(), text.data(), text.size())) << path;
}

// The header goes ahead of the geometry, so a usemtl in it applies to the faces that follow.
// Different segment and ring counts give different geometry, which is how the tests make distinct
// models or change one.
std::string capsule_obj(uint32_t segments, uint32_t rings, const std::string& header = "")
{
    std::ostringstream obj;
    obj << header;
    qova::testing::append_obj(obj, qova::make_capsule_mesh(segments, rings, 5), nullptr, 0.0f, 1);
    return obj.str();
}

// A small tree: a glTF with its buffer and a texture in a subfolder, an OBJ
// with its .mtl, two more OBJs and a file that is no model.
struct Tree {
    ScratchDir scratch;
    // scratch has to stay declared above this line, since members are initialised in order and
    // root asks it for its path. The cache sits beside the input folder because the tool refuses a
    // cache inside INPUT_DIR.
    fs::path root = scratch.path(), in = root / "in", cache = root / "cache";

    // Four of these files are models. A model added here also has to go into all(), the expected
    // states of the changed-input test and the checks for 4 entries.
    Tree()
    {
        fs::create_directories(in / "face");
        qova::testing::textured_fixture().write_gltf((in / "face").string(), "face.gltf", "mesh.bin");
        const std::vector<unsigned char> png = qova::testing::tiny_png();
        fs::create_directories(in / "face/textures");
        // The name has a space on purpose: the warm-run test looks for this exact name in the
        // output folders.
        qova::testing::write_file((in / "face/textures/skin tone.png").string(), png.data(), png.size());
        // The header's file and material names must match the crate.mtl written next, which a
        // later test edits to see this model made again.
        write_text(in / "props/crate.obj", capsule_obj(12, 6, "mtllib crate.mtl\nusemtl wood\n"));
        write_text(in / "props/crate.mtl", "newmtl wood\nKd 0.5 0.3 0.1\n");
        write_text(in / "hero.obj", capsule_obj(16, 8));
        write_text(in / "sidekick.obj", capsule_obj(10, 6));
        write_text(in / "notes.txt", "not a model\n");
    }

    // A folder run into `out` with the cache and the report; its report.
    json run(const fs::path& out, const std::vector<std::string>& extra = {}) const
    {
        // The report lies next to the output folder, not in it, so a snapshot of the folder holds
        // nothing but what the run placed there.
        const fs::path report = out.string() + ".json";
        // Extra options come after these defaults and before the two folders. A test that passes
        // {"--jobs", "1"} therefore gives the option twice, its own value second.
        std::vector<std::string> arguments {"--jobs", "2", "--cache", cache.string(), "--report", report.string()};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        arguments.push_back(in.string());
        arguments.push_back(out.string());
        const qova::ChildResult result = run_tool(arguments);
        // This has to be EXPECT, since ASSERT can't be used in a function that returns a value.
        // The run therefore goes on to the report even after a failed exit.
        EXPECT_EQ(result.exit_status, 0) << result.err << stdout_of(result);
        // With exceptions off, a report that can't be parsed comes back as a discarded value
        // instead of throwing, which matters when run() is called on a std::thread. The first at()
        // on such a value throws in the test itself.
        return json::parse(read_text(report), nullptr, false);
    }
};

// Each model's "cache" state in a report.
std::map<std::string, std::string> cache_states(const json& report)
{
    // Skipped files are left out, so notes.txt needs no place in the expected maps. Being keyed by
    // path, the result doesn't depend on the order of the report. A file that isn't skipped must
    // have a "cache" string, or at() throws and the test fails.
    std::map<std::string, std::string> states;
    for (const json& file : report.at("files"))
        if (file.at("status") != "skipped")
            states[file.at("path").get<std::string>()] = file.at("cache").get<std::string>();
    return states;
}

// The state every model of a plain Tree should have, keyed as the reports name them: relative to
// the input folder, with forward slashes.
std::map<std::string, std::string> all(const std::string& state)
{
    return {{"face/face.gltf", state}, {"hero.obj", state}, {"props/crate.obj", state}, {"sidekick.obj", state}};
}

// Every cache entry's folder (DIR/ab/<key>/).
std::vector<fs::path> entries(const fs::path& cache)
{
    // Two levels are walked: folders with a two-character name, then the folders within them.
    // Anything else at the top of the cache is not counted. The order is whatever the file system
    // gives, and a cache folder that doesn't exist makes the iterator throw.
    std::vector<fs::path> found;
    for (const auto& fan : fs::directory_iterator(cache))
        if (fan.is_directory() && fan.path().filename().string().size() == 2)
            for (const auto& entry : fs::directory_iterator(fan.path()))
                if (entry.is_directory())
                    found.push_back(entry.path());
    return found;
}

void flip_byte(const fs::path& path, size_t at)
{
    std::vector<unsigned char> bytes;
    ASSERT_TRUE(qova::testing::read_file(path.string(), bytes)) << path;
    ASSERT_LT(at, bytes.size()) << path;
    // The XOR turns over one bit, so the byte is sure to change (0x41 becomes 0x61) while the file
    // keeps its length. A check of sizes alone would not notice. Flipping the same place twice
    // would restore the file.
    bytes[at] ^= 0x20;
    ASSERT_TRUE(qova::testing::write_file(path.string(), bytes.data(), bytes.size())) << path;
}

// For failure messages: printing a whole Snapshot would dump the bytes of each file as well.
std::vector<std::string> names_of(const Snapshot& files)
{
    std::vector<std::string> names;
    for (const auto& item : files)
        names.push_back(item.first);
    return names;
}

// Known digests (FIPS 180-2's examples, and a message across many blocks fed
// in uneven pieces), by the processor's instructions where it has them and
// by the portable rounds.
TEST(MeshCache, DigestsAreSha256)
{
    const std::string million(1000000, 'a');
    const std::vector<std::pair<std::string, std::string>> cases {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const bool portable : {false, true})
        for (const auto& [text, digest] : cases) {
            qova::Sha256 whole(portable), pieces(portable);
            whole.add(text);
            // Piece lengths run 1, 4, 13, 40, 121, 102, 45 and so on. They stay within 1 to 131,
            // so the loop always moves on and pieces fall both short of and beyond SHA-256's
            // 64-byte block. min() trims the last piece: "abc" is fed as 1 byte, then 2. For the
            // empty text nothing is added at all.
            for (size_t at = 0, step = 1; at < text.size(); at += step, step = step * 3 % 131 + 1)
                pieces.add(text.data() + at, std::min(step, text.size() - at));
            EXPECT_EQ(whole.hex(), digest) << "portable " << portable << ", " << text.size() << " bytes";
            EXPECT_EQ(pieces.hex(), digest) << "portable " << portable << ", " << text.size() << " bytes in pieces";
        }
}

// All the runs here share one cache and each writes to a new folder, so files found there were
// placed by that run. The order counts: each hit relies on an earlier run with the same settings
// having stored the entry.
TEST(MeshCache, WarmRunPlacesTheColdRunsFilesByteForByte)
{
    Tree tree;
    const fs::path cold = tree.root / "cold", warm = tree.root / "warm";
    const json first = tree.run(cold);
    EXPECT_EQ(cache_states(first), all("miss")) << first.dump(1);
    // One entry for each model; the text file that is no model adds none.
    EXPECT_EQ(entries(tree.cache).size(), 4u);
    const json second = tree.run(warm);
    EXPECT_EQ(cache_states(second), all("hit")) << second.dump(1);
    const Snapshot cold_files = snapshot(cold.string());
    EXPECT_EQ(snapshot(warm.string()), cold_files);
    // Equal snapshots would also come from two runs that both left the texture out, so its
    // presence is checked by itself.
    EXPECT_EQ(cold_files.count("face/textures/skin tone.png"), 1u) << ::testing::PrintToString(names_of(cold_files));
    // The records' meshes come back as they were written.
    for (size_t k = 0; k < first.at("files").size(); ++k)
        EXPECT_EQ(first["files"][k]["meshes"], second["files"][k]["meshes"]) << first["files"][k]["path"];
    EXPECT_EQ(first.at("totals").at("triangles_by_level"), second.at("totals").at("triangles_by_level"));
    // A chain split into files per level: its files come back together.
    const fs::path split_cold = tree.root / "split_cold", split_warm = tree.root / "split_warm";
    // The models are already in the cache under the default settings, yet they must miss here
    // because the level options differ. The same options then hit.
    EXPECT_EQ(cache_states(tree.run(split_cold, {"--lods", "0.5,0.25", "--split"})), all("miss"));
    EXPECT_EQ(cache_states(tree.run(split_warm, {"--lods", "0.5,0.25", "--split"})), all("hit"));
    EXPECT_EQ(snapshot(split_warm.string()), snapshot(split_cold.string()));
    // Shows that the split really gave a file per level, which comparing the two folders with each
    // other can't.
    EXPECT_EQ(snapshot(split_cold.string()).count("hero_LOD2.obj"), 1u);

    // A one-file run finds what the folder run stored, and a run without --cache says "off".
    const fs::path one = tree.root / "one";
    fs::create_directories(one);
    const qova::ChildResult hit = run_tool({"--cache", tree.cache.string(), "--report", (tree.root / "one.json").string(),
        (tree.in / "face/face.gltf").string(), (one / "face.gltf").string()});
    ASSERT_EQ(hit.exit_status, 0) << hit.err;
    EXPECT_NE(stdout_of(hit).find("from the cache"), std::string::npos) << stdout_of(hit);
    EXPECT_EQ(json::parse(read_text(tree.root / "one.json"))["files"][0]["cache"], "hit");
    const Snapshot one_files = snapshot(one.string());
    // The input's buffer is mesh.bin, but the output's is named after the model, face.bin. The
    // one-file run has no face folder above its output, so the prefix is added to find the folder
    // run's copy.
    for (const char* name : {"face.gltf", "face.bin", "textures/skin tone.png"}) {
        // Both names are asserted before the comparison because at() on a map throws for an absent
        // key, which would hide which file was lacking.
        ASSERT_EQ(one_files.count(name), 1u) << name << " in " << ::testing::PrintToString(names_of(one_files));
        ASSERT_EQ(cold_files.count(std::string("face/") + name), 1u) << name;
        EXPECT_EQ(one_files.at(name), cold_files.at(std::string("face/") + name)) << name;
    }
    const qova::ChildResult plain = run_tool({"--report", (tree.root / "plain.json").string(),
        (tree.in / "hero.obj").string(), (tree.root / "plain.obj").string()});
    ASSERT_EQ(plain.exit_status, 0) << plain.err;
    EXPECT_EQ(json::parse(read_text(tree.root / "plain.json"))["files"][0]["cache"], "off");
}

// Each case makes one change, runs with the cache, and checks both which models missed and that
// the whole output folder equals that of a run without the cache. Files placed by a hit are
// compared too, so a stale one would show.
TEST(MeshCache, AChangedInputSideFileOrSettingMakesTheFileAgain)
{
    Tree tree;
    tree.run(tree.root / "cold");
    struct Case {
        const char* name;
        // Called just before the case's run. The cases that test a setting leave the files alone
        // and pass an option instead.
        std::function<void()> change;
        std::vector<std::string> options;
        std::map<std::string, std::string> expected;
    };
    // The changes are not undone, so the order of the cases matters. The glTF misses in the first
    // round, which stores its new form, and is expected to hit in the second, where the .mtl is
    // what changed. The two option cases touch no file and expect all four models to miss.
    const std::vector<Case> cases {
        {"the glTF's buffer", [&] { flip_byte(tree.in / "face/mesh.bin", 3); }, {},
            {{"face/face.gltf", "miss"}, {"hero.obj", "hit"}, {"props/crate.obj", "hit"}, {"sidekick.obj", "hit"}}},
        {"the OBJ's .mtl", [&] { write_text(tree.in / "props/crate.mtl", "newmtl wood\nKd 0.9 0.3 0.1\n"); }, {},
            {{"face/face.gltf", "hit"}, {"hero.obj", "hit"}, {"props/crate.obj", "miss"}, {"sidekick.obj", "hit"}}},
        {"a model itself", [&] { write_text(tree.in / "hero.obj", capsule_obj(16, 9)); }, {},
            {{"face/face.gltf", "hit"}, {"hero.obj", "miss"}, {"props/crate.obj", "hit"}, {"sidekick.obj", "hit"}}},
        {"--ratio", [] {}, {"--ratio", "0.3"}, all("miss")},
        {"--format", [] {}, {"--format", "glb"}, all("miss")},
    };
    int round = 0;
    for (const Case& c : cases) {
        c.change();
        // Each round gets its own folder, run0, run1 and so on, so no output of an earlier case
        // can end up in this one's snapshot.
        const fs::path out = tree.root / ("run" + std::to_string(round++));
        const json report = tree.run(out, c.options);
        EXPECT_EQ(cache_states(report), c.expected) << c.name;
        // The file made again is what a run without the cache makes.
        std::vector<std::string> plain {"--jobs", "2"};
        plain.insert(plain.end(), c.options.begin(), c.options.end());
        const fs::path fresh = out.string() + "-fresh";
        plain.push_back(tree.in.string());
        plain.push_back(fresh.string());
        ASSERT_EQ(run_tool(plain).exit_status, 0) << c.name;
        EXPECT_EQ(snapshot(out.string()), snapshot(fresh.string())) << c.name;
    }
}

TEST(MeshCache, ADamagedEntryIsRedoneAndReplaced)
{
    // Each damage is found by a digest: a stored output, the record, the manifest.
    for (const char* damaged : {"0", "record", "manifest"}) {
        // A new tree for each kind of damage, so each starts from a cache that holds nothing but
        // sound entries from its own cold run.
        Tree tree;
        const fs::path cold = tree.root / "cold";
        tree.run(cold, {"--jobs", "1"});
        // Every entry is damaged, so all four models must miss; one hit would mean that a changed
        // file was accepted.
        for (const fs::path& entry : entries(tree.cache))
            flip_byte(entry / damaged, 20);
        const json redo = tree.run(tree.root / "redo");
        EXPECT_EQ(cache_states(redo), all("miss")) << damaged;
        EXPECT_EQ(snapshot((tree.root / "redo").string()), snapshot(cold.string())) << damaged;
        // A third run tells repair from mere avoidance: had the redo left the damaged entries in
        // place, this run would miss again.
        const json again = tree.run(tree.root / "again");
        EXPECT_EQ(cache_states(again), all("hit")) << damaged << ": the redone files replaced the damaged entries";
        EXPECT_EQ(snapshot((tree.root / "again").string()), snapshot(cold.string())) << damaged;
        // Still four: the redone entries took the place of the damaged ones instead of being added
        // beside them.
        EXPECT_EQ(entries(tree.cache).size(), 4u) << damaged;
    }
}

TEST(MeshCache, TwoRunsSharingOneCacheAtOnceAreBothRight)
{
    Tree tree;
    const fs::path reference = tree.root / "reference";
    // The reference is made without a cache, so both runs are held to a result that no cache entry
    // had a part in.
    ASSERT_EQ(run_tool({tree.in.string(), reference.string()}).exit_status, 0);
    // Sized before the threads start, so each one assigns its own element and nothing is moved or
    // shared. That is why no lock is needed.
    std::vector<json> reports(2);
    std::vector<std::thread> runs;
    // k is captured by value because the loop changes it while the threads run. The rest is
    // captured by reference, which holds because both threads are joined before the test reads the
    // reports or ends.
    for (int k = 0; k < 2; ++k)
        runs.emplace_back([&, k] { reports[k] = tree.run(tree.root / ("at_once" + std::to_string(k))); });
    for (std::thread& run : runs)
        run.join();
    for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(snapshot((tree.root / ("at_once" + std::to_string(k))).string()), snapshot(reference.string())) << k;
        // Timing decides which run stores a model first, so either state is right for either run.
        // Any other state, such as "off", fails.
        for (const auto& [path, state] : cache_states(reports[k]))
            EXPECT_TRUE(state == "hit" || state == "miss") << path << ": " << state;
    }
    // Nothing half-written or left over in the cache: every entry is whole.
    EXPECT_EQ(cache_states(tree.run(tree.root / "after")), all("hit"));
    EXPECT_EQ(entries(tree.cache).size(), 4u);
    // rfind with position 0 can match at the start of the name alone, so this asks whether the
    // name begins with .tmp-.
    for (const auto& item : fs::directory_iterator(tree.cache))
        EXPECT_EQ(item.path().filename().string().rfind(".tmp-", 0), std::string::npos) << item.path();
}

TEST(MeshShard, TheShardsTogetherWriteTheWholeRun)
{
    Tree tree;
    // Six more models, so that there is enough to share out among three shards. They have the same
    // contents and differ in path alone.
    for (int k = 0; k < 6; ++k)
        write_text(tree.in / ("extra/prop" + std::to_string(k) + ".obj"), capsule_obj(8, 4));
    const fs::path whole = tree.root / "whole", sharded = tree.root / "sharded";
    ASSERT_EQ(run_tool({"--report", (tree.root / "whole.json").string(), tree.in.string(), whole.string()})
                  .exit_status, 0);
    std::map<std::string, json> shard_files;
    size_t busy_shards = 0;
    // Shards count from 1. All three write into the same output folder, so its snapshot afterwards
    // is their joint work and can be compared with the whole run's.
    for (int k = 1; k <= 3; ++k) {
        const std::string shard = std::to_string(k) + "/3";
        const fs::path report = tree.root / ("shard" + std::to_string(k) + ".json");
        const qova::ChildResult run =
            run_tool({"--shard", shard, "--report", report.string(), tree.in.string(), sharded.string()});
        ASSERT_EQ(run.exit_status, 0) << shard << run.err;
        EXPECT_NE(stdout_of(run).find("total (shard " + shard + "):"), std::string::npos) << stdout_of(run);
        const json document = json::parse(read_text(report));
        EXPECT_EQ(document.at("shard"), shard);
        busy_shards += document.at("files").empty() ? 0 : 1;
        // emplace reports false in second when the path is already there, which is how a file
        // taken by two shards is caught.
        for (const json& file : document.at("files"))
            EXPECT_TRUE(shard_files.emplace(file.at("path").get<std::string>(), file).second)
                << file.at("path") << " in two shards";
    }
    // A split that gave all the files to one shard would still pass the other comparisons; this
    // check rules it out.
    EXPECT_EQ(busy_shards, 3u) << "twelve files fall to every one of three shards";
    EXPECT_EQ(snapshot(sharded.string()), snapshot(whole.string()));
    const json whole_report = json::parse(read_text(tree.root / "whole.json"));
    // No path came twice, so equal counts, together with each path of the whole run being found
    // below, mean the shards cover exactly the same files.
    ASSERT_EQ(shard_files.size(), whole_report.at("files").size());
    for (const json& file : whole_report.at("files")) {
        const json& shard = shard_files.at(file.at("path").get<std::string>());
        EXPECT_EQ(shard.at("status"), file.at("status")) << file.at("path");
        EXPECT_EQ(shard.at("meshes"), file.at("meshes")) << file.at("path");
    }
    // --list takes the same share as the run.
    const fs::path listing = tree.root / "listing.json";
    const qova::ChildResult listed =
        run_tool({"--list", "--shard", "2/3", "--report", listing.string(), tree.in.string(), sharded.string()});
    ASSERT_EQ(listed.exit_status, 0) << listed.err;
    std::vector<std::string> listed_paths, second_paths;
    const json listed_report = json::parse(read_text(listing));
    const json second_report = json::parse(read_text(tree.root / "shard2.json"));
    for (const json& file : listed_report.at("files"))
        listed_paths.push_back(file.at("path"));
    for (const json& file : second_report.at("files"))
        second_paths.push_back(file.at("path"));
    // The lists are compared as vectors, so --list must name the same files as the real run of
    // shard 2 and in the same order.
    EXPECT_EQ(listed_paths, second_paths);
}

TEST(MeshShard, WrongShardsAndCachesAreRefusedWithOneLine)
{
    ScratchDir scratch;
    const fs::path root = scratch.path(), in = root / "in";
    // A real model, so that a refusal comes from the arguments and not from an input that can't be
    // read.
    write_text(in / "hero.obj", capsule_obj(8, 4));
    const std::string shard_line = "--shard takes K/N, whole numbers with 1 <= K <= N <= 1000000";
    struct Case {
        std::vector<std::string> arguments;
        std::string line;
    };
    // The --shard values each break the rule in their own way: K below 1, K above N, no slash, N
    // of zero, a minus sign, text after the number, N above 1000000, and no value at all. The
    // cases after them use well-formed options that don't fit the kind of run or the paths given.
    const std::vector<Case> cases {
        {{"--shard", "0/3", in.string(), (root / "out").string()}, shard_line},
        {{"--shard", "4/3", in.string(), (root / "out").string()}, shard_line},
        {{"--shard", "3", in.string(), (root / "out").string()}, shard_line},
        {{"--shard", "1/0", in.string(), (root / "out").string()}, shard_line},
        {{"--shard", "-1/2", in.string(), (root / "out").string()}, shard_line},
        {{"--shard", "1/2x", in.string(), (root / "out").string()}, shard_line},
        {{"--shard", "1/2000000", in.string(), (root / "out").string()}, shard_line},
        {{in.string(), (root / "out").string(), "--shard"}, shard_line},
        {{"--shard", "1/2", (in / "hero.obj").string(), (root / "hero.obj").string()},
            "--shard is for folder runs"},
        {{"--cache", (root / "c").string(), "--preview", (root / "p.png").string(), (in / "hero.obj").string(),
             (root / "hero.obj").string()},
            "--cache keeps model files, not pictures"},
        {{"--cache", (in / "cache").string(), in.string(), (root / "out").string()},
            "--cache " + (in / "cache").string() + " is inside INPUT_DIR"},
        {{"--cache", (root / "out").string(), in.string(), (root / "out/sub").string()},
            "--cache " + (root / "out").string() + " holds OUTPUT_DIR"},
        {{"--cache", (in / "hero.obj").string(), (in / "hero.obj").string(), (root / "hero.obj").string()},
            "--cache " + (in / "hero.obj").string() + ": "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        qova::testing::expect_one_failure_line(run_tool(c.arguments), c.line);
        // The cases share these output paths, so they must stay absent after each one. Where the
        // cache itself is the out folder, this also shows that the refusal comes before the cache
        // folder is made.
        EXPECT_FALSE(fs::exists(root / "out")) << "nothing written";
        EXPECT_FALSE(fs::exists(root / "hero.obj"));
    }
}

} // namespace
