# cmake -DFILE=captured -DEXPECTED=sha256 -DOUTPUT=path -P check_sha256.cmake
# Moves FILE to OUTPUT only when its SHA-256 is the pinned one, so a changed
# package fails the build loudly instead of changing results quietly.
file(SHA256 "${FILE}" actual)
if(NOT actual STREQUAL EXPECTED)
    file(REMOVE "${FILE}")
    message(FATAL_ERROR
        "meshoptimizer's simplifier module is not the pinned one:\n"
        "  pinned   SHA-256 ${EXPECTED}\n"
        "  captured SHA-256 ${actual}\n"
        "Check the package in package-lock.json; update simplifier.wasm.sha256 only after the tests pass on the new module.")
endif()
file(RENAME "${FILE}" "${OUTPUT}")
