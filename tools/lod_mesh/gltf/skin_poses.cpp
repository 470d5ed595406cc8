// Each part's place in the model and its skin: the influences a vertex keeps,
// and the part posed a few times by its skeleton, so that a level can be
// guarded and judged in motion and not only in the bind pose.
#include "gltf/gltf_internal.h"

#include "common/skeleton_poses.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace qova {

namespace {

// A 3x3 determinant this far below the cube of the matrix's largest entry
// is taken as a transform that cannot be undone.
constexpr double kSingularRatio = 1e-12;
// Quaternions closer than this (their dot product) are blended linearly:
// slerp's division by the angle's sine is unstable there.
constexpr double kNlerpDot = 0.9995;

// --- Small vector and matrix helpers.

std::array<float, 16> to_floats(const Matrix& m)
{
    std::array<float, 16> out;
    for (size_t e = 0; e < 16; ++e)
        out[e] = float(m[e]);
    return out;
}

// The inverse of an affine transform (last row 0, 0, 0, 1), or nothing when
// it is singular or not finite.
std::optional<Matrix> affine_inverse(const Matrix& m)
{
    const double a = m[0], b = m[4], c = m[8];
    const double d = m[1], e = m[5], f = m[9];
    const double g = m[2], h = m[6], i = m[10];
    if (m[3] != 0.0 || m[7] != 0.0 || m[11] != 0.0 || m[15] != 1.0)
        return std::nullopt;
    const double det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
    double largest = 0.0;
    for (size_t k : {0, 1, 2, 4, 5, 6, 8, 9, 10})
        largest = std::max(largest, std::fabs(m[k]));
    if (!std::isfinite(det) || !(std::fabs(det) > kSingularRatio * largest * largest * largest))
        return std::nullopt;
    const double r[9] = {(e * i - f * h) / det, (c * h - b * i) / det, (b * f - c * e) / det,
        (f * g - d * i) / det, (a * i - c * g) / det, (c * d - a * f) / det,
        (d * h - e * g) / det, (b * g - a * h) / det, (a * e - b * d) / det}; // row-major
    Matrix out = identity_matrix();
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col)
            out[size_t(col * 4 + row)] = r[row * 3 + col];
    for (int row = 0; row < 3; ++row)
        out[size_t(12 + row)] = -(out[size_t(row)] * m[12] + out[size_t(4 + row)] * m[13] + out[size_t(8 + row)] * m[14]);
    for (double v : out)
        if (!std::isfinite(v))
            return std::nullopt;
    return out;
}

std::array<double, 4> quaternion_product(const std::array<double, 4>& p, const std::array<double, 4>& q)
{
    return {p[3] * q[0] + p[0] * q[3] + p[1] * q[2] - p[2] * q[1],
        p[3] * q[1] - p[0] * q[2] + p[1] * q[3] + p[2] * q[0],
        p[3] * q[2] + p[0] * q[1] - p[1] * q[0] + p[2] * q[3],
        p[3] * q[3] - p[0] * q[0] - p[1] * q[1] - p[2] * q[2]};
}

void normalize(std::array<double, 4>& q)
{
    const double length = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    if (length > 0.0)
        for (double& c : q)
            c /= length;
    else
        q = {0, 0, 0, 1};
}

std::array<double, 4> slerp(std::array<double, 4> a, std::array<double, 4> b, double s)
{
    double dot = a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
    if (dot < 0.0) { // the shorter way round
        for (double& c : b)
            c = -c;
        dot = -dot;
    }
    double wa = 1.0 - s;
    double wb = s;
    if (dot < kNlerpDot) {
        const double angle = std::acos(dot);
        wa = std::sin((1.0 - s) * angle) / std::sin(angle);
        wb = std::sin(s * angle) / std::sin(angle);
    }
    std::array<double, 4> out;
    for (size_t c = 0; c < 4; ++c)
        out[c] = wa * a[c] + wb * b[c];
    normalize(out);
    return out;
}

// --- Which node shows a mesh.

struct MeshUse {
    int instance = -1; // the first node that shows the mesh
    int skinned = -1;  // the first of those with a skin
};

