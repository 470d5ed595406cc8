// Writing: tinygltf serializes the document, and the buffers, images and the
// GLB container are written here, each write checked.
#include "gltf/gltf_internal.h"
#include "common/files.h"

#include <cctype>
#include <cstring>
#include <set>
#include <sstream>
#include <system_error>

namespace qova {

namespace {

namespace fs = std::filesystem;

std::string base64(const std::vector<unsigned char>& bytes)
{
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const uint32_t n = uint32_t(bytes[i]) << 16 | (i + 1 < bytes.size() ? uint32_t(bytes[i + 1]) << 8 : 0) |
            (i + 2 < bytes.size() ? uint32_t(bytes[i + 2]) : 0);
        out.push_back(kDigits[n >> 18 & 63]);
        out.push_back(kDigits[n >> 12 & 63]);
        out.push_back(i + 1 < bytes.size() ? kDigits[n >> 6 & 63] : '=');
        out.push_back(i + 2 < bytes.size() ? kDigits[n & 63] : '=');
    }
    return out;
}

// The image's media type from its first bytes, else from its file name.
std::string image_mime_type(const tinygltf::Image& image)
{
    const std::vector<unsigned char>& b = image.image;
    if (b.size() >= 8 && std::memcmp(b.data(), "\x89PNG\r\n\x1a\n", 8) == 0)
        return "image/png";
    if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF)
        return "image/jpeg";
    if (b.size() >= 12 && std::memcmp(b.data(), "RIFF", 4) == 0 && std::memcmp(b.data() + 8, "WEBP", 4) == 0)
        return "image/webp";
    if (b.size() >= 12 && std::memcmp(b.data(), "\xABKTX 20\xBB\r\n\x1a\n", 12) == 0)
        return "image/ktx2";
    return image.mimeType;
}

struct ImageWriting {
    fs::path folder;
    SideFilePlacer place;
    std::string problem;
};

// Where the side file `relative` goes: as `place` says, else beside the
// output in the folders it names (made here). Empty when it may not be written.
fs::path side_file_path(const ImageWriting& writing, const fs::path& relative)
{
    if (writing.place)
        return writing.place(relative);
    const fs::path target = writing.folder / relative;
    std::error_code error;
    fs::create_directories(target.parent_path(), error);
    return error ? fs::path() : target;
}

// Images with a file of their own are copied beside the output at the same
// relative path; embedded ones stay data: URIs.
bool write_image(const std::string*, const std::string*, const tinygltf::Image* image, bool, std::string* out_uri,
    void* user)
{
    ImageWriting& writing = *static_cast<ImageWriting*>(user);
    if (image->image.empty())
        return false; // never loaded (missing in the input): its URI is kept as it was
    if (image->uri.empty()) {
        std::string mime = image_mime_type(*image);
        *out_uri = "data:" + (mime.empty() ? std::string("application/octet-stream") : mime) + ";base64," +
            base64(image->image);
        return true;
    }
    const fs::path relative = percent_decoded(image->uri);
    const fs::path target = side_file_path(writing, relative);
    std::string why;
    if (target.empty() || !write_whole_file(target, image->image.data(), image->image.size(), &why)) {
        if (writing.problem.empty())
            writing.problem = "could not write the image " + (writing.folder / relative).string();
    }
    *out_uri = image->uri;
    return true;
}

std::string safe_file_stem(const fs::path& path)
{
    std::string stem = path.stem().string();
    for (char& c : stem)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.')
            c = '_';
    return stem.empty() ? std::string("model") : stem;
}

// For a GLB: one buffer, stored in the GLB itself, with every image in it.
void pack_into_one_buffer(tinygltf::Model& doc)
{
    if (doc.buffers.size() > 1 || (doc.buffers.size() == 1 && !doc.buffers[0].uri.empty()) ||
        (doc.buffers.empty() && !doc.images.empty())) {
        std::vector<size_t> base(doc.buffers.size(), 0);
        tinygltf::Buffer merged = doc.buffers.empty() ? tinygltf::Buffer() : doc.buffers[0];
        merged.data.clear();
        merged.uri.clear();
        for (size_t b = 0; b < doc.buffers.size(); ++b) {
            base[b] = round_up(merged.data.size(), 4);
            merged.data.resize(base[b], 0);
            merged.data.insert(merged.data.end(), doc.buffers[b].data.begin(), doc.buffers[b].data.end());
        }
        for (tinygltf::BufferView& view : doc.bufferViews)
            if (view.buffer >= 0 && size_t(view.buffer) < base.size()) {
                view.byteOffset += base[size_t(view.buffer)];
                view.buffer = 0;
            }
        doc.buffers.assign(1, std::move(merged));
    }
    for (tinygltf::Image& image : doc.images) {
        const std::string mime = image_mime_type(image);
        if (image.bufferView >= 0 || image.image.empty() || mime.empty())
            continue; // already inside, never loaded, or of a kind the GLB cannot name: kept as a file
        tinygltf::Buffer& buffer = doc.buffers[0];
        tinygltf::BufferView view;
        view.buffer = 0;
        view.byteOffset = round_up(buffer.data.size(), 4);
        view.byteLength = image.image.size();
        buffer.data.resize(view.byteOffset, 0);
        buffer.data.insert(buffer.data.end(), image.image.begin(), image.image.end());
        image.bufferView = int(doc.bufferViews.size());
        image.mimeType = mime;
        image.uri.clear();
        doc.bufferViews.push_back(view);
    }
}

