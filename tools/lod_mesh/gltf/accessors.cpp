// Accessors read as tightly packed elements, whatever their stride, sparse
// form or component type, every offset checked against its buffer.
#include "gltf/gltf_internal.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace qova {

namespace {

// Largest accessor the tool materializes; a count beyond it in a file is
// treated as damage rather than attempted.
constexpr size_t kMaxAccessorBytes = size_t(1) << 31;

// The elements the accessor's buffer view holds, at its stride: out->bytes
// sized and filled, or with `in_place` and a packed view, out->data pointed
// at the view itself.
bool copy_view_elements(const tinygltf::Model& doc, const tinygltf::Accessor& accessor, const std::string& where,
    bool in_place, Dense* out, std::string* problem)
{
    const unsigned char* data = nullptr;
    size_t length = 0;
    std::string why;
    if (!view_slice(doc, accessor.bufferView, &data, &length, &why)) {
        *problem = where + why;
        return false;
    }
    const size_t view_stride = doc.bufferViews[size_t(accessor.bufferView)].byteStride;
    // A zero stride in the file means the elements are packed, so the element size stands in for
    // it. Neither can be zero from here on, which the division below needs: read_elements has
    // already refused an element size of zero.
    const size_t stride = view_stride != 0 ? view_stride : out->element_size;
    if (stride < out->element_size && view_stride != 0) {
        *problem = where + "has a byte stride smaller than its elements";
        return false;
    }
    // The caller returns early for an empty accessor; with a count of 0 this subtraction would
    // wrap to the largest size_t.
    const size_t last = accessor.count - 1;
    // Written as subtractions and divisions so that a huge count or offset cannot overflow, and in
    // this order because each test makes the next subtraction valid. The last element needs only
    // its own bytes, not a full stride: three 12-byte elements at stride 16 fit in 44 bytes, since
    // 44 / 16 is 2 and 44 - 32 leaves exactly 12.
    if (accessor.byteOffset > length || last > (length - accessor.byteOffset) / stride ||
        out->element_size > length - accessor.byteOffset - last * stride) {
        *problem = where + "reaches past the end of its buffer view";
        return false;
    }
    const unsigned char* first = data + accessor.byteOffset;
    // Here out borrows the document's memory and out->bytes stays empty, so the result lasts only
    // as long as that buffer is neither changed nor freed.
    if (stride == out->element_size && in_place) {
        out->data = first;
        return true;
    }
    if (stride == out->element_size) {
        out->bytes.assign(first, first + accessor.count * stride);
    } else {
        out->bytes.resize(accessor.count * out->element_size);
        for (size_t i = 0; i < accessor.count; ++i)
            std::memcpy(&out->bytes[i * out->element_size], first + i * stride, out->element_size);
    }
    // Taken after the vector has its final size, because sizing it may move its storage.
    out->data = out->bytes.data();
    return true;
}

// The accessor's sparse substitutions written over its elements.
bool apply_sparse(const tinygltf::Model& doc, const tinygltf::Accessor& accessor, const std::string& where,
    Dense* out, std::string* problem)
{
    // A negative count becomes 0. Such an accessor must still name a valid index type and existing
    // buffer views to pass the checks below.
    const size_t count = accessor.sparse.count > 0 ? size_t(accessor.sparse.count) : 0;
    const size_t index_size = component_size(accessor.sparse.indices.componentType);
    // The size test also keeps the later division by index_size away from zero, and the sign tests
    // come before the offsets are cast to size_t, where a negative one would turn into a huge
    // value.
    if (count > accessor.count || (index_size != 1 && index_size != 2 && index_size != 4) ||
        accessor.sparse.indices.byteOffset < 0 || accessor.sparse.values.byteOffset < 0) {
        *problem = where + "has invalid sparse substitutions";
        return false;
    }
    const unsigned char* indices = nullptr;
    const unsigned char* values = nullptr;
    size_t indices_length = 0;
    size_t values_length = 0;
    std::string why;
    if (!view_slice(doc, accessor.sparse.indices.bufferView, &indices, &indices_length, &why) ||
        !view_slice(doc, accessor.sparse.values.bufferView, &values, &values_length, &why)) {
        *problem = where + "(sparse) " + why;
        return false;
    }
    const size_t indices_offset = size_t(accessor.sparse.indices.byteOffset);
    const size_t values_offset = size_t(accessor.sparse.values.byteOffset);
    // Both lists are read as packed, whatever stride their views declare. With 2-byte indices at
    // offset 4 of a 10-byte view, (10 - 4) / 2 allows at most 3 substitutions.
    if (indices_offset > indices_length || count > (indices_length - indices_offset) / index_size ||
        values_offset > values_length || count > (values_length - values_offset) / out->element_size) {
        *problem = where + "has sparse substitutions past the end of their buffer views";
        return false;
    }
    for (size_t i = 0; i < count; ++i) {
        // An index may lie at any byte offset, so it is put together from bytes or copied out
        // instead of being read through a wider pointer. The bytes 0x2C 0x01 give 44 + 256 = 300.
        const unsigned char* at = indices + indices_offset + i * index_size;
        uint32_t target = 0;
        if (index_size == 1)
            target = at[0];
        else if (index_size == 2)
            target = uint32_t(at[0]) | uint32_t(at[1]) << 8;
        else
            std::memcpy(&target, at, 4);
        // This bounds the write below. A failure here leaves the earlier substitutions already
        // applied, so the caller must drop the result.
        if (target >= accessor.count) {
            *problem = where + "has a sparse index past its element count";
            return false;
        }
        // Writes into out->bytes, so the elements must be an owned copy by now; read_elements sees
        // to that by never borrowing a view for a sparse accessor. If an index occurs twice, the
        // later value wins.
        std::memcpy(&out->bytes[target * out->element_size], values + values_offset + i * out->element_size,
            out->element_size);
    }
    return true;
}

} // namespace

