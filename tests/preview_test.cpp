// The before/after picture as a person reads it: the model seen from the
// front and framed in each half, the same camera on both sides, every
// instance drawn, and a right half that shows what the LOD removed.
#include "preview/preview.h"
#include "js_peer.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <vector>

namespace {

using qova::testing::ScratchDir;

constexpr uint32_t kPanelWidth = qova::kPreviewWidth / 2;
constexpr uint32_t kPanelHeight = qova::kPreviewHeight - 60; // above the labels

// A w x h x d box standing on y = 0, centred on x and z: 12 triangles.
qova::PreviewScene::Mesh box(float w, float h, float d)
{
    qova::PreviewScene::Mesh mesh;
    for (int v = 0; v < 8; ++v)
        mesh.positions.insert(mesh.positions.end(),
            {v & 1 ? w / 2 : -w / 2, v & 2 ? h : 0.0f, v & 4 ? d / 2 : -d / 2});
    // Front (+z) first, then back, bottom, top, left, right.
    mesh.indices = {4, 5, 7, 4, 7, 6, 0, 3, 1, 0, 2, 3, 0, 1, 5, 0, 5, 4, 2, 6, 7, 2, 7, 3, 0, 4, 6, 0, 6, 2, 1, 3, 7,
        1, 7, 5};
    return mesh;
}

qova::PreviewScene one_instance(qova::PreviewScene::Mesh mesh)
{
    qova::PreviewScene scene;
    scene.meshes.push_back(std::move(mesh));
    scene.instances.emplace_back();
    return scene;
}

struct Picture {
    uint32_t width = 0, height = 0;
    std::vector<unsigned char> rgb;
    const unsigned char* at(uint32_t x, uint32_t y) const { return &rgb[(size_t(y) * width + x) * 3]; }
};

Picture draw(const qova::PreviewScene& before, const qova::PreviewScene& after)
{
    ScratchDir dir;
    const std::string path = dir.path() + "/preview.png";
    std::string problem;
    EXPECT_TRUE(qova::write_preview_png(path, before, after, &problem)) << problem;
    png_image image;
    std::memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    Picture picture;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        ADD_FAILURE() << "cannot read " << path;
        return picture;
    }
    image.format = PNG_FORMAT_RGB;
    picture.rgb.resize(PNG_IMAGE_SIZE(image));
    picture.width = image.width;
    picture.height = image.height;
    EXPECT_TRUE(png_image_finish_read(&image, nullptr, picture.rgb.data(), 0, nullptr));
    return picture;
}

// Where the model is drawn in the panel that starts at column x0: the bounds
// of the pixels unlike the background, and which columns have any.
struct Silhouette {
    int left = 1 << 30, right = -1, top = 1 << 30, bottom = -1;
    std::vector<bool> columns = std::vector<bool>(kPanelWidth, false);
    int width() const { return right - left + 1; }
    int height() const { return bottom - top + 1; }
};

Silhouette silhouette(const Picture& picture, uint32_t x0)
{
    Silhouette s;
    const unsigned char* background = picture.at(0, 0);
    for (uint32_t y = 0; y < kPanelHeight; ++y)
        for (uint32_t x = 0; x + 1 < kPanelWidth; ++x)
            if (std::memcmp(picture.at(x0 + x, y), background, 3) != 0) {
                s.left = std::min(s.left, int(x));
                s.right = std::max(s.right, int(x));
                s.top = std::min(s.top, int(y));
                s.bottom = std::max(s.bottom, int(y));
                s.columns[x] = true;
            }
    return s;
}

bool panels_equal(const Picture& picture)
{
    for (uint32_t y = 0; y < kPanelHeight; ++y)
        for (uint32_t x = 0; x + 1 < kPanelWidth; ++x)
            if (std::memcmp(picture.at(x, y), picture.at(kPanelWidth + 1 + x, y), 3) != 0)
                return false;
    return true;
}

