/*
 * Renders mesh scenes to PNG images with a small software rasterizer, either two scenes side by
 * side with triangle counts beneath or one scene alone in a square. A camera is first fitted to
 * the bounds of one scene, then the instances are moved to world space, projected without
 * perspective and filled pixel by pixel against a depth buffer. The comparison uses the camera of
 * the first scene for both panels, so differences in size and position stay visible. Labels come
 * from a built-in bitmap font, and libpng encodes the finished pixels. The background has to be
 * painted before the scenes, because drawing only overwrites the pixels it covers.
 */
#include "preview/preview.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace qova {

namespace {

// Height of the strip under the panels that holds the labels. With a picture of 1280 x 720 it
// leaves panels 660 pixels high, each half being 640 wide.
constexpr uint32_t kLabelHeight = 60;
constexpr uint32_t kPanelWidth = kPreviewWidth / 2;
constexpr uint32_t kPanelHeight = kPreviewHeight - kLabelHeight;
constexpr float kMargin = 0.08f;        // of the panel, around the mesh
constexpr float kWireWidthPixels = 0.6f; // half-width of a wireframe line
// Shortest projected edge, in pixels, up to which no wire is drawn; over the following span the
// lines grow to full strength, which they reach at 2 + 6 = 8 pixels.
constexpr float kWireFadeStartPixels = 2.0f;
constexpr float kWireFadeSpanPixels = 6.0f;
constexpr int kGlyphScale = 3;
constexpr int kCaptionScale = 2;
constexpr uint32_t kCaptionGap = 8; // pixels above the labels and between them and the caption
constexpr float kLight[3] = {-0.3f, 0.5f, 1.0f}; // toward the light: over the camera's left shoulder

struct Rgb {
    unsigned char r, g, b;
};
constexpr Rgb kBackground = {36, 38, 44};
constexpr Rgb kLabelColor = {230, 230, 230};
constexpr Rgb kDivider = {90, 92, 100};

struct Image {
    uint32_t width = kPreviewWidth, height = kPreviewHeight;
    // Three bytes a pixel, rows from the top without padding. The initializer reads width and
    // height, so they must stay declared before it; whoever sets another size must pass a buffer
    // that matches.
    std::vector<unsigned char> rgb = std::vector<unsigned char>(size_t(width) * height * 3);
    // Does no bounds check: callers must keep x below width and y below height.
    void set(uint32_t x, uint32_t y, Rgb c)
    {
        unsigned char* p = &rgb[(size_t(y) * width + x) * 3];
        p[0] = c.r, p[1] = c.g, p[2] = c.b;
    }
};

// A camera from the front (+Z, looking toward -Z, Y up), the same for both
// panels: world to panel pixels and depth.
struct Camera {
    // These defaults are what a scene with nothing to frame gets: the world origin in the middle
    // of the panel, one pixel to a unit.
    float center[3] = {0, 0, 0};
    float scale = 1.0f;
    uint32_t panel_width = kPanelWidth, panel_height = kPanelHeight;