// Gives 0 for a type tinygltf does not know, for which it returns a negative size. A caller must
// check for 0 before dividing by the result.
size_t component_size(int component_type)
{
    const int32_t size = tinygltf::GetComponentSizeInBytes(static_cast<uint32_t>(component_type));
    return size > 0 ? size_t(size) : 0;
}

// Finds the bytes of a buffer view without copying them: *data points into the document's own
// buffer. Both outputs are set only on success. The problem text has no subject, so that callers
// can put "accessor N " in front of it.
bool view_slice(const tinygltf::Model& doc, int view_index, const unsigned char** data, size_t* length,
    std::string* problem)
{
    if (view_index < 0 || size_t(view_index) >= doc.bufferViews.size()) {
        *problem = "names buffer view " + std::to_string(view_index) + ", which does not exist";
        return false;
    }
    const tinygltf::BufferView& view = doc.bufferViews[size_t(view_index)];
    if (view.buffer < 0 || size_t(view.buffer) >= doc.buffers.size()) {
        *problem = "uses buffer view " + std::to_string(view_index) + ", whose buffer does not exist";
        return false;
    }
    const std::vector<unsigned char>& buffer = doc.buffers[size_t(view.buffer)].data;
    // Comparing against what is left after the offset avoids a sum that could wrap. In a 100-byte
    // buffer, a view at offset 80 may have at most 20 bytes.
    if (view.byteOffset > buffer.size() || view.byteLength > buffer.size() - view.byteOffset) {
        *problem = "uses buffer view " + std::to_string(view_index) + ", which reaches past the end of its buffer";
        return false;
    }
    *data = buffer.data() + view.byteOffset;
    *length = view.byteLength;
    return true;
}

