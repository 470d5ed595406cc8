// qova-lod-mesh: a model file in, the same model with a reduced level of
// detail of every triangle mesh out, and a before/after picture if asked.
//
// One straight line: the command line, the paths, a staging folder beside
// OUTPUT (which proves it writable), the model, one request per part, the
// filters, the new triangle lists, the written files and the picture in
// staging, then everything moved into place at once and one line per mesh.
#include "assimp/assimp_model.h"
#include "run/command_line.h"
#include "filters/filter_pool.h"
#include "filters/filter_runs.h"
#include "folder/folder_run.h"
#include "run/lod_chain.h"
#include "gltf/gltf_model.h"
#include "output/output_files.h"
#include "preview/preview.h"
#include "filters/requests.h"
#include "report/run_report.h"
#include "output/stop_signals.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using qova::fail_file_run;
using qova::stopped_file_run;

fs::path absolute_path(const std::string& path)
{
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error);
    return error ? fs::path(path) : absolute;
}

bool same_folder(const fs::path& a, const fs::path& b)
{
    std::error_code error;
    return fs::equivalent(a, b, error);
}

// The model through whichever reader its formats call for: glTF to glTF keeps
// the document as it was, anything else goes through assimp.
struct Model {
    qova::AssimpModelPtr assimp;
    qova::GltfModelPtr gltf;

    bool read(const fs::path& input, bool gltf2_input, bool gltf_route, std::string* problem)
    {
        if (gltf_route) {
            gltf = qova::read_gltf(input, problem);
        } else {
            // A glTF 2.0 file on its way to another format is held to the
            // same checks as on the glTF route (indices in range, URIs inside
            // its folder) before assimp, which is laxer, imports it.
            if (gltf2_input && !qova::read_gltf(input, problem))
                return false;
            assimp = qova::read_assimp(input, problem);
        }
        return gltf || assimp;
    }
    std::vector<fs::path> files_read() const
    {
        return gltf ? qova::gltf_files_read(*gltf) : qova::assimp_files_read(*assimp);
    }
    std::vector<qova::MeshPart> parts(std::vector<std::string>* notes) const
    {
        return gltf ? qova::gltf_parts(*gltf, notes) : qova::assimp_parts(*assimp, notes);
    }
    bool apply(const std::vector<qova::PartLod>& lods, std::string* problem)
    {
        return gltf ? qova::apply_gltf_lods(*gltf, lods, problem) : qova::apply_assimp_lods(*assimp, lods, problem);
    }
    qova::PreviewScene preview_scene() const
    {
        return gltf ? qova::gltf_preview_scene(*gltf) : qova::assimp_preview_scene(*assimp);
    }
    bool write(const fs::path& path, const std::string& assimp_format, std::string* problem,
        std::vector<std::string>* notes) const
    {
        return gltf ? qova::write_gltf(*gltf, path, qova::has_glb_extension(path), problem)
                    : qova::write_assimp(*assimp, path, assimp_format, problem, notes);
    }
};

// "Body: 2400 -> 600 triangles (25%), error 0.0012, 12.3 ms", then what else
// happened to the mesh.
std::string mesh_line(const std::string& name, const qova::PartRequest& request, const qova::PartLod& lod,
    double seconds, const std::string& ratio)
{
    std::string line = qova::lod_line_start(name, request, lod, seconds);
    for (const std::string& stream : request.left_out)
        line += "; " + stream + " left out of the simplification";
    if (!lod.reached)
        line += qova::stopped_short_text(request, ratio);
    return line;
}

} // namespace

