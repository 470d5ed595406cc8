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

namespace {

namespace fs = std::filesystem;

// The model's buffer and image bytes, moved aside while the rest of its
// document is copied for the write (so they are never copied) and moved back
// when the write ends, however it ends.
class BytesSetAside {
public:
    explicit BytesSetAside(tinygltf::Model& doc) : doc_(doc)
    {
        for (tinygltf::Buffer& buffer : doc.buffers)
            buffers_.push_back(std::move(buffer.data));
        for (tinygltf::Image& image : doc.images)
            images_.push_back(std::move(image.image));
    }
    ~BytesSetAside()
    {
        for (size_t b = 0; b < buffers_.size() && b < doc_.buffers.size(); ++b)
            doc_.buffers[b].data = std::move(buffers_[b]);
        for (size_t i = 0; i < images_.size() && i < doc_.images.size(); ++i)
            doc_.images[i].image = std::move(images_[i]);
    }
    BytesSetAside(const BytesSetAside&) = delete;
    BytesSetAside& operator=(const BytesSetAside&) = delete;

    const std::vector<unsigned char>& buffer(size_t b) const { return b < buffers_.size() ? buffers_[b] : none_; }
    const std::vector<unsigned char>& image(size_t i) const { return i < images_.size() ? images_[i] : none_; }

private:
    tinygltf::Model& doc_;
    std::vector<std::vector<unsigned char>> buffers_;
    std::vector<std::vector<unsigned char>> images_;
    const std::vector<unsigned char> none_;
};

// The image's media type from its first bytes, else from its file name.
std::string image_mime_type(const tinygltf::Image& image, const std::vector<unsigned char>& b)
{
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
    const tinygltf::Model* doc = nullptr; // the document being written, its images without bytes
    const BytesSetAside* bytes = nullptr; // their bytes, by image index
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
    // tinygltf passes the document's own image, so its place names its bytes.
    const std::vector<unsigned char>& bytes = writing.bytes->image(size_t(image - writing.doc->images.data()));
    if (bytes.empty())
        return false; // never loaded (missing in the input): its URI is kept as it was
    if (image->uri.empty()) {
        std::string mime = image_mime_type(*image, bytes);
        *out_uri = "data:" + (mime.empty() ? std::string("application/octet-stream") : mime) + ";base64," +
            base64(bytes);
        return true;
    }
    const fs::path relative = percent_decoded(image->uri);
    const fs::path target = side_file_path(writing, relative);
    std::string why;
    if (target.empty() || !write_whole_file(target, bytes.data(), bytes.size(), &why)) {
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

// A GLB's BIN chunk as the pieces it is written from: the model's own bytes,
// each started on a 4-byte boundary.
class BinPieces {
public:
    // Adds `bytes` at the next 4-byte boundary; returns their offset.
    size_t append(const std::vector<unsigned char>& bytes)
    {
        pad_to(round_up(size_, 4));
        const size_t offset = size_;
        if (!bytes.empty())
            pieces_.push_back({bytes.data(), bytes.size()});
        size_ += bytes.size();
        return offset;
    }
    // The pieces with zeros up to a multiple of 4, as the chunk is stored.
    std::vector<FilePiece> padded()
    {
        pad_to(round_up(size_, 4));
        return pieces_;
    }
    size_t size() const { return size_; }

private:
    void pad_to(size_t end)
    {
        static const unsigned char kZeros[4] = {0, 0, 0, 0};
        if (end > size_)
            pieces_.push_back({kZeros, end - size_});
        size_ = end;
    }

    std::vector<FilePiece> pieces_;
    size_t size_ = 0;
};

// For a GLB: one buffer, stored in the GLB itself, with every image in it.
// The document is changed to say so; the bytes are only referenced.
BinPieces pack_into_one_buffer(tinygltf::Model& doc, const BytesSetAside& bytes)
{
    BinPieces bin;
    if (doc.buffers.size() > 1 || (doc.buffers.size() == 1 && !doc.buffers[0].uri.empty()) ||
        (doc.buffers.empty() && !doc.images.empty())) {
        std::vector<size_t> base(doc.buffers.size(), 0);
        for (size_t b = 0; b < doc.buffers.size(); ++b)
            base[b] = bin.append(bytes.buffer(b));
        for (tinygltf::BufferView& view : doc.bufferViews)
            if (view.buffer >= 0 && size_t(view.buffer) < base.size()) {
                view.byteOffset += base[size_t(view.buffer)];
                view.buffer = 0;
            }
        tinygltf::Buffer merged = doc.buffers.empty() ? tinygltf::Buffer() : doc.buffers[0]; // holds no bytes here
        merged.uri.clear();
        doc.buffers.assign(1, std::move(merged));
    } else if (doc.buffers.size() == 1) {
        bin.append(bytes.buffer(0));
    }
    for (size_t i = 0; i < doc.images.size(); ++i) {
        tinygltf::Image& image = doc.images[i];
        const std::vector<unsigned char>& image_bytes = bytes.image(i);
        const std::string mime = image_mime_type(image, image_bytes);
        if (image.bufferView >= 0 || image_bytes.empty() || mime.empty())
            continue; // already inside, never loaded, or of a kind the GLB cannot name: kept as a file
        tinygltf::BufferView view;
        view.buffer = 0;
        view.byteOffset = bin.append(image_bytes);
        view.byteLength = image_bytes.size();
        image.bufferView = int(doc.bufferViews.size());
        image.mimeType = mime;
        image.uri.clear();
        doc.bufferViews.push_back(view);
    }
    return bin;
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
bool document_json(tinygltf::Model& doc, const std::vector<size_t>& buffer_sizes, bool binary,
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
    for (size_t b = 0; b < buffer_sizes.size(); ++b) {
        nlohmann::json& buffer = json["buffers"][b];
        buffer["byteLength"] = buffer_sizes[b];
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

void put_u32(unsigned char* at, uint64_t value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<unsigned char>(value >> (8 * i));
}

// GLB: the header, the JSON chunk padded with spaces, the buffer padded with
// zeros, written piece by piece from where they are.
bool write_glb(const fs::path& path, const nlohmann::json& json, BinPieces& bin, std::string* problem)
{
    std::string chunk = json.dump();
    chunk.resize(round_up(chunk.size(), 4), ' ');
    const size_t bin_size = round_up(bin.size(), 4);
    const uint64_t total = 12 + 8 + uint64_t(chunk.size()) + (bin_size == 0 ? 0 : 8 + uint64_t(bin_size));
    if (total > 0xFFFFFFFFu) {
        *problem = "the model is too large for one GLB file (over 4 GiB)";
        return false;
    }
    unsigned char header[20] = {'g', 'l', 'T', 'F'};
    put_u32(header + 4, 2);
    put_u32(header + 8, total);
    put_u32(header + 12, chunk.size());
    put_u32(header + 16, 0x4E4F534Au); // "JSON"
    unsigned char bin_header[8];
    put_u32(bin_header, bin_size);
    put_u32(bin_header + 4, 0x004E4942u); // "BIN\0"
    std::vector<FilePiece> pieces = {{header, sizeof(header)}, {chunk.data(), chunk.size()}};
    if (bin_size != 0) {
        pieces.push_back({bin_header, sizeof(bin_header)});
        const std::vector<FilePiece> bin_pieces = bin.padded();
        pieces.insert(pieces.end(), bin_pieces.begin(), bin_pieces.end());
    }
    std::string why;
    if (!write_file_pieces(path, pieces, &why)) {
        *problem = "could not write " + path.string();
        return false;
    }
    return true;
}

} // namespace

bool write_gltf(GltfModel& model, const std::filesystem::path& path, bool binary, std::string* problem,
    const SideFilePlacer& place)
{
    // The document is copied to be changed for the file; its bytes stay
    // where they are and are written from there.
    const BytesSetAside bytes(model.doc);
    tinygltf::Model doc = model.doc;
    std::vector<size_t> buffer_sizes;
    BinPieces bin;
    if (binary) {
        bin = pack_into_one_buffer(doc, bytes);
        if (!doc.buffers.empty())
            buffer_sizes.push_back(bin.size());
    } else {
        name_buffer_files(doc, path);
        for (size_t b = 0; b < doc.buffers.size(); ++b)
            buffer_sizes.push_back(bytes.buffer(b).size());
    }

    // tinygltf serializes the document (its buffers hold no bytes, so none
    // become base64 inside the JSON); the bytes are written here.
    ImageWriting writing;
    writing.folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    writing.place = place;
    writing.doc = &doc;
    writing.bytes = &bytes;
    nlohmann::json json;
    if (!document_json(doc, buffer_sizes, binary, writing, &json, problem))
        return false;

    if (binary)
        return write_glb(path, json, bin, problem);
    for (size_t b = 0; b < doc.buffers.size(); ++b) {
        const std::vector<unsigned char>& data = bytes.buffer(b);
        if (!write_file(side_file_path(writing, doc.buffers[b].uri), data.data(), data.size(), problem))
            return false;
    }
    const std::string out = json.dump(2);
    return write_file(path, out.data(), out.size(), problem);
}

} // namespace qova
