#pragma once
// Paths are raw bytes, exactly as the OS and the documents give them; nothing converts them to
// text except for display. Equality is component-wise: repeated separators, a trailing
// separator and "." components other than a leading one make no difference; ".." is an ordinary
// component, case matters, and an absolute path never equals a relative one.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolva_qemu {

using Path = std::string;

// The components of a path: "/" for the root, "." only when it leads, then the other names.
std::vector<std::string_view> path_components(std::string_view path);

bool paths_equal(std::string_view a, std::string_view b);

// Component-wise prefix: "/mnt/data" starts "/mnt/data/x" but not "/mnt/database".
bool path_starts_with(std::string_view path, std::string_view base);

// The last component when it is an ordinary name; none for "", "/", or a path ending in "..".
std::optional<std::string_view> path_file_name(std::string_view path);

// The path without its last component; none for "" and "/". "a" has the empty parent.
std::optional<std::string_view> path_parent(std::string_view path);

// True for one ordinary directory entry name: not empty, no '/', no NUL, neither "." nor "..".
// Only such a name, joined under a directory, names something inside that directory; any other
// would name the directory itself, a place above it, or (absolute) somewhere else entirely.
bool is_single_component(std::string_view name);

// `base` joined with `rest`; an absolute `rest` replaces `base`.
Path path_join(std::string_view base, std::string_view rest);

// The path as text for messages: invalid UTF-8 replaced by U+FFFD.
std::string display_path(std::string_view path);

}  // namespace tolva_qemu