    // The projection is orthographic, so x and y do not depend on p[2]. Image rows grow downward,
    // hence the minus for y. Depth shrinks as p[2] grows toward the camera, so the smaller value
    // is the nearer one; it may be negative and stays in world units, as it is only compared.
    void project(const float* p, float& x, float& y, float& depth) const
    {
        x = 0.5f * float(panel_width) + scale * (p[0] - center[0]);
        y = 0.5f * float(panel_height) - scale * (p[1] - center[1]);
        depth = center[2] - p[2];
    }
};

// Mesh position p moved to world space by a column-major transform.
void to_world(const float* transform, const float* p, float* out)
{
    // The translation sits in elements 12 to 14: x becomes t[0]*x + t[4]*y + t[8]*z + t[12]. The
    // bottom row of the matrix is not read, so there is no perspective divide.
    for (int r = 0; r < 3; ++r)
        out[r] = transform[r] * p[0] + transform[4 + r] * p[1] + transform[8 + r] * p[2] + transform[12 + r];
}

// Framed on the world bounds of every vertex of every instance, for a panel
// of panel_width x panel_height pixels.
Camera camera_for(const PreviewScene& scene, uint32_t panel_width = kPanelWidth, uint32_t panel_height = kPanelHeight)
{
    float lo[3] = {std::numeric_limits<float>::max(), std::numeric_limits<float>::max(),
        std::numeric_limits<float>::max()};
    // Starts as an inverted box, so that the first finite point sets both ends.
    float hi[3] = {-lo[0], -lo[1], -lo[2]};
    bool any = false;
    for (const PreviewScene::Instance& instance : scene.instances) {
        if (instance.mesh >= scene.meshes.size())
            continue;
        const PreviewScene::Mesh& mesh = scene.meshes[instance.mesh];
        // Goes through the indices rather than the positions, so a vertex that no index names does
        // not widen the frame.
        for (uint32_t i : mesh.indices) {
            if (size_t(i) * 3 + 3 > mesh.positions.size())
                continue;
            float p[3];
            to_world(instance.transform, &mesh.positions[size_t(i) * 3], p);
            // A single infinite or NaN coordinate would spoil the center and scale for the whole
            // picture, so such points are left out.
            if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]))
                continue;
            any = true;
            for (int a = 0; a < 3; ++a) {
                lo[a] = std::min(lo[a], p[a]);
                hi[a] = std::max(hi[a], p[a]);
            }
        }
    }
    Camera camera;
    camera.panel_width = panel_width;
    camera.panel_height = panel_height;
    // Without a usable point the box is still inverted, and its center and extent would mean
    // nothing.
    if (!any)
        return camera;
    for (int a = 0; a < 3; ++a)
        camera.center[a] = 0.5f * (lo[a] + hi[a]);
    const float extent_x = 0.5f * (hi[0] - lo[0]), extent_y = 0.5f * (hi[1] - lo[1]);
    const float usable_x = 0.5f * float(panel_width) * (1.0f - 2.0f * kMargin);
    const float usable_y = 0.5f * float(panel_height) * (1.0f - 2.0f * kMargin);
    // The tighter direction decides, so the whole box fits and keeps its proportions. For a box 2
    // x 2 in a 640 x 660 panel the half extents are 1, the usable halves 268.8 and 277.2, and the
    // scale is 268.8. A direction without extent yields the largest float and so leaves the choice
    // to the other.
    camera.scale = std::min(extent_x > 0 ? usable_x / extent_x : std::numeric_limits<float>::max(),
        extent_y > 0 ? usable_y / extent_y : std::numeric_limits<float>::max());
    // Both extents were zero, as with a single point: any scale fits, and 1 keeps the projection
    // finite.
    if (camera.scale == std::numeric_limits<float>::max())
        camera.scale = 1.0f;
    return camera;
}

