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
        g_bent[1] = *real->checked;
        g_bent[1].simplify = bent_simplify_1;
        g_bent_modules.guarded = &g_bent[0];
        g_bent_modules.checked = &g_bent[1];
    }
    return &g_bent_modules;
}
