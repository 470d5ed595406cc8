"""Small meshes made here, as plain Python lists."""

import math


def wavy_grid(columns, rows):
    """A rippled sheet: positions, triangles, and normal + UV rows (5 values)."""
    positions, attributes, triangles = [], [], []
    for j in range(rows):
        for i in range(columns):
            x, y = i / (columns - 1), j / (rows - 1)
            z = 0.08 * math.sin(6.0 * x) * math.cos(5.0 * y)
            dzdx = 0.48 * math.cos(6.0 * x) * math.cos(5.0 * y)
            dzdy = -0.4 * math.sin(6.0 * x) * math.sin(5.0 * y)
            length = math.sqrt(dzdx * dzdx + dzdy * dzdy + 1.0)
            positions.append((x, y, z))
            attributes.append((-dzdx / length, -dzdy / length, 1.0 / length, x, y))
    for j in range(rows - 1):
        for i in range(columns - 1):
            a = j * columns + i
            b, c, d = a + 1, a + columns, a + columns + 1
            triangles.append((a, b, d))
            triangles.append((a, d, c))
    return positions, triangles, attributes


def flat(rows):
    return [value for row in rows for value in row]


def skinned_tube(rings, segments, bones, blend=0.0, radius=0.1, length=2.0):
    """An open tube along z, its bones in a chain of equal lengths: positions,
    triangles, and per vertex two (joint, weight) influences. With blend, the
    weights go over from one bone to the next within blend of each joint;
    without, every vertex follows one bone."""
    positions, joints, weights, triangles = [], [], [], []
    bone_length = length / bones
    for r in range(rings):
        z = length * r / (rings - 1)
        bone = min(bones - 1, int(z / bone_length))
        joint_z = (bone + 0.5) * bone_length  # the nearer joint is above or below the bone's middle
        if blend > 0 and z > joint_z and bone + 1 < bones:
            t = max(0.0, min(1.0, (z - (bone + 1) * bone_length + blend) / (2 * blend)))
            influence = ((bone, 1.0 - t), (bone + 1, t))
        elif blend > 0 and z <= joint_z and bone > 0:
            t = max(0.0, min(1.0, (z - bone * bone_length + blend) / (2 * blend)))
            influence = ((bone - 1, 1.0 - t), (bone, t))
        else:
            influence = ((bone, 1.0), (bone, 0.0))
        for s in range(segments):
            angle = 2 * math.pi * s / segments
            positions.append((radius * math.cos(angle), radius * math.sin(angle), z))
            joints.append((influence[0][0], influence[1][0]))
            weights.append((influence[0][1], influence[1][1]))
    for r in range(rings - 1):
        for s in range(segments):
            a, b = r * segments + s, r * segments + (s + 1) % segments
            triangles.append((a, b, b + segments))
            triangles.append((a, b + segments, a + segments))
    return positions, triangles, joints, weights


def bent(positions, joints, weights, bones, angle, length=2.0):
    """The tube posed: each bone turned by angle about x at its head, after
    its parent, the vertices following their weights (linear blend)."""
    bone_length = length / bones
    # Each bone's rotation about x (accumulated down the chain) and its head's posed place.
    frames, head, turn = [], (0.0, 0.0), 0.0
    for b in range(bones):
        frames.append((turn + angle if b else turn, head, b * bone_length))
        turn = frames[-1][0]
        head = (head[0] + bone_length * math.cos(turn), head[1] - bone_length * math.sin(turn))

    def place(bone, x, y, z):
        turn, (head_z, head_y), rest_z = frames[bone]
        along = z - rest_z
        c, s = math.cos(turn), math.sin(turn)
        return (x, head_y + y * c + along * s, head_z - y * s + along * c)

    posed = []
    for (x, y, z), influence, weight in zip(positions, joints, weights):
        total = [0.0, 0.0, 0.0]
        for bone, w in zip(influence, weight):
            if w > 0:
                for axis, value in enumerate(place(bone, x, y, z)):
                    total[axis] += w * value
        posed.append(tuple(total))
    return posed