// Nodes of the shown scene first (parents first), then the rest in document
// order, so that a mesh outside the scene still has a place.
std::vector<MeshUse> mesh_uses(const tinygltf::Model& doc)
{
    std::vector<int> order = scene_nodes(doc);
    std::vector<char> listed(doc.nodes.size(), 0);
    for (int node : order)
        listed[size_t(node)] = 1;
    for (size_t node = 0; node < doc.nodes.size(); ++node)
        if (!listed[node])
            order.push_back(int(node));
    std::vector<MeshUse> uses(doc.meshes.size());
    for (int node_index : order) {
        const tinygltf::Node& node = doc.nodes[size_t(node_index)];
        if (node.mesh < 0 || size_t(node.mesh) >= doc.meshes.size())
            continue;
        MeshUse& use = uses[size_t(node.mesh)];
        if (use.instance < 0)
            use.instance = node_index;
        if (use.skinned < 0 && node.skin >= 0 && size_t(node.skin) < doc.skins.size())
            use.skinned = node_index;
    }
    return uses;
}

// --- Influences.

// Every influence of every JOINTS_n/WEIGHTS_n set, `per_vertex` of them for
// each part vertex (zero weights included), joints checked against the skin.
struct Influences {
    size_t per_vertex = 0;
    std::vector<uint32_t> joints;
    std::vector<float> weights;
};

bool read_joint_set(const tinygltf::Model& doc, int accessor, const std::string& stream, Dense* out,
    std::string* problem)
{
    if (!read_dense(doc, accessor, out, problem))
        return false;
    const bool integer = out->component_type == TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE ||
        out->component_type == TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT;
    if (out->components != 4 || !integer || out->normalized) {
        *problem = stream + " is not four unsigned bytes or shorts per vertex";
        return false;
    }
    return true;
}

bool read_weight_set(const tinygltf::Model& doc, int accessor, const std::string& stream, Dense* out,
    std::string* problem)
{
    if (!read_dense(doc, accessor, out, problem))
        return false;
    const bool normalized_integer = out->normalized &&
        (out->component_type == TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE ||
            out->component_type == TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT);
    const bool floats = !out->normalized && out->component_type == TINYGLTF_COMPONENT_TYPE_FLOAT;
    if (out->components != 4 || !(floats || normalized_integer)) {
        *problem = stream + " is not four floats or normalized unsigned bytes or shorts per vertex";
        return false;
    }
    return true;
}

// The part's influences from every set the primitive has; false with
// *problem when a set cannot be read or names something outside the skin.
bool read_influences(const tinygltf::Model& doc, const tinygltf::Primitive& primitive, const GltfPart& source,
    size_t joint_count, Influences* out, std::string* problem)
{
    const size_t vertex_count = source.vertex_of.size();
    for (int set = 0;; ++set) {
        const std::string joints_name = "JOINTS_" + std::to_string(set);
        const std::string weights_name = "WEIGHTS_" + std::to_string(set);
        const auto joint_stream = primitive.attributes.find(joints_name);
        const auto weight_stream = primitive.attributes.find(weights_name);
        if (joint_stream == primitive.attributes.end() && weight_stream == primitive.attributes.end())
            break;
        if (joint_stream == primitive.attributes.end() || weight_stream == primitive.attributes.end()) {
            *problem = (joint_stream == primitive.attributes.end() ? weights_name + " has no " + joints_name
                                                                   : joints_name + " has no " + weights_name);
            return false;
        }
        Dense joints;
        Dense weights;
        if (!read_joint_set(doc, joint_stream->second, joints_name, &joints, problem) ||
            !read_weight_set(doc, weight_stream->second, weights_name, &weights, problem))
            return false;
        if (joints.count != weights.count) {
            *problem = joints_name + " and " + weights_name + " have different lengths";
            return false;
        }
        const size_t base = out->per_vertex;
        out->per_vertex += 4;
        std::vector<uint32_t> joint_values(vertex_count * out->per_vertex, 0);
        std::vector<float> weight_values(vertex_count * out->per_vertex, 0.0f);
        for (size_t v = 0; v < vertex_count; ++v) {
            // Earlier sets, then this one, in the wider layout.
            std::copy_n(out->joints.data() + v * base, base, joint_values.data() + v * out->per_vertex);
            std::copy_n(out->weights.data() + v * base, base, weight_values.data() + v * out->per_vertex);
            const size_t vertex = source.vertex_of[v];
            if (vertex >= joints.count) {
                *problem = joints_name + " is shorter than the positions";
                return false;
            }
            for (int k = 0; k < 4; ++k) {
                const double joint = raw_component(
                    joints.element(vertex) + size_t(k) * (joints.element_size / 4),
                    joints.component_type);
                const float weight = value_of(weights, vertex, k);
                if (joint >= double(joint_count)) {
                    *problem = joints_name + " names joint " + std::to_string(uint32_t(joint)) + ", past the skin's " +
                        std::to_string(joint_count) + " joints";
                    return false;
                }
                if (!std::isfinite(weight) || weight < 0.0f) {
                    *problem = weights_name + " holds a weight that is negative or not finite";
                    return false;
                }
                joint_values[v * out->per_vertex + base + size_t(k)] = uint32_t(joint);
                weight_values[v * out->per_vertex + base + size_t(k)] = weight;
            }
        }
        out->joints = std::move(joint_values);
        out->weights = std::move(weight_values);
    }
    return true;
}

