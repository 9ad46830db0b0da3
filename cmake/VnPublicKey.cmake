# The public key that verifies product descriptions is a build setting: a
# 140-byte DER RSAPublicKey (1024-bit modulus). Without one, the build makes a
# development key pair in the build directory, never in the source tree.
set(VN_PUBLIC_KEY_FILE "" CACHE FILEPATH
  "DER RSAPublicKey (140 bytes, 1024-bit) that verifies product descriptions; empty: make a development key pair")

set(VN_PUBLIC_KEY_SIZE 140)

# Generates vnpublickey.h with the key's bytes into the target's sources.
function(vn_embed_public_key target)
  set(header "${CMAKE_CURRENT_BINARY_DIR}/vnpublickey.h")
  if(VN_PUBLIC_KEY_FILE)
    get_filename_component(key_file "${VN_PUBLIC_KEY_FILE}" ABSOLUTE)
    if(NOT EXISTS "${key_file}")
      message(FATAL_ERROR "VN_PUBLIC_KEY_FILE ${key_file} does not exist")
    endif()
    file(SIZE "${key_file}" key_size)
    if(NOT key_size EQUAL VN_PUBLIC_KEY_SIZE)
      message(FATAL_ERROR "VN_PUBLIC_KEY_FILE ${key_file} has ${key_size} bytes; "
        "a 1024-bit DER RSAPublicKey has ${VN_PUBLIC_KEY_SIZE}")
    endif()
    message(STATUS "Public key for product descriptions: ${key_file}")
  else()
    set(key_dir "${CMAKE_BINARY_DIR}/devkey")
    set(key_file "${key_dir}/public.der")
    set_property(GLOBAL PROPERTY VN_DEV_PRIVATE_KEY_FILE "${key_dir}/private.der")
    message(STATUS "No VN_PUBLIC_KEY_FILE given: the build makes a development key pair "
      "${key_dir}/{private,public}.der; sign local releases with vnsign and its private half")
    # Made once: naming vnsign as the command orders the build without
    # re-running when vnsign changes, so the pair stays as long as it exists.
    add_custom_command(OUTPUT "${key_file}" "${key_dir}/private.der"
      COMMAND "${CMAKE_COMMAND}" -E make_directory "${key_dir}"
      COMMAND vnsign make-key "${key_dir}/private.der" "${key_file}"
      COMMENT "Making the development key pair in ${key_dir}"
      VERBATIM)
  endif()
  add_custom_command(OUTPUT "${header}"
    COMMAND "${CMAKE_COMMAND}" -DKEY_FILE=${key_file} -DHEADER=${header} -DKEY_SIZE=${VN_PUBLIC_KEY_SIZE}
            -P "${PROJECT_SOURCE_DIR}/cmake/VnEmbedKey.cmake"
    DEPENDS "${key_file}" "${PROJECT_SOURCE_DIR}/cmake/VnEmbedKey.cmake"
    COMMENT "Embedding the public key ${key_file}"
    VERBATIM)
  # A target of its own: as a source of the target, the header would make
  # the target's moc step wait for the key and the key for the moc step.
  add_custom_target(${target}_public_key DEPENDS "${header}")
  add_dependencies(${target} ${target}_public_key)
endfunction()