// For a .gltf: buffers become files named after the output, clear of every image path.
void name_buffer_files(tinygltf::Model& doc, const fs::path& path)
{
    std::set<std::string> taken;
    for (const tinygltf::Image& image : doc.images)
        if (!image.uri.empty())
            taken.insert(percent_decoded(image.uri));
    const std::string stem = safe_file_stem(path);
    for (size_t b = 0; b < doc.buffers.size(); ++b) {
        std::string name;
        for (int n = 0; name.empty() || taken.count(name); ++n)
            name = stem + (b == 0 && n == 0 ? "" : "_" + std::to_string(b + size_t(n))) + ".bin";
        taken.insert(name);
        doc.buffers[b].uri = name;
    }
}

// The document's JSON from tinygltf (which also writes the images through
// `writing`), with the buffers' lengths and URIs as they are written here.
bool document_json(tinygltf::Model& doc, const std::vector<std::vector<unsigned char>>& buffer_data, bool binary,
    ImageWriting& writing, nlohmann::json* out, std::string* problem)
{
    tinygltf::TinyGLTF writer;
    writer.SetImageWriter(write_image, &writing);
    std::ostringstream text;
    if (!writer.WriteGltfSceneToStream(&doc, text, false, false)) {
        *problem = "could not put the model into glTF form";
        return false;
    }
    if (!writing.problem.empty()) {
        *problem = writing.problem;
        return false;
    }
    nlohmann::json json = nlohmann::json::parse(text.str(), nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        *problem = "could not put the model into glTF form";
        return false;
    }
    // A perspective camera without zfar has an infinite projection; tinygltf
    // writes it as zfar 0, which is no valid distance and no longer infinite.
    if (json.contains("cameras") && json["cameras"].is_array())
        for (size_t c = 0; c < json["cameras"].size() && c < doc.cameras.size(); ++c) {
            nlohmann::json& camera = json["cameras"][c];
            if (doc.cameras[c].type == "perspective" && !(doc.cameras[c].perspective.zfar > 0.0) &&
                camera.contains("perspective") && camera["perspective"].is_object())
                camera["perspective"].erase("zfar");
        }
    for (size_t b = 0; b < buffer_data.size(); ++b) {
        nlohmann::json& buffer = json["buffers"][b];
        buffer["byteLength"] = buffer_data[b].size();
        if (binary && b == 0)
            buffer.erase("uri");
        else
            buffer["uri"] = doc.buffers[b].uri;
    }
    *out = std::move(json);
    return true;
}

bool write_file(const fs::path& path, const void* data, size_t size, std::string* problem)
{
    std::string why;
    if (!write_whole_file(path, data, size, &why)) {
        *problem = "could not write " + path.string();
        return false;
    }
    return true;
}

// GLB: the header, the JSON chunk padded with spaces, the buffer padded with zeros.
bool glb_bytes(const nlohmann::json& json, std::vector<unsigned char> bin, std::vector<unsigned char>* glb,
    std::string* problem)
{
    std::string chunk = json.dump();
    chunk.resize(round_up(chunk.size(), 4), ' ');
    bin.resize(round_up(bin.size(), 4), 0);
    const uint64_t total = 12 + 8 + chunk.size() + (bin.empty() ? 0 : 8 + bin.size());
    if (total > 0xFFFFFFFFu) {
        *problem = "the model is too large for one GLB file (over 4 GiB)";
        return false;
    }
    glb->clear();
    glb->reserve(size_t(total));
    auto put_u32 = [&](uint64_t value) {
        for (int i = 0; i < 4; ++i)
            glb->push_back(static_cast<unsigned char>(value >> (8 * i)));
    };
    glb->insert(glb->end(), {'g', 'l', 'T', 'F'});
    put_u32(2);
    put_u32(total);
    put_u32(chunk.size());
    put_u32(0x4E4F534Au); // "JSON"
    glb->insert(glb->end(), chunk.begin(), chunk.end());
    if (!bin.empty()) {
        put_u32(bin.size());
        put_u32(0x004E4942u); // "BIN\0"
        glb->insert(glb->end(), bin.begin(), bin.end());
    }
    return true;
}

} // namespace

bool write_gltf(const GltfModel& model, const std::filesystem::path& path, bool binary, std::string* problem,
    const SideFilePlacer& place)
{
    tinygltf::Model doc = model.doc;
    if (binary)
        pack_into_one_buffer(doc);
    else
        name_buffer_files(doc, path);

    // tinygltf serializes the document; the buffers' bytes are written here,
    // not as base64 inside the JSON, and the GLB is put together here.
    std::vector<std::vector<unsigned char>> buffer_data;
    for (tinygltf::Buffer& buffer : doc.buffers)
        buffer_data.push_back(std::move(buffer.data));
    ImageWriting writing;
    writing.folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    writing.place = place;
    nlohmann::json json;
    if (!document_json(doc, buffer_data, binary, writing, &json, problem))
        return false;

    if (!binary) {
        for (size_t b = 0; b < buffer_data.size(); ++b)
            if (!write_file(side_file_path(writing, doc.buffers[b].uri), buffer_data[b].data(), buffer_data[b].size(),
                    problem))
                return false;
        const std::string out = json.dump(2);
        return write_file(path, out.data(), out.size(), problem);
    }
    std::vector<unsigned char> glb;
    if (!glb_bytes(json, buffer_data.empty() ? std::vector<unsigned char>() : std::move(buffer_data[0]), &glb, problem))
        return false;
    return write_file(path, glb.data(), glb.size(), problem);
}

} // namespace qova
