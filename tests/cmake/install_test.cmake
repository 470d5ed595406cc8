# cmake --install of BUILD_DIR into a scratch prefix, then a small outside
# project built against the installed package runs a request through the
# installed filter. Run with cmake -P; CXX_FLAGS are the build's own
# (a sanitized build's codec needs the sanitizers' runtime).
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "failed (${result}): ${ARGN}\n${out}${err}")
    endif()
    set(run_output "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

foreach(expected bin/qova-character-lod include/qova/lod_wire.h)
    if(NOT EXISTS ${prefix}/${expected})
        message(FATAL_ERROR "the install has no ${expected}")
    endif()
endforeach()
# Nothing test-only: no generated meshes, no runner, no fault-injecting builds.
file(GLOB_RECURSE installed RELATIVE ${prefix} ${prefix}/*)
foreach(file IN LISTS installed)
    if(file MATCHES "synthetic_mesh|child_process|faulty|fault_injecting|gtest|_test")
        message(FATAL_ERROR "the install holds ${file}, which is not for callers")
    endif()
endforeach()

run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/cmake/consumer -B ${WORK_DIR}/consumer -DCMAKE_PREFIX_PATH=${prefix}
    "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" -DCMAKE_BUILD_TYPE=Release)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
file(READ ${WORK_DIR}/consumer/filter_path.txt filter)
if(NOT filter STREQUAL "${prefix}/bin/qova-character-lod")
    message(FATAL_ERROR "qova::character-lod is ${filter}, not the installed filter")
endif()

run(${WORK_DIR}/consumer/qova-consumer request ${WORK_DIR}/request)
run(${filter} INPUT_FILE ${WORK_DIR}/request OUTPUT_FILE ${WORK_DIR}/response)
run(${WORK_DIR}/consumer/qova-consumer check ${WORK_DIR}/response)
message(STATUS "installed filter answered: ${run_output}")
