#pragma once
// Two resolved paths compared as text, in the notation of either system: what the capture path guard
// does with the results of resolve_path (resolved_path.h).

#include <string_view>

namespace velkor::platform {

enum class PathNotation { Posix, Windows };

#ifdef _WIN32
inline constexpr PathNotation kNativeNotation = PathNotation::Windows;
#else
inline constexpr PathNotation kNativeNotation = PathNotation::Posix;
#endif

// `path` passes when its root equals the folder's and its leading names are all of the folder's names.
// Windows notation takes either separator, compares drive letters and shares without regard to case and
// the extended-length forms ("\\?\C:", "\\?\UNC\server\share") as the ordinary ones; names compare
// exactly. A name that could still climb ("..", or on Windows one of dots and spaces only) refuses.
bool path_is_within(std::string_view path, std::string_view folder, PathNotation notation);

} // namespace velkor::platform
