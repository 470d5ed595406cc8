// Transforms, for the preview and for judging parts at the model's scale:
// node matrices through their parents, and skins and morphs in the bind pose.
#include "gltf/gltf_internal.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace qova {

// Matrices are column-major throughout: the value at column c, row r sits at index c * 4 + r, so a
// translation is at 12, 13 and 14.
Matrix identity_matrix()
{
    return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
}

// The product a x b, which applies b first and a second when it moves a point. A parent's matrix
// therefore goes on the left and the child's on the right; swapping them would place children
// wrongly.
Matrix multiply(const Matrix& a, const Matrix& b)
{
    Matrix r{};
    for (int c = 0; c < 4; ++c)
        for (int row = 0; row < 4; ++row) {
            double sum = 0;
            for (int k = 0; k < 4; ++k)
                sum += a[size_t(k * 4 + row)] * b[size_t(c * 4 + k)];
            r[size_t(c * 4 + row)] = sum;
        }
    return r;
}

// Builds translation x rotation x scale, so a point is scaled, then turned, then moved. The
// rotation is x, y, z, w and must be of unit length, as nothing here normalizes it. A quarter turn
// about z, (0, 0, 0.7071, 0.7071), gives the first column (0, 1, 0): the x axis lands on y.
Matrix trs_matrix(const NodePose& pose)
{
    Matrix m = identity_matrix();
    const double x = pose.rotation[0], y = pose.rotation[1], z = pose.rotation[2], w = pose.rotation[3];
    const double r[9] = {1 - 2 * (y * y + z * z), 2 * (x * y + z * w), 2 * (x * z - y * w),
        2 * (x * y - z * w), 1 - 2 * (x * x + z * z), 2 * (y * z + x * w),
        2 * (x * z + y * w), 2 * (y * z - x * w), 1 - 2 * (x * x + y * y)};
    // Scaling whole columns puts the scale before the rotation, along the node's own axes; scaling
    // rows would stretch along the parent's axes instead.
    for (int c = 0; c < 3; ++c)
        for (int row = 0; row < 3; ++row)
            m[size_t(c * 4 + row)] = r[c * 3 + row] * pose.scale[size_t(c)];
    m[12] = pose.translation[0];
    m[13] = pose.translation[1];
    m[14] = pose.translation[2];
    return m;
}

// Inverts the child lists into one parent per node, -1 for a root. When two nodes list the same
// child, the one earlier in the document wins, and children out of range or naming themselves are
// ignored. Longer cycles can remain, with 0 and 1 each the other's parent, so whoever walks up
// this table must bound the walk.
std::vector<int> node_parents(const tinygltf::Model& doc)
{
    const size_t n = doc.nodes.size();
    std::vector<int> parent(n, -1);
    for (size_t i = 0; i < n; ++i)
        for (int child : doc.nodes[i].children)
            if (child >= 0 && size_t(child) < n && parent[size_t(child)] < 0 && size_t(child) != i)
                parent[size_t(child)] = int(i);
    return parent;
}

// A node's transform relative to its parent. A full matrix takes precedence over separate
// translation, rotation and scale, and is copied as it stands because glTF stores it column-major
// too. A field of an unexpected length is ignored and the pose keeps its default for it.
Matrix local_matrix(const tinygltf::Node& node)
{
    if (node.matrix.size() == 16) {
        Matrix m;
        std::copy(node.matrix.begin(), node.matrix.end(), m.begin());
        return m;
    }
    NodePose pose;
    if (node.translation.size() == 3)
        std::copy(node.translation.begin(), node.translation.end(), pose.translation.begin());
    if (node.rotation.size() == 4)
        std::copy(node.rotation.begin(), node.rotation.end(), pose.rotation.begin());
    if (node.scale.size() == 3)
        std::copy(node.scale.begin(), node.scale.end(), pose.scale.begin());
    return trs_matrix(pose);
}

