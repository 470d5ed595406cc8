// The assimp route: every format assimp reads and writes; a chain is
// NAME_LOD0, NAME_LOD1, ... nodes, and MSFT_lod when it writes glTF.
#include "route/model_routes.h"

#include "assimp/assimp_levels.h"
#include "assimp/assimp_model.h"
#include "assimp/fbx_lod_group.h"
#include "gltf/gltf_levels.h"
#include "gltf/gltf_model.h"

namespace qova {

namespace {

bool is_gltf_format(const std::string& format)
{
    return format == "gltf2" || format == "glb2";
}

class AssimpRoute final : public ModelRoute {
public:
    AssimpRoute(AssimpModelPtr model, std::string format) : model_(std::move(model)), format_(std::move(format)) {}

    std::vector<std::filesystem::path> files_read() const override { return assimp_files_read(*model_); }
    std::vector<MeshPart> parts(std::vector<std::string>* notes) const override
    {
        return assimp_parts(*model_, notes);
    }
    PreviewScene preview_scene() const override { return assimp_preview_scene(*model_); }

    std::unique_ptr<ModelRoute> copy(std::string* problem) const override
    {
        AssimpModelPtr copied = copy_assimp(*model_);
        if (!copied) {
            *problem = "cannot copy the scene";
            return nullptr;
        }
        return std::make_unique<AssimpRoute>(std::move(copied), format_);
    }

    bool apply(const std::vector<PartLod>& lods, std::string* problem) override
    {
        return apply_assimp_lods(*model_, lods, problem, &level_notes_);
    }

    bool add_levels(std::vector<std::unique_ptr<ModelRoute>>& levels, const std::vector<double>& coverage,
        std::string* problem) override
    {
        std::vector<AssimpModelPtr> scenes;
        for (std::unique_ptr<ModelRoute>& level : levels) {
            auto* same = dynamic_cast<AssimpRoute*>(level.get());
            if (same == nullptr) {
                *problem = "a level was not read through assimp";
                return false;
            }
            scenes.push_back(std::move(same->model_));
            level_notes_.insert(level_notes_.end(), same->level_notes_.begin(), same->level_notes_.end());
        }
        levels.clear();
        chain_levels_ = scenes.size();
        chain_coverage_ = coverage;
        return add_assimp_lod_levels(*model_, scenes, problem);
    }

    // assimp's exporters and our texture placement name only plain side files, beside `path`.
    bool write(const std::filesystem::path& path, const SideFilePlacer& place, std::vector<std::string>* notes,
        std::string* problem) override
    {
        if (notes != nullptr)
            notes->insert(notes->end(), level_notes_.begin(), level_notes_.end());
        if (!write_assimp(*model_, path, format_, problem, notes))
            return false;
        if (chain_levels_ > 0 && format_ == "fbxa")
            return add_fbx_lod_groups(path, chain_levels_, chain_coverage_, problem);
        if (chain_levels_ == 0 || !is_gltf_format(format_))
            return true;
        // assimp wrote the levels as nodes a glTF viewer would draw all at
        // once: read its file back and list them in MSFT_lod instead.
        GltfModelPtr chain = read_gltf(path, problem);
        return chain && link_gltf_lod_nodes(*chain, chain_levels_, chain_coverage_, problem) &&
            write_gltf(*chain, path, format_ == "glb2", problem, place);
    }

private:
    AssimpModelPtr model_;
    std::string format_;
    size_t chain_levels_ = 0; // set once add_levels made this a chain
    std::vector<double> chain_coverage_;
    std::vector<std::string> level_notes_; // the levels' morph targets left out, for the notes
};

} // namespace

std::unique_ptr<ModelRoute> make_assimp_route(AssimpModelPtr model, const std::string& format)
{
    return std::make_unique<AssimpRoute>(std::move(model), format);
}

} // namespace qova
