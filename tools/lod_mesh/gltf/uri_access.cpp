// URIs and file access: nothing outside the input's folder is ever opened,
// and the document is checked before tinygltf opens anything it names.
#include "gltf/gltf_internal.h"
#include "common/files.h"
#include "common/path_within.h"

#include <cctype>
#include <cstring>
#include <system_error>

namespace qova {

namespace {

namespace fs = std::filesystem;

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i])
            return false;
    return true;
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 0; // as tinygltf reads a broken escape
}

bool has_scheme(const std::string& uri)
{
    if (uri.empty() || !std::isalpha(static_cast<unsigned char>(uri[0])))
        return false;
    for (char c : uri) {
        if (c == ':')
            return true;
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return false;
    }
    return false;
}

// Empty when `uri` names a file inside the model's folder (or is a data: URI).
std::string uri_problem(const std::string& uri)
{
    if (is_data_uri(uri))
        return {};
    if (has_scheme(uri))
        return "is not a relative path inside the model's folder (only those and data: URIs are read)";
    const std::string path = percent_decoded(uri);
    if (path.empty())
        return "is empty";
    if (path.find('\0') != std::string::npos)
        return "holds a NUL character";
    if (path[0] == '/' || path[0] == '\\' || has_scheme(path))
        return "is an absolute path (only paths inside the model's folder are read)";
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find_first_of("/\\", start);
        if (end == std::string::npos)
            end = path.size();
        if (path.compare(start, end - start, "..") == 0)
            return "leaves the model's folder";
        start = end + 1;
    }
    return {};
}

// Whether `path` lies inside `folder` once links and dots are resolved.
bool inside_folder(const fs::path& folder, const std::string& path)
{
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(fs::path(path), ec);
    if (ec)
        return false;
    return path_within(folder, resolved) && resolved != folder;
}

bool confined_file_exists(const std::string& path, void* user)
{
    const GltfModel& model = *static_cast<const GltfModel*>(user);
    std::error_code ec;
    // Whatever stands there "exists", so that reading it says why it is refused
    // (a FIFO is no regular file) instead of "not found".
    return inside_folder(model.folder, path) && fs::exists(path, ec);
}

std::string unexpanded_path(const std::string& path, void*)
{
    return path; // no shell-style expansion of names taken from a file
}

bool confined_read(std::vector<unsigned char>* out, std::string* err, const std::string& path, void* user)
{
    GltfModel& model = *static_cast<GltfModel*>(user);
    if (!inside_folder(model.folder, path)) {
        *err = "outside the model's folder";
        return false;
    }
    std::string why;
    if (!read_whole_file(fs::path(path), *out, &why)) {
        *err = "could not be read: " + why;
        return false;
    }
    std::error_code ec;
    model.files_read.push_back(fs::weakly_canonical(fs::path(path), ec));
    return true;
}

bool refuse_write(std::string* err, const std::string&, const std::vector<unsigned char>&, void*)
{
    *err = "reading never writes";
    return false;
}

} // namespace

bool is_data_uri(const std::string& uri)
{
    return starts_with_ignoring_case(uri, "data:");
}

// Percent-decoding exactly as tinygltf does it before opening a file ('+' as
// a space, a broken escape as zero bits), so the checks below see the path
// that would be opened, and images are written back where they were read.
std::string percent_decoded(const std::string& uri)
{
    std::string out;
    for (size_t i = 0; i < uri.size(); ++i) {
        if (uri[i] == '+') {
            out.push_back(' ');
        } else if (uri[i] == '%' && i + 2 < uri.size()) {
            out.push_back(static_cast<char>(hex_value(uri[i + 1]) * 16 + hex_value(uri[i + 2])));
            i += 2;
        } else {
            out.push_back(uri[i]);
        }
    }
    return out;
}

bool is_glb(const std::vector<unsigned char>& bytes)
{
    return bytes.size() >= 4 && std::memcmp(bytes.data(), "glTF", 4) == 0;
}

bool json_chunk(const std::vector<unsigned char>& bytes, std::string_view* json, std::string* problem)
{
    if (is_glb(bytes)) {
        uint32_t length = 0;
        uint32_t type = 0;
        if (bytes.size() >= 20) {
            std::memcpy(&length, bytes.data() + 12, 4);
            std::memcpy(&type, bytes.data() + 16, 4);
        }
        if (bytes.size() < 20 || type != 0x4E4F534Au || length > bytes.size() - 20) {
            *problem = "is not a valid GLB file (its JSON chunk is missing or cut short)";
            return false;
        }
        *json = std::string_view(reinterpret_cast<const char*>(bytes.data()) + 20, length);
        return true;
    }
    *json = std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return true;
}

bool check_document(const nlohmann::json& doc, const fs::path& folder, std::string* problem)
{
    if (doc.is_discarded() || !doc.is_object()) {
        *problem = "is not valid glTF JSON";
        return false;
    }
    // Compressed geometry would need decoding and re-encoding to rewrite.
    const auto used = doc.find("extensionsUsed");
    if (used != doc.end() && used->is_array())
        for (const nlohmann::json& name : *used)
            if (name == "KHR_draco_mesh_compression" || name == "EXT_meshopt_compression" ||
                name == "KHR_meshopt_compression") {
                *problem = "uses " + name.get<std::string>() + ", compressed geometry this tool cannot rewrite";
                return false;
            }
    for (const char* kind : {"buffers", "images"}) {
        const auto list = doc.find(kind);
        if (list == doc.end() || !list->is_array())
            continue;
        for (size_t i = 0; i < list->size(); ++i) {
            const nlohmann::json& item = (*list)[i];
            if (!item.is_object())
                continue;
            const auto uri = item.find("uri");
            if (uri == item.end() || !uri->is_string())
                continue;
            std::string why = uri_problem(uri->get<std::string>());
            // A link inside the folder may still lead out of it.
            if (why.empty() && !is_data_uri(uri->get<std::string>())) {
                std::error_code ec;
                const fs::path target = folder / fs::path(percent_decoded(uri->get<std::string>()));
                if (fs::exists(fs::symlink_status(target, ec)) && !inside_folder(folder, target.string()))
                    why = "leads outside the model's folder";
            }
            if (!why.empty()) {
                const std::string shown = uri->get<std::string>().substr(0, 200);
                *problem = std::string(kind == std::string("buffers") ? "buffer " : "image ") + std::to_string(i) +
                    "'s URI \"" + shown + "\" " + why;
                return false;
            }
        }
    }
    return true;
}

void confine_file_access(tinygltf::TinyGLTF& loader, GltfModel& model)
{
    tinygltf::FsCallbacks callbacks{};
    callbacks.FileExists = confined_file_exists;
    callbacks.ExpandFilePath = unexpanded_path;
    callbacks.ReadWholeFile = confined_read;
    callbacks.WriteWholeFile = refuse_write;
    callbacks.user_data = &model;
    loader.SetFsCallbacks(callbacks);
}

} // namespace qova
