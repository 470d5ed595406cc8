// A model on its way through the tool, whichever library reads and writes it.
// The pipeline (run/) sees only this: the parts to simplify, the levels made
// from copies, the preview's scene and the files written. Each route keeps
// what it does not change as it was read.
//
// Routes: glTF to glTF keeps the document itself (gltf/); anything else goes
// through assimp (assimp/). A third route is one more implementation here and
// one more choice in open_model.
#pragma once

#include "common/files.h"
#include "common/mesh_part.h"
#include "common/preview_scene.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace qova {

class ModelRoute {
public:
    virtual ~ModelRoute() = default;

    // Every file the model was read from: the input, and each buffer, texture
    // or side file, all inside the input's folder.
    virtual std::vector<std::filesystem::path> files_read() const = 0;

    // One part per triangle mesh, in the model's order. What is not a part
    // (points, lines, textures left out) is named in *notes.
    virtual std::vector<MeshPart> parts(std::vector<std::string>* notes) const = 0;

    // The scene in its bind pose, for the preview.
    virtual PreviewScene preview_scene() const = 0;

    // An independent copy to make a level of; null with *problem set.
    virtual std::unique_ptr<ModelRoute> copy(std::string* problem) const = 0;

    // Gives part k the triangle list lods[k] and compacts what it no longer uses.
    virtual bool apply(const std::vector<PartLod>& lods, std::string* problem) = 0;

    // Makes this model (LOD0) a chain holding `levels` (LOD1, LOD2, ..., each
    // a copy of this model with its level applied) in the form the output
    // format knows, with `coverage` as the switching thresholds, LOD0 first.
    virtual bool add_levels(std::vector<std::unique_ptr<ModelRoute>>& levels, const std::vector<double>& coverage,
        std::string* problem) = 0;

    // Writes the model to `path`, and each side file where `place` puts it
    // (a route whose writer names only plain side files writes them beside
    // `path`). *notes gets a line for what the written file keeps less of
    // than the model.
    virtual bool write(const std::filesystem::path& path, const SideFilePlacer& place,
        std::vector<std::string>* notes, std::string* problem) = 0;
};

// Whether OUTPUT's extension names a format some route writes; false with
// *problem set (the line, no prefix).
bool check_output_format(const std::filesystem::path& output, std::string* problem);

// Reads INPUT through the route its and OUTPUT's formats call for: glTF 2.0 to
// glTF keeps the document as it was, anything else goes through assimp (a
// glTF 2.0 input held to the glTF reader's checks first). Null with *problem
// set (the reader's reason, no prefix).
std::unique_ptr<ModelRoute> open_model(const InputFile& input, const std::filesystem::path& output,
    std::string* problem);

} // namespace qova
