# Shared by the scripts beside it: install what the build needs, then build.
# Sourced, not run.

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Each argument is CHECK:PACKAGE, where CHECK is a command on PATH or an
# absolute file path; missing packages are installed with apt-get as root or
# through sudo, or named in one line when neither is possible.
ensure_packages() {
    local missing=() item check package
    for item in "$@"; do
        check=${item%%:*}
        package=${item#*:}
        if [[ $check == /* ]]; then
            [[ -e $check ]] && continue
        else
            command -v "$check" >/dev/null 2>&1 && continue
        fi
        missing+=("$package")
    done
    [[ ${#missing[@]} -eq 0 ]] && return 0

    local sudo=()
    if [[ $(id -u) -ne 0 ]]; then
        if command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
            sudo=(sudo)
        else
            echo "Please install: ${missing[*]} (for example: sudo apt-get install ${missing[*]})" >&2
            exit 1
        fi
    fi
    echo "Installing ${missing[*]}"
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
        "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null ||
        { echo "apt-get could not install: ${missing[*]}" >&2; exit 1; }
}

# clang compiles the bundled library's translated module (faster code than gcc's there).
ensure_build_packages() {
    ensure_packages cmake:cmake g++:g++ clang:clang make:make wasm2c:wabt node:nodejs npm:npm "$@"
}

# What the mesh tool builds against, beside the packages every build needs.
mesh_tool_packages=(/usr/include/assimp/Importer.hpp:libassimp-dev /usr/include/png.h:libpng-dev
    /usr/include/stb/stb_image.h:libstb-dev /usr/include/tiny_gltf.h:libtinygltf-dev
    /usr/include/nlohmann/json.hpp:nlohmann-json3-dev)

# configure_and_build BUILD_DIR [CMAKE_ARGS...]
configure_and_build() {
    local build_dir=$1
    shift
    configure_and_build_targets "$build_dir" all "$@"
}

# configure_and_build_targets BUILD_DIR "TARGET ..." [CMAKE_ARGS...]: only those
# targets (and what they need), for builds that serve one program.
configure_and_build_targets() {
    local build_dir=$1 targets=$2
    shift 2
    local target_args=()
    for target in $targets; do target_args+=(--target "$target"); done
    cmake -S "$repo_root" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null &&
        cmake --build "$build_dir" --parallel "$(nproc)" "${target_args[@]}" -- --no-print-directory >/dev/null ||
        { echo "build failed; rerun without >/dev/null to see why: cmake --build $build_dir" >&2; exit 1; }
}

# use_mesh_tool_build [BUILD_DIR]: sets $tool to BUILD_DIR's qova-lod-mesh, or,
# with no BUILD_DIR, builds build-bench (tests and benchmarks on) and uses its.
use_mesh_tool_build() {
    local build_dir=${1:-}
    if [[ -z $build_dir ]]; then
        ensure_build_packages /usr/include/gtest/gtest.h:libgtest-dev "${mesh_tool_packages[@]}"
        build_dir="$repo_root/build-bench"
        configure_and_build "$build_dir" -DQOVA_BUILD_TESTS=ON -DQOVA_BUILD_BENCHMARKS=ON
    fi
    tool="$build_dir/bin/qova-lod-mesh"
    [[ -x $tool ]] || { echo "no $tool: build it first or leave out --build" >&2; exit 1; }
}