// The kSkinInfluences strongest joints of each vertex (a joint listed twice
// counted once, its weights summed), renormalized to sum 1; a vertex with no
// weight keeps zeros.
void keep_strongest(const Influences& all, size_t vertex_count, PartSkin* skin)
{
    skin->joints.assign(vertex_count * kSkinInfluences, 0);
    skin->weights.assign(vertex_count * kSkinInfluences, 0.0f);
    std::vector<std::pair<uint32_t, float>> merged;
    for (size_t v = 0; v < vertex_count; ++v) {
        merged.clear();
        for (size_t k = 0; k < all.per_vertex; ++k) {
            const uint32_t joint = all.joints[v * all.per_vertex + k];
            const float weight = all.weights[v * all.per_vertex + k];
            if (weight <= 0.0f)
                continue;
            auto same = std::find_if(merged.begin(), merged.end(), [&](const auto& m) { return m.first == joint; });
            if (same != merged.end())
                same->second += weight;
            else
                merged.emplace_back(joint, weight);
        }
        // Strongest first, ties in the file's order: an insertion sort, as a
        // vertex has a handful of influences and std::stable_sort allocates.
        for (size_t k = 1; k < merged.size(); ++k)
            for (size_t at = k; at > 0 && merged[at].second > merged[at - 1].second; --at)
                std::swap(merged[at], merged[at - 1]);
        const size_t kept = std::min(merged.size(), size_t(kSkinInfluences));
        double total = 0.0;
        for (size_t k = 0; k < kept; ++k)
            total += merged[k].second;
        for (size_t k = 0; k < kept; ++k) {
            skin->joints[v * kSkinInfluences + k] = uint16_t(merged[k].first);
            skin->weights[v * kSkinInfluences + k] = float(merged[k].second / total);
        }
    }
}

std::vector<std::string> joint_names(const tinygltf::Model& doc, const tinygltf::Skin& skin)
{
    std::vector<std::string> names;
    for (size_t j = 0; j < skin.joints.size(); ++j) {
        const std::string& name = doc.nodes[size_t(skin.joints[j])].name;
        names.push_back(name.empty() ? "joint " + std::to_string(j) : name);
    }
    return names;
}

// --- Animation sampling.

enum class Path { kTranslation, kRotation, kScale };

// One channel that moves a node, its keys read and checked.
struct Track {
    int node = -1;
    Path path = Path::kTranslation;
    std::string interpolation; // "LINEAR", "STEP" or "CUBICSPLINE"
    std::vector<double> times;
    std::vector<double> values; // components per element; CUBICSPLINE: in-tangent, value, out-tangent per key
    int components = 3;
};

bool path_of(const std::string& name, Path* path)
{
    if (name == "translation")
        *path = Path::kTranslation;
    else if (name == "rotation")
        *path = Path::kRotation;
    else if (name == "scale")
        *path = Path::kScale;
    else
        return false;
    return true;
}

