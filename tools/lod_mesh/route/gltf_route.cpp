// The glTF route: the document as it was read, only its triangle primitives
// rewritten; a chain is MSFT_lod on each mesh node.
#include "route/model_routes.h"

#include "gltf/gltf_levels.h"
#include "gltf/gltf_model.h"

namespace qova {

namespace {

class GltfRoute final : public ModelRoute {
public:
    explicit GltfRoute(GltfModelPtr model) : model_(std::move(model)) {}

    std::vector<std::filesystem::path> files_read() const override { return gltf_files_read(*model_); }
    std::vector<MeshPart> parts(std::vector<std::string>* notes) const override { return gltf_parts(*model_, notes); }
    PreviewScene preview_scene() const override { return gltf_preview_scene(*model_); }

    std::unique_ptr<ModelRoute> copy(std::string*) const override
    {
        // Only the document is copied; the new route starts with an empty level_notes_.
        return std::make_unique<GltfRoute>(copy_gltf(*model_));
    }

    bool apply(const std::vector<PartLod>& lods, std::string* problem) override
    {
        // Notes gathered here stay with this level's route until add_levels moves them to LOD0.
        return apply_gltf_lods(*model_, lods, problem, &level_notes_);
    }

    bool add_levels(std::vector<std::unique_ptr<ModelRoute>>& levels, const std::vector<double>& coverage,
        std::string* problem) override
    {
        std::vector<GltfModelPtr> documents;
        for (std::unique_ptr<ModelRoute>& level : levels) {
            // The interface lets a caller pass levels of another route, whose document could not
            // be taken.
            auto* same = dynamic_cast<GltfRoute*>(level.get());
            if (same == nullptr) {
                *problem = "a level was not read as glTF";
                return false;
            }
            // The level gives up its document here, so after a false return the caller must not
            // use the levels again.
            documents.push_back(std::move(same->model_));
            level_notes_.insert(level_notes_.end(), same->level_notes_.begin(), same->level_notes_.end());
        }
        // The documents now live in the local list, so the emptied routes can go before the chain
        // is built.
        levels.clear();
        return add_gltf_lod_levels(*model_, documents, coverage, problem);
    }

    bool write(const std::filesystem::path& path, const SideFilePlacer& place, std::vector<std::string>* notes,
        std::string* problem) override
    {
        // `notes` may be null when the caller wants none; the level notes are added before
        // writing, so they are there even if the write fails.
        if (notes != nullptr)
            notes->insert(notes->end(), level_notes_.begin(), level_notes_.end());
        // The extension of `path` picks binary or text glTF, so a temporary name must keep the
        // final extension.
        return write_gltf(*model_, path, has_glb_extension(path), problem, place);
    }

private:
    GltfModelPtr model_;
    std::vector<std::string> level_notes_; // the levels' morph targets left out, for the notes
};

} // namespace

std::unique_ptr<ModelRoute> make_gltf_route(GltfModelPtr model)
{
    return std::make_unique<GltfRoute>(std::move(model));
}

} // namespace qova
