// AddressSanitizer reserves terabytes of shadow memory and maps more as it
// goes, so a sanitized process cannot run under an address-space limit: tests
// that set one skip themselves in that build.
#pragma once

#include <gtest/gtest.h>

#if QOVA_SANITIZED_BUILD
#define SKIP_UNDER_ADDRESS_SPACE_LIMIT() GTEST_SKIP() << "address-space limits do not apply to a sanitized build"
#else
#define SKIP_UNDER_ADDRESS_SPACE_LIMIT() (void)0
#endif
