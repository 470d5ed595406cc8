// Whether a path lies in a folder, by whole components: the one test that
// keeps a model's reads to its own folder and a run's writes off its inputs.
#pragma once

#include <filesystem>

namespace qova {

// Whether `path` is `folder` or lies under it, compared by whole components
// (so "/models2" is not under "/models"). Both must already be resolved
// (canonical): this looks at the names only, never at the disk.
inline bool path_within(const std::filesystem::path& folder, const std::filesystem::path& path)
{
    auto f = folder.begin(), p = path.begin();
    for (; f != folder.end(); ++f, ++p)
        if (p == path.end() || *f != *p)
            return false;
    return true;
}

} // namespace qova
