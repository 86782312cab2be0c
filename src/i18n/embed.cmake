# Writes a C++ source holding the bytes of files, so that the program carries them.
#   cmake -DOUT=file.cpp -DNAMESPACE=ns -DFUNCTION=Fn -DBASE=dir -DFILES="a|b" -P embed.cmake
# The generated function returns the bytes of "<name>" (a path relative to BASE) or nullopt.
string(REPLACE "|" ";" FILES "${FILES}")
set(body "")
set(table "")
set(i 0)
foreach(rel IN LISTS FILES)
  file(READ "${BASE}/${rel}" hex HEX)
  file(SIZE "${BASE}/${rel}" size)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "const unsigned char kData${i}[] = {${bytes}0x00};\n")
  string(APPEND table "    {\"${rel}\", kData${i}, ${size}},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE "${OUT}.tmp" "// Generated at build time by embed.cmake; do not edit.
#include <cstddef>
#include <optional>
#include <string_view>

namespace ${NAMESPACE} {
namespace {
${body}
struct EmbeddedFile {
  const char* name;
  const unsigned char* data;
  std::size_t size;
};
const EmbeddedFile kFiles[] = {
${table}};
}  // namespace

std::optional<std::string_view> ${FUNCTION}(std::string_view name) {
  for (const auto& f : kFiles) {
    if (name == f.name) return std::string_view(reinterpret_cast<const char*>(f.data), f.size);
  }
  return std::nullopt;
}
}  // namespace ${NAMESPACE}
")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OUT}.tmp" "${OUT}")
file(REMOVE "${OUT}.tmp")