bool read_track(const tinygltf::Model& doc, const tinygltf::Animation& animation,
    const tinygltf::AnimationChannel& channel, Path path, Track* out, std::string* problem)
{
    if (channel.sampler < 0 || size_t(channel.sampler) >= animation.samplers.size()) {
        *problem = "names sampler " + std::to_string(channel.sampler) + ", which does not exist";
        return false;
    }
    const tinygltf::AnimationSampler& sampler = animation.samplers[size_t(channel.sampler)];
    out->node = channel.target_node;
    out->path = path;
    out->interpolation = sampler.interpolation.empty() ? "LINEAR" : sampler.interpolation;
    out->components = path == Path::kRotation ? 4 : 3;
    if (out->interpolation != "LINEAR" && out->interpolation != "STEP" && out->interpolation != "CUBICSPLINE") {
        *problem = "has the unknown interpolation \"" + out->interpolation + "\"";
        return false;
    }
    Dense input;
    Dense output;
    if (!read_dense(doc, sampler.input, &input, problem) || !read_dense(doc, sampler.output, &output, problem))
        return false;
    if (input.components != 1 || input.component_type != TINYGLTF_COMPONENT_TYPE_FLOAT || input.count == 0) {
        *problem = "has key times that are not one float each";
        return false;
    }
    const bool float_output = output.component_type == TINYGLTF_COMPONENT_TYPE_FLOAT && !output.normalized;
    const bool normalized_rotation = path == Path::kRotation && output.normalized;
    if (output.components != out->components || !(float_output || normalized_rotation)) {
        *problem = "has values of the wrong type for its path";
        return false;
    }
    const size_t per_key = out->interpolation == "CUBICSPLINE" ? 3 : 1;
    if (output.count != input.count * per_key) {
        *problem = "has " + std::to_string(output.count) + " values for " + std::to_string(input.count) + " key times";
        return false;
    }
    out->times.resize(input.count);
    for (size_t k = 0; k < input.count; ++k) {
        out->times[k] = value_of(input, k, 0);
        if (!std::isfinite(out->times[k]) || (k > 0 && out->times[k] < out->times[k - 1])) {
            *problem = "has key times that are not finite and increasing";
            return false;
        }
    }
    out->values.resize(output.count * size_t(out->components));
    for (size_t i = 0; i < output.count; ++i)
        for (int c = 0; c < out->components; ++c) {
            const double value = value_of(output, i, c);
            if (!std::isfinite(value)) {
                *problem = "has values that are not finite";
                return false;
            }
            out->values[i * size_t(out->components) + size_t(c)] = value;
        }
    return true;
}

// Element `element` of the track's values (for CUBICSPLINE: 3 per key).
std::array<double, 4> element_of(const Track& track, size_t element)
{
    std::array<double, 4> out = {0, 0, 0, 0};
    for (int c = 0; c < track.components; ++c)
        out[size_t(c)] = track.values[element * size_t(track.components) + size_t(c)];
    return out;
}

// The track's value at `time`, held at its first and last keys outside them.
std::array<double, 4> sample(const Track& track, double time)
{
    const bool cubic = track.interpolation == "CUBICSPLINE";
    const size_t per_key = cubic ? 3 : 1;
    const size_t at_value = cubic ? 1 : 0;
    const size_t keys = track.times.size();
    std::array<double, 4> out;
    if (time <= track.times.front()) {
        out = element_of(track, at_value);
    } else if (time >= track.times.back()) {
        out = element_of(track, (keys - 1) * per_key + at_value);
    } else {
        const size_t k = size_t(std::upper_bound(track.times.begin(), track.times.end(), time) - track.times.begin()) - 1;
        const double span = track.times[k + 1] - track.times[k];
        const double s = span > 0.0 ? (time - track.times[k]) / span : 0.0;
        const std::array<double, 4> a = element_of(track, k * per_key + at_value);
        const std::array<double, 4> b = element_of(track, (k + 1) * per_key + at_value);
        if (track.interpolation == "STEP") {
            out = a;
        } else if (cubic) {
            // Hermite: a's out-tangent and b's in-tangent, scaled by the key span.
            const std::array<double, 4> a_out = element_of(track, k * 3 + 2);
            const std::array<double, 4> b_in = element_of(track, (k + 1) * 3);
            const double s2 = s * s, s3 = s2 * s;
            for (size_t c = 0; c < 4; ++c)
                out[c] = (2 * s3 - 3 * s2 + 1) * a[c] + (s3 - 2 * s2 + s) * span * a_out[c] +
                    (-2 * s3 + 3 * s2) * b[c] + (s3 - s2) * span * b_in[c];
        } else if (track.path == Path::kRotation) {
            out = slerp(a, b, s);
        } else {
            for (size_t c = 0; c < 4; ++c)
                out[c] = a[c] + s * (b[c] - a[c]);
        }
    }
    if (track.path == Path::kRotation)
        normalize(out);
    return out;
}

