// AddressSanitizer reserves terabytes of shadow memory and maps more as it
// goes, so a sanitized process cannot run under an address-space limit: tests
// that set one skip themselves in that build.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <unistd.h>

#if QOVA_SANITIZED_BUILD
#define SKIP_UNDER_ADDRESS_SPACE_LIMIT() GTEST_SKIP() << "address-space limits do not apply to a sanitized build"
#else
#define SKIP_UNDER_ADDRESS_SPACE_LIMIT() (void)0
#endif

// The process's mapped size, from /proc/self/statm: an 8 GiB reservation left
// behind shows at once.
inline uint64_t mapped_bytes()
{
    unsigned long pages = 0;
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr || std::fscanf(statm, "%lu", &pages) != 1)
        ADD_FAILURE() << "cannot read /proc/self/statm";
    if (statm != nullptr)
        std::fclose(statm);
    return uint64_t(pages) * uint64_t(sysconf(_SC_PAGESIZE));
}