std::vector<Matrix> world_matrices(const tinygltf::Model& doc)
{
    std::vector<Matrix> local;
    local.reserve(doc.nodes.size());
    for (const tinygltf::Node& node : doc.nodes)
        local.push_back(local_matrix(node));
    return world_matrices(doc, local);
}

// World matrices from the given local ones, which must hold one entry per node. Each node is
// computed once: the walk goes up to a root or to an ancestor already done, then comes back down
// multiplying. Nodes may therefore stand in any order in the document, and deep trees need no
// recursion.
std::vector<Matrix> world_matrices(const tinygltf::Model& doc, const std::vector<Matrix>& local)
{
    const size_t n = doc.nodes.size();
    const std::vector<int> parent = node_parents(doc);
    std::vector<Matrix> world(n);
    std::vector<char> done(n, 0);
    for (size_t i = 0; i < n; ++i) {
        std::vector<size_t> chain;
        size_t at = i;
        // The length bound ends the walk in a cycle. With 0 and 1 each other's parent, the chain
        // becomes 0, 1, 0 and stops.
        while (!done[at] && chain.size() <= n) {
            chain.push_back(at);
            if (parent[at] < 0)
                break;
            at = size_t(parent[at]);
        }
        // From the topmost node down, so that a parent's world matrix is ready before its child
        // needs it. The chain of a cycle repeats nodes, and those already done are skipped.
        for (size_t k = chain.size(); k-- > 0;) {
            const size_t node = chain[k];
            if (done[node])
                continue;
            const int up = parent[node];
            // A parent not yet done here means a cycle; the node is then treated as a root and the
            // rest of the cycle hangs from it.
            world[node] = (up >= 0 && done[size_t(up)]) ? multiply(world[size_t(up)], local[node]) : local[node];
            done[node] = 1;
        }
    }
    return world;
}

// The nodes of the shown scene, each once, parents before children and siblings in file order. The
// shown scene is the default one, or the first when the default is unset or out of range. A
// document without scenes starts from the nodes that no node lists as a child.
std::vector<int> scene_nodes(const tinygltf::Model& doc)
{
    std::vector<int> roots;
    if (!doc.scenes.empty()) {
        const size_t scene = doc.defaultScene >= 0 && size_t(doc.defaultScene) < doc.scenes.size()
            ? size_t(doc.defaultScene) : 0;
        roots = doc.scenes[scene].nodes;
    } else {
        std::vector<char> is_child(doc.nodes.size(), 0);
        for (const tinygltf::Node& node : doc.nodes)
            for (int child : node.children)
                if (child >= 0 && size_t(child) < doc.nodes.size())
                    is_child[size_t(child)] = 1;
        for (size_t i = 0; i < doc.nodes.size(); ++i)
            if (!is_child[i])
                roots.push_back(int(i));
    }
    std::vector<int> out;
    std::vector<char> seen(doc.nodes.size(), 0);
    // Reversed, because the stack gives back its last entry first; the children below are pushed
    // in reverse for the same reason.
    std::vector<int> stack(roots.rbegin(), roots.rend());
    while (!stack.empty()) {
        const int node = stack.back();
        stack.pop_back();
        // Roots and children are pushed unchecked, so bad indices are dropped here. The seen test
        // also ends cycles and keeps a node reached by two paths from being listed twice.
        if (node < 0 || size_t(node) >= doc.nodes.size() || seen[size_t(node)])
            continue;
        seen[size_t(node)] = 1;
        out.push_back(node);
        const std::vector<int>& children = doc.nodes[size_t(node)].children;
        for (auto it = children.rbegin(); it != children.rend(); ++it)
            stack.push_back(*it);
    }
    return out;
}

// Applies the upper three rows with no division by w. The output must not overlap the input:
// out[0] is written before p[0] is read for the next row.
void transform_point(const Matrix& m, const float* p, float* out)
{
    for (int row = 0; row < 3; ++row)
        out[row] = float(m[size_t(row)] * p[0] + m[size_t(4 + row)] * p[1] + m[size_t(8 + row)] * p[2] + m[size_t(12 + row)]);
}

