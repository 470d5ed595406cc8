/*
 * Chooses the moments at which an animation is posed and, for rigs without one, derives a bend per
 * joint from a hash. Nothing is stored between calls, so a pose and joint number alone decide the
 * rotation.
 */
#include "common/skeleton_poses.h"

#include <cmath>

namespace qova {

namespace {

uint64_t mix(uint64_t value)
{
    value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ull;
    value = (value ^ (value >> 27)) * 0x94D049BB133111EBull;
    return value ^ (value >> 31);
}

// A number in [-1, 1) from the seed's next 24 bits.
float signed_unit(uint64_t& state)
{
    state = mix(state + 0x9E3779B97F4A7C15ull);
    // The shift leaves 24 bits, which a float holds exactly, so the largest result, 16777215 /
    // 8388608 - 1, stays below 1.
    return float(state >> 40) / float(1u << 23) - 1.0f;
}

} // namespace

std::vector<double> pose_sample_times(double start, double end)
{
    if (!(end > start))
        return {start};
    std::vector<double> times;
    // Counting from 1 over kPoseCount + 1 leaves out both ends: 0 to 4 seconds gives 1, 2 and 3.
    for (uint32_t pose = 0; pose < kPoseCount; ++pose)
        times.push_back(start + (end - start) * double(pose + 1) / double(kPoseCount + 1));
    return times;
}

std::array<float, 4> seeded_joint_rotation(uint32_t pose, uint32_t joint)
{
    uint64_t state = mix((uint64_t(pose) << 32) | joint);
    float axis[3];
    float length = 0.0f;
    // An axis from the unit ball (not the cube's corners), tried until usable.
    for (int attempt = 0; attempt < 16 && !(length > 0.05f && length <= 1.0f); ++attempt) {
        for (float& a : axis)
            a = signed_unit(state);
        length = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
    }
    if (!(length > 0.05f && length <= 1.0f)) {
        axis[0] = 1.0f, axis[1] = axis[2] = 0.0f;
        length = 1.0f;
    }
    const float angle = kSeededPoseAngle * (0.5f + 0.5f * std::fabs(signed_unit(state)));
    // Dividing by the length here normalises the axis, so the quaternion has unit length.
    const float s = std::sin(0.5f * angle) / length;
    return {axis[0] * s, axis[1] * s, axis[2] * s, std::cos(0.5f * angle)};
}

} // namespace qova
