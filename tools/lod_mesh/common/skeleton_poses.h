// The poses a skinned part is judged and guarded in. A file's own animation
// is sampled at a few fixed points of its length; a rig without animations
// is bent by seeded joint rotations, the same on every run and machine.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace qova {

// Poses per part: enough to open every joint one way or another, few enough
// that the attributes they add stay cheap.
inline constexpr uint32_t kPoseCount = 3;
// The largest seeded rotation of one joint, in radians (about 35 degrees).
inline constexpr float kSeededPoseAngle = 0.61f;

// The times an animation running from `start` to `end` seconds is posed at:
// kPoseCount points inside it (a quarter, half and three quarters of the way),
// or `start` alone when it has no length.
std::vector<double> pose_sample_times(double start, double end);

// The rotation seeded for `joint` in pose `pose` (below kPoseCount), as a unit
// quaternion x, y, z, w, applied after the joint's own bind rotation: a
// random axis, an angle up to kSeededPoseAngle. Pure integer hashing, so every
// build gives the same bits.
std::array<float, 4> seeded_joint_rotation(uint32_t pose, uint32_t joint);

} // namespace qova
