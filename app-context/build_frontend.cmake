# Builds the front end into OUT_DIR for embedding: installs its pinned packages when they are missing or
# older than the lock file, then runs its build script into a fresh folder.
#   cmake -DNPM=npm -DFRONTEND_DIR=... -DOUT_DIR=... -P build_frontend.cmake

function(run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${FRONTEND_DIR} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    string(JOIN " " command ${ARGN})
    message(FATAL_ERROR "front end: '${command}' failed (${result})")
  endif()
endfunction()

set(installed ${FRONTEND_DIR}/node_modules/.package-lock.json)
if(NOT EXISTS ${installed} OR ${FRONTEND_DIR}/package-lock.json IS_NEWER_THAN ${installed})
  run(${NPM} ci)
endif()

file(REMOVE_RECURSE ${OUT_DIR})
run(${NPM} run build -- ${OUT_DIR})
