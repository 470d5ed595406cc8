#include "assimp/assimp_internal.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <zlib.h>

namespace qova::assimp_internal {

namespace {

// Most corners a face may have: triangulating a polygon takes time in the
// square of its corners (100,000 corners: more than a minute).
constexpr unsigned kMaxFaceCorners = 2048;

bool is_finite(const aiVector3D& v)
{
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

// What the tool relies on: every index in range and every position finite.
bool check_node(const aiScene& scene, const aiNode& node, unsigned depth, std::string* problem)
{
    if (depth > kMaxAssimpNodeDepth) {
        *problem = "the node hierarchy is nested too deeply";
        return false;
    }
    if (node.mNumMeshes > 0 && node.mMeshes == nullptr) {
        *problem = "node '" + std::string(node.mName.C_Str()) + "' lists no meshes";
        return false;
    }
    for (unsigned k = 0; k < node.mNumMeshes; ++k)
        if (node.mMeshes[k] >= scene.mNumMeshes) {
            *problem = "node '" + std::string(node.mName.C_Str()) + "' uses mesh " + std::to_string(node.mMeshes[k]) +
                " of " + std::to_string(scene.mNumMeshes);
            return false;
        }
    if (node.mNumChildren > 0 && node.mChildren == nullptr) {
        *problem = "node '" + std::string(node.mName.C_Str()) + "' lists no children";
        return false;
    }
    for (unsigned k = 0; k < node.mNumChildren; ++k)
        if (node.mChildren[k] == nullptr || !check_node(scene, *node.mChildren[k], depth + 1, problem))
            return false;
    return true;
}

bool check_mesh(const aiScene& scene, unsigned m, std::string* problem)
{
    const aiMesh* mesh = scene.mMeshes[m];
    if (mesh == nullptr) {
        *problem = "mesh " + std::to_string(m) + " is missing";
        return false;
    }
    const std::string name = mesh_name(scene, m);
    if (mesh->mNumVertices > 0 && mesh->mVertices == nullptr) {
        *problem = name + ": no positions";
        return false;
    }
    for (unsigned v = 0; v < mesh->mNumVertices; ++v)
        if (!is_finite(mesh->mVertices[v])) {
            *problem = name + ": vertex " + std::to_string(v) + " has a position that is not finite";
            return false;
        }
    if (mesh->mNumFaces > 0 && mesh->mFaces == nullptr) {
        *problem = name + ": no faces";
        return false;
    }
    for (unsigned f = 0; f < mesh->mNumFaces; ++f) {
        const aiFace& face = mesh->mFaces[f];
        if (face.mNumIndices > 0 && face.mIndices == nullptr) {
            *problem = name + ": face " + std::to_string(f) + " has no indices";
            return false;
        }
        if (face.mNumIndices > kMaxFaceCorners) {
            *problem = name + ": face " + std::to_string(f) + " has " + std::to_string(face.mNumIndices) +
                " corners, more than the " + std::to_string(kMaxFaceCorners) + " the tool triangulates";
            return false;
        }
        for (unsigned c = 0; c < face.mNumIndices; ++c)
            if (face.mIndices[c] >= mesh->mNumVertices) {
                *problem = name + ": face " + std::to_string(f) + " uses vertex " + std::to_string(face.mIndices[c]) +
                    " of " + std::to_string(mesh->mNumVertices);
                return false;
            }
    }
    if (mesh->mNumBones > 0 && mesh->mBones == nullptr) {
        *problem = name + ": bones are missing";
        return false;
    }
    for (unsigned b = 0; b < mesh->mNumBones; ++b) {
        const aiBone* bone = mesh->mBones[b];
        if (bone == nullptr || (bone->mNumWeights > 0 && bone->mWeights == nullptr)) {
            *problem = name + ": bone " + std::to_string(b) + " is missing";
            return false;
        }
        for (unsigned w = 0; w < bone->mNumWeights; ++w)
            if (bone->mWeights[w].mVertexId >= mesh->mNumVertices) {
                *problem = name + ": bone '" + std::string(bone->mName.C_Str()) + "' weights vertex " +
                    std::to_string(bone->mWeights[w].mVertexId) + " of " + std::to_string(mesh->mNumVertices);
                return false;
            }
    }
    if (mesh->mNumAnimMeshes > 0 && mesh->mAnimMeshes == nullptr) {
        *problem = name + ": morph targets are missing";
        return false;
    }
    for (unsigned a = 0; a < mesh->mNumAnimMeshes; ++a) {
        const aiAnimMesh* target = mesh->mAnimMeshes[a];
        if (target == nullptr || target->mNumVertices != mesh->mNumVertices) {
            *problem = name + ": morph target " + std::to_string(a) + " does not have the mesh's " +
                std::to_string(mesh->mNumVertices) + " vertices";
            return false;
        }
        if (target->mVertices != nullptr)
            for (unsigned v = 0; v < target->mNumVertices; ++v)
                if (!is_finite(target->mVertices[v])) {
                    *problem = name + ": morph target " + std::to_string(a) + " has a position that is not finite";
                    return false;
                }
    }
    if (scene.mNumMaterials > 0 && mesh->mMaterialIndex >= scene.mNumMaterials) {
        *problem = name + ": uses material " + std::to_string(mesh->mMaterialIndex) + " of " +
            std::to_string(scene.mNumMaterials);
        return false;
    }
    return true;
}

} // namespace

bool check_scene(const aiScene& scene, std::string* problem)
{
    if (scene.mRootNode == nullptr) {
        *problem = "the scene has no root node";
        return false;
    }
    if (scene.mNumMeshes > 0 && scene.mMeshes == nullptr) {
        *problem = "the scene's meshes are missing";
        return false;
    }
    for (unsigned m = 0; m < scene.mNumMeshes; ++m)
        if (!check_mesh(scene, m, problem))
            return false;
    return check_node(scene, *scene.mRootNode, 0, problem);
}

// Limits on the input checked on its bytes before assimp sees them, for what
// the importers would otherwise overflow the stack or fill memory with.
namespace {

// Deepest element nesting taken in XML input (COLLADA and the other XML
// formats): assimp's readers build the node tree recursively.
constexpr size_t kMaxXmlDepth = kMaxAssimpNodeDepth;
// Most bytes an archive's files may inflate to, all together: assimp inflates
// each file it opens whole into memory.
constexpr uint64_t kMaxInflatedBytes = uint64_t(512) << 20;

size_t find_from(const std::vector<unsigned char>& bytes, size_t from, const char* text)
{
    const size_t length = std::strlen(text);
    for (size_t i = from; i + length <= bytes.size(); ++i)
        if (std::memcmp(bytes.data() + i, text, length) == 0)
            return i;
    return bytes.size();
}

bool looks_like_xml(const std::vector<unsigned char>& bytes)
{
    size_t i = bytes.size() >= 3 && bytes[0] == 0xef && bytes[1] == 0xbb && bytes[2] == 0xbf ? 3 : 0;
    while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\r' || bytes[i] == '\n'))
        ++i;
    return i < bytes.size() && bytes[i] == '<';
}

// The end of the tag opened at `at` ('<'), past its '>', quoted attribute
// values skipped; *self_closing says whether it ends in "/>".
size_t tag_end(const std::vector<unsigned char>& bytes, size_t at, bool* self_closing)
{
    char quote = 0;
    for (size_t i = at + 1; i < bytes.size(); ++i) {
        const char c = char(bytes[i]);
        if (quote != 0) {
            if (c == quote)
                quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            *self_closing = bytes[i - 1] == '/';
            return i + 1;
        }
    }
    *self_closing = true;
    return bytes.size();
}

// Whether the XML nests elements deeper than kMaxXmlDepth, counted on the
// text (comments, CDATA, declarations and instructions skipped).
bool xml_nested_too_deeply(const std::vector<unsigned char>& bytes)
{
    size_t depth = 0;
    size_t i = 0;
    while ((i = find_from(bytes, i, "<")) < bytes.size()) {
        const auto starts = [&](const char* text) {
            const size_t length = std::strlen(text);
            return i + length <= bytes.size() && std::memcmp(bytes.data() + i, text, length) == 0;
        };
        bool self_closing = false;
        if (starts("<!--")) {
            i = find_from(bytes, i + 4, "-->") + 3;
        } else if (starts("<![CDATA[")) {
            i = find_from(bytes, i + 9, "]]>") + 3;
        } else if (starts("<?")) {
            i = find_from(bytes, i + 2, "?>") + 2;
        } else if (starts("<!")) {
            i = tag_end(bytes, i, &self_closing);
        } else if (starts("</")) {
            i = tag_end(bytes, i, &self_closing);
            depth = depth > 0 ? depth - 1 : 0;
        } else {
            i = tag_end(bytes, i, &self_closing);
            if (!self_closing && ++depth > kMaxXmlDepth)
                return true;
        }
    }
    return false;
}

uint32_t read_u32(const std::vector<unsigned char>& bytes, size_t at)
{
    return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
        uint32_t(bytes[at + 3]) << 24;
}

uint16_t read_u16(const std::vector<unsigned char>& bytes, size_t at)
{
    return uint16_t(bytes[at] | bytes[at + 1] << 8);
}

bool is_zip(const std::vector<unsigned char>& bytes)
{
    return bytes.size() >= 4 && std::memcmp(bytes.data(), "PK\x03\x04", 4) == 0;
}

// Where the archive's end record starts (behind at most a 64 KiB comment),
// or bytes.size() when it has none.
size_t end_record_at(const std::vector<unsigned char>& bytes)
{
    constexpr size_t kEndRecord = 22;
    if (bytes.size() < kEndRecord)
        return bytes.size();
    const size_t lowest = bytes.size() > kEndRecord + 0xffff ? bytes.size() - kEndRecord - 0xffff : 0;
    for (size_t at = bytes.size() - kEndRecord + 1; at-- > lowest;)
        if (read_u32(bytes, at) == 0x06054b50u)
            return at;
    return bytes.size();
}

// What the archive's central directory says its files inflate to, all
// together; a size stored in ZIP64 form (0xffffffff here) counts as too
// large. An archive without a readable directory gives 0: assimp's reader
// then names the damage.
uint64_t declared_inflated_bytes(const std::vector<unsigned char>& bytes)
{
    const size_t end = end_record_at(bytes);
    if (end == bytes.size())
        return 0;
    const size_t directory = read_u32(bytes, end + 16);
    const size_t directory_size = read_u32(bytes, end + 12);
    if (directory > end || directory_size > end - directory)
        return 0;
    uint64_t total = 0;
    for (size_t at = directory; at + 46 <= directory + directory_size && read_u32(bytes, at) == 0x02014b50u;) {
        const uint32_t inflated = read_u32(bytes, at + 24);
        total += inflated == 0xffffffffu ? kMaxInflatedBytes + 1 : inflated;
        at += 46 + size_t(read_u16(bytes, at + 28)) + read_u16(bytes, at + 30) + read_u16(bytes, at + 32);
    }
    return total;
}

// Whether the entry's `compressed` bytes at `data` inflate to exactly
// `inflated` bytes with the directory's CRC, inflating no more than that
// and one chunk. assimp trusts the declared size and asserts on a wrong
// CRC, so a lying header would end the tool without a line.
bool inflates_as_declared(const unsigned char* data, uint32_t compressed, uint16_t method, uint32_t inflated,
    uint32_t crc)
{
    if (method == 0)
        return compressed == inflated && uint32_t(crc32(0, data, compressed)) == crc;
    z_stream stream {};
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK)
        return false;
    std::vector<unsigned char> chunk(64 * 1024);
    stream.next_in = const_cast<unsigned char*>(data);
    stream.avail_in = compressed;
    uint64_t produced = 0;
    uLong sum = crc32(0, nullptr, 0);
    int status = Z_OK;
    while (status == Z_OK && produced <= inflated) {
        stream.next_out = chunk.data();
        stream.avail_out = uInt(chunk.size());
        status = inflate(&stream, Z_NO_FLUSH);
        const size_t count = chunk.size() - stream.avail_out;
        if (count == 0 && status == Z_OK)
            break; // no progress: the data ends short
        produced += count;
        sum = crc32(sum, chunk.data(), uInt(count));
    }
    inflateEnd(&stream);
    return status == Z_STREAM_END && produced == inflated && uint32_t(sum) == crc;
}

// The first file of the archive whose bytes are not what its directory
// declares (its size, its CRC, where it lies), or "" when all are. Stored
// and deflated files are checked; other methods are left to assimp.
std::string file_not_as_declared(const std::vector<unsigned char>& bytes)
{
    const size_t end = end_record_at(bytes);
    if (end == bytes.size())
        return "";
    const size_t directory = read_u32(bytes, end + 16);
    const size_t directory_size = read_u32(bytes, end + 12);
    if (directory > end || directory_size > end - directory)
        return "";
    for (size_t at = directory; at + 46 <= directory + directory_size && read_u32(bytes, at) == 0x02014b50u;) {
        const size_t name_size = read_u16(bytes, at + 28);
        const std::string name(reinterpret_cast<const char*>(bytes.data()) + std::min(bytes.size(), at + 46),
            std::min(name_size, bytes.size() - std::min(bytes.size(), at + 46)));
        const uint16_t method = read_u16(bytes, at + 10);
        const uint32_t crc = read_u32(bytes, at + 16), compressed = read_u32(bytes, at + 20),
                       inflated = read_u32(bytes, at + 24);
        const size_t local = read_u32(bytes, at + 42);
        if (method == 0 || method == 8) {
            if (local + 30 > bytes.size() || read_u32(bytes, local) != 0x04034b50u)
                return name;
            const size_t data = local + 30 + read_u16(bytes, local + 26) + read_u16(bytes, local + 28);
            if (data > bytes.size() || compressed > bytes.size() - data ||
                !inflates_as_declared(bytes.data() + data, compressed, method, inflated, crc))
                return name;
        }
        at += 46 + name_size + read_u16(bytes, at + 30) + read_u16(bytes, at + 32);
    }
    return "";
}

} // namespace

bool check_input_limits(const InputFile& input, std::string* problem)
{
    if (looks_like_xml(input.bytes) && xml_nested_too_deeply(input.bytes)) {
        *problem = "its XML nests elements more than " + std::to_string(kMaxXmlDepth) +
            " deep, which the tool does not read";
        return false;
    }
    if (is_zip(input.bytes)) {
        const uint64_t inflated = declared_inflated_bytes(input.bytes);
        if (inflated > kMaxInflatedBytes) {
            *problem = "it is an archive whose files inflate to more than " +
                std::to_string(kMaxInflatedBytes >> 20) + " MiB, which the tool does not read";
            return false;
        }
        const std::string file = file_not_as_declared(input.bytes);
        if (!file.empty()) {
            *problem = "it is an archive whose file " + file +
                " does not hold what its directory declares (its size or CRC), which the tool does not read";
            return false;
        }
    }
    return true;
}

} // namespace qova::assimp_internal
