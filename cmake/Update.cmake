# Self-update: the release signing key baked into the build, and the libraries the updater uses.
# A minisign public key (the base64 line of its .pub file). Empty: releases are checked by their
# digest only; set: every release must carry a valid signature by this key.
set(TOVRIN_UPDATE_PUBLIC_KEY "" CACHE STRING "minisign public key that update archives must be signed with")
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
configure_file(${CMAKE_CURRENT_LIST_DIR}/UpdatePublicKey.h.in ${CMAKE_BINARY_DIR}/generated/UpdatePublicKey.h @ONLY)
