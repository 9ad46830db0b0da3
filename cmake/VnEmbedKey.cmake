# cmake -DKEY_FILE=... -DHEADER=... -DKEY_SIZE=140 -P VnEmbedKey.cmake
file(SIZE "${KEY_FILE}" size)
if(NOT size EQUAL KEY_SIZE)
  message(FATAL_ERROR "${KEY_FILE} has ${size} bytes, expected ${KEY_SIZE}")
endif()
file(READ "${KEY_FILE}" hex HEX)
# Sixteen bytes a line.
set(bytes "")
set(line "")
string(LENGTH "${hex}" digits)
math(EXPR last "${digits} - 2")
foreach(i RANGE 0 ${last} 2)
  string(SUBSTRING "${hex}" ${i} 2 byte)
  string(APPEND line "0x${byte},")
  math(EXPR position "${i} / 2 + 1")
  math(EXPR column "${position} % 16")
  if(column EQUAL 0 OR i EQUAL last)
    string(APPEND bytes "    ${line}\n")
    set(line "")
  endif()
endforeach()
file(WRITE "${HEADER}.tmp"
  "#pragma once\n"
  "// Generated from ${KEY_FILE} by the build; do not edit.\n"
  "static const unsigned char kBuiltInPublicKey[${KEY_SIZE}] = {\n${bytes}};\n")
file(RENAME "${HEADER}.tmp" "${HEADER}")
