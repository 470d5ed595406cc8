#include "route/model_routes.h"

namespace qova {

bool check_output_format(const std::filesystem::path& output, std::string* problem)
{
    if (has_gltf_extension(output) || !assimp_export_format(output).empty())
        return true;
    *problem = "cannot write '" + output.extension().string() +
        "' files: name OUTPUT with an extension assimp exports, such as .obj, .glb, .gltf or .ply";
    return false;
}

std::unique_ptr<ModelRoute> open_model(const InputFile& input, const std::filesystem::path& output,
    std::string* problem)
{
    // What assimp reads: the input, or a copy with what its importer needs written out.
    const InputFile* assimp_input = &input;
    InputFile corrected;
    if (has_gltf_extension(input.named)) {
        GltfModelPtr gltf;
        switch (read_gltf(input, gltf, problem)) {
        case GltfRead::kFailed:
            return nullptr;
        case GltfRead::kRead:
            if (has_gltf_extension(output))
                return make_gltf_route(std::move(gltf));
            // A glTF 2.0 file on its way to another format has now been held to
            // the same checks as on the glTF route (indices in range, URIs
            // inside its folder) before assimp, which is laxer, imports it.
            // assimp's glTF importer walks nodes recursively.
            if (gltf_node_depth(*gltf) > kMaxAssimpNodeDepth) {
                *problem = "its node hierarchy is more than " + std::to_string(kMaxAssimpNodeDepth) +
                    " nodes deep, more than the tool converts to other formats";
                return nullptr;
            }
            if (gltf_skin_lacks_bind_matrices(*gltf)) {
                corrected.named = input.named;
                corrected.path = input.path;
                if (!add_identity_bind_matrices(input, corrected.bytes, problem))
                    return nullptr;
                assimp_input = &corrected;
            }
            break;
        case GltfRead::kNotGltf2:
            break; // glTF 1.0, which the glTF reader does not take: assimp reads it, to glTF too
        }
    }
    AssimpModelPtr model = read_assimp(*assimp_input, problem);
    return model ? make_assimp_route(std::move(model), assimp_export_format(output)) : nullptr;
}

} // namespace qova
