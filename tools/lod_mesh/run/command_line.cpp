/*
 * Turns the command line into a filled ToolOptions and tells the caller whether to run, show the
 * usage text or report a problem. One pass over argv stores each option's value after a strict
 * range check, collects the positional paths, and marks which arguments concern a single file's
 * processing. Rules that tie several options together are checked only after that pass, so options
 * may come in any order. The marked arguments are then copied out in order for a folder run's
 * workers. A separate helper decides how many threads a run of one file gets.
 */
#include "run/command_line.h"

#include "run/chain_options.h"
#include "lod_wire.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

namespace qova {

// The defaults and ranges quoted here are plain text, not derived from the code. A changed bound
// in parse_command_line, such as the 4096 limit of --jobs or the 1e6 limit of the weights, has to
// be kept in step by hand, both here where it is quoted and in that option's own error line.
const char kToolUsage[] =
    "usage: qova-lod-mesh [options] INPUT OUTPUT\n"
    "       qova-lod-mesh [options] INPUT_DIR OUTPUT_DIR\n"
    "\n"
    "Builds a reduced level of detail of every triangle mesh in INPUT with qova-character-lod\n"
    "and writes the model with the new triangle lists to OUTPUT. glTF in and glTF out (.gltf,\n"
    ".glb) keeps everything else in the file as it was; any other pair goes through assimp\n"
    "(OBJ, FBX, COLLADA, .x, b3d, PLY, 3DS, ... in; the format OUTPUT's extension names out).\n"
    "Quads and n-gons are triangulated first. Exact duplicate triangles (the same three\n"
    "corners, in any rotation) are dropped before a mesh is sent: they add nothing to a LOD\n"
    "and slow the simplifier down badly.\n"
    "\n"
    "options:\n"
    "  --ratio R          share of triangles to keep, above 0 and at most 1 (default 0.5);\n"
    "                     every mesh is brought to it unless --target-error stops it first\n"
    "  --target-error E   opt-in error budget, 0 to 1, relative to the whole model's size (so a\n"
    "                     tooth is judged at the head's scale); a mesh that reaches it first\n"
    "                     stops short of R and its line says so. Default: no budget\n"
    "  --lock-border      keep vertices on open borders in place (seams between meshes)\n"
    "  --regularize       light regularization: more even triangles, slightly higher error\n"
    "  --exact            keep every level's vertices exactly as LOD0 has them. By default each\n"
    "                     level's kept vertices move to where they serve it best (inside LOD0's\n"
    "                     bounds; normals and UVs blended, weights and morph targets kept)\n"
    "  --move-vertices    the default: undoes an earlier --exact\n"
    "  --ignore-skeleton  simplify skinned meshes as if rigid: no poses weigh in, no joint\n"
    "                     keeps a vertex of its own (by default both do)\n"
    "  --normal-weight W  weight of normals (default 0.05) against position error: normals are\n"
    "                     unit vectors, so at 0.05 turning one by 30 degrees (a change of 0.52)\n"
    "                     costs about what moving a vertex by 2.6% of the mesh's size does.\n"
    "                     Raise it to keep shading; 0 ignores normals\n"
    "  --uv-weight W      weight of the first UV set (default 1.0): UVs usually span 0..1, so\n"
    "                     1.0 keeps texture seams and stretching in check; 0 ignores UVs.\n"
    "                     With both weights 0 (or no normals and UVs) positions alone decide\n"
    "  --pose-weight W    weight of a skinned mesh's poses (default 3.0): each pose counts a\n"
    "                     vertex moved off the level's surface in motion W times as much as\n"
    "                     at rest; 0 judges the bind pose alone\n"
    "  --max-influences N1,N2,...\n"
    "                     skinned meshes: each vertex of each level keeps at most N (1 to 8)\n"
    "                     joint influences, the strongest, weights renormalised; one value per\n"
    "                     --lods ratio (one with --ratio). LOD0 keeps the file's own\n"
    "  --remove-bones LEVEL:PATTERN[,PATTERN...]\n"
    "                     at level LEVEL (1: LOD1), joints whose names match a pattern ('*' any\n"
    "                     run of characters, '?' one; case matters) give their weights to their\n"
    "                     nearest kept ancestor joint; the level's skin lists the joints it uses.\n"
    "                     May be repeated, e.g. --remove-bones '3:*Finger*,*Toe*'\n"
    "  --auto-remove-bones\n"
    "                     at every level, also remove each joint (never a root) whose weights\n"
    "                     can go to its nearest kept ancestor without moving a vertex of the\n"
    "                     level, in any pose, further than the level's simplification error\n"
    "  --preview PNG      draw the input and the result side by side into PNG\n"
    "  --filter PATH      the qova-character-lod to run (default: beside this tool, then PATH)\n"
    "  --ext-filter PATH  the qova-character-lod-ext to run for requests with vertex locks\n"
    "                     (default: beside this tool, then PATH; with --filter and without\n"
    "                     this, none: every request goes to the --filter program)\n"
    "  --timeout SECONDS  longest one mesh's filter may run (default 600); the simplifier is\n"
    "                     slow on some meshes, and a filter past it is ended and named\n"
    "  --jobs N           filters run at once (default: one per core); in a folder run, the\n"
    "                     files' import and export also run N at a time\n"
    "  --report FILE      a JSON record of the run: each file, mesh and level, and totals\n"
    "  --report-html FILE a page to review the run in a browser: per file, LOD0 and each level\n"
    "                     drawn side by side with their triangles, vertices and deviation, the\n"
    "                     notes and failures; failed files and levels that fell short first, and\n"
    "                     sortable by a click on a column. One file, nothing else needed to view it\n"
    "  --lods R1,R2,...   a LOD chain: OUTPUT holds LOD0 (the meshes as they were) and one level\n"
    "                     per ratio, each simplified from LOD0; ratios strictly decreasing, each\n"
    "                     above 0 and below 1. glTF gets MSFT_lod on each mesh node, other\n"
    "                     formats nodes NAME_LOD0, NAME_LOD1, ... under the original node.\n"
    "                     An entry may instead be a bound over the whole model: 2000t (triangles),\n"
    "                     800v (vertices), 0.01d (a deviation budget at the model's scale, as\n"
    "                     --target-error, for that level), or several joined by +, the first met\n"
    "                     ending the level (0.25+5000t+0.02d); each level must ask for fewer\n"
    "                     triangles than the one before (or, bound by deviation alone, more)\n"
    "  --screen-coverage C0,C1,...\n"
    "                     glTF chains: the share of the screen's height below which each level,\n"
    "                     LOD0 first, gives way to the next (the last: to nothing), strictly\n"
    "                     decreasing, 0 to 1. Default: 0.5 * sqrt(ratio) of the next level, and 0\n"
    "                     for the last (never culled)\n"
    "  --pixel-error PX --screen-height H\n"
    "                     chains: thresholds from each level's measured deviation instead, so\n"
    "                     that a level takes over where its deviation spans at most PX pixels\n"
    "                     of a screen H pixels high (such as --pixel-error 1 --screen-height\n"
    "                     1080); both or neither, not with --no-quality\n"
    "  --split            with --lods, one file per level instead: OUTPUT's name plus _LOD1,\n"
    "                     _LOD2, ... beside it (OUTPUT itself when there is one ratio)\n"
    "  --no-quality       do not measure how far each level's surface lies from the meshes as\n"
    "                     they were (measured by default: each line, the report and the preview\n"
    "                     give it as a share of the model's size, at rest and posed)\n"
    "  --keep-morphs      with --lods, every level keeps every morph target (by default a\n"
    "                     target that moves no vertex of a level further than the level's\n"
    "                     measured deviation is left out of it, with a note)\n"
    "  --drop-vanishing   a mesh the simplifier would leave no triangle of at a level is left\n"
    "                     out of that level (by default it keeps its previous level, with a note)\n"
    "  --parts-apart      simplify each mesh on its own, holding its border where it meets another\n"
    "                     (by default meshes that meet in one space are simplified as one surface)\n"
    "  --cache DIR        keep each finished file in DIR, keyed by every byte its model reads,\n"
    "                     the options and this build, and place it from there when nothing\n"
    "                     changed; runs on several machines may share DIR\n"
    "  --help             this text\n"
    "\n"
    "Folder runs: every model file under INPUT_DIR (its subfolders too) is written to the same\n"
    "path under OUTPUT_DIR with the textures and side files it needs; other files are listed\n"
    "as skipped, and links that lead out of INPUT_DIR are not followed. A file that fails\n"
    "(even by crashing its importer) fails alone: nothing is written for it, the others are.\n"
    "  --format EXT       write every model as EXT (such as glb, fbx, obj) instead of its own\n"
    "  --memory-budget MiB  the most memory the running filters may take together (default:\n"
    "                     half the machine's); a large mesh waits until enough is free, and one\n"
    "                     larger than the whole budget runs alone\n"
    "  --file-timeout SECONDS  longest one file may take, its import, filters and export\n"
    "                     together (default: 3600); a file past it is ended and fails\n"
    "  --list             list INPUT_DIR as the run would (each model and its output, what is\n"
    "                     skipped and why) and run nothing; with --report, as a report\n"
    "  --shard K/N        only this run's share of INPUT_DIR (K from 1 to N), chosen by a hash\n"
    "                     of each file's path: N runs, one per K, write what one run would\n"
    "\n"
    "Nothing at OUTPUT or beside it (side files such as .mtl, textures, buffers) changes\n"
    "unless the whole run succeeds: everything is written into a folder beside OUTPUT first\n"
    "and moved into place at the end.\n"
    "\n"
    "Exit status: 0 when OUTPUT was written (in a folder run: every model file); 1 after any\n"
    "failure, with one line on standard error; 128 + the signal's number (130, 143, 129) when SIGINT, SIGTERM\n"
    "or SIGHUP stopped the run, after ending its filters and removing what it had staged.\n";

namespace {

// Converts the whole of `text` with strtod and accepts it only if the result is finite and within
// the bounds. `highest` is always inclusive, while `lowest` is inclusive only with lowest_allowed:
// for --ratio (0, 1, false), "0" fails and "1" passes. `text` must not be null, so callers test
// that first. On failure `value` is left as it was.
bool parse_number(const char* text, double lowest, double highest, bool lowest_allowed, double& value)
{
    char* end = nullptr;
    // strtod sets errno on a range error but never clears it, so a leftover value from an earlier
    // call would make a good number look bad.
    errno = 0;
    const double parsed = std::strtod(text, &end);
    // Each test stops a different input: errno an overflow such as "1e999", end == text an empty
    // or non-numeric string, *end trailing characters as in "0.5x", and isfinite the words "inf"
    // and "nan" that strtod accepts. NaN has to be stopped here, because every comparison in the
    // range test below would be false for it and let it through.
    if (errno != 0 || end == text || *end != '\0' || !std::isfinite(parsed))
        return false;
    if (parsed > highest || parsed < lowest || (!lowest_allowed && parsed == lowest))
        return false;
    value = parsed;
    return true;
}

// "K/N", both whole numbers written plainly, 1 <= K <= N <= kMaxShards.
bool parse_shard(const char* text, ToolOptions& options)
{
    // Also keeps the casts to unsigned below lossless, and catches overflow without errno: strtoul
    // returns ULONG_MAX for a number too large, which is above this limit.
    constexpr unsigned long kMaxShards = 1000000;
    // Asking for a first digit from 1 to 9 shuts out what strtoul would otherwise take: leading
    // spaces, a sign (it wraps "-1" to a huge value), and leading zeros. It also rules out K = 0.
    // Null arrives here when --shard is the last argument.
    if (text == nullptr || *text < '1' || *text > '9')
        return false;
    char* slash = nullptr;
    const unsigned long index = std::strtoul(text, &slash, 10);
    // For "2/8", `slash` stops at the '/' and slash[1] is '8'. slash[1] is read only once *slash
    // is known to be '/', so it is at worst the terminating zero, which fails the digit test.
    if (*slash != '/' || slash[1] < '1' || slash[1] > '9')
        return false;
    char* end = nullptr;
    const unsigned long count = std::strtoul(slash + 1, &end, 10);
    // An index that overflowed comes back as ULONG_MAX and so exceeds any count that passed the
    // limit. "8/8" is accepted and "9/8" is not.
    if (*end != '\0' || count > kMaxShards || index > count)
        return false;
    // Both fields are written together, after every check, so a refused value leaves the options'
    // shard as it was.
    options.shard_index = unsigned(index);
    options.shard_count = unsigned(count);
    return true;
}

} // namespace

// Reads arguments left to right and stops at the first one that is wrong. A repeated single-value
// option overwrites the earlier one, while --remove-bones adds up. `options` is filled in as the
// pass goes, so after kWrong or kHelp it may hold part of the command line and should not be run
// with. *problem is set through `wrong` or by the list parsers, so it must point to a string.
CommandLine parse_command_line(int argc, const char* const* argv, ToolOptions& options, std::string* problem)
{
    // Returns kWrong so that a branch can record its message and leave in one statement.
    auto wrong = [&](const std::string& line) {
        *problem = line;
        return CommandLine::kWrong;
    };
    std::vector<std::string> positional;
    // One flag per argv slot, true while the argument should be passed on for each file. Branches
    // clear it for what belongs to the run as a whole: paths, job counts, budgets, reports, the
    // cache and the shard. A new option is therefore passed on unless its branch clears its slots.
    // The size guards against argc of 0.
    std::vector<bool> per_file(size_t(argc > 0 ? argc : 0), true);
    bool options_end = false;
    // options.ratio holds a value whether or not --ratio was given, so the number alone cannot
    // tell check_chain_options that the user asked for it.
    bool ratio_given = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Keeps the option's own index, since value() moves `i` on to the option's value.
        const int at = i;
        // Consumes the next argument whatever it looks like, so "-1" after --uv-weight reaches the
        // range check instead of being read as an option. At the end of the command line it
        // returns null and leaves `i` alone.
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        double number = 0.0;
        // A lone "-" and an empty argument are shorter than two characters and count as paths.
        // After "--" everything does, including names that begin with a dash.
        if (options_end || arg.size() < 2 || arg[0] != '-') {
            positional.push_back(arg);
            per_file[at] = false;
        } else if (arg == "--") {
            // The marker's own slot is cleared too: were it passed on, whatever followed it in the
            // per-file arguments would be read as paths.
            options_end = true;
            per_file[at] = false;
        } else if (arg == "--help" || arg == "-h") {
            // Leaves at once, so arguments after --help are not looked at, but a wrong one before
            // it is still reported instead.
            return CommandLine::kHelp;
        } else if (arg == "--lock-border") {
            options.options |= kOptionLockBorder;
        } else if (arg == "--regularize") {
            options.options |= kOptionRegularizeLight;
        } else if (arg == "--move-vertices" || arg == "--exact") {
            // The two switches clear and set the same bit, so whichever comes last on the command
            // line wins.
            options.options = arg == "--exact" ? options.options & ~kOptionMoveVertices
                                               : options.options | kOptionMoveVertices;
        } else if (arg == "--ignore-skeleton") {
            options.ignore_skeleton = true;
        } else if (arg == "--ratio") {
            const char* v = value();
            if (v == nullptr || !parse_number(v, 0.0, 1.0, false, number))
                return wrong("--ratio takes a number above 0 and at most 1");
            options.ratio = number;
            ratio_given = true;
        } else if (arg == "--target-error") {
            const char* v = value();
            if (v == nullptr || !parse_number(v, 0.0, 1.0, true, number))
                return wrong("--target-error takes a number from 0 to 1");
            options.target_error = number;
        } else if (arg == "--normal-weight" || arg == "--uv-weight" || arg == "--pose-weight") {
            const char* v = value();
            // The three weights share one range and differ only in the field chosen below. Zero is
            // allowed because it is how a weight is turned off.
            if (v == nullptr || !parse_number(v, 0.0, 1e6, true, number))
                return wrong(arg + " takes a number from 0 to 1000000");
            (arg == "--normal-weight" ? options.normal_weight
                                      : arg == "--uv-weight" ? options.uv_weight : options.pose_weight) = float(number);
        } else if (arg == "--timeout") {
            const char* v = value();
            if (v == nullptr || !parse_number(v, 0.0, 1e6, false, number))
                return wrong("--timeout takes a number of seconds above 0 and at most 1000000");
            options.timeout_seconds = number;
        } else if (arg == "--preview" || arg == "--filter" || arg == "--ext-filter") {
            const char* v = value();
            if (v == nullptr || *v == '\0')
                return wrong(arg + " takes a path");
            (arg == "--preview" ? options.preview : arg == "--filter" ? options.filter : options.ext_filter) = v;
        } else if (arg == "--jobs") {
            const char* v = value();
            // The number is read as a double, so the comparison with its floor is what refuses
            // "2.5"; "8.0" and "1e2" pass as 8 and 100.
            if (v == nullptr || !parse_number(v, 1.0, 4096.0, true, number) || number != std::floor(number))
                return wrong("--jobs takes a whole number from 1 to 4096");
            options.jobs = unsigned(number);
            // Clears the option and its value, which works only after value() has advanced `i`.
            // For "--jobs 8 --split in out", at is 1 and i is 2; with the two paths cleared as
            // well, only "--split" is left to pass on.
            per_file[at] = per_file[i] = false;
        } else if (arg == "--file-timeout") {
            const char* v = value();
            if (v == nullptr || !parse_number(v, 0.0, 1e6, false, number))
                return wrong("--file-timeout takes a number of seconds above 0 and at most 1000000");
            options.file_timeout_seconds = number;
            per_file[at] = per_file[i] = false;
        } else if (arg == "--memory-budget") {
            const char* v = value();
            if (v == nullptr || !parse_number(v, 1.0, 1e9, true, number) || number != std::floor(number))
                return wrong("--memory-budget takes a whole number of MiB from 1 to 1000000000");
            // The limit of 1e9 is far below 2^53, so every whole number accepted is exact as a
            // double and the cast loses nothing.
            options.memory_budget_mib = uint64_t(number);
            per_file[at] = per_file[i] = false;
        } else if (arg == "--report" || arg == "--format") {
            const char* v = value();
            if (v == nullptr || *v == '\0')
                return wrong(arg + (arg == "--report" ? " takes a path" : " takes an extension, such as glb"));
            (arg == "--report" ? options.report : options.format) = v;
            // Reached by both --report and --format, so neither is repeated in the per-file
            // arguments.
            per_file[at] = per_file[i] = false;
        } else if (arg == "--lods") {
            // Fills the ratios and the budgets side by side, one of each per entry. The list
            // parsers word their own messages into *problem, so the branch returns kWrong
            // directly; going through `wrong` would replace that text.
            if (!parse_lod_list(value(), options.lods, options.lod_budgets, problem))
                return CommandLine::kWrong;
        } else if (arg == "--screen-coverage") {
            if (!parse_ratio_list(arg, value(), options.screen_coverage, problem))
                return CommandLine::kWrong;
        } else if (arg == "--pixel-error") {
            const char* v = value();
            if (v == nullptr || !parse_number(v, 0.0, 1e6, false, number))
                return wrong("--pixel-error takes a number of pixels above 0 and at most 1000000");
            options.pixel_error = number;
        } else if (arg == "--screen-height") {
            const char* v = value();
            // Zero is refused here, which matters because the measured thresholds are found by
            // dividing by the screen height.
            if (v == nullptr || !parse_number(v, 1.0, 1e6, true, number) || number != std::floor(number))
                return wrong("--screen-height takes a whole number of pixels from 1 to 1000000");
            options.screen_height = unsigned(number);
        } else if (arg == "--max-influences") {
            if (!parse_influence_list(value(), options.max_influences, problem))
                return CommandLine::kWrong;
        } else if (arg == "--remove-bones") {
            BoneRemoval removal;
            if (!parse_bone_removal(value(), removal, problem))
                return CommandLine::kWrong;
            // Each --remove-bones adds an entry instead of replacing the last, so different levels
            // can have their own patterns. The entry is parsed into a local first, and a refused
            // one never joins the list.
            options.remove_bones.push_back(std::move(removal));
        } else if (arg == "--auto-remove-bones") {
            // Like the switches after it down to --parts-apart, this leaves its per_file flag set,
            // so it applies to each file of a folder run.
            options.auto_remove_bones = true;
        } else if (arg == "--split") {
            options.split = true;
        } else if (arg == "--no-quality") {
            options.quality = false;
        } else if (arg == "--keep-morphs") {
            options.keep_morphs = true;
        } else if (arg == "--drop-vanishing") {
            options.drop_vanishing = true;
        } else if (arg == "--parts-apart") {
            options.parts_apart = true;
        } else if (arg == "--cache") {
            const char* v = value();
            if (v == nullptr || *v == '\0')
                return wrong("--cache takes a folder");
            options.cache = v;
            per_file[at] = per_file[i] = false; // a folder run hands its workers the folder itself
        } else if (arg == "--shard") {
            if (!parse_shard(value(), options))
                return wrong("--shard takes K/N, whole numbers with 1 <= K <= N <= 1000000 (such as 2/8)");
            // The shard selects among the files of INPUT_DIR, a choice that concerns the run as a
            // whole and not the processing of one file.
            per_file[at] = per_file[i] = false;
        } else if (arg == "--report-html") {
            const char* v = value();
            // An empty path has to be refused here, because the check after the loop takes an
            // empty report_html to mean that the option was not given.
            if (v == nullptr || *v == '\0')
                return wrong("--report-html takes a path");
            options.report_html = v;
            per_file[at] = per_file[i] = false; // a folder run's page is its own, not its workers'
        } else if (arg == "--list") {
            options.list_only = true;
            // Only one slot is cleared, as --list takes no value and `i` still equals `at`.
            per_file[at] = false;
        } else {
            // Names are compared whole, so "--ratio=0.5" ends up here as well: a value must be an
            // argument of its own.
            return wrong("unknown option " + arg + " (see --help)");
        }
    }
    if (options.list_only && !options.report_html.empty())
        return wrong("--report-html shows what a run made: it is not for --list");
    // Has to wait for the end of the loop: --screen-coverage may come before the --lods it is
    // measured against, and ratio_given is not final until then.
    if (!check_chain_options(options, ratio_given, problem))
        return CommandLine::kWrong;
    // Keeps the original order, so each option is still followed directly by its value and the
    // last of a repeated option still wins. Starting at 1 leaves out the program's name.
    for (int i = 1; i < argc; ++i)
        if (per_file[i])
            options.per_file_arguments.push_back(argv[i]);
    // Tested last, so a bad or conflicting option is reported ahead of a missing path. Whether the
    // two paths are files or folders is not decided here.
    if (positional.size() != 2)
        return wrong("expected INPUT and OUTPUT (see --help)");
    options.input = positional[0];
    options.output = positional[1];
    return CommandLine::kRun;
}

// Gives the number of threads for one file's run; the result is at least 1 whenever `jobs` was
// left at 0 or set through --jobs.
unsigned file_run_threads(const ToolOptions& options, bool in_folder_worker)
{
    // Comes before `jobs` is looked at, so a folder worker stays at one thread whatever the
    // options say; the parallelism of a folder run lies in working on several files at once.
    if (in_folder_worker)
        return 1;
    // A `jobs` of 0 stands for no choice made, which --jobs itself cannot produce since it starts
    // at 1. hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
    return options.jobs != 0 ? options.jobs : std::max(1u, std::thread::hardware_concurrency());
}

} // namespace qova