// --- Poses of a skin.

// A skin's joint matrices (joint world x inverse bind) in each pose, or why
// it has none.
struct SkinPoses {
    std::vector<std::vector<Matrix>> joint_matrices; // per pose, per joint
    std::string source;
    std::string problem; // set when there are no poses
};

std::string skin_label(const tinygltf::Model& doc, size_t skin)
{
    const std::string& name = doc.skins[skin].name;
    return name.empty() ? "skin " + std::to_string(skin) : "skin \"" + name + "\"";
}

bool read_inverse_binds(const tinygltf::Model& doc, const tinygltf::Skin& skin, std::vector<Matrix>* out,
    std::string* problem)
{
    out->assign(skin.joints.size(), identity_matrix());
    if (skin.inverseBindMatrices < 0)
        return true; // glTF's default: every joint's is the identity
    Dense dense;
    if (!read_dense(doc, skin.inverseBindMatrices, &dense, problem))
        return false;
    if (dense.components != 16 || dense.component_type != TINYGLTF_COMPONENT_TYPE_FLOAT ||
        dense.count < skin.joints.size()) {
        *problem = "its inverse bind matrices are not one float matrix per joint";
        return false;
    }
    for (size_t j = 0; j < skin.joints.size(); ++j)
        for (size_t e = 0; e < 16; ++e) {
            (*out)[j][e] = value_of(dense, j, int(e));
            if (!std::isfinite((*out)[j][e])) {
                *problem = "an inverse bind matrix is not finite";
                return false;
            }
        }
    return true;
}

// The first animation with a channel moving one of the skin's joints.
int animation_for(const tinygltf::Model& doc, const tinygltf::Skin& skin)
{
    for (size_t a = 0; a < doc.animations.size(); ++a)
        for (const tinygltf::AnimationChannel& channel : doc.animations[a].channels) {
            Path path;
            if (path_of(channel.target_path, &path) &&
                std::find(skin.joints.begin(), skin.joints.end(), channel.target_node) != skin.joints.end())
                return int(a);
        }
    return -1;
}

std::vector<NodePose> node_poses(const tinygltf::Model& doc)
{
    std::vector<NodePose> poses(doc.nodes.size());
    for (size_t i = 0; i < doc.nodes.size(); ++i) {
        const tinygltf::Node& node = doc.nodes[i];
        if (node.translation.size() == 3)
            std::copy(node.translation.begin(), node.translation.end(), poses[i].translation.begin());
        if (node.rotation.size() == 4)
            std::copy(node.rotation.begin(), node.rotation.end(), poses[i].rotation.begin());
        if (node.scale.size() == 3)
            std::copy(node.scale.begin(), node.scale.end(), poses[i].scale.begin());
    }
    return poses;
}

// Local matrices from `poses`; a node given as a matrix keeps it (glTF does
// not animate such nodes), times `extra` when given for it.
std::vector<Matrix> local_matrices(const tinygltf::Model& doc, const std::vector<NodePose>& poses,
    const std::vector<std::optional<Matrix>>& extra)
{
    std::vector<Matrix> local(doc.nodes.size());
    for (size_t i = 0; i < doc.nodes.size(); ++i) {
        local[i] = doc.nodes[i].matrix.size() == 16 ? local_matrix(doc.nodes[i]) : trs_matrix(poses[i]);
        if (doc.nodes[i].matrix.size() == 16 && extra[i])
            local[i] = multiply(local[i], *extra[i]);
    }
    return local;
}

