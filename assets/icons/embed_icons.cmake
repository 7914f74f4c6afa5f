# Writes OUT, a C++ file holding the application icon PNGs from ICON_DIR as byte
# arrays and app_icons() over them. Run at build time by src/platform/CMakeLists.txt:
#   cmake -DICON_DIR=<dir> -DOUT=<file.cpp> -P embed_icons.cmake
set(sizes 128 256 512)
string(REPEAT "0x[0-9a-f][0-9a-f], " 16 sixteen)

set(arrays "")
set(entries "")
foreach(size ${sizes})
  file(READ "${ICON_DIR}/tandemdesk-${size}.png" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1, " bytes "${hex}")
  string(REGEX REPLACE "(${sixteen})" "\\1\n    " bytes "${bytes}")
  string(REPLACE " \n" "\n" bytes "${bytes}")
  string(STRIP "${bytes}" bytes)
  string(APPEND arrays "constexpr unsigned char k_png_${size}[] = {\n    ${bytes}\n};\n\n")
  string(APPEND entries "    {\"${size}x${size}\", k_png_${size}},\n")
endforeach()

set(text "// Generated from assets/icons/tandemdesk-*.png by assets/icons/embed_icons.cmake.

#include \"platform/icons.hpp\"

namespace tandemdesk::platform {

namespace {

${arrays}constexpr AppIcon k_icons[] = {
${entries}};

}  // namespace

std::span<const AppIcon> app_icons() { return k_icons; }

}  // namespace tandemdesk::platform
")
# Rewritten only when it changes, so that an unchanged icon set compiles nothing.
file(WRITE "${OUT}.new" "${text}")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
