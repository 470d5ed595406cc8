// Texture files: found beside the input when read, and placed beside the
// output (copied, converted or embedded) when written.
#include "assimp/assimp_internal.h"
#include "common/path_within.h"
#include "gltf/gltf_model.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <set>
#include <string>

namespace qova::assimp_internal {

namespace fs = std::filesystem;

namespace {

// Texture references as materials store them.
constexpr const char* kTextureKey = _AI_MATKEY_TEXTURE_BASE;

bool is_embedded(const aiScene& scene, const std::string& reference)
{
    return (!reference.empty() && reference[0] == '*') || scene.GetEmbeddedTexture(reference.c_str()) != nullptr;
}

// Visits each texture reference; the visit may change or remove it, so the
// material's references are listed before the first visit.
template <typename Visit>
void for_each_texture(const aiScene& scene, Visit visit)
{
    for (unsigned m = 0; m < scene.mNumMaterials; ++m) {
        aiMaterial& material = *scene.mMaterials[m];
        std::vector<std::pair<unsigned, unsigned>> slots; // semantic (texture type), index
        for (unsigned p = 0; p < material.mNumProperties; ++p)
            if (std::strcmp(material.mProperties[p]->mKey.C_Str(), kTextureKey) == 0)
                slots.emplace_back(material.mProperties[p]->mSemantic, material.mProperties[p]->mIndex);
        for (const auto& slot : slots) {
            aiString path;
            if (material.Get(kTextureKey, slot.first, slot.second, path) == AI_SUCCESS)
                visit(material, slot.first, slot.second, std::string(path.C_Str()));
        }
    }
}

void set_texture(aiMaterial& material, unsigned semantic, unsigned index, const std::string& path)
{
    const aiString value(path);
    material.AddProperty(&value, kTextureKey, semantic, index);
}

// A texture reference as a file inside `folder` (canonical), or empty. Files
// outside it are never read, whatever the reference says; a reference that
// leads out of it (an absolute path from the artist's machine, "..") is tried
// as a bare file name beside the model, where such files usually are.
fs::path find_texture(const fs::path& folder, std::string reference)
{
    std::replace(reference.begin(), reference.end(), '\\', '/');
    const bool uri = reference.compare(0, 5, "file:") == 0;
    const fs::path relative(reference);
    std::vector<fs::path> candidates;
    if (!uri && !relative.is_absolute() && !relative.has_root_name())
        candidates.push_back(relative);
    if (relative.has_filename() && relative.filename() != relative)
        candidates.push_back(relative.filename());
    for (const fs::path& candidate : candidates) {
        std::error_code error;
        const fs::path resolved = fs::weakly_canonical(folder / candidate, error);
        if (!error && path_within(folder, resolved) && fs::is_regular_file(resolved, error))
            return resolved;
    }
    return fs::path();
}

bool read_texture_file(const fs::path& path, std::vector<unsigned char>& bytes, std::string* problem)
{
    std::string reason;
    if (read_whole_file(path, bytes, &reason))
        return true;
    *problem = "cannot read " + path.string() + ": " + reason;
    return false;
}

bool write_texture_file(const fs::path& path, const void* data, size_t size, std::string* problem)
{
    std::string reason;
    if (write_whole_file(path, data, size, &reason))
        return true;
    *problem = path.filename().string() + ": " + reason;
    return false;
}

// Appends a texture file's bytes to the scene as a compressed embedded texture
// and returns its reference ("*N").
std::string embed_texture(aiScene& scene, const std::vector<unsigned char>& bytes, const std::string& name)
{
    std::unique_ptr<aiTexture> texture(new aiTexture);
    texture->mWidth = unsigned(bytes.size());
    texture->mHeight = 0;
    texture->pcData = new aiTexel[(bytes.size() + sizeof(aiTexel) - 1) / sizeof(aiTexel)];
    std::memcpy(texture->pcData, bytes.data(), bytes.size());
    std::string hint = fs::path(name).extension().string();
    hint = hint.empty() ? "" : hint.substr(1);
    std::transform(hint.begin(), hint.end(), hint.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (hint == "jpeg")
        hint = "jpg";
    std::strncpy(texture->achFormatHint, hint.c_str(), HINTMAXTEXTURELEN - 1);
    texture->mFilename = aiString(name);

    std::unique_ptr<aiTexture*[]> grown(new aiTexture*[scene.mNumTextures + 1]);
    std::copy_n(scene.mTextures, scene.mNumTextures, grown.get());
    grown[scene.mNumTextures] = texture.release();
    std::unique_ptr<aiTexture*[]> old(scene.mTextures);
    scene.mTextures = grown.release();
    return "*" + std::to_string(scene.mNumTextures++);
}

// A texture's file name with .png for its converted copy, taken by no other
// texture written beside it.
std::string png_name(const AssimpModel& model, const std::map<std::string, std::string>& placed,
    const std::string& name)
{
    const std::string stem = fs::path(name).stem().string();
    std::string candidate = stem + ".png";
    for (int n = 2;; ++n) {
        bool taken = false;
        for (const AssimpModel::TextureFile& other : model.textures)
            taken = taken || other.name == candidate;
        for (const auto& other : placed)
            taken = taken || other.second == candidate;
        if (!taken)
            return candidate;
        candidate = stem + "_" + std::to_string(n) + ".png";
    }
}

} // namespace

// Finds each texture file the materials name, and gives each a distinct file
// name for the folder written.
void gather_textures(AssimpModel& model)
{
    std::error_code error;
    const fs::path folder = fs::weakly_canonical(fs::absolute(model.input).parent_path(), error);
    std::string extension = model.input.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
        [](unsigned char c) { return char(std::tolower(c)); });
    const bool gltf_input = extension == ".gltf" || extension == ".glb";
    std::map<fs::path, std::string> names; // by source, so a file shared by materials is written once
    std::set<std::string> taken;
    for_each_texture(*model.scene, [&](aiMaterial&, unsigned, unsigned, const std::string& reference) {
        if (reference.empty() || is_embedded(*model.scene, reference))
            return;
        for (const AssimpModel::TextureFile& known : model.textures)
            if (known.reference == reference)
                return;
        AssimpModel::TextureFile texture;
        texture.reference = reference;
        // assimp passes a glTF image's URI on as it is written: "%20" and the
        // like name the file only once decoded.
        const std::string file_reference = gltf_input ? gltf_uri_path(reference) : reference;
        texture.source = error ? fs::path() : find_texture(folder, file_reference);
        if (texture.source.empty()) {
            model.notes.push_back("texture '" + reference +
                "' is not a file in the model's folder: left out of the output");
        } else if (names.count(texture.source) != 0) {
            texture.name = names[texture.source];
        } else {
            const std::string stem = texture.source.stem().string(), extension = texture.source.extension().string();
            texture.name = stem + extension;
            for (int n = 2; taken.count(texture.name) != 0; ++n)
                texture.name = stem + "_" + std::to_string(n) + extension;
            taken.insert(texture.name);
            names[texture.source] = texture.name;
        }
        model.textures.push_back(texture);
    });
}

// Texture references that resolve from the folder written: files found beside
// the input are copied there (or, for GLB, embedded); embedded textures are
// written out as files for formats that cannot hold them.
bool place_textures(const AssimpModel& model, aiScene& scene, const fs::path& folder, bool embed, bool gltf,
    std::vector<std::string>& notes, std::string* problem)
{
    std::map<std::string, std::string> placed; // output name -> reference in the written scene
    std::map<int, bool> fitted;                // embedded texture -> whether glTF can hold it now
    bool ok = true;
    std::vector<unsigned char> bytes, png;
    for_each_texture(scene, [&](aiMaterial& material, unsigned semantic, unsigned index, const std::string& reference) {
        if (!ok || reference.empty())
            return;
        if (is_embedded(scene, reference)) {
            if (gltf) {
                const int t = scene.GetEmbeddedTextureAndIndex(reference.c_str()).second;
                if (t < 0)
                    return;
                if (fitted.count(t) == 0) {
                    fitted[t] = fit_embedded_for_gltf(*scene.mTextures[t]);
                    if (!fitted[t])
                        notes.push_back("embedded texture '" + reference +
                            "' is an image glTF cannot hold and could not be read to turn it into PNG: left out "
                            "of the output");
                }
                if (!fitted[t])
                    material.RemoveProperty(kTextureKey, semantic, index);
                return;
            }
            const aiTexture* texture = scene.GetEmbeddedTexture(reference.c_str());
            if (texture == nullptr || texture->mHeight != 0)
                return; // raw texels: left as they are
            std::string name = fs::path(texture->mFilename.C_Str()).filename().string();
            if (name.empty())
                name = "texture_" + reference.substr(reference[0] == '*' ? 1 : 0) + "." +
                    std::string(texture->achFormatHint);
            if (placed.count(name) == 0) {
                ok = write_texture_file(folder / name, texture->pcData, texture->mWidth, problem);
                placed[name] = name;
            }
            set_texture(material, semantic, index, name);
            return;
        }
        const AssimpModel::TextureFile* file = nullptr;
        for (const AssimpModel::TextureFile& known : model.textures)
            if (known.reference == reference)
                file = &known;
        if (file == nullptr)
            return;
        if (file->source.empty()) {
            // A reference that resolves nowhere, or outside the folder, is not
            // passed on for the output's readers to follow.
            material.RemoveProperty(kTextureKey, semantic, index);
            return;
        }
        if (placed.count(file->name) == 0 && gltf) {
            if (!read_texture_file(file->source, bytes, problem)) {
                ok = false;
                return;
            }
            const unsigned char* data = bytes.data();
            std::string name = file->name;
            if (!is_png_or_jpeg(data, bytes.size())) {
                if (!convert_to_png(data, bytes.size(), png)) {
                    notes.push_back("texture '" + reference +
                        "' is an image glTF cannot hold and could not be read to turn it into PNG: left out of "
                        "the output");
                    placed[file->name] = "";
                } else {
                    bytes.swap(png);
                    name = png_name(model, placed, file->name);
                }
            }
            if (placed.count(file->name) == 0) {
                if (embed) {
                    placed[file->name] = embed_texture(scene, bytes, name);
                } else {
                    ok = write_texture_file(folder / name, bytes.data(), bytes.size(), problem);
                    placed[file->name] = name;
                }
            }
        }
        if (placed.count(file->name) == 0) {
            // Copied through whole-file reads and writes: the source a regular
            // file, the copy synced and checked like every other staged file.
            ok = read_texture_file(file->source, bytes, problem) &&
                write_texture_file(folder / file->name, bytes.data(), bytes.size(), problem);
            if (!ok)
                return;
            placed[file->name] = file->name;
        }
        if (placed[file->name].empty())
            material.RemoveProperty(kTextureKey, semantic, index);
        else
            set_texture(material, semantic, index, placed[file->name]);
    });
    return ok;
}

} // namespace qova::assimp_internal