namespace {

// The common path of both public readers: check the accessor, describe it in out, fetch the base
// elements, then lay sparse values over them. On failure out may be partly filled and must not be
// used.
bool read_elements(const tinygltf::Model& doc, int index, bool in_place, Dense* out, std::string* problem)
{
    const std::string where = "accessor " + std::to_string(index) + " ";
    if (index < 0 || size_t(index) >= doc.accessors.size()) {
        *problem = where + "does not exist";
        return false;
    }
    const tinygltf::Accessor& accessor = doc.accessors[size_t(index)];
    const size_t size = component_size(accessor.componentType);
    const int32_t components = tinygltf::GetNumComponentsInType(static_cast<uint32_t>(accessor.type));
    if (size == 0 || components <= 0) {
        *problem = where + "has an unknown component type or element type";
        return false;
    }
    // Matrix columns of 1- and 2-byte components are padded to 4 bytes; no
    // vertex stream is a matrix, so such accessors are not read here.
    if (accessor.type >= TINYGLTF_TYPE_MAT2 && accessor.type <= TINYGLTF_TYPE_MAT4 && size < 4) {
        *problem = where + "is a matrix of small components, which the tool does not read";
        return false;
    }
    out->count = accessor.count;
    out->element_size = size * size_t(components);
    out->component_type = accessor.componentType;
    out->components = components;
    out->normalized = accessor.normalized;
    // Division keeps count times element size from overflowing later. For an accessor without a
    // buffer view no buffer length limits the count, so this is the only bound before memory is
    // allocated. For 12-byte elements it admits 178956970 of them.
    if (accessor.count > kMaxAccessorBytes / out->element_size) {
        *problem = where + "is too large (" + std::to_string(accessor.count) + " elements)";
        return false;
    }
    // Clears what an earlier read left in a reused Dense. An empty accessor returns with this
    // state, its data pointer possibly null, and its buffer view is not looked at.
    out->bytes.clear();
    out->data = out->bytes.data();
    if (accessor.count == 0)
        return true;
    // Sparse substitutions are written over a copy, never over the buffer.
    const bool view_in_place = in_place && !accessor.sparse.isSparse;
    // In glTF an accessor without a buffer view starts as all zeros, which sparse substitutions
    // may then overwrite.
    if (accessor.bufferView < 0) {
        out->bytes.assign(accessor.count * out->element_size, 0);
        out->data = out->bytes.data();
    } else if (!copy_view_elements(doc, accessor, where, view_in_place, out, problem)) {
        return false;
    }
    if (accessor.sparse.isSparse && !apply_sparse(doc, accessor, where, out, problem))
        return false;
    return true;
}

} // namespace

// The elements always end up in out->bytes, so the result does not depend on the document's
// buffers afterwards.
bool read_dense(const tinygltf::Model& doc, int index, Dense* out, std::string* problem)
{
    return read_elements(doc, index, false, out, problem);
}

// Borrows the buffer only when the elements are packed and not sparse, and copies otherwise.
// Callers must therefore read through out->data, not out->bytes, and keep the document's buffers
// unchanged while they use it.
bool read_dense_in_place(const tinygltf::Model& doc, int index, Dense* out, std::string* problem)
{
    return read_elements(doc, index, true, out, problem);
}

// One component as stored (normalized integers not yet scaled).
double raw_component(const unsigned char* at, int component_type)
{
    // Wider values are copied out because `at` may be unaligned. A double holds every 32-bit
    // integer and float exactly, so nothing is lost here; a type not listed reads as 0.
    switch (component_type) {
    case TINYGLTF_COMPONENT_TYPE_BYTE: return double(static_cast<int8_t>(at[0]));
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE: return double(at[0]);
    case TINYGLTF_COMPONENT_TYPE_SHORT: {
        int16_t v;
        std::memcpy(&v, at, 2);
        return double(v);
    }
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: {
        uint16_t v;
        std::memcpy(&v, at, 2);
        return double(v);
    }
    case TINYGLTF_COMPONENT_TYPE_INT: {
        int32_t v;
        std::memcpy(&v, at, 4);
        return double(v);
    }
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT: {
        uint32_t v;
        std::memcpy(&v, at, 4);
        return double(v);
    }
    case TINYGLTF_COMPONENT_TYPE_FLOAT: {
        float v;
        std::memcpy(&v, at, 4);
        return double(v);
    }
    default: return 0.0;
    }
}

// Component c of element i as the value a renderer would see.
float value_of(const Dense& dense, size_t i, int c)
{
    // Assumes components without padding between them, which holds because read_elements refuses
    // matrices of small components. For three 2-byte components the element size is 6, so
    // component 2 starts at byte 4.
    const size_t size = dense.element_size / size_t(dense.components);
    const double raw = raw_component(dense.element(i) + size_t(c) * size, dense.component_type);
    if (!dense.normalized)
        return float(raw);
    // Signed types have one more negative value than positive ones: -128 / 127 is about -1.008, so
    // it is clamped and both -128 and -127 give -1. For 32-bit integers and floats the normalized
    // flag has no effect.
    switch (dense.component_type) {
    case TINYGLTF_COMPONENT_TYPE_BYTE: return std::max(float(raw / 127.0), -1.0f);
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE: return float(raw / 255.0);
    case TINYGLTF_COMPONENT_TYPE_SHORT: return std::max(float(raw / 32767.0), -1.0f);
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: return float(raw / 65535.0);
    default: return float(raw);
    }
}

