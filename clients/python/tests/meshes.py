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