// Flat shading from a light over the camera's shoulder; two-sided, so open meshes read too.
Rgb shade(const float* a, const float* b, const float* c)
{
    const float u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const float v[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    float n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
    const float length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    // Stands in when the normal has no length, which would otherwise mean dividing by zero.
    float lit = 0.3f;
    if (length > 0.0f) {
        const float* light = kLight;
        const float light_length = std::sqrt(light[0] * light[0] + light[1] * light[1] + light[2] * light[2]);
        // Neither vector is normalized beforehand, so the dot product is divided by both lengths,
        // giving a cosine from 0 to 1. The absolute value makes the winding irrelevant.
        lit = std::fabs(n[0] * light[0] + n[1] * light[1] + n[2] * light[2]) / (length * light_length);
    }
    // A quarter of the brightness remains on faces edge-on to the light, so they do not turn
    // black.
    const float intensity = 0.25f + 0.75f * lit;
    return {static_cast<unsigned char>(200 * intensity), static_cast<unsigned char>(170 * intensity),
        static_cast<unsigned char>(120 * intensity)};
}

// One world-space triangle into a panel of `panel_width` pixels starting at panel_x.
void draw_triangle(Image& image, uint32_t panel_x, uint32_t panel_width, std::vector<float>& depth, const float* a,
    const float* b, const float* c, const Camera& camera)
{
    const float* corner[3] = {a, b, c};
    float x[3], y[3], z[3];
    for (int k = 0; k < 3; ++k)
        camera.project(corner[k], x[k], y[k], z[k]);
    // Twice the signed area in pixels; the sign follows the winding. Back faces are not culled,
    // because dividing the weights by this same signed value makes them positive inside for either
    // winding.
    const float area = (x[1] - x[0]) * (y[2] - y[0]) - (x[2] - x[0]) * (y[1] - y[0]);
    if (!(std::fabs(area) >= 1e-12f)) // also skips what is not finite
        return;
    const Rgb fill = shade(a, b, c);
    // Entry k is the edge opposite corner k, the same pairing the weights use below.
    float edge_length[3];
    for (int k = 0; k < 3; ++k)
        edge_length[k] = std::hypot(x[(k + 2) % 3] - x[(k + 1) % 3], y[(k + 2) % 3] - y[(k + 1) % 3]);
    // Lines fade out on triangles only a few pixels across, where they would hide the shading.
    const float shortest = std::min({edge_length[0], edge_length[1], edge_length[2]});
    // A shortest edge of 5 pixels gives (5 - 2) / 6 = 0.5, and the wire then keeps 1 - 0.65 * 0.5
    // = 0.675 of the fill color; from 8 pixels on it keeps 0.35.
    const float wire_strength = std::clamp((shortest - kWireFadeStartPixels) / kWireFadeSpanPixels, 0.0f, 1.0f);
    const float darken = 1.0f - 0.65f * wire_strength;
    const Rgb wire = {static_cast<unsigned char>(float(fill.r) * darken),
        static_cast<unsigned char>(float(fill.g) * darken), static_cast<unsigned char>(float(fill.b) * darken)};

    // Clamped as floats first, so that a far-off corner never overflows an int.
    auto pixel = [](float value, uint32_t size) { return int(std::clamp(value, -1.0f, float(size))); };
    // The box is cut to the panel. A triangle wholly to the left ends with x1 = -1, one wholly to
    // the right starts at x0 = panel_width, and either way the loop is empty.
    const int x0 = std::max(0, pixel(std::floor(std::min({x[0], x[1], x[2]})), panel_width));
    const int x1 = std::min(int(panel_width) - 1, pixel(std::ceil(std::max({x[0], x[1], x[2]})), panel_width));
    const uint32_t panel_height = camera.panel_height;
    const int y0 = std::max(0, pixel(std::floor(std::min({y[0], y[1], y[2]})), panel_height));
    const int y1 = std::min(int(panel_height) - 1, pixel(std::ceil(std::max({y[0], y[1], y[2]})), panel_height));
    for (int py = y0; py <= y1; ++py)
        for (int px = x0; px <= x1; ++px) {
            // Coverage is tested at the pixel's center.
            const float sx = float(px) + 0.5f, sy = float(py) + 0.5f;
            float w[3];
            for (int k = 0; k < 3; ++k) {
                const int i = (k + 1) % 3, j = (k + 2) % 3;
                // Weight of corner k: 1 at that corner, 0 on the opposite edge and negative beyond
                // it. The three add up to 1 apart from rounding.
                w[k] = ((x[j] - x[i]) * (sy - y[i]) - (sx - x[i]) * (y[j] - y[i])) / area;
            }
            if (w[0] < 0.0f || w[1] < 0.0f || w[2] < 0.0f)
                continue;
            // Weighting the corner depths linearly is exact here only because the projection has
            // no perspective.
            const float d = w[0] * z[0] + w[1] * z[1] + w[2] * z[2];
            float& stored = depth[size_t(py) * panel_width + px];
            // At equal depth the triangle drawn first keeps the pixel.
            if (d >= stored)
                continue;
            stored = d;
            // Distance to the nearest edge in pixels: barycentric weight times twice the area over the edge.
            float nearest = std::numeric_limits<float>::max();
            // With corners (0,0), (10,0) and (0,10) the area value is 100; a weight of 0.1 against
            // a leg of length 10 is 0.1 * 100 / 10 = 1 pixel away, so the pixel gets the fill, not
            // the wire.
            for (int k = 0; k < 3; ++k)
                if (edge_length[k] > 0.0f)
                    nearest = std::min(nearest, w[k] * std::fabs(area) / edge_length[k]);
            // Only the image is offset by panel_x; the depth buffer is indexed from the panel's
            // own left edge.
            image.set(panel_x + uint32_t(px), uint32_t(py), nearest < kWireWidthPixels ? wire : fill);
        }
}

uint64_t triangle_count(const PreviewScene& scene)
{
    // Counted per instance: a mesh of 100 triangles placed three times adds 300. Leftover indices
    // that do not complete a triangle are dropped by the division.
    uint64_t count = 0;
    for (const PreviewScene::Instance& instance : scene.instances)
        if (instance.mesh < scene.meshes.size())
            count += scene.meshes[instance.mesh].indices.size() / 3;
    return count;
}

// Each instance is drawn from its mesh's shared data, moved to world space one
// mesh at a time, so memory follows the largest mesh, not the instance count.
void draw_scene(Image& image, uint32_t panel_x, uint32_t panel_width, const PreviewScene& scene, const Camera& camera)
{
    // A fresh buffer for each call, so one panel cannot hide the other. Its row length must be the
    // panel_width handed on to draw_triangle.
    std::vector<float> depth(size_t(panel_width) * camera.panel_height, std::numeric_limits<float>::max());
    std::vector<float> world;
    for (const PreviewScene::Instance& instance : scene.instances) {
        if (instance.mesh >= scene.meshes.size())
            continue;
        const PreviewScene::Mesh& mesh = scene.meshes[instance.mesh];
        const size_t vertices = mesh.positions.size() / 3;
        // Reused between instances, so it is allocated again only when a larger mesh comes.
        world.resize(vertices * 3);
        for (size_t v = 0; v < vertices; ++v)
            to_world(instance.transform, &mesh.positions[3 * v], &world[3 * v]);
        for (size_t t = 0; t + 3 <= mesh.indices.size(); t += 3) {
            const uint32_t i0 = mesh.indices[t], i1 = mesh.indices[t + 1], i2 = mesh.indices[t + 2];
            // An index past the vertices drops its triangle alone; the rest of the mesh is still
            // drawn.
            if (i0 >= vertices || i1 >= vertices || i2 >= vertices)
                continue;
            draw_triangle(image, panel_x, panel_width, depth, &world[3 * size_t(i0)], &world[3 * size_t(i1)],
                &world[3 * size_t(i2)], camera);
        }
    }
}

// A 5x7 font for the few characters the labels use.
struct Glyph {
    char c;
    // Rows from top to bottom, one byte each; the low five bits are the pixels, with 0x10 the
    // leftmost.
    unsigned char rows[7];
};
constexpr Glyph kGlyphs[] = {
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}}, {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}}, {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}}, {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}}, {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}}, {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {'a', {0x00, 0x00, 0x0E, 0x01, 0x0F, 0x11, 0x0F}}, {'b', {0x10, 0x10, 0x16, 0x19, 0x11, 0x11, 0x1E}},
    {'e', {0x00, 0x00, 0x0E, 0x11, 0x1F, 0x10, 0x0E}}, {'f', {0x06, 0x09, 0x08, 0x1C, 0x08, 0x08, 0x08}},
    {'g', {0x00, 0x0F, 0x11, 0x11, 0x0F, 0x01, 0x0E}}, {'i', {0x04, 0x00, 0x0C, 0x04, 0x04, 0x04, 0x0E}},
    {'l', {0x0C, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}}, {'n', {0x00, 0x00, 0x16, 0x19, 0x11, 0x11, 0x11}},
    {'o', {0x00, 0x00, 0x0E, 0x11, 0x11, 0x11, 0x0E}}, {'r', {0x00, 0x00, 0x16, 0x19, 0x10, 0x10, 0x10}},
    {'s', {0x00, 0x00, 0x0E, 0x10, 0x0E, 0x01, 0x1E}}, {'t', {0x08, 0x08, 0x1C, 0x08, 0x08, 0x09, 0x06}},
    {':', {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}}, {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}},
    {'%', {0x18, 0x19, 0x02, 0x04, 0x08, 0x13, 0x03}}, {'(', {0x02, 0x04, 0x08, 0x08, 0x08, 0x04, 0x02}},
    {')', {0x08, 0x04, 0x02, 0x02, 0x02, 0x04, 0x08}}, {'m', {0x00, 0x00, 0x1A, 0x15, 0x15, 0x11, 0x11}},
    {'x', {0x00, 0x00, 0x11, 0x0A, 0x04, 0x0A, 0x11}}, {'d', {0x01, 0x01, 0x0D, 0x13, 0x11, 0x11, 0x0F}},
    {'v', {0x00, 0x00, 0x11, 0x11, 0x11, 0x0A, 0x04}}, {'p', {0x00, 0x00, 0x1E, 0x11, 0x1E, 0x10, 0x10}},
    {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}}, {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {'D', {0x1E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x1E}}, {',', {0x00, 0x00, 0x00, 0x00, 0x0C, 0x04, 0x08}},
};

