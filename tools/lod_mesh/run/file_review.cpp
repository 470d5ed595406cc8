#include "run/file_review.h"

#include "review/review_page.h"
#include "review/review_pictures.h"

#include <algorithm>

namespace qova {

// Pictures for the review page: asked for by --report-html, or by a folder
// run of its workers.
bool wants_review_pictures(const FileJob& job)
{
    return !job.options->report_html.empty() || leaves_review_pictures(job.options->report);
}

// LOD0 and each level drawn for the review page, all framed on LOD0; a
// folder run's worker leaves them beside its report. False with *problem set.
bool draw_review_pictures(const FileJob& job, const LevelPlan& plan, const PreviewScene& lod0,
    const std::vector<std::unique_ptr<ModelRoute>>& levels, std::vector<std::vector<unsigned char>>& pictures,
    std::string* problem)
{
    pictures.assign(plan.ratios.size() + 1, {});
    if (!draw_review_picture(lod0, lod0, pictures[0], problem))
        return false;
    for (size_t level = 0; level < plan.ratios.size(); ++level) {
        const ModelRoute& model = plan.layout == LevelLayout::kReplace ? *job.model : *levels[level];
        if (!draw_review_picture(model.preview_scene(), lod0, pictures[level + 1], problem))
            return false;
    }
    return !leaves_review_pictures(job.options->report) || write_review_pictures(job.options->report, pictures, problem);
}

// The one-file run's review page: its record, every note it printed, and its pictures.
bool write_file_review(const FileJob& job, const std::vector<MeshRecord>& records, double seconds,
    const std::vector<std::vector<std::string>>& note_lists, std::vector<std::vector<unsigned char>>& pictures,
    std::string* problem)
{
    FileRecord record;
    record.path = job.options->input;
    record.output = job.options->output;
    record.status = "written";
    record.seconds = seconds;
    record.meshes = records;
    ReviewRun run;
    run.input = job.options->input;
    run.output = job.options->output;
    run.files.push_back(review_file(record));
    ReviewFile& file = run.files.back();
    for (const std::vector<std::string>& notes : note_lists)
        for (const std::string& note : notes)
            if (std::find(file.notes.begin(), file.notes.end(), note) == file.notes.end())
                file.notes.push_back(note);
    for (size_t k = 0; k < file.levels.size() && k < pictures.size(); ++k)
        file.levels[k].picture = std::move(pictures[k]);
    return write_review_page(job.options->report_html, review_page_html(run), problem);
}

} // namespace qova
