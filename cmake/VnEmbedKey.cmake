# cmake -DKEY_FILE=... -DHEADER=... -DKEY_SIZE=140 -P VnEmbedKey.cmake
file(SIZE "${KEY_FILE}" size)
if(NOT size EQUAL KEY_SIZE)
  message(FATAL_ERROR "${KEY_FILE} has ${size} bytes, expected ${KEY_SIZE}")
endif()
file(READ "${KEY_FILE}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n    " bytes "${bytes}")
file(WRITE "${HEADER}.tmp"
  "#pragma once\n"
  "// Generated from ${KEY_FILE} by the build; do not edit.\n"
  "static const unsigned char kBuiltInPublicKey[${KEY_SIZE}] = {\n    ${bytes}\n};\n")
file(RENAME "${HEADER}.tmp" "${HEADER}")
