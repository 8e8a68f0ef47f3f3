cmake_minimum_required(VERSION 3.25)
# The include rules the include paths cannot enforce, for every source file under ROOT:
#  - no include names a parent folder (".."): it would reach any layer past the include paths;
#  - a third-party library's headers are included only in src/ by the one layer that links it
#    (tests, benchmarks and the server are not layers).
# Usage: cmake -DROOT=<source tree> -P CheckIncludes.cmake; fails listing each offending line.
if(NOT ROOT)
  message(FATAL_ERROR "CheckIncludes.cmake: set ROOT")
endif()

# Header (a regular expression on the included path) and a src/ folder allowed to use it.
set(third_party
  "^sndfile\\.h$" audio
  "^soxr\\.h$" audio
  "^pulse/" audio
  "^libsecret/" backend
  "^openssl/" update
  "^archive(_entry)?\\.h$" update
  "^xcb/" desktop/x11
  "^X11/" desktop/x11)

file(GLOB_RECURSE files LIST_DIRECTORIES false
  ${ROOT}/src/*.cpp ${ROOT}/src/*.h ${ROOT}/tests/*.cpp ${ROOT}/tests/*.h ${ROOT}/bench/*.cpp ${ROOT}/bench/*.h
  ${ROOT}/fuzz/*.cpp ${ROOT}/fuzz/*.h ${ROOT}/server/*.cpp ${ROOT}/server/*.h)
set(problems "")
foreach(file ${files})
  file(RELATIVE_PATH relative ${ROOT} ${file})
  get_filename_component(folder ${relative} DIRECTORY)
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]*)[>\"].*$" "\\1" included "${line}")
    if(included MATCHES "(^|/)\\.\\.(/|$)")
      list(APPEND problems "${relative}: includes \"${included}\": name the header from its layer's folder, never through \"..\"")
    endif()
    if(NOT folder MATCHES "^src/")
      continue()
    endif()
    set(rules ${third_party})
    set(owners "")
    while(rules)
      list(POP_FRONT rules pattern owner)
      if(included MATCHES "${pattern}")
        list(APPEND owners src/${owner})
      endif()
    endwhile()
    if(owners AND NOT folder IN_LIST owners)
      list(JOIN owners " or " where)
      list(APPEND problems "${relative}: includes <${included}>, which only ${where} may use (its library is linked there alone)")
    endif()
  endforeach()
endforeach()

if(problems)
  # Indented, so the lines are printed as they are, unwrapped.
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "Include rules broken:\n  ${text}")
endif()
