# Where meshoptimizer 1.0 or later comes from, as the cache option
# QOVA_MESHOPTIMIZER asks: sets QOVA_BUILD_BUNDLED_MESHOPTIMIZER, and finds the
# installed package when one is taken. Debian's libmeshoptimizer is older (no
# light regularization, option 0x40) and is never used.
#
# The library's own CMake package declares ExactVersion compatibility, so
# asking find_package for "1.0" would turn away a 1.2 install. The package is
# found without a version and its version judged here.
set(QOVA_MESHOPTIMIZER "auto" CACHE STRING
    "meshoptimizer source: auto (an installed 1.0+ if found, else bundled), system, or bundled")
set_property(CACHE QOVA_MESHOPTIMIZER PROPERTY STRINGS auto system bundled)
if(NOT QOVA_MESHOPTIMIZER MATCHES "^(auto|system|bundled)$")
    message(FATAL_ERROR "QOVA_MESHOPTIMIZER must be auto, system or bundled, not '${QOVA_MESHOPTIMIZER}'")
endif()
set(QOVA_MESHOPTIMIZER_MIN_VERSION 1.0)

set(QOVA_BUILD_BUNDLED_MESHOPTIMIZER ON)
if(NOT QOVA_MESHOPTIMIZER STREQUAL "bundled")
    find_package(meshoptimizer CONFIG QUIET)
    if(meshoptimizer_FOUND AND meshoptimizer_VERSION VERSION_GREATER_EQUAL QOVA_MESHOPTIMIZER_MIN_VERSION)
        set(QOVA_BUILD_BUNDLED_MESHOPTIMIZER OFF)
        message(STATUS "meshoptimizer: installed ${meshoptimizer_VERSION} (${meshoptimizer_DIR})")
    else()
        if(meshoptimizer_FOUND)
            if(meshoptimizer_VERSION STREQUAL "")
                set(found_version "of no stated version")
            else()
                set(found_version "${meshoptimizer_VERSION}")
            endif()
            set(refusal "the installed meshoptimizer ${found_version} (${meshoptimizer_DIR}) is older than "
                "${QOVA_MESHOPTIMIZER_MIN_VERSION}, the oldest this program can use")
        else()
            set(refusal "no installed meshoptimizer was found (set meshoptimizer_DIR to its CMake package folder)")
        endif()
        string(CONCAT refusal ${refusal})
        if(QOVA_MESHOPTIMIZER STREQUAL "system")
            message(FATAL_ERROR "QOVA_MESHOPTIMIZER=system, but ${refusal}; or use QOVA_MESHOPTIMIZER=bundled")
        elseif(meshoptimizer_FOUND)
            message(STATUS "meshoptimizer: ${refusal}; using the bundled build")
        endif()
    endif()
endif()
if(QOVA_BUILD_BUNDLED_MESHOPTIMIZER)
    message(STATUS "meshoptimizer: bundled, translated from the pinned npm release")
endif()
