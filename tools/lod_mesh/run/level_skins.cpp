#include "run/level_skins.h"

#include "common/skin_reduction.h"
#include "filters/requests.h"
#include "run/chain_options.h"

namespace qova {

void reduce_level_skins(const ToolOptions& options, const std::vector<MeshPart>& parts,
    std::vector<std::vector<PartLod>>& lods)
{
    for (size_t level = 0; level < lods.size(); ++level) {
        const LevelSkinSettings settings = level_skin_settings(options, level);
        if (!settings.any())
            continue;
        for (size_t k = 0; k < parts.size() && k < lods[level].size(); ++k) {
            PartLod& lod = lods[level][k];
            // A joint the level cannot show moves no vertex further than the
            // level already strays from LOD0: the filter's error, in the part's units.
            const double threshold = double(lod.error) * double(part_extent(parts[k]));
            if (lod.positions.empty()) {
                lod.skin = reduce_level_skin(parts[k], lod.indices, settings, threshold);
                continue;
            }
            // A level that moved its vertices is posed again where they are now.
            MeshPart moved = parts[k];
            moved.positions = lod.positions;
            lod.skin = reduce_level_skin(moved, lod.indices, settings, threshold);
        }
    }
}

void add_level_skin_texts(size_t part_count, const std::vector<std::vector<PartLod>>& lods,
    std::vector<std::string>& lines)
{
    if (part_count == 0)
        return;
    for (size_t r = 0; r < lines.size(); ++r) {
        const size_t level = r / part_count, k = r % part_count;
        if (level < lods.size() && k < lods[level].size())
            lines[r] += level_skin_text(lods[level][k].skin);
    }
}

} // namespace qova