// Text centered on center_x at `scale` pixels per font pixel; whatever falls
// outside the image is not drawn.
void draw_text(Image& image, uint32_t center_x, uint32_t top, const std::string& text, int scale = kGlyphScale)
{
    // Five columns and one blank between characters. At scale 3 that is 18 pixels, so four
    // characters take 72 and start 36 left of the center.
    const int64_t advance = 6 * scale;
    // Signed, because text wider than the space to its left starts at a negative x.
    int64_t x = int64_t(center_x) - int64_t(text.size()) * advance / 2;
    auto plot = [&image](int64_t px, int64_t py) {
        // The check is needed here, since Image::set makes none.
        if (px >= 0 && py >= 0 && px < int64_t(image.width) && py < int64_t(image.height))
            image.set(uint32_t(px), uint32_t(py), kLabelColor);
    };
    for (char c : text) {
        for (const Glyph& glyph : kGlyphs) {
            if (glyph.c != c)
                continue;
            // The mask moves from 0x10 to 0x01 across the columns, and each set bit becomes a
            // square of scale x scale pixels.
            for (int row = 0; row < 7; ++row)
                for (int column = 0; column < 5; ++column)
                    if (glyph.rows[row] & (0x10 >> column))
                        for (int dy = 0; dy < scale; ++dy)
                            for (int dx = 0; dx < scale; ++dx)
                                plot(x + column * scale + dx, int64_t(top) + row * scale + dy);
        }
        // Outside the glyph search, so a character without a glyph, such as the space, leaves a
        // gap of the normal width.
        x += advance;
    }
}

} // namespace

