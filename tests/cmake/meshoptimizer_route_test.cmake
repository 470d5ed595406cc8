# Stand-in meshoptimizer packages, with version files that declare ExactVersion
# compatibility as the library's own package does, and the route the build's
# detection takes with each. Run with cmake -P; SOURCE_DIR is the project,
# WORK_DIR a scratch folder.
include(CMakePackageConfigHelpers)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/none)

function(make_stand_in version)
    set(dir ${WORK_DIR}/meshoptimizer-${version}/lib/cmake/meshoptimizer)
    file(WRITE ${dir}/meshoptimizerConfig.cmake
        "if(NOT TARGET meshoptimizer::meshoptimizer)\n"
        "    add_library(meshoptimizer::meshoptimizer INTERFACE IMPORTED)\n"
        "endif()\n")
    write_basic_package_version_file(${dir}/meshoptimizerConfigVersion.cmake
        VERSION ${version} COMPATIBILITY ExactVersion)
endfunction()
foreach(version 1.2 1.3 0.25)
    make_stand_in(${version})
endforeach()

set(failures 0)
# configure NAME PROJECT_DIR PREFIX MODE EXPECT_SUCCESS REGEX [EXTRA_ARGS...]: the
# output must match REGEX (and, for a failure, so must the error).
function(configure name project_dir prefix mode expect_success regex)
    execute_process(
        COMMAND ${CMAKE_COMMAND} -S ${project_dir} -B ${WORK_DIR}/build-${name} -DQOVA_SOURCE_DIR=${SOURCE_DIR}
            -DQOVA_MESHOPTIMIZER=${mode} -DCMAKE_PREFIX_PATH=${prefix}
            -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
            -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF ${ARGN}
        RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
    set(all "${out}${err}")
    set(ok TRUE)
    if(expect_success AND NOT result EQUAL 0)
        set(ok FALSE)
    elseif(NOT expect_success AND result EQUAL 0)
        set(ok FALSE)
    endif()
    if(NOT all MATCHES "${regex}")
        set(ok FALSE)
    endif()
    if(ok)
        message(STATUS "${name}: as expected")
    else()
        message(STATUS "${name}: FAILED (status ${result}, wanted output matching '${regex}'):\n${all}")
        math(EXPR failures "${failures} + 1")
        set(failures ${failures} PARENT_SCOPE)
    endif()
endfunction()

set(probe ${SOURCE_DIR}/tests/cmake/route_probe)
configure(auto_1.2 ${probe} ${WORK_DIR}/meshoptimizer-1.2 auto TRUE "route: installed 1\\.2\n")
configure(system_1.3 ${probe} ${WORK_DIR}/meshoptimizer-1.3 system TRUE "route: installed 1\\.3\n")
configure(system_0.25 ${probe} ${WORK_DIR}/meshoptimizer-0.25 system FALSE
    "installed meshoptimizer 0\\.25.*older than.*1\\.0, the oldest")
configure(auto_0.25 ${probe} ${WORK_DIR}/meshoptimizer-0.25 auto TRUE
    "meshoptimizer 0\\.25.*older than.*1\\.0.*using the bundled build.*route: bundled\n")
configure(system_none ${probe} ${WORK_DIR}/none system FALSE "no installed meshoptimizer was found")
configure(auto_none ${probe} ${WORK_DIR}/none auto TRUE "route: bundled\n")
configure(bundled_with_1.2 ${probe} ${WORK_DIR}/meshoptimizer-1.2 bundled TRUE "route: bundled\n")

# The whole project on the installed route with tests and benchmarks off: no
# npm release is installed, so nothing of the JavaScript build is needed.
configure(project_auto_1.2 ${SOURCE_DIR} ${WORK_DIR}/meshoptimizer-1.2 auto TRUE
    "meshoptimizer: installed 1\\.2" -DQOVA_BUILD_TESTS=OFF -DQOVA_BUILD_BENCHMARKS=OFF -DQOVA_BUILD_MESH_TOOL=OFF)
if(EXISTS ${WORK_DIR}/build-project_auto_1.2/deps)
    message(STATUS "project_auto_1.2: FAILED, the bundled build's folder was configured")
    math(EXPR failures "${failures} + 1")
endif()

if(NOT failures EQUAL 0)
    message(FATAL_ERROR "${failures} route cases failed")
endif()