namespace {

// The joint matrices of a skin in the bind pose: joint world x inverse bind.
std::vector<Matrix> joint_matrices(const tinygltf::Model& doc, int skin_index, const std::vector<Matrix>& world)
{
    std::vector<Matrix> out;
    if (skin_index < 0 || size_t(skin_index) >= doc.skins.size())
        return out;
    const tinygltf::Skin& skin = doc.skins[size_t(skin_index)];
    Dense inverse_bind;
    std::string why;
    // Without a readable set of float 4x4 matrices, every joint's inverse bind is taken as the
    // identity.
    const bool have_inverse = skin.inverseBindMatrices >= 0 &&
        read_dense(doc, skin.inverseBindMatrices, &inverse_bind, &why) && inverse_bind.components == 16 &&
        inverse_bind.component_type == TINYGLTF_COMPONENT_TYPE_FLOAT;
    // One matrix is pushed for every joint, even one that names no node, because the vertices
    // refer to joints by their place in this list.
    for (size_t j = 0; j < skin.joints.size(); ++j) {
        const int joint = skin.joints[j];
        Matrix joint_world = joint >= 0 && size_t(joint) < world.size() ? world[size_t(joint)] : identity_matrix();
        Matrix inverse = identity_matrix();
        if (have_inverse && j < inverse_bind.count)
            for (int k = 0; k < 16; ++k)
                inverse[size_t(k)] = value_of(inverse_bind, j, k);
        // The inverse bind acts first, taking a vertex into the joint's space, and the joint's
        // world matrix then carries it into the scene.
        out.push_back(multiply(joint_world, inverse));
    }
    return out;
}

// Positions of a primitive with the mesh's default morph weights applied.
bool morphed_positions(const tinygltf::Model& doc, const tinygltf::Mesh& mesh, const tinygltf::Primitive& primitive,
    std::vector<float>* out)
{
    const auto position = primitive.attributes.find("POSITION");
    Dense dense;
    std::string why;
    if (position == primitive.attributes.end() || !read_dense_in_place(doc, position->second, &dense, &why))
        return false;
    *out = floats_of(dense, 3);
    // Stops at the shorter of targets and weights, so a target without a weight adds nothing.
    for (size_t t = 0; t < primitive.targets.size() && t < mesh.weights.size(); ++t) {
        const auto offset = primitive.targets[t].find("POSITION");
        Dense delta;
        // The count test keeps the offsets as long as the positions, which the loop below relies
        // on. A target that fails any of these tests is left out and the others still apply.
        if (mesh.weights[t] == 0.0 || offset == primitive.targets[t].end() ||
            !read_dense_in_place(doc, offset->second, &delta, &why) || delta.count != dense.count)
            continue;
        const std::vector<float> d = floats_of(delta, 3);
        // Offsets add up across targets: weight 0.5 with offset (0, 2, 0) moves (1, 1, 1) to (1,
        // 2, 1).
        for (size_t i = 0; i < out->size(); ++i)
            (*out)[i] += float(mesh.weights[t]) * d[i];
    }
    return true;
}

// Skins `positions` in place with the primitive's joints and weights (every
// JOINTS_n/WEIGHTS_n set). False when the primitive carries no skinning.
bool skin_positions(const tinygltf::Model& doc, const tinygltf::Primitive& primitive,
    const std::vector<Matrix>& joints, std::vector<float>* positions)
{
    const size_t count = positions->size() / 3;
    // Matrices start at zero, not at the identity, since weighted joint matrices are summed into
    // them.
    std::vector<Matrix> blended(count, Matrix{});
    std::vector<double> total(count, 0.0);
    bool any = false;
    for (int set = 0;; ++set) {
        const auto joint_stream = primitive.attributes.find("JOINTS_" + std::to_string(set));
        const auto weight_stream = primitive.attributes.find("WEIGHTS_" + std::to_string(set));
        if (joint_stream == primitive.attributes.end() || weight_stream == primitive.attributes.end())
            break;
        Dense joint_dense;
        Dense weight_dense;
        std::string why;
        // A set that cannot be read or does not fit the positions ends the reading; sets already
        // summed still count.
        if (!read_dense(doc, joint_stream->second, &joint_dense, &why) ||
            !read_dense(doc, weight_stream->second, &weight_dense, &why) || joint_dense.count != count ||
            weight_dense.count != count || joint_dense.components != 4 || weight_dense.components != 4)
            break;
        any = true;
        for (size_t v = 0; v < count; ++v)
            for (int k = 0; k < 4; ++k) {
                const double weight = value_of(weight_dense, v, k);
                // Joint numbers are read raw because they are indices, not values to be
                // normalized. A quarter of the element's size is one component's width: with
                // shorts, 8 bytes in all, the fourth starts at byte 6.
                const double joint = raw_component(
                    joint_dense.element(v) + size_t(k) * (joint_dense.element_size / 4),
                    joint_dense.component_type);
                // A joint past the skin's list is skipped without adding to the total, so the
                // remaining influences are scaled up to make good its share.
                if (weight == 0.0 || joint < 0 || joint >= double(joints.size()))
                    continue;
                const Matrix& m = joints[size_t(joint)];
                for (int e = 0; e < 16; ++e)
                    blended[v][size_t(e)] += weight * m[size_t(e)];
                total[v] += weight;
            }
    }
    if (!any)
        return false;
    for (size_t v = 0; v < count; ++v) {
        if (total[v] <= 0.0)
            continue; // no influence: left where the file put it
        // Brings the weights to a sum of 1. With weights of 0.5 and 0.25 the total is 0.75 and the
        // shares become 2/3 and 1/3; undivided, the vertex would be pulled towards the origin.
        for (double& e : blended[v])
            e /= total[v];
        // A separate result, as transform_point cannot work in place.
        float p[3];
        transform_point(blended[v], &(*positions)[v * 3], p);
        std::copy(p, p + 3, &(*positions)[v * 3]);
    }
    return true;
}

// One primitive with a first joint and weight set is enough for the whole mesh to count as
// skinned. Only the presence of the streams is tested here, not whether they can be read.
bool is_skinned(const tinygltf::Model& doc, const tinygltf::Node& node, const tinygltf::Mesh& mesh)
{
    if (node.skin < 0 || size_t(node.skin) >= doc.skins.size())
        return false;
    for (const tinygltf::Primitive& primitive : mesh.primitives)
        if (primitive.attributes.count("JOINTS_0") && primitive.attributes.count("WEIGHTS_0"))
            return true;
    return false;
}

// One preview mesh: every triangle primitive of `mesh`, skinned when `joints`
// is given; its vertices alone without `with_triangles` (for the bounds).
PreviewScene::Mesh preview_mesh(const tinygltf::Model& doc, const tinygltf::Mesh& mesh, const std::vector<Matrix>* joints,
    bool with_triangles)
{
    PreviewScene::Mesh out;
    for (const tinygltf::Primitive& primitive : mesh.primitives) {
        if (!is_triangle_list(primitive))
            continue;
        std::vector<float> positions;
        if (!morphed_positions(doc, mesh, primitive, &positions))
            continue;
        std::vector<uint32_t> indices;
        std::string why;
        // The indices are read even when only the bounds are wanted, so a primitive left out of
        // the preview for bad indices is left out of the box as well.
        if (!read_indices(doc, primitive, positions.size() / 3, &indices, &why))
            continue;
        // Skinning comes after the morphs, whose offsets are given in the mesh's unposed space.
        if (joints != nullptr)
            skin_positions(doc, primitive, *joints, &positions);
        // Taken before this primitive's vertices are appended, to shift its indices into the
        // joined list. After a first primitive of 24 vertices, index 5 of the second becomes 29.
        const uint32_t base = uint32_t(out.positions.size() / 3);
        if (out.positions.empty())
            out.positions = std::move(positions);
        else
            out.positions.insert(out.positions.end(), positions.begin(), positions.end());
        if (!with_triangles)
            continue;
        // The bound drops an incomplete last triangle: 7 indices give two triangles.
        for (size_t i = 0; i + 2 < indices.size(); i += 3)
            for (int c = 0; c < 3; ++c)
                out.indices.push_back(base + indices[i + size_t(c)]);
    }
    return out;
}

// The cube root of the volume factor, one number standing for a scale that may differ by axis: (1,
// 2, 4) has determinant 8 and gives 2. The absolute value keeps a mirrored transform positive, and
// a flattened one gives 0.
double uniform_scale(const Matrix& m)
{
    const double det = m[0] * (m[5] * m[10] - m[9] * m[6]) - m[4] * (m[1] * m[10] - m[9] * m[2]) +
        m[8] * (m[1] * m[6] - m[5] * m[2]);
    return std::cbrt(std::fabs(det));
}

// The diagonal of the scene's bounding box, 0 when it has no vertices.
double bind_pose_diagonal(const PreviewScene& scene)
{
    float low[3] = {INFINITY, INFINITY, INFINITY};
    float high[3] = {-INFINITY, -INFINITY, -INFINITY};
    for (const PreviewScene::Instance& instance : scene.instances) {
        Matrix m;
        std::copy(instance.transform, instance.transform + 16, m.begin());
        const std::vector<float>& positions = scene.meshes[instance.mesh].positions;
        for (size_t i = 0; i + 2 < positions.size(); i += 3) {
            float p[3];
            transform_point(m, &positions[i], p);
            for (int c = 0; c < 3; ++c) {
                low[c] = std::min(low[c], p[c]);
                high[c] = std::max(high[c], p[c]);
            }
        }
    }
    // With no vertices the bounds are still infinite and reversed, which fails this test; the
    // subtraction below would otherwise give an infinite diagonal. gltf_parts sets no model extent
    // when the diagonal is 0.
    if (!(low[0] <= high[0]))
        return 0.0;
    return std::sqrt(double(high[0] - low[0]) * (high[0] - low[0]) + double(high[1] - low[1]) * (high[1] - low[1]) +
        double(high[2] - low[2]) * (high[2] - low[2]));
}

// Each mesh's scale in the world, from the first node of the shown scene
// that uses it (skinned meshes through their first joint).
std::vector<double> mesh_scales(const tinygltf::Model& doc)
{
    const std::vector<Matrix> world = world_matrices(doc);
    // Zero means no scale found yet. A mesh the scene does not show keeps it, and gltf_parts then
    // uses the diagonal undivided.
    std::vector<double> mesh_scale(doc.meshes.size(), 0.0);
    for (int node_index : scene_nodes(doc)) {
        const tinygltf::Node& node = doc.nodes[size_t(node_index)];
        if (node.mesh < 0 || size_t(node.mesh) >= doc.meshes.size() || mesh_scale[size_t(node.mesh)] != 0.0)
            continue;
        if (is_skinned(doc, node, doc.meshes[size_t(node.mesh)])) {
            const std::vector<Matrix> joints = joint_matrices(doc, node.skin, world);
            // Joint world x inverse bind maps the mesh's units to the world, so its scale is the
            // one the skinned vertices get. A skin without joints counts as unscaled.
            mesh_scale[size_t(node.mesh)] = joints.empty() ? 1.0 : uniform_scale(joints[0]);
        } else {
            mesh_scale[size_t(node.mesh)] = uniform_scale(world[size_t(node_index)]);
        }
    }
    return mesh_scale;
}

// Lists the shown scene as meshes and instances. Nodes without a skin share one copy of their
// mesh, so four nodes showing it make one mesh and four instances. A skinned node gets its own
// copy, because its joints are already applied to the vertices.
PreviewScene preview_scene(const GltfModel& model, bool with_triangles)
{
    const tinygltf::Model& doc = model.doc;
    PreviewScene scene;
    const std::vector<Matrix> world = world_matrices(doc);
    // Where each document mesh's unskinned copy lies in the scene, -1 until a node first needs it.
    // Skinned copies are never entered here, as they fit only their own node.
    std::vector<int> shared(doc.meshes.size(), -1);
    for (int node_index : scene_nodes(doc)) {
        const tinygltf::Node& node = doc.nodes[size_t(node_index)];
        if (node.mesh < 0 || size_t(node.mesh) >= doc.meshes.size())
            continue;
        const tinygltf::Mesh& mesh = doc.meshes[size_t(node.mesh)];
        PreviewScene::Instance instance;
        if (is_skinned(doc, node, mesh)) {
            // Skinned vertices land in the world through their joints; the
            // node's own transform does not apply.
            const std::vector<Matrix> joints = joint_matrices(doc, node.skin, world);
            // Read before the push, while the size is still the index the new mesh will have.
            instance.mesh = uint32_t(scene.meshes.size());
            scene.meshes.push_back(preview_mesh(doc, mesh, &joints, with_triangles));
        } else {
            if (shared[size_t(node.mesh)] < 0) {
                shared[size_t(node.mesh)] = int(scene.meshes.size());
                scene.meshes.push_back(preview_mesh(doc, mesh, nullptr, with_triangles));
            }
            instance.mesh = uint32_t(shared[size_t(node.mesh)]);
            const Matrix& m = world[size_t(node_index)];
            for (int e = 0; e < 16; ++e)
                instance.transform[e] = float(m[size_t(e)]);
        }
        scene.instances.push_back(instance);
    }
    return scene;
}

} // namespace