std::vector<Matrix> joint_matrices_from(const tinygltf::Model& doc, const tinygltf::Skin& skin,
    const std::vector<Matrix>& local, const std::vector<Matrix>& inverse_binds)
{
    const std::vector<Matrix> world = world_matrices(doc, local);
    std::vector<Matrix> out;
    out.reserve(skin.joints.size());
    for (size_t j = 0; j < skin.joints.size(); ++j)
        out.push_back(multiply(world[size_t(skin.joints[j])], inverse_binds[j]));
    return out;
}

// The skin posed by `animation` at its sample times: joints it does not
// move keep their own transforms. Channels that cannot be read are left
// out, each named in *notes.
SkinPoses animated_poses(const tinygltf::Model& doc, size_t skin_index, size_t animation_index,
    const std::vector<Matrix>& inverse_binds, std::vector<std::string>* notes)
{
    const tinygltf::Skin& skin = doc.skins[skin_index];
    const tinygltf::Animation& animation = doc.animations[animation_index];
    const std::string label = animation.name.empty() ? "animation " + std::to_string(animation_index)
                                                     : "animation \"" + animation.name + "\"";
    std::vector<Track> tracks;
    for (size_t c = 0; c < animation.channels.size(); ++c) {
        const tinygltf::AnimationChannel& channel = animation.channels[c];
        Path path;
        if (!path_of(channel.target_path, &path) || channel.target_node < 0 ||
            size_t(channel.target_node) >= doc.nodes.size())
            continue; // morph weights, or nothing the skeleton has
        Track track;
        std::string why;
        if (!read_track(doc, animation, channel, path, &track, &why)) {
            if (notes != nullptr)
                notes->push_back(skin_label(doc, skin_index) + ": " + label + ", channel " + std::to_string(c) + " " +
                    why + "; its node keeps its own pose");
            continue;
        }
        tracks.push_back(std::move(track));
    }
    SkinPoses out;
    out.source = label;
    if (tracks.empty()) {
        out.problem = label + " has no channel that can be read";
        return out;
    }
    double start = tracks[0].times.front();
    double end = tracks[0].times.back();
    for (const Track& track : tracks) {
        start = std::min(start, track.times.front());
        end = std::max(end, track.times.back());
    }
    const std::vector<NodePose> rest = node_poses(doc);
    const std::vector<std::optional<Matrix>> no_extra(doc.nodes.size());
    for (double time : pose_sample_times(start, end)) {
        std::vector<NodePose> poses = rest;
        for (const Track& track : tracks) {
            const std::array<double, 4> value = sample(track, time);
            NodePose& pose = poses[size_t(track.node)];
            if (track.path == Path::kTranslation)
                std::copy_n(value.begin(), 3, pose.translation.begin());
            else if (track.path == Path::kScale)
                std::copy_n(value.begin(), 3, pose.scale.begin());
            else
                pose.rotation = value;
        }
        out.joint_matrices.push_back(joint_matrices_from(doc, skin, local_matrices(doc, poses, no_extra), inverse_binds));
    }
    return out;
}

// The skin posed by seeded rotations of its joints, each after the joint's
// own rotation (for a joint given as a matrix, after the whole matrix).
SkinPoses seeded_poses(const tinygltf::Model& doc, const tinygltf::Skin& skin, const std::vector<Matrix>& inverse_binds)
{
    SkinPoses out;
    out.source = "seeded joint rotations";
    const std::vector<NodePose> rest = node_poses(doc);
    for (uint32_t pose = 0; pose < kPoseCount; ++pose) {
        std::vector<NodePose> poses = rest;
        std::vector<std::optional<Matrix>> extra(doc.nodes.size());
        std::vector<char> turned(doc.nodes.size(), 0);
        for (size_t j = 0; j < skin.joints.size(); ++j) {
            const size_t node = size_t(skin.joints[j]);
            if (turned[node])
                continue; // a joint listed twice turns once
            turned[node] = 1;
            const std::array<float, 4> seed = seeded_joint_rotation(pose, uint32_t(j));
            const std::array<double, 4> turn = {seed[0], seed[1], seed[2], seed[3]};
            poses[node].rotation = quaternion_product(poses[node].rotation, turn);
            NodePose rotation_only;
            rotation_only.rotation = turn;
            extra[node] = trs_matrix(rotation_only);
        }
        out.joint_matrices.push_back(joint_matrices_from(doc, skin, local_matrices(doc, poses, extra), inverse_binds));
    }
    return out;
}

