// The wasm2c translations of the pinned simplifier module behind the
// sandbox's module interface, and the choice between the plain and the
// x86-64-v3 build of the guarded one.
#include "sandbox_module.h"
#include "translation_choice.h"

#include "meshopt_simplifier_checked_wasm.h"
#include "meshopt_simplifier_wasm.h"
#ifdef QOVA_HAVE_V3_TRANSLATION
#include "meshopt_simplifier_v3_wasm.h"
#endif

#include <stdatomic.h>

// Wraps each wasm2c translation in one table of function pointers, so that the sandbox runtime can
// drive any of them through untyped instance storage. A guarded and a bounds-checked module form a
// pair, and a lookup made for each simplifier call hands out the pair to use: a forced choice
// wins, otherwise a cached processor test decides. The runtime calls a module's init_module once
// per process, then instantiate, the sbrk and simplify calls, and free for each instance.
// Instantiation also runs the module's constructors, so it must happen inside the runtime's trap
// guard. The update entry takes one argument fewer because its indices are rewritten in place.
#define DEFINE_MODULE(variable, module, guard)                                                                 \
    _Static_assert(sizeof(Z_##module##_instance_t) <= QOVA_SANDBOX_INSTANCE_BYTES,                                \
        "the sandbox keeps too little room for an instance of " #module);                                       \
    static void variable##_instantiate(void* instance)                                                           \
    {                                                                                                            \
        Z_##module##_instantiate((Z_##module##_instance_t*)instance);                                            \
        Z_##module##Z___wasm_call_ctors((Z_##module##_instance_t*)instance);                                     \
    }                                                                                                            \
    static void variable##_free(void* instance) { Z_##module##_free((Z_##module##_instance_t*)instance); }       \
    static wasm_rt_memory_t* variable##_memory(void* instance)                                                   \
    {                                                                                                            \
        return Z_##module##Z_memory((Z_##module##_instance_t*)instance);                                         \
    }                                                                                                            \
    static uint32_t variable##_sbrk(void* instance, uint32_t bytes)                                              \
    {                                                                                                            \
        return Z_##module##Z_sbrk((Z_##module##_instance_t*)instance, bytes);                                    \
    }                                                                                                            \
    static uint32_t variable##_simplify(void* instance, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3,      \
        uint32_t a4, uint32_t a5, uint32_t a6, uint32_t a7, uint32_t a8, uint32_t a9, uint32_t a10, uint32_t a11, \
        float a12, uint32_t a13, uint32_t a14)                                                                   \
    {                                                                                                            \
        return Z_##module##Z_meshopt_simplifyWithAttributes(                                                     \
            (Z_##module##_instance_t*)instance, a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14); \
    }                                                                                                            \
    static uint32_t variable##_simplify_update(void* instance, uint32_t a0, uint32_t a1, uint32_t a2,           \
        uint32_t a3, uint32_t a4, uint32_t a5, uint32_t a6, uint32_t a7, uint32_t a8, uint32_t a9, uint32_t a10,  \
        float a11, uint32_t a12, uint32_t a13)                                                                   \
    {                                                                                                            \
        return Z_##module##Z_meshopt_simplifyWithUpdate(                                                         \
            (Z_##module##_instance_t*)instance, a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13);      \
    }                                                                                                            \
    static const qova_sandbox_module variable = {#module, guard, Z_##module##_init_module,                       \
        variable##_instantiate, variable##_free, variable##_memory, variable##_sbrk, variable##_simplify,         \
        variable##_simplify_update};

// The last argument must match how the translation was built: true makes the runtime reserve the
// full 8 GiB, which code without bounds checks relies on to turn a stray access into a trap. The
// middle one is pasted into symbol names, so meshopt makes k_guarded_module_sbrk call
// Z_meshoptZ_sbrk.
DEFINE_MODULE(k_guarded_module, meshopt, true)
DEFINE_MODULE(k_checked_module, meshopt_checked, false)

static const qova_sandbox_modules k_baseline_modules = {&k_guarded_module, &k_checked_module};

#ifdef QOVA_HAVE_V3_TRANSLATION
// Both pairs point to the same checked module, so its init_module pointer is recognized as already
// set up when the other pair is used later.
DEFINE_MODULE(k_guarded_v3_module, meshopt_v3, true)
// The bounds-checked fallback is rare and stays the plain build.
static const qova_sandbox_modules k_v3_modules = {&k_guarded_v3_module, &k_checked_module};
#endif

// Process-wide override; the BY_PROCESSOR value means that none is in force.
static atomic_int g_forced = QOVA_TRANSLATION_BY_PROCESSOR;

static bool processor_runs_v3(void)
{
#ifdef QOVA_HAVE_V3_TRANSLATION
    // Needed before the feature tests if this can run ahead of the program's constructors;
    // repeating it is harmless.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
    return false;
#endif
}

// Gives the processor's own choice and ignores any forced one. The result is never BY_PROCESSOR,
// which serves here only as the mark of an empty cache.
qova_translation qova_chosen_translation(void)
{
    static atomic_int chosen = QOVA_TRANSLATION_BY_PROCESSOR;
    // Threads that race here on first use each run the test and store the same answer, and the
    // integer publishes no other data, so relaxed order is enough.
    int translation = atomic_load_explicit(&chosen, memory_order_relaxed);
    if (translation == QOVA_TRANSLATION_BY_PROCESSOR) {
        translation = processor_runs_v3() ? QOVA_TRANSLATION_X86_64_V3 : QOVA_TRANSLATION_BASELINE;
        atomic_store_explicit(&chosen, translation, memory_order_relaxed);
    }
    return (qova_translation)translation;
}

// Returns false and leaves the earlier setting in place when the request is refused; passing
// BY_PROCESSOR lifts an override.
bool qova_force_translation(qova_translation translation)
{
    // Running the v3 code on a processor without its instructions would end in an illegal
    // instruction. This also refuses v3 in a build that lacks it, where the test is constantly
    // false.
    if (translation == QOVA_TRANSLATION_X86_64_V3 && !processor_runs_v3())
        return false;
    // A C enum parameter can hold other integers, so unknown values are turned away before they
    // are stored.
    if (translation != QOVA_TRANSLATION_BY_PROCESSOR && translation != QOVA_TRANSLATION_BASELINE &&
        translation != QOVA_TRANSLATION_X86_64_V3)
        return false;
    // Takes effect at the next lookup; a simplifier call already running keeps the pair it was
    // given.
    atomic_store(&g_forced, translation);
    return true;
}

// The result is never null and points to constant static data, so callers may keep it and must not
// free it.
const qova_sandbox_modules* qova_translated_modules(void)
{
    qova_translation translation = (qova_translation)atomic_load_explicit(&g_forced, memory_order_relaxed);
    if (translation == QOVA_TRANSLATION_BY_PROCESSOR)
        translation = qova_chosen_translation();
#ifdef QOVA_HAVE_V3_TRANSLATION
    if (translation == QOVA_TRANSLATION_X86_64_V3)
        return &k_v3_modules;
#endif
    // Reached for the baseline choice, and the sole outcome in a build without the v3 translation.
    return &k_baseline_modules;
}