PreviewScene gltf_preview_scene(const GltfModel& model)
{
    return preview_scene(model, true);
}

// The number of nodes on the longest path down from a root: 1 for a lone root, 0 for a document
// without nodes. Nodes outside the shown scene count too. A cycle gets finite depths, since the
// walk up is bounded as in world_matrices.
size_t gltf_node_depth(const GltfModel& model)
{
    const tinygltf::Model& doc = model.doc;
    const size_t n = doc.nodes.size();
    const std::vector<int> parent = node_parents(doc);
    // Each node's depth once, walking up to the first node already known.
    std::vector<size_t> depth(n, 0);
    size_t deepest = 0;
    for (size_t i = 0; i < n; ++i) {
        std::vector<size_t> chain;
        size_t at = i;
        while (depth[at] == 0 && chain.size() <= n) {
            chain.push_back(at);
            if (parent[at] < 0)
                break;
            at = size_t(parent[at]);
        }
        // Zero when the walk ended at a root, which then gets depth 1; otherwise the depth of the
        // known ancestor, from which the count goes on. Below an ancestor at depth 3, two new
        // nodes get 4 and 5.
        size_t above = depth[at];
        for (size_t k = chain.size(); k-- > 0;) {
            // A depth already set at this point belongs to a node the chain repeats in a cycle;
            // counting resumes from it without changing it.
            if (depth[chain[k]] == 0)
                depth[chain[k]] = ++above;
            else
                above = depth[chain[k]];
        }
        deepest = std::max(deepest, depth[i]);
    }
    return deepest;
}

// The sizes gltf_parts needs to express the model's extent in a part's own units: a diagonal of 10
// and a mesh scale of 2 give 5. Each call builds the whole scene's vertices again, so one result
// should serve all parts.
ModelScale model_scale(const GltfModel& model)
{
    ModelScale out;
    out.diagonal = bind_pose_diagonal(preview_scene(model, false)); // the box needs no triangles
    out.mesh_scale = mesh_scales(model.doc);
    return out;
}

} // namespace qova