SkinPoses skin_poses(const tinygltf::Model& doc, size_t skin_index, std::vector<std::string>* notes)
{
    const tinygltf::Skin& skin = doc.skins[skin_index];
    std::vector<Matrix> inverse_binds;
    std::string why;
    if (!read_inverse_binds(doc, skin, &inverse_binds, &why)) {
        SkinPoses out;
        out.problem = why;
        return out;
    }
    const int animation = animation_for(doc, skin);
    if (animation < 0)
        return seeded_poses(doc, skin, inverse_binds);
    SkinPoses animated = animated_poses(doc, skin_index, size_t(animation), inverse_binds, notes);
    if (animated.problem.empty())
        return animated;
    // Still bent some way, so that the skeleton's joints are guarded.
    if (notes != nullptr)
        notes->push_back(skin_label(doc, skin_index) + ": " + animated.problem + "; posed by seeded joint rotations instead");
    return seeded_poses(doc, skin, inverse_binds);
}

// The part's vertices in each pose, in its object space: every influence
// blended (weights divided by their sum), then the skinned node's bind
// transform undone. A vertex with no weight stays where it is.
std::vector<std::vector<float>> posed_positions(const std::vector<float>& positions, const Influences& all,
    const SkinPoses& poses, const Matrix& to_object)
{
    const size_t vertex_count = positions.size() / 3;
    std::vector<std::vector<float>> out;
    for (const std::vector<Matrix>& joints : poses.joint_matrices) {
        std::vector<Matrix> in_object;
        in_object.reserve(joints.size());
        for (const Matrix& joint : joints)
            in_object.push_back(multiply(to_object, joint));
        std::vector<float> posed(positions.size());
        for (size_t v = 0; v < vertex_count; ++v) {
            double blend[12] = {}; // the upper three rows, column-major
            double total = 0.0;
            for (size_t k = 0; k < all.per_vertex; ++k) {
                const double weight = all.weights[v * all.per_vertex + k];
                if (weight == 0.0)
                    continue;
                const Matrix& m = in_object[all.joints[v * all.per_vertex + k]];
                for (int col = 0; col < 4; ++col)
                    for (int row = 0; row < 3; ++row)
                        blend[col * 3 + row] += weight * m[size_t(col * 4 + row)];
                total += weight;
            }
            const float* p = &positions[v * 3];
            for (int row = 0; row < 3; ++row)
                posed[v * 3 + size_t(row)] = total > 0.0
                    ? float((blend[row] * p[0] + blend[3 + row] * p[1] + blend[6 + row] * p[2] + blend[9 + row]) / total)
                    : p[row];
        }
        out.push_back(std::move(posed));
    }
    return out;
}

// Each pose's joint matrices taken into the part's object space, as
// posed_positions blends them, for posing the part again with other weights.
std::vector<std::vector<std::array<float, 16>>> object_joint_matrices(const SkinPoses& poses, const Matrix& to_object)
{
    std::vector<std::vector<std::array<float, 16>>> out;
    for (const std::vector<Matrix>& joints : poses.joint_matrices) {
        std::vector<std::array<float, 16>> pose;
        pose.reserve(joints.size());
        for (const Matrix& joint : joints)
            pose.push_back(to_floats(multiply(to_object, joint)));
        out.push_back(std::move(pose));
    }
    return out;
}

// Each joint's nearest ancestor node that is a joint of the same skin (its
// place in skin.joints), -1 for none; a cycle in the nodes ends the walk.
std::vector<int> joint_parents(const tinygltf::Model& doc, const tinygltf::Skin& skin)
{
    const std::vector<int> parents = node_parents(doc);
    std::vector<int> joint_of(doc.nodes.size(), -1);
    for (size_t j = 0; j < skin.joints.size(); ++j)
        if (joint_of[size_t(skin.joints[j])] < 0)
            joint_of[size_t(skin.joints[j])] = int(j);
    std::vector<int> out(skin.joints.size(), -1);
    for (size_t j = 0; j < skin.joints.size(); ++j) {
        int node = parents[size_t(skin.joints[j])];
        for (size_t steps = 0; node >= 0 && steps < doc.nodes.size(); ++steps, node = parents[size_t(node)])
            if (joint_of[size_t(node)] >= 0) {
                out[j] = joint_of[size_t(node)];
                break;
            }
    }
    return out;
}

