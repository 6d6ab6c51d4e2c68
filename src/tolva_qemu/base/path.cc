/*
 * Works on paths as bytes and never asks the file system, so links and ".." stay unresolved.
 * path_components does the splitting, and the comparisons, the last name and the parent are worked
 * out from its list. Names and parents are views into the caller's text and must not outlive it.
 */
#include "tolva_qemu/base/path.h"

#include "tolva_qemu/base/text.h"

namespace tolva_qemu {

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  if (!path.empty() && path[0] == '/') {
    out.push_back("/");
    while (i < path.size() && path[i] == '/') ++i;
  }
  bool first = out.empty();
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    // A "." survives only when neither the root nor a name came before it: "./a/./b" gives ".",
    // "a", "b", and "/./a" gives "/", "a".
    if (!part.empty() && (part != "." || first)) out.push_back(part);
    if (!part.empty()) first = false;
    i = j;
    while (i < path.size() && path[i] == '/') ++i;
  }
  return out;
}

bool paths_equal(std::string_view a, std::string_view b) {
  return path_components(a) == path_components(b);
}

bool path_starts_with(std::string_view path, std::string_view base) {
  auto p = path_components(path);
  auto b = path_components(base);
  if (b.size() > p.size()) return false;
  for (size_t i = 0; i < b.size(); ++i) {
    if (p[i] != b[i]) return false;
  }
  return true;
}

std::optional<std::string_view> path_file_name(std::string_view path) {
  auto c = path_components(path);
  if (c.empty()) return std::nullopt;
  std::string_view last = c.back();
  if (last == "/" || last == "." || last == "..") return std::nullopt;
  return last;
}

std::optional<std::string_view> path_parent(std::string_view path) {
  auto c = path_components(path);
  if (c.empty() || (c.size() == 1 && c[0] == "/")) return std::nullopt;
  if (c.size() == 1) return std::string_view{};
  // The parent ends where the last component starts (minus separators before it).
  const char* last_begin = c.back().data();
  // Valid only because the last component lies inside path; a lone root, whose view is a literal,
  // has already returned. For "/a//b/" the offset 4 backs up to 2, giving "/a".
  size_t end = static_cast<size_t>(last_begin - path.data());
  while (end > 1 && path[end - 1] == '/') --end;
  if (c.size() == 2 && c[0] == "/") return path.substr(0, 1);
  return path.substr(0, end);
}

bool is_single_component(std::string_view name) {
  // The explicit length keeps the NUL in the set; the bare literal would end before it.
  constexpr std::string_view kSeparators("/\0", 2);
  return !name.empty() && name != "." && name != ".." && name.find_first_of(kSeparators) == std::string_view::npos;
}

Path path_join(std::string_view base, std::string_view rest) {
  if (!rest.empty() && rest[0] == '/') return Path(rest);
  Path out(base);
  if (!out.empty() && out.back() != '/') out += '/';
  out += rest;
  return out;
}

std::string display_path(std::string_view path) { return lossy_utf8(path); }

}  // namespace tolva_qemu
