// PNG for glTF, which holds PNG and JPEG images only: other images a model
// names or embeds are decoded and written again as PNG.
#include "assimp/assimp_internal.h"

#include <png.h>
#include <stb_image.h>

#include <climits>
#include <cstring>

namespace qova::assimp_internal {

namespace fs = std::filesystem;

namespace {

// Largest image decoded: a header of a few bytes can claim any size, and the
// decoder would allocate it whole.
constexpr int kMaxImageSide = 16384;
constexpr int64_t kMaxImagePixels = int64_t(64) << 20;
// Nor more pixels than the file's bytes can describe: no format stb_image
// reads packs more than about 8,300 pixels into a byte (deflate's 1032:1 on
// one-bit PNG rows; run-length TGA, PSD and HDR give far fewer), so a TGA of
// 22 bytes claiming 8000 x 8000 is not decoded for 9 s and 450 MB. Images
// up to a megapixel are decoded whatever their size.
constexpr int64_t kMaxPixelsPerByte = 8448;
constexpr int64_t kPixelsForAnySize = int64_t(1) << 20;

bool encode_png(const unsigned char* rgba, unsigned width, unsigned height, std::vector<unsigned char>& png)
{
    png_image image;
    std::memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    if (!png_image_write_get_memory_size(image, size, 0, rgba, 0, nullptr))
        return false;
    png.resize(size);
    if (!png_image_write_to_memory(&image, png.data(), &size, 0, rgba, 0, nullptr))
        return false;
    png.resize(size);
    return true;
}

// Raw texels (assimp's ARGB8888, stored as b, g, r, a) as a PNG.
bool texels_to_png(const aiTexture& texture, std::vector<unsigned char>& png)
{
    const size_t count = size_t(texture.mWidth) * texture.mHeight;
    std::vector<unsigned char> rgba(count * 4);
    for (size_t k = 0; k < count; ++k) {
        const aiTexel& texel = texture.pcData[k];
        rgba[4 * k] = texel.r, rgba[4 * k + 1] = texel.g, rgba[4 * k + 2] = texel.b, rgba[4 * k + 3] = texel.a;
    }
    return encode_png(rgba.data(), texture.mWidth, texture.mHeight, png);
}

void set_texture_bytes(aiTexture& texture, const std::vector<unsigned char>& bytes, const char* hint)
{
    delete[] texture.pcData;
    texture.pcData = new aiTexel[(bytes.size() + sizeof(aiTexel) - 1) / sizeof(aiTexel)];
    std::memcpy(texture.pcData, bytes.data(), bytes.size());
    texture.mWidth = unsigned(bytes.size());
    texture.mHeight = 0;
    std::memset(texture.achFormatHint, 0, sizeof(texture.achFormatHint));
    std::strncpy(texture.achFormatHint, hint, HINTMAXTEXTURELEN - 1);
    if (texture.mFilename.length > 0)
        texture.mFilename = aiString(fs::path(texture.mFilename.C_Str()).replace_extension(".png").string());
}

} // namespace

bool is_png_or_jpeg(const unsigned char* data, size_t size)
{
    static const unsigned char png[8] = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
    if (size >= 8 && std::memcmp(data, png, 8) == 0)
        return true;
    return size >= 3 && data[0] == 0xff && data[1] == 0xd8 && data[2] == 0xff;
}

// Any image stb_image decodes (TGA, BMP, PSD, GIF, HDR, PNM, ...) as a PNG.
bool convert_to_png(const unsigned char* data, size_t size, std::vector<unsigned char>& png)
{
    if (size == 0 || size > size_t(INT_MAX))
        return false;
    int width = 0, height = 0, channels = 0;
    if (!stbi_info_from_memory(data, int(size), &width, &height, &channels) || width <= 0 || height <= 0 ||
        width > kMaxImageSide || height > kMaxImageSide || int64_t(width) * height > kMaxImagePixels ||
        int64_t(width) * height > kPixelsForAnySize + int64_t(size) * kMaxPixelsPerByte)
        return false;
    std::unique_ptr<unsigned char, void (*)(void*)> pixels(
        stbi_load_from_memory(data, int(size), &width, &height, &channels, 4), stbi_image_free);
    return pixels != nullptr && encode_png(pixels.get(), unsigned(width), unsigned(height), png);
}

bool fit_embedded_for_gltf(aiTexture& texture)
{
    const unsigned char* data = reinterpret_cast<const unsigned char*>(texture.pcData);
    if (texture.mHeight == 0 && is_png_or_jpeg(data, texture.mWidth))
        return true;
    std::vector<unsigned char> png;
    if (!(texture.mHeight == 0 ? convert_to_png(data, texture.mWidth, png) : texels_to_png(texture, png)))
        return false;
    set_texture_bytes(texture, png, "png");
    return true;
}

} // namespace qova::assimp_internal
