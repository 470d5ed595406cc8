// Which build of the translated module the sandbox runs. On x86-64 the module
// is compiled twice: for plain x86-64, and for x86-64-v3 (AVX2 and FMA, with
// no contraction into fused multiply-adds, so the same bytes come out). The v3
// build is chosen once per process, where the processor reports both AVX2 and
// FMA; everywhere else the plain one runs.
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    QOVA_TRANSLATION_BY_PROCESSOR = 0, // the choice above
    QOVA_TRANSLATION_BASELINE = 1,     // plain x86-64 (or the only build elsewhere)
    QOVA_TRANSLATION_X86_64_V3 = 2,
} qova_translation;

// The build the processor's features pick.
qova_translation qova_chosen_translation(void);

// For tests, so that both builds can be compared in one process: every later
// call runs `translation` instead of the processor's choice. Returns false,
// and changes nothing, where this build lacks it or the processor cannot run
// it. Set it while no call is running.
bool qova_force_translation(qova_translation translation);

#ifdef __cplusplus
}
#endif
