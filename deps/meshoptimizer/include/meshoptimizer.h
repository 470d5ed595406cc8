// The part of meshoptimizer's interface that the bundled build provides: the
// attribute-aware simplifier, and its form that moves the vertices it keeps,
// with the library's native signatures, the option
// bits and the vertex flags. The simplifier itself is meshoptimizer's own code,
// translated from the library's official WebAssembly release and run in a
// memory sandbox.
#pragma once

#include <stddef.h>

#define MESHOPTIMIZER_VERSION 1030 /* 1.3: the release the bundled module was built from */

#ifdef __cplusplus
extern "C" {
#endif

enum {
    meshopt_SimplifyLockBorder = 1 << 0,
    meshopt_SimplifySparse = 1 << 1,
    meshopt_SimplifyErrorAbsolute = 1 << 2,
    meshopt_SimplifyPrune = 1 << 3,
    meshopt_SimplifyRegularize = 1 << 4,
    meshopt_SimplifyPermissive = 1 << 5,
    meshopt_SimplifyRegularizeLight = 1 << 6,
};

// Per-vertex flags in vertex_lock.
enum {
    meshopt_SimplifyVertex_Lock = 1 << 0,
    meshopt_SimplifyVertex_Protect = 1 << 1,
};

// Same contract as the native library. When the sandboxed call cannot complete
// (a trap inside the module, or memory for it cannot be had) it returns 0 and
// sets *result_error to NaN; when memory ran out it first calls the installed
// C++ new-handler, as a failing operator new would.
size_t meshopt_simplifyWithAttributes(unsigned int* destination, const unsigned int* indices, size_t index_count,
    const float* vertex_positions, size_t vertex_count, size_t vertex_positions_stride,
    const float* vertex_attributes, size_t vertex_attributes_stride, const float* attribute_weights,
    size_t attribute_count, const unsigned char* vertex_lock, size_t target_index_count, float target_error,
    unsigned int options, float* result_error);

// Same contract as the native library: the kept triangles' indices written
// over the first entries of `indices` (the count returned), and the positions
// and attributes of the vertices they use moved to where they serve the
// result best; other vertices are left as they are. A failed call (as above)
// changes none of the three arrays.
size_t meshopt_simplifyWithUpdate(unsigned int* indices, size_t index_count, float* vertex_positions,
    size_t vertex_count, size_t vertex_positions_stride, float* vertex_attributes, size_t vertex_attributes_stride,
    const float* attribute_weights, size_t attribute_count, const unsigned char* vertex_lock,
    size_t target_index_count, float target_error, unsigned int options, float* result_error);

#ifdef __cplusplus
}
#endif
