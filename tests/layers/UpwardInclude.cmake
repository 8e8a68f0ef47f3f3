# The layer rules refuse what they are meant to refuse:
#  1. the audio layer builds an include of a layer it links, and fails on one that points up, for
#     the one reason that the header is out of its sight;
#  2. the include check fails on an include through "..", and on a third-party header outside its
#     layer, in a small tree of its own.

# Runs the command after WHAT, fails the test unless it succeeds or fails as EXPECT says, and
# leaves its output in `output`.
function(expect_run expect what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(expect STREQUAL "success" AND NOT result EQUAL 0)
    message(FATAL_ERROR "${what} should have succeeded:\n${output}")
  elseif(expect STREQUAL "failure" AND result EQUAL 0)
    message(FATAL_ERROR "${what} should have failed")
  endif()
  set(output "${output}" PARENT_SCOPE)
endfunction()

set(build ${CMAKE_COMMAND} --build ${BUILD_DIR} --target)
expect_run(success "an include of a linked layer" ${build} layer_probe_allowed_include)
expect_run(failure "an include that points up a layer" ${build} layer_probe_upward_include)
if(NOT output MATCHES "session/SessionController\\.h: No such file or directory")
  message(FATAL_ERROR "layer_probe_upward_include failed for another reason:\n${output}")
endif()

set(check ${CMAKE_COMMAND} -DROOT=${WORK_DIR} -P ${CHECK_SCRIPT})
file(REMOVE_RECURSE ${WORK_DIR})
file(WRITE ${WORK_DIR}/src/audio/Reader.cpp "#include \"audio/Reader.h\"\n#include <sndfile.h>\n")
file(WRITE ${WORK_DIR}/src/session/Engine.cpp "#include \"session/Engine.h\"\n#include <QObject>\n")
expect_run(success "the include check of a sound tree" ${check})

file(WRITE ${WORK_DIR}/src/audio/Parent.cpp "#include \"../session/Engine.h\"\n")
file(WRITE ${WORK_DIR}/tests/audio/test_parent.cpp "#  include <../../src/session/Engine.h>\n")
file(WRITE ${WORK_DIR}/src/session/Files.cpp "#include <sndfile.h>\n")
expect_run(failure "the include check of a tree with broken includes" ${check})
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
