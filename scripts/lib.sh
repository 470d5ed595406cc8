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

# configure_and_build BUILD_DIR [CMAKE_ARGS...]
configure_and_build() {
    local build_dir=$1
    shift
    cmake -S "$repo_root" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null &&
        cmake --build "$build_dir" --parallel "$(nproc)" -- --no-print-directory >/dev/null ||
        { echo "build failed; rerun without >/dev/null to see why: cmake --build $build_dir" >&2; exit 1; }
}
