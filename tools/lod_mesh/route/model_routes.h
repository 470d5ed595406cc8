// The routes' own constructors, for open_model (route/ only).
#pragma once

#include "assimp/assimp_model.h"
#include "gltf/gltf_model.h"
#include "route/model_route.h"

#include <memory>
#include <string>

namespace qova {

std::unique_ptr<ModelRoute> make_gltf_route(GltfModelPtr model);
// `format`: assimp's export format id for OUTPUT.
std::unique_ptr<ModelRoute> make_assimp_route(AssimpModelPtr model, const std::string& format);

} // namespace qova