// A box three times as tall as it is wide is drawn upright with that shape,
// centred and filling the panel's height less its margins, the same on both
// sides when nothing was removed.
TEST(Preview, FramesTheModelFromTheFront)
{
    const qova::PreviewScene scene = one_instance(box(1.0f, 3.0f, 0.5f));
    const Picture picture = draw(scene, scene);
    ASSERT_EQ(picture.width, qova::kPreviewWidth);
    ASSERT_EQ(picture.height, qova::kPreviewHeight);

    const Silhouette left = silhouette(picture, 0);
    ASSERT_GT(left.right, 0) << "nothing drawn";
    EXPECT_NEAR(double(left.height()) / double(left.width()), 3.0, 0.05);
    EXPECT_NEAR(left.height(), 0.84 * kPanelHeight, 3.0);
    EXPECT_NEAR(0.5 * (left.left + left.right), 0.5 * kPanelWidth, 2.0);
    EXPECT_NEAR(0.5 * (left.top + left.bottom), 0.5 * kPanelHeight, 2.0);
    EXPECT_TRUE(panels_equal(picture));
}

// The right half is drawn from its own triangles with the left half's camera:
// without the lower right triangle of the front and of the back (they cover
// the same pixels from the front), the box shows a hole, in the same place.
TEST(Preview, RightHalfShowsWhatTheLodRemoved)
{
    const qova::PreviewScene before = one_instance(box(1.0f, 3.0f, 0.5f));
    qova::PreviewScene after = before;
    std::vector<uint32_t>& indices = after.meshes[0].indices;
    indices.erase(indices.begin() + 6, indices.begin() + 9);
    indices.erase(indices.begin(), indices.begin() + 3);
    const Picture picture = draw(before, after);
    EXPECT_FALSE(panels_equal(picture));
    const Silhouette left = silhouette(picture, 0), right = silhouette(picture, kPanelWidth + 1);
    EXPECT_NEAR(right.left, left.left, 3);
    EXPECT_NEAR(right.right, left.right, 3);
    EXPECT_NEAR(right.top, left.top, 3);
    EXPECT_NEAR(right.bottom, left.bottom, 3);
    // The lower right quarter of the box is background now.
    const unsigned char* background = picture.at(0, 0);
    const uint32_t x = kPanelWidth + 1 + uint32_t(left.left + 3 * left.width() / 4);
    const uint32_t y = uint32_t(left.top + 3 * left.height() / 4);
    EXPECT_EQ(std::memcmp(picture.at(x, y), background, 3), 0);
    EXPECT_NE(std::memcmp(picture.at(x - kPanelWidth - 1, y), background, 3), 0);
}

// Two instances of one mesh, 4 apart: two boxes side by side with a gap,
// framed together.
TEST(Preview, DrawsEveryInstance)
{
    qova::PreviewScene scene = one_instance(box(1.0f, 1.0f, 1.0f));
    scene.instances.resize(2);
    scene.instances[0].transform[12] = -2.0f;
    scene.instances[1].transform[12] = 2.0f;
    const Picture picture = draw(scene, scene);
    const Silhouette left = silhouette(picture, 0);
    ASSERT_GT(left.right, 0) << "nothing drawn";
    EXPECT_NEAR(double(left.width()) / double(left.height()), 5.0, 0.1);
    // Columns drawn, then a gap of about 3/5 of the width, then columns again.
    int runs = 0;
    for (int x = left.left; x <= left.right; ++x)
        if (left.columns[size_t(x)] && (x == left.left || !left.columns[size_t(x - 1)]))
            ++runs;
    EXPECT_EQ(runs, 2);
    EXPECT_FALSE(left.columns[size_t(left.left + left.width() / 2)]);
}

TEST(Preview, UnwritablePathIsAProblem)
{
    const qova::PreviewScene scene = one_instance(box(1.0f, 1.0f, 1.0f));
    std::string problem;
    EXPECT_FALSE(qova::write_preview_png("/nonexistent-folder/preview.png", scene, scene, &problem));
    EXPECT_FALSE(problem.empty());
}

} // namespace