// Returns exactly `components` floats per element: missing ones stay 0 and surplus ones are
// dropped. Two stored components asked for as three come out as (x, y, 0).
std::vector<float> floats_of(const Dense& dense, int components)
{
    std::vector<float> out(dense.count * size_t(components), 0.0f);
    // Floats of the wanted width need no conversion, so they are copied in one block. The empty
    // case is kept from memcpy because its pointers may be null.
    if (dense.component_type == TINYGLTF_COMPONENT_TYPE_FLOAT && dense.components == components) {
        if (!out.empty())
            std::memcpy(out.data(), dense.data, out.size() * sizeof(float));
        return out;
    }
    for (size_t i = 0; i < dense.count; ++i)
        for (int c = 0; c < components && c < dense.components; ++c)
            out[i * size_t(components) + size_t(c)] = value_of(dense, i, c);
    return out;
}

// Records the range in stored units, as glTF expects: a normalized unsigned byte of 255 gives a
// maximum of 255, not 1. The accessor's component type must be set first, and `bytes` must hold
// all `count` elements. With a count of 0 the infinities remain, and NaN values are passed over
// because they fail both comparisons.
void set_min_max(tinygltf::Accessor& accessor, const std::vector<unsigned char>& bytes, size_t stride,
    size_t count, int components)
{
    const size_t size = component_size(accessor.componentType);
    accessor.minValues.assign(size_t(components), std::numeric_limits<double>::infinity());
    accessor.maxValues.assign(size_t(components), -std::numeric_limits<double>::infinity());
    for (size_t i = 0; i < count; ++i)
        for (int c = 0; c < components; ++c) {
            const double v = raw_component(&bytes[i * stride + size_t(c) * size], accessor.componentType);
            accessor.minValues[size_t(c)] = std::min(accessor.minValues[size_t(c)], v);
            accessor.maxValues[size_t(c)] = std::max(accessor.maxValues[size_t(c)], v);
        }
}

namespace {

// One index as stored; signed types as their value, which may be negative.
int64_t index_value(const unsigned char* at, int component_type)
{
    // Unsigned types are read directly; signed ones go through raw_component, whose double keeps
    // them exact, so a negative index reaches the caller's range check as negative.
    switch (component_type) {
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE: return at[0];
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: {
        uint16_t v;
        std::memcpy(&v, at, 2);
        return v;
    }
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT: {
        uint32_t v;
        std::memcpy(&v, at, 4);
        return v;
    }
    default: return int64_t(raw_component(at, component_type));
    }
}

} // namespace

bool read_indices(const tinygltf::Model& doc, const tinygltf::Primitive& primitive, size_t vertex_count,
    std::vector<uint32_t>* out, std::string* problem)
{
    out->clear();
    // A primitive without indices uses its vertices in order, so 3 vertices give 0, 1, 2.
    if (primitive.indices < 0) {
        for (size_t i = 0; i < vertex_count; ++i)
            out->push_back(uint32_t(i));
        return true;
    }
    // Borrowing spares a copy, and is sound because `dense` does not outlive this call while the
    // document is only read.
    Dense dense;
    if (!read_dense_in_place(doc, primitive.indices, &dense, problem))
        return false;
    // Signed integer types pass this test; their negative values are caught one by one below.
    if (dense.components != 1 || dense.component_type == TINYGLTF_COMPONENT_TYPE_FLOAT) {
        *problem = "its index accessor is not a list of unsigned integers";
        return false;
    }
    out->resize(dense.count);
    for (size_t i = 0; i < dense.count; ++i) {
        const int64_t v = index_value(dense.element(i), dense.component_type);
        // The sign is tested before the cast, so that a negative index is reported as such. With
        // 24 vertices, 23 is the last index accepted. On failure *out is already at full size but
        // only partly filled, so it must be discarded.
        if (v < 0 || uint64_t(v) >= vertex_count) {
            *problem = "index " + std::to_string(i) + " (" + std::to_string(v) + ") is past its " +
                std::to_string(vertex_count) + " vertices";
            return false;
        }
        (*out)[i] = uint32_t(v);
    }
    return true;
}

} // namespace qova
