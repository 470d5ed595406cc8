// A skin may leave out inverseBindMatrices: each joint's is then the identity.
// assimp's glTF importer reads the matrices without checking they are there
// (it crashes), so a model on its way to another format is handed to it with
// those matrices written out.
#include "gltf/gltf_internal.h"
#include "gltf/gltf_model.h"

#include <cstdint>
#include <cstring>

namespace qova {

namespace {

constexpr uint32_t kGlbHeaderBytes = 12;
constexpr uint32_t kChunkHeaderBytes = 8;
constexpr uint32_t kJsonChunkType = 0x4E4F534A; // "JSON"
constexpr size_t kMatrixBytes = 16 * sizeof(float);
constexpr int kFloatComponent = 5126;

void put_u32(std::vector<unsigned char>& bytes, uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        bytes.push_back(static_cast<unsigned char>(value >> shift));
}

// Gives every skin without matrices an accessor of identities, all in one
// buffer of their own (a data URI, so no file is added).
void add_identity_accessors(nlohmann::json& doc)
{
    std::vector<unsigned char> data;
    const size_t buffer = doc.contains("buffers") ? doc["buffers"].size() : 0;
    for (nlohmann::json& skin : doc["skins"]) {
        if (skin.contains("inverseBindMatrices") || !skin.contains("joints") || skin["joints"].empty())
            continue;
        const size_t count = skin["joints"].size();
        const size_t offset = data.size();
        for (size_t joint = 0; joint < count; ++joint)
            for (int k = 0; k < 16; ++k) {
                const float value = k % 5 == 0 ? 1.0f : 0.0f;
                unsigned char word[sizeof(float)];
                std::memcpy(word, &value, sizeof(word));
                data.insert(data.end(), word, word + sizeof(word));
            }
        doc["bufferViews"].push_back({{"buffer", buffer}, {"byteOffset", offset}, {"byteLength", count * kMatrixBytes}});
        doc["accessors"].push_back({{"bufferView", doc["bufferViews"].size() - 1}, {"componentType", kFloatComponent},
            {"count", count}, {"type", "MAT4"}});
        skin["inverseBindMatrices"] = doc["accessors"].size() - 1;
    }
    doc["buffers"].push_back(
        {{"byteLength", data.size()}, {"uri", "data:application/octet-stream;base64," + base64(data)}});
}

// A GLB with `json` as its JSON chunk and every chunk after it as it was.
std::vector<unsigned char> rebuilt_glb(const std::vector<unsigned char>& glb, std::string json)
{
    uint32_t old_json_length = 0;
    std::memcpy(&old_json_length, glb.data() + kGlbHeaderBytes, sizeof(old_json_length));
    const size_t rest = kGlbHeaderBytes + kChunkHeaderBytes + size_t(old_json_length);
    json.append((4 - json.size() % 4) % 4, ' ');
    std::vector<unsigned char> out(glb.begin(), glb.begin() + 8); // magic and version
    put_u32(out, uint32_t(kGlbHeaderBytes + kChunkHeaderBytes + json.size() + (glb.size() - rest)));
    put_u32(out, uint32_t(json.size()));
    put_u32(out, kJsonChunkType);
    out.insert(out.end(), json.begin(), json.end());
    out.insert(out.end(), glb.begin() + std::ptrdiff_t(rest), glb.end());
    return out;
}

} // namespace

bool gltf_skin_lacks_bind_matrices(const GltfModel& model)
{
    for (const tinygltf::Skin& skin : model.doc.skins)
        if (skin.inverseBindMatrices < 0 && !skin.joints.empty())
            return true;
    return false;
}

bool add_identity_bind_matrices(const InputFile& input, std::vector<unsigned char>& bytes, std::string* problem)
{
    std::string_view text;
    if (!json_chunk(input.bytes, &text, problem))
        return false;
    nlohmann::json doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("skins") || !doc["skins"].is_array()) {
        *problem = "its skins cannot be given the identity bind matrices glTF leaves out";
        return false;
    }
    add_identity_accessors(doc);
    std::string json = doc.dump();
    if (!is_glb(input.bytes)) {
        bytes.assign(json.begin(), json.end());
        return true;
    }
    if (uint64_t(json.size()) + input.bytes.size() + kChunkHeaderBytes > UINT32_MAX) {
        *problem = "it is too large to rewrite as a GLB with its bind matrices";
        return false;
    }
    bytes = rebuilt_glb(input.bytes, std::move(json));
    return true;
}

} // namespace qova