bool write_preview_png(const std::string& path, const PreviewScene& before, const PreviewScene& after,
    std::string* problem, const std::string& caption)
{
    Image image;
    for (uint32_t y = 0; y < image.height; ++y)
        for (uint32_t x = 0; x < image.width; ++x)
            image.set(x, y, x == kPanelWidth ? kDivider : kBackground);

    const Camera camera = camera_for(before);
    // The right panel starts after the divider and ends at the image's edge.
    draw_scene(image, 0, kPanelWidth, before, camera);
    // Starts at 641 and is 639 wide. The camera still centers for 640, so a point sits at the same
    // offset in both panels and only the last column is lost.
    draw_scene(image, kPanelWidth + 1, kPreviewWidth - kPanelWidth - 1, after, camera);
    const uint64_t before_count = triangle_count(before), after_count = triangle_count(after);
    // With a caption the labels move up to make room for it below them.
    const uint32_t label_top = caption.empty() ? kPanelHeight + (kLabelHeight - 7 * kGlyphScale) / 2
                                               : kPanelHeight + kCaptionGap;
    // Without a caption the 21 pixel high label is centered in its strip, at 660 + 39 / 2 = 679.
    // With one it starts at 668 and the caption at 668 + 21 + 8 = 697, ending at 711 of 720.
    draw_text(image, kPanelWidth / 2, label_top, "before: " + std::to_string(before_count) + " triangles");
    // An empty first scene reports 0.0% instead of dividing by zero; 1000 triangles cut to 250
    // read 25.0%.
    const double kept = before_count == 0 ? 0.0 : 100.0 * double(after_count) / double(before_count);
    char share[32];
    std::snprintf(share, sizeof(share), " (%.1f%%)", kept);
    draw_text(image, kPanelWidth + kPanelWidth / 2, label_top,
        "after: " + std::to_string(after_count) + " triangles" + share);
    if (!caption.empty())
        draw_text(image, kPreviewWidth / 2, label_top + 7 * kGlyphScale + kCaptionGap, caption, kCaptionScale);

    png_image png;
    // libpng's simplified interface needs the structure zeroed and its version set before the
    // write call.
    std::memset(&png, 0, sizeof(png));
    png.version = PNG_IMAGE_VERSION;
    png.width = image.width;
    png.height = image.height;
    png.format = PNG_FORMAT_RGB;
    // The row stride of 0 tells libpng that the rows are tightly packed, as Image stores them.
    if (!png_image_write_to_file(&png, path.c_str(), 0, image.rgb.data(), 0, nullptr)) {
        if (problem != nullptr)
            *problem = png.message;
        return false;
    }
    return true;
}

