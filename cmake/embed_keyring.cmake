# Writes OUTPUT, a C++ source that defines the string_view NAME (in namespace kestrow) holding the
# bytes of INPUT, a binary keyring. Run as a script (cmake -P) at build time, so that a changed
# key file rebuilds the binary.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
# Every escape is two digits long, so no digit that follows can be read as part of the one before.
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
file(WRITE "${OUTPUT}.tmp"
  "// Made from ${KEY_FILE} by cmake/embed_keyring.cmake; do not edit.\n"
  "#include \"download/keys.hpp\"\n\n"
  "namespace kestrow {\n\n"
  "// Constant-initialized, so the catalogue may copy it during its own initialization.\n"
  "const std::string_view ${NAME}(\n    \"${escaped}\",\n    ${size});\n\n"
  "}  // namespace kestrow\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
