// The buffers rebuilt after a LOD: only the views something still refers to
// are written, so data nothing uses any more leaves the file.
#include "gltf/gltf_internal.h"
#include "common/files.h"

#include <functional>

namespace qova {

namespace {

void for_each_view_reference(tinygltf::Model& doc, const std::function<void(int&)>& visit)
{
    for (tinygltf::Accessor& accessor : doc.accessors) {
        visit(accessor.bufferView);
        if (accessor.sparse.isSparse) {
            visit(accessor.sparse.indices.bufferView);
            visit(accessor.sparse.values.bufferView);
        }
    }
    for (tinygltf::Image& image : doc.images)
        visit(image.bufferView);
}

} // namespace

// Rebuilds every buffer from the views that are still referenced, new views
// taking `fresh` bytes, so data nothing uses any more is not written. Views
// keep their offset modulo 4, which keeps every accessor in them aligned.
bool rebuild_buffers(tinygltf::Model& doc, std::vector<std::vector<unsigned char>>& fresh,
    std::vector<char>& is_fresh, const std::vector<char>& droppable, std::string* problem)
{
    std::vector<char> referenced(doc.bufferViews.size(), 0);
    for_each_view_reference(doc, [&](int& view) {
        if (view >= 0 && size_t(view) < referenced.size())
            referenced[size_t(view)] = 1;
    });
    std::vector<int> renumbered(doc.bufferViews.size(), -1);
    std::vector<tinygltf::BufferView> views;
    std::vector<std::vector<unsigned char>> views_fresh;
    std::vector<char> views_is_fresh;
    for (size_t v = 0; v < doc.bufferViews.size(); ++v) {
        if (droppable[v] && !referenced[v])
            continue;
        renumbered[v] = int(views.size());
        views.push_back(doc.bufferViews[v]);
        views_fresh.push_back(std::move(fresh[v]));
        views_is_fresh.push_back(is_fresh[v]);
    }
    for_each_view_reference(doc, [&](int& view) {
        if (view >= 0 && size_t(view) < renumbered.size())
            view = renumbered[size_t(view)];
    });

    // Each new buffer's size is known before anything is copied: reserved once,
    // it holds no slack from growing.
    std::vector<size_t> sizes(doc.buffers.size(), 0);
    for (const tinygltf::BufferView& view : views)
        if (view.buffer >= 0 && size_t(view.buffer) < sizes.size())
            sizes[size_t(view.buffer)] = round_up(sizes[size_t(view.buffer)], 4) + 3 + view.byteLength;
    std::vector<std::vector<unsigned char>> data(doc.buffers.size());
    for (size_t b = 0; b < data.size(); ++b)
        data[b].reserve(sizes[b]);
    for (size_t v = 0; v < views.size(); ++v) {
        tinygltf::BufferView& view = views[v];
        if (view.buffer < 0 || size_t(view.buffer) >= doc.buffers.size()) {
            *problem = "buffer view " + std::to_string(v) + " names a buffer that does not exist";
            return false;
        }
        std::vector<unsigned char>& out = data[size_t(view.buffer)];
        const unsigned char* source = nullptr;
        size_t offset = 0;
        if (views_is_fresh[v]) {
            source = views_fresh[v].data();
            offset = round_up(out.size(), 4);
        } else {
            const std::vector<unsigned char>& old = doc.buffers[size_t(view.buffer)].data;
            if (view.byteOffset > old.size() || view.byteLength > old.size() - view.byteOffset) {
                *problem = "buffer view " + std::to_string(v) + " reaches past the end of its buffer";
                return false;
            }
            source = old.data() + view.byteOffset;
            offset = round_up(out.size(), 4) + view.byteOffset % 4;
        }
        out.resize(offset, 0);
        out.insert(out.end(), source, source + view.byteLength);
        view.byteOffset = offset;
    }
    // A buffer left with nothing in it goes, as a buffer may not be empty.
    std::vector<int> buffer_number(doc.buffers.size(), -1);
    std::vector<tinygltf::Buffer> buffers;
    for (size_t b = 0; b < doc.buffers.size(); ++b) {
        if (data[b].empty())
            continue;
        buffer_number[b] = int(buffers.size());
        buffers.push_back(std::move(doc.buffers[b]));
        buffers.back().data = std::move(data[b]);
    }
    for (tinygltf::BufferView& view : views)
        view.buffer = buffer_number[size_t(view.buffer)];
    doc.buffers = std::move(buffers);
    doc.bufferViews = std::move(views);
    return true;
}

} // namespace qova