bool draw_level_picture(const PreviewScene& scene, const PreviewScene& framing, uint32_t size,
    std::vector<unsigned char>& png_bytes, std::string* problem)
{
    // Checked before the buffer is allocated, which at 4096 a side takes about 50 million bytes. A
    // refused size leaves png_bytes as it was; `problem` must not be null here.
    if (size == 0 || size > kLevelPictureMaxSize) {
        *problem = "a level's picture is 1 to " + std::to_string(kLevelPictureMaxSize) + " pixels a side";
        return false;
    }
    // The buffer is passed along with the size, since the default one is made for the preview's
    // dimensions.
    Image image {size, size, std::vector<unsigned char>(size_t(size) * size * 3)};
    for (uint32_t y = 0; y < size; ++y)
        for (uint32_t x = 0; x < size; ++x)
            image.set(x, y, kBackground);
    draw_scene(image, 0, size, scene, camera_for(framing, size, size));

    png_image png;
    std::memset(&png, 0, sizeof(png));
    png.version = PNG_IMAGE_VERSION;
    png.width = size;
    png.height = size;
    png.format = PNG_FORMAT_RGB;
    // Asked for its size first, then written into a buffer of that size.
    png_alloc_size_t bytes = 0;
    // With no buffer given, libpng only stores the needed size in `bytes`.
    if (png_image_write_to_memory(&png, nullptr, &bytes, 0, image.rgb.data(), 0, nullptr)) {
        png_bytes.resize(bytes);
        if (png_image_write_to_memory(&png, png_bytes.data(), &bytes, 0, image.rgb.data(), 0, nullptr)) {
            // The second call sets `bytes` to what it wrote, so the vector ends up exactly as long
            // as the PNG.
            png_bytes.resize(bytes);
            return true;
        }
    }
    *problem = png.message;
    // A failure in the second call would otherwise leave a partly written buffer with the caller.
    png_bytes.clear();
    return false;
}

} // namespace qova
