// glTF and GLB through tinygltf: the document is read whole, only the index
// lists and vertex streams of triangle primitives are rewritten, and every
// other object is written back as it was read. This file holds the reading
// and the short entry points; the work is in the files beside it.
#include "gltf/gltf_internal.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace qova {

void GltfModelDeleter::operator()(GltfModel* model) const
{
    delete model;
}

namespace {

// Images are kept as the bytes the file holds, never decoded.
bool keep_image_bytes(tinygltf::Image* image, const int, std::string*, std::string*, int, int,
    const unsigned char* bytes, int size, void*)
{
    image->image.assign(bytes, bytes + size);
    image->as_is = true;
    return true;
}

// The input's JSON, parsed once for the version check and for the checks
// made before the loader.
struct ParsedInput {
    bool have_json = false;   // false: a GLB without a whole JSON chunk
    std::string json_problem; // why, when have_json is false
    nlohmann::json doc;       // discarded when the text is not JSON
};

// Deepest nesting of arrays and objects the reader takes: tinygltf turns
// `extras` and extensions into values recursively, so a file of a few
// kilobytes nested thousands deep would overflow the stack. No real model
// comes near this.
constexpr size_t kMaxJsonDepth = 512;

// Whether the JSON text nests arrays and objects deeper than kMaxJsonDepth,
// found by counting brackets outside strings, without parsing.
bool json_nested_too_deeply(std::string_view text)
{
    size_t depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxJsonDepth)
                return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

ParsedInput parse_input(const InputFile& input)
{
    ParsedInput parsed;
    std::string_view text;
    parsed.have_json = json_chunk(input.bytes, &text, &parsed.json_problem);
    if (parsed.have_json && json_nested_too_deeply(text)) {
        parsed.have_json = false;
        parsed.json_problem = "its JSON nests arrays and objects more than " + std::to_string(kMaxJsonDepth) +
            " deep, which the tool does not read";
    }
    if (parsed.have_json)
        parsed.doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    return parsed;
}

// A GLB header names its container's version: anything but 2 is an older glTF.
bool glb_header_declares_older(const std::vector<unsigned char>& bytes)
{
    if (bytes.size() < 8 || !is_glb(bytes))
        return false;
    uint32_t version = 0;
    std::memcpy(&version, bytes.data() + 4, 4);
    return version != 2;
}

// Whether the JSON declares glTF 2.0 (asset.version starting with "2"). JSON
// too damaged to tell counts as 2.0, so that the glTF reader names the damage.
bool json_declares_gltf2(const nlohmann::json& doc)
{
    if (doc.is_discarded() || !doc.is_object())
        return true;
    const auto asset = doc.find("asset");
    if (asset == doc.end() || !asset->is_object())
        return true;
    const auto version = asset->find("version");
    return version == asset->end() || !version->is_string() || version->get<std::string>().rfind("2", 0) == 0;
}

// Whether the input declares an older glTF than 2.0; the JSON is parsed into
// *parsed only when the GLB header (if any) does not already say so.
bool declares_older_gltf(const InputFile& input, ParsedInput* parsed)
{
    if (glb_header_declares_older(input.bytes))
        return true;
    *parsed = parse_input(input);
    return parsed->have_json && !json_declares_gltf2(parsed->doc);
}

// One line from tinygltf's messages, which may span several.
std::string one_line(const std::string& err)
{
    std::string line = err.empty() ? std::string("could not be parsed as glTF") : err;
    std::replace(line.begin(), line.end(), '\n', ' ');
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    return line;
}

// Every buffer view inside an existing buffer, checked once here so that
// nothing later reads past one.
bool check_buffer_views(const tinygltf::Model& doc, std::string* problem)
{
    for (size_t v = 0; v < doc.bufferViews.size(); ++v) {
        const unsigned char* data = nullptr;
        size_t length = 0;
        std::string why;
        if (!view_slice(doc, int(v), &data, &length, &why)) {
            *problem = "buffer view " + std::to_string(v) +
                (doc.bufferViews[v].buffer >= 0 && size_t(doc.bufferViews[v].buffer) < doc.buffers.size()
                        ? " reaches past the end of its buffer" : " names a buffer that does not exist");
            return false;
        }
    }
    return true;
}

// An accessor without a buffer view (zeros, perhaps with sparse values) costs
// the file nothing however many elements it claims: each may have at most as
// many as the filter takes vertices, and all of them together a bounded size.
constexpr size_t kMaxUnbackedElements = 1000000;
constexpr uint64_t kMaxUnbackedBytes = uint64_t(256) << 20;

bool check_unbacked_accessors(const tinygltf::Model& doc, std::string* problem)
{
    uint64_t total = 0;
    for (size_t a = 0; a < doc.accessors.size(); ++a) {
        const tinygltf::Accessor& accessor = doc.accessors[a];
        if (accessor.bufferView >= 0)
            continue; // its elements are read from its view, which must hold them
        const int32_t components = tinygltf::GetNumComponentsInType(static_cast<uint32_t>(accessor.type));
        const uint64_t element = uint64_t(std::max(components, 1)) * std::max(component_size(accessor.componentType), size_t(1));
        total += uint64_t(accessor.count) * element;
        if (accessor.count > kMaxUnbackedElements || total > kMaxUnbackedBytes) {
            *problem = "accessor " + std::to_string(a) + " claims " + std::to_string(accessor.count) +
                " elements without a buffer view to hold them, more than the tool reads (" +
                std::to_string(kMaxUnbackedElements) + " each, " + std::to_string(kMaxUnbackedBytes >> 20) +
                " MiB in all)";
            return false;
        }
    }
    return true;
}

// The model from an input already read and parsed: the checks, then tinygltf
// loading from memory, opening only files inside the input's folder.
GltfModelPtr load_gltf(const InputFile& input, const ParsedInput& parsed, std::string* problem)
{
    GltfModelPtr model(new GltfModel);
    model->folder = input.path.parent_path();
    model->files_read.push_back(input.path);
    model->threads = input.threads;
    if (!parsed.have_json) {
        *problem = parsed.json_problem;
        return nullptr;
    }
    if (!check_document(parsed.doc, model->folder, problem))
        return nullptr;

    tinygltf::TinyGLTF loader;
    confine_file_access(loader, *model);
    loader.SetImageLoader(keep_image_bytes, nullptr);
    std::string err;
    std::string warn;
    const std::vector<unsigned char>& bytes = input.bytes;
    const std::string base = model->folder.string();
    const bool loaded = is_glb(bytes)
        ? loader.LoadBinaryFromMemory(&model->doc, &err, &warn, bytes.data(), unsigned(bytes.size()), base)
        : loader.LoadASCIIFromString(&model->doc, &err, &warn, reinterpret_cast<const char*>(bytes.data()),
              unsigned(bytes.size()), base);
    if (!loaded) {
        *problem = one_line(err);
        return nullptr;
    }
    if (!check_buffer_views(model->doc, problem) || !check_unbacked_accessors(model->doc, problem) ||
        !find_parts(*model, problem))
        return nullptr;
    return model;
}

std::string lower_extension(const std::filesystem::path& path)
{
    std::string extension = path.extension().string();
    for (char& c : extension)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return extension;
}

} // namespace