int main(int argc, char** argv)
{
    qova::ToolOptions options;
    std::string problem;
    switch (qova::parse_command_line(argc, argv, options, &problem)) {
    case qova::CommandLine::kHelp:
        std::fputs(qova::kToolUsage, stdout);
        return 0;
    case qova::CommandLine::kWrong:
        return fail_file_run(problem);
    case qova::CommandLine::kRun:
        break;
    }
    if (qova::is_folder_run(options))
        return qova::run_folder(options);
    if (!qova::check_one_file_options(options, &problem))
        return fail_file_run(problem);
    // Set when a folder run started this process for one of its files.
    qova::FilterPoolClient* pool = qova::filter_pool_from_environment(&problem);
    if (!problem.empty())
        return fail_file_run(problem);

    const std::string filter = options.filter.empty() ? qova::find_filter() : options.filter;
    if (filter.empty())
        return fail_file_run("cannot find qova-character-lod beside this tool or on PATH: pass --filter PATH");
    if (!qova::is_executable_file(filter))
        return fail_file_run("cannot run " + filter + ": not an executable file");

    const fs::path input = absolute_path(options.input), output = absolute_path(options.output);
    const fs::path preview = options.preview.empty() ? fs::path() : absolute_path(options.preview);
    if (!qova::check_paths(input, output, preview, &problem) ||
        !qova::check_chain_paths(options, input, output, preview, &problem))
        return fail_file_run(problem);
    if (!options.report.empty())
        qova::begin_file_report(options.report, options.input, options.output);
    // glTF 1.0, which tinygltf does not read, goes through assimp even to glTF.
    const bool gltf2_input = qova::has_gltf_extension(input) && qova::declares_gltf2(input);
    const bool gltf_route = gltf2_input && qova::has_gltf_extension(output);
    const std::string assimp_format = gltf_route ? std::string() : qova::assimp_export_format(output);
    if (!gltf_route && assimp_format.empty())
        return fail_file_run("cannot write '" + output.extension().string() +
            "' files: name OUTPUT with an extension assimp exports, such as .obj, .glb, .gltf or .ply");

    // Staging first: an output folder we cannot write in is found before any work.
    if (!qova::install_stop_signals(&problem))
        return fail_file_run(problem);
    qova::StagingFolder staging, preview_staging;
    const bool preview_apart = !preview.empty() && !same_folder(preview.parent_path(), output.parent_path());
    {
        const qova::StopSignalsHeld held; // no stop between making a folder and naming it for removal
        if (!staging.create(output, &problem) || (preview_apart && !preview_staging.create(preview, &problem)))
            return fail_file_run(problem);
        qova::remove_when_stopped({staging.path().string(), preview_staging.path().string()});
    }

    Model model;
    if (!model.read(input, gltf2_input, gltf_route, &problem))
        return fail_file_run("cannot import " + options.input + ": " + problem);
    if (!preview.empty() && !qova::check_preview_target(preview, model.files_read(), &problem))
        return fail_file_run(problem);
    std::vector<std::string> notes;
    const std::vector<qova::MeshPart> parts = model.parts(&notes);
    if (parts.empty())
        return fail_file_run(options.input + " has no triangles" + (notes.empty() ? "" : ": " + notes.front()));

    // From here on a stop signal is only recorded; the run winds down below,
    // its filters ended and its staging removed.
    qova::defer_stop();
    qova::ChainJob job; // what the rest works from, one level or a chain
    job.options = &options;
    job.run_settings.filter = filter;
    job.run_settings.timeout_seconds = options.timeout_seconds;
    job.run_settings.cancel_fd = qova::stop_fd();
    job.run_settings.workers = options.jobs;
    job.run_settings.pool = pool;
    job.input = input;
    job.output = output;
    job.preview = preview;
    job.staging = &staging;
    job.preview_staging = &preview_staging;
    job.preview_apart = preview_apart;
    job.gltf = model.gltf.get();
    job.assimp = model.assimp.get();
    job.assimp_format = assimp_format;
    job.parts = &parts;
    job.notes = &notes;
    if (!options.lods.empty())
        return qova::run_lod_chain(job);
    const qova::RequestSettings request_settings {options.ratio, options.target_error, options.normal_weight,
        options.uv_weight, options.options};
    std::vector<qova::PartRequest> requests(parts.size());
    for (size_t k = 0; k < parts.size(); ++k)
        if (!qova::build_request(parts[k], request_settings, requests[k], &problem))
            return fail_file_run(problem);

    qova::PreviewScene before;
    if (!preview.empty())
        before = model.preview_scene();

    const auto started = std::chrono::steady_clock::now();
    std::vector<qova::FilterRun> runs = qova::run_filters(requests, job.run_settings);
    if (qova::stop_signal() != 0)
        return stopped_file_run();
    // After a failure no further filter starts: name the first that failed.
    for (size_t k = 0; k < parts.size(); ++k)
        if (runs[k].ran && !runs[k].done)
            return fail_file_run(parts[k].name + ": " + runs[k].problem);

    std::vector<qova::PartLod> lods(parts.size());
    for (size_t k = 0; k < parts.size(); ++k)
        lods[k] = qova::take_lod(parts[k], requests[k], runs[k]);
    if (!model.apply(lods, &problem))
        return fail_file_run(problem);

    const fs::path staged_output = staging.path() / output.filename();
    if (!model.write(staged_output, assimp_format, &problem, &notes))
        return fail_file_run("cannot write " + output.string() + ": " + problem);
    const qova::PreviewScene after = preview.empty() ? qova::PreviewScene() : model.preview_scene();
    if (const int status = qova::place_staged_files(job, before, after, output.filename().string()))
        return status;

    uint64_t total_before = 0, total_after = 0;
    size_t short_count = 0;
    const std::string ratio = qova::percent(options.ratio);
    for (size_t k = 0; k < parts.size(); ++k) {
        const qova::PartRequest& request = requests[k];
        const qova::PartLod& lod = lods[k];
        total_before += request.triangles;
        qova::report_mesh(qova::mesh_record(parts[k], request, lod, options.ratio));
        if (!request.kept_reason.empty()) {
            total_after += request.triangles;
            std::printf("%s: %u triangles, kept as they were (%s)\n", parts[k].name.c_str(), request.triangles,
                request.kept_reason.c_str());
            continue;
        }
        total_after += lod.indices.size() / 3;
        short_count += lod.reached ? 0 : 1;
        std::printf("%s\n", mesh_line(parts[k].name, request, lod, runs[k].seconds, ratio).c_str());
    }
    for (const std::string& note : notes)
        std::printf("note: %s\n", note.c_str());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("total: %llu -> %llu triangles in %zu meshes, %.1f ms", static_cast<unsigned long long>(total_before),
        static_cast<unsigned long long>(total_after), parts.size(), 1e3 * seconds);
    if (short_count != 0)
        std::printf("; %zu %s short of %s", short_count, short_count == 1 ? "mesh stopped" : "meshes stopped",
            ratio.c_str());
    std::printf("; wrote %s%s%s\n", output.string().c_str(), preview.empty() ? "" : " and ", preview.string().c_str());
    std::fflush(stdout);
    if (!qova::finish_file_report(true, "", &problem))
        return fail_file_run(problem);
    return 0;
}