// Why a skin cannot be used at all (its joints are not nodes), or empty.
std::string skin_damage(const tinygltf::Model& doc, const tinygltf::Skin& skin)
{
    if (skin.joints.empty())
        return "it has no joints";
    for (int joint : skin.joints)
        if (joint < 0 || size_t(joint) >= doc.nodes.size())
            return "it names node " + std::to_string(joint) + " as a joint, which does not exist";
    return {};
}

void add_skin(const GltfModel& model, const GltfPart& source, int skinned_node, const std::vector<Matrix>& bind_world,
    std::vector<std::optional<SkinPoses>>& poses_of_skin, MeshPart& part, std::vector<std::string>* notes)
{
    const tinygltf::Model& doc = model.doc;
    const tinygltf::Primitive& primitive = doc.meshes[size_t(source.mesh)].primitives[size_t(source.primitive)];
    if (primitive.attributes.count("JOINTS_0") == 0 && primitive.attributes.count("WEIGHTS_0") == 0)
        return; // a primitive of a skinned mesh that the skin does not move
    const size_t skin_index = size_t(doc.nodes[size_t(skinned_node)].skin);
    const tinygltf::Skin& skin = doc.skins[skin_index];
    auto note = [&](const std::string& text) {
        if (notes != nullptr)
            notes->push_back(part.name + ": " + text);
    };
    const std::string damage = skin_damage(doc, skin);
    Influences all;
    std::string why = damage;
    if (!damage.empty() || !read_influences(doc, primitive, source, skin.joints.size(), &all, &why)) {
        note("its skin cannot be used (" + why + "); it is simplified without one");
        return;
    }
    part.skin.joint_names = joint_names(doc, skin);
    part.skin.joint_parent = joint_parents(doc, skin);
    keep_strongest(all, source.vertex_of.size(), &part.skin);

    std::optional<SkinPoses>& poses = poses_of_skin[skin_index];
    if (!poses)
        poses = skin_poses(doc, skin_index, notes);
    if (!poses->problem.empty()) {
        note("not posed (" + skin_label(doc, skin_index) + ": " + poses->problem + ")");
        return;
    }
    const std::optional<Matrix> to_object = affine_inverse(bind_world[size_t(skinned_node)]);
    if (!to_object) {
        note("not posed (its node's transform cannot be undone)");
        return;
    }
    std::vector<std::vector<float>> posed = posed_positions(part.positions, all, *poses, *to_object);
    for (const std::vector<float>& pose : posed)
        if (!std::all_of(pose.begin(), pose.end(), [](float x) { return std::isfinite(x); })) {
            note("not posed (a pose puts vertices past the range of numbers)");
            return;
        }
    part.skin.posed = std::move(posed);
    part.skin.pose_source = poses->source;
    part.skin.joint_matrices = object_joint_matrices(*poses, *to_object);
}

} // namespace

void add_skins_and_places(const GltfModel& model, std::vector<MeshPart>& parts, std::vector<std::string>* notes)
{
    const tinygltf::Model& doc = model.doc;
    const std::vector<MeshUse> uses = mesh_uses(doc);
    const std::vector<Matrix> bind_world = world_matrices(doc);
    std::vector<std::optional<SkinPoses>> poses_of_skin(doc.skins.size()); // each skin posed once
    for (size_t k = 0; k < parts.size() && k < model.parts.size(); ++k) {
        const GltfPart& source = model.parts[k];
        const MeshUse& use = uses[size_t(source.mesh)];
        // A mesh shown by several nodes has one place: its first node's.
        if (use.instance >= 0)
            parts[k].to_model = to_floats(bind_world[size_t(use.instance)]);
        if (use.skinned >= 0)
            add_skin(model, source, use.skinned, bind_world, poses_of_skin, parts[k], notes);
    }
}

} // namespace qova
