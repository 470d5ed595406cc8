// Test-only: the filter of qova-character-lod-faulty calls this in place of
// meshopt_simplifyWithAttributes. It makes the real call, then bends the
// answer as QOVA_INJECT_FAULT names, so that tests can see the filter refuse
// every result the library must not give. Without the variable it changes
// nothing.
#include <meshoptimizer.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

bool fault_is(const char* name)
{
    const char* fault = std::getenv("QOVA_INJECT_FAULT");
    return fault != nullptr && std::strcmp(fault, name) == 0;
}

} // namespace

extern "C" size_t qova_faulty_simplifyWithAttributes(unsigned int* destination, const unsigned int* indices,
    size_t index_count, const float* vertex_positions, size_t vertex_count, size_t vertex_positions_stride,
    const float* vertex_attributes, size_t vertex_attributes_stride, const float* attribute_weights,
    size_t attribute_count, const unsigned char* vertex_lock, size_t target_index_count, float target_error,
    unsigned int options, float* result_error)
{
    size_t count = meshopt_simplifyWithAttributes(destination, indices, index_count, vertex_positions, vertex_count,
        vertex_positions_stride, vertex_attributes, vertex_attributes_stride, attribute_weights, attribute_count,
        vertex_lock, target_index_count, target_error, options, result_error);
    if (fault_is("count_past_index_count"))
        count = index_count + 3;
    else if (fault_is("count_not_whole_triangles"))
        count = count - 1;
    else if (fault_is("error_nan"))
        *result_error = std::numeric_limits<float>::quiet_NaN();
    else if (fault_is("error_infinite"))
        *result_error = std::numeric_limits<float>::infinity();
    else if (fault_is("error_negative"))
        *result_error = -0.25f;
    return count;
}
