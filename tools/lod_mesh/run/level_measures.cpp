/*
 * Measures how far each simplified level strays from the parts as they were read, and turns those
 * figures into the preview's caption, report fields and warning notes. measure_deviations builds
 * one table indexed by level and then part, which the later steps only read. Requests lie in one
 * flat list, level after level, so a part's request at a level is at level * part count + part.
 * mesh_records has to run before record_deviations, which fills in the level entries it made.
 */
#include "run/level_measures.h"

#include "run/level_lines.h"
#include "run/level_plan.h"

#include <algorithm>

namespace qova {

// A folder run's worker works on one thread: the folder run keeps the other
// cores busy with other files.
unsigned file_threads(const FileJob& job)
{
    return file_run_threads(*job.options, job.run_settings.pool != nullptr);
}

// Each level of each part the filter ran for, measured against the part as
// it was read; empty with --no-quality.
std::vector<std::vector<LevelDeviation>> measure_deviations(const FileJob& job, const std::vector<MeshPart>& parts,
    const std::vector<PartRequest>& requests, const std::vector<std::vector<PartLod>>& lods)
{
    if (!job.options->quality)
        return {};
    // The first parts.size() requests are the first level's, so a part kept as it was there goes
    // unmeasured at every level.
    std::vector<bool> measure(parts.size());
    for (size_t k = 0; k < parts.size(); ++k)
        measure[k] = requests[k].kept_reason.empty();
    return measure_level_deviations(parts, lods, measure, file_threads(job));
}

const LevelDeviation* deviation_of(const std::vector<std::vector<LevelDeviation>>& deviations, size_t level, size_t k)
{
    // The size checks let callers pass the empty table of a run without quality measuring. The
    // pointer returned points into that table and holds only while the table lives unchanged.
    if (level >= deviations.size() || k >= deviations[level].size() || !deviations[level][k].measured)
        return nullptr;
    return &deviations[level][k];
}

// The preview's caption: the model's largest deviation at each level, at
// rest and posed; "" when nothing was measured.
std::string deviation_caption(const LevelPlan& plan, const std::vector<std::vector<LevelDeviation>>& deviations)
{
    std::string caption;
    for (size_t level = 0; level < deviations.size(); ++level) {
        double rest = 0.0, posed = 0.0;
        bool measured = false, any_posed = false;
        for (const LevelDeviation& deviation : deviations[level]) {
            if (!deviation.measured)
                continue;
            measured = true;
            rest = std::max(rest, deviation.rest.max);
            if (deviation.posed_measured) {
                any_posed = true;
                posed = std::max(posed, deviation.posed.max);
            }
        }
        if (!measured)
            continue;
        // Testing the caption rather than the level number puts the prefix before the first
        // measured level even when earlier ones were skipped. Largest shares of 0.0012 and 0.004
        // in a chain give "max deviation: LOD1 0.12%, LOD2 0.40%".
        caption += caption.empty() ? "max deviation: " : ", ";
        if (plan.layout != LevelLayout::kReplace)
            caption += "LOD" + std::to_string(level + 1) + " ";
        caption += share_text(rest) + (any_posed ? " (posed " + share_text(posed) + ")" : "");
    }
    return caption;
}

// Each level record's deviation, from the part's measure at that level.
void record_deviations(const std::vector<std::vector<LevelDeviation>>& deviations, std::vector<MeshRecord>& records)
{
    // Records are matched to parts by position, so they must still be in the order of the parts.
    for (size_t k = 0; k < records.size(); ++k)
        for (size_t level = 0; level < records[k].levels.size(); ++level) {
            const LevelDeviation* deviation = deviation_of(deviations, level, k);
            if (deviation == nullptr)
                continue;
            LevelRecord& record = records[k].levels[level];
            record.measured = true;
            record.deviation.mean = deviation->rest.mean;
            record.deviation.max = deviation->rest.max;
            // The posed figures below are copied either way; this flag tells whether they were
            // measured.
            record.deviation.posed = deviation->posed_measured;
            record.deviation.posed_mean = deviation->posed.mean;
            record.deviation.posed_max = deviation->posed.max;
        }
}

// Each part's record with one entry per level.
std::vector<MeshRecord> mesh_records(const LevelPlan& plan, const std::vector<MeshPart>& parts,
    const std::vector<PartRequest>& requests, const std::vector<std::vector<PartLod>>& lods)
{
    std::vector<MeshRecord> records;
    for (size_t k = 0; k < parts.size(); ++k) {
        MeshRecord mesh = mesh_record(parts[k], requests[k], lods[0][k], plan.ratios[0]);
        for (size_t level = 1; level < plan.ratios.size(); ++level) {
            // Only the level entries of this record are used, since the first level's record
            // already describes the part. With three parts, part 1 at level 2 reads request 2 * 3
            // + 1 = 7.
            const MeshRecord more =
                mesh_record(parts[k], requests[level * parts.size() + k], lods[level][k], plan.ratios[level]);
            mesh.levels.insert(mesh.levels.end(), more.levels.begin(), more.levels.end());
        }
        records.push_back(std::move(mesh));
    }
    return records;
}

namespace {

// Worse than the model's other parts this many times, or its own mean this
// many times, and above a share of the model's size a viewer would see.
constexpr double kWorseThanTheRest = 4.0;
constexpr double kWorseThanItsMean = 20.0;
constexpr double kVisibleShare = 0.01;

// Takes its own copy to sort. An even count gives the upper of the two middle values: 0.002 and
// 0.01 give 0.01.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

} // namespace

std::vector<std::string> quality_notes(const LevelPlan& plan, const std::vector<MeshPart>& parts,
    const std::vector<std::vector<LevelDeviation>>& deviations)
{
    std::vector<std::string> notes;
    for (size_t level = 0; level < deviations.size(); ++level)
        for (size_t k = 0; k < parts.size(); ++k) {
            const LevelDeviation* own = deviation_of(deviations, level, k);
            // A largest deviation of exactly 1% still gets no note.
            if (own == nullptr || own->rest.vanished || own->rest.max <= kVisibleShare)
                continue;
            std::vector<double> others;
            for (size_t j = 0; j < parts.size(); ++j)
                if (const LevelDeviation* other = deviation_of(deviations, level, j); other != nullptr && j != k)
                    others.push_back(other->rest.max);
            const double rest = median(others);
            const std::string name = request_name(plan, parts, level * parts.size() + k);
            // A part with no measured neighbours would have a median of 0 and pass this test at
            // once, so it goes to the mean test instead. With a median of 0.01, a largest
            // deviation of 0.05 exceeds 0.04 and is noted; the else keeps it to one note per part
            // and level.
            if (!others.empty() && own->rest.max > kWorseThanTheRest * rest)
                notes.push_back(name + " came out much worse than the rest of the model: its largest deviation is " +
                    share_text(own->rest.max) + " of the model's size, the other meshes' " + share_text(rest) +
                    "; a thin or small piece of it (a ring, a blade, an eye) may have folded away");
            else if (own->rest.max > kWorseThanItsMean * own->rest.mean)
                notes.push_back(name + ": its largest deviation, " + share_text(own->rest.max) +
                    " of the model's size, is far above its mean (" + share_text(own->rest.mean) +
                    "); a thin or small piece of it (a ring, a blade, an eye) may have folded away");
        }
    return notes;
}

} // namespace qova