GltfRead read_gltf(const InputFile& input, GltfModelPtr& model, std::string* problem)
{
    ParsedInput parsed;
    if (declares_older_gltf(input, &parsed))
        return GltfRead::kNotGltf2;
    model = load_gltf(input, parsed, problem);
    return model ? GltfRead::kRead : GltfRead::kFailed;
}

GltfModelPtr read_gltf(const std::filesystem::path& input, std::string* problem)
{
    InputFile file;
    std::string why;
    if (!read_input_file(input, file, &why)) {
        // No resolved path: the file could not be found, else it could not be read.
        *problem = file.path.empty() ? "could not be opened: " + why : std::string("could not be read");
        return nullptr;
    }
    return load_gltf(file, parse_input(file), problem);
}

bool has_gltf_extension(const std::filesystem::path& path)
{
    const std::string extension = lower_extension(path);
    return extension == ".gltf" || extension == ".glb";
}

bool has_glb_extension(const std::filesystem::path& path)
{
    return lower_extension(path) == ".glb";
}

std::string gltf_uri_path(const std::string& uri)
{
    return percent_decoded(uri);
}

std::vector<std::filesystem::path> gltf_files_read(const GltfModel& model)
{
    return model.files_read;
}

GltfModelPtr copy_gltf(const GltfModel& model)
{
    return GltfModelPtr(new GltfModel(model));
}

tinygltf::Model& gltf_document(GltfModel& model)
{
    return model.doc;
}

std::vector<std::pair<int, int>> gltf_part_primitives(const GltfModel& model)
{
    std::vector<std::pair<int, int>> out;
    for (const GltfPart& part : model.parts)
        out.push_back({part.mesh, part.primitive});
    return out;
}

} // namespace qova
