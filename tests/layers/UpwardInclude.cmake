# The layer rules refuse what they are meant to refuse:
#  1. the audio layer builds an include of a layer it links, and fails on one that points up, for
#     the one reason that the header is out of its sight;
#  2. the include check fails on an include through "..", and on a third-party header outside its
#     layer, in a small tree of its own.
function(build target expect_success)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${target}
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(expect_success AND NOT result EQUAL 0)
    message(FATAL_ERROR "${target} should build:\n${output}")
  endif()
  if(NOT expect_success AND result EQUAL 0)
    message(FATAL_ERROR "${target} built, but its include points up a layer")
  endif()
  set(output "${output}" PARENT_SCOPE)
endfunction()

build(layer_probe_allowed_include TRUE)
build(layer_probe_upward_include FALSE)
if(NOT output MATCHES "session/SessionController\\.h: No such file or directory")
  message(FATAL_ERROR "layer_probe_upward_include failed for another reason:\n${output}")
endif()

function(check expect_success)
  execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${WORK_DIR} -P ${CHECK_SCRIPT}
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(expect_success AND NOT result EQUAL 0)
    message(FATAL_ERROR "the include check refused a sound tree:\n${output}")
  endif()
  if(NOT expect_success AND result EQUAL 0)
    message(FATAL_ERROR "the include check let a broken include through")
  endif()
  set(output "${output}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
file(WRITE ${WORK_DIR}/src/audio/Reader.cpp "#include \"audio/Reader.h\"\n#include <sndfile.h>\n")
file(WRITE ${WORK_DIR}/src/session/Engine.cpp "#include \"session/Engine.h\"\n#include <QObject>\n")
check(TRUE)

file(WRITE ${WORK_DIR}/src/audio/Parent.cpp "#include \"../session/Engine.h\"\n")
file(WRITE ${WORK_DIR}/tests/audio/test_parent.cpp "#  include <../../src/session/Engine.h>\n")
file(WRITE ${WORK_DIR}/src/session/Files.cpp "#include <sndfile.h>\n")
check(FALSE)
foreach(expected
    "src/audio/Parent.cpp: includes \"../session/Engine.h\""
    "tests/audio/test_parent.cpp: includes \"../../src/session/Engine.h\""
    "src/session/Files.cpp: includes <sndfile.h>, which only src/audio may use")
  string(FIND "${output}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the include check did not name: ${expected}\n${output}")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
