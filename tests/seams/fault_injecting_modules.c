// Test-only: the translated modules with their answers bent after the module
// returns, as QOVA_INJECT_FAULT names, so that tests can see the sandbox refuse
// each result the module cannot have. Without the variable (or with another
// value) the answers pass unchanged.
#include "sandbox_module.h"

#include <stdlib.h>
#include <string.h>

static const qova_sandbox_module* g_real[2];

static bool fault_is(const char* name)
{
    const char* fault = getenv("QOVA_INJECT_FAULT");
    return fault != NULL && strcmp(fault, name) == 0;
}

static uint32_t bend(const qova_sandbox_module* real, void* instance, uint32_t count, uint32_t destination,
    uint32_t index_count, uint32_t vertex_count)
{
    // One more triangle than the input has, of valid indices, so that only the count gives it away.
    if (fault_is("module_count_past_index_count")) {
        uint8_t* heap = real->memory(instance)->data;
        memset(heap + destination + 4 * (size_t)index_count, 0, 12);
        return index_count + 3;
    }
    if (fault_is("module_count_not_whole_triangles"))
        return count > 0 ? count - 1 : 1;
    if (fault_is("module_index_past_vertex_count") && count > 0) {
        uint8_t* heap = real->memory(instance)->data;
        memcpy(heap + destination + 4 * (size_t)(count - 1), &vertex_count, sizeof(vertex_count));
    }
    return count;
}

#define DEFINE_BENT_SIMPLIFY(which)                                                                            \
    static uint32_t bent_simplify_##which(void* instance, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3,    \
        uint32_t a4, uint32_t a5, uint32_t a6, uint32_t a7, uint32_t a8, uint32_t a9, uint32_t a10, uint32_t a11, \
        float a12, uint32_t a13, uint32_t a14)                                                                   \
    {                                                                                                            \
        const qova_sandbox_module* real = g_real[which];                                                         \
        const uint32_t count =                                                                                   \
            real->simplify(instance, a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14);           \
        return bend(real, instance, count, a0, a2, a4);                                                          \
    }

DEFINE_BENT_SIMPLIFY(0)
DEFINE_BENT_SIMPLIFY(1)

// The update call's moved vertices: a NaN written into the first kept
// vertex's position or first attribute, so that only its value gives it away.
static uint32_t bend_update(const qova_sandbox_module* real, void* instance, uint32_t count, uint32_t indices,
    uint32_t positions, uint32_t position_stride, uint32_t attributes, uint32_t attribute_stride)
{
    const bool position = fault_is("module_moved_position_not_finite");
    if (count == 0 || (!position && !fault_is("module_moved_attribute_not_finite")))
        return count;
    uint8_t* heap = real->memory(instance)->data;
    uint32_t first;
    memcpy(&first, heap + indices, sizeof(first));
    const float nan = __builtin_nanf("");
    memcpy(heap + (position ? positions + (size_t)first * position_stride + 4 : attributes + (size_t)first * attribute_stride),
        &nan, sizeof(nan));
    return count;
}

#define DEFINE_BENT_SIMPLIFY_UPDATE(which)                                                                     \
    static uint32_t bent_simplify_update_##which(void* instance, uint32_t a0, uint32_t a1, uint32_t a2,          \
        uint32_t a3, uint32_t a4, uint32_t a5, uint32_t a6, uint32_t a7, uint32_t a8, uint32_t a9, uint32_t a10,  \
        float a11, uint32_t a12, uint32_t a13)                                                                   \
    {                                                                                                            \
        const qova_sandbox_module* real = g_real[which];                                                         \
        const uint32_t count =                                                                                   \
            real->simplify_update(instance, a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13);         \
        return bend_update(real, instance, bend(real, instance, count, a0, a1, a3), a0, a2, a4, a5, a6);         \
    }

DEFINE_BENT_SIMPLIFY_UPDATE(0)
DEFINE_BENT_SIMPLIFY_UPDATE(1)

static qova_sandbox_module g_bent[2];
static qova_sandbox_modules g_bent_modules;

// Called by the adapter of this build. The tests that use it call from one
// thread, so setting up on first use is enough.
const qova_sandbox_modules* qova_fault_injecting_modules(void)
{
    if (g_bent_modules.guarded == NULL) {
        const qova_sandbox_modules* real = qova_translated_modules();
        g_real[0] = real->guarded;
        g_real[1] = real->checked;
        g_bent[0] = *real->guarded;
        g_bent[0].simplify = bent_simplify_0;
        g_bent[0].simplify_update = bent_simplify_update_0;
        g_bent[1] = *real->checked;
        g_bent[1].simplify = bent_simplify_1;
        g_bent[1].simplify_update = bent_simplify_update_1;
        g_bent_modules.guarded = &g_bent[0];
        g_bent_modules.checked = &g_bent[1];
    }
    return &g_bent_modules;
}
