# Runs the browser tests, or says plainly what is missing for them.
if(NOT NODE)
  message(FATAL_ERROR "node is not installed: run ./scripts/setup test (or apt-get install nodejs npm)")
endif()
if(NOT EXISTS "${DIR}/node_modules/playwright-core/package.json")
  message(FATAL_ERROR
    "${DIR}/node_modules is missing: run ./scripts/setup test, which runs npm ci there")
endif()
# Node runs the file itself, with no runner between (a runner's child would outlive a killed
# test), and is killed by the kernel when this process ends, however it ends.
set(ENV{KIVO_BINARY} ${KIVO_BINARY})
# A home, XDG directories and TMPDIR of the test's own, in the build tree (this script's working
# directory), made afresh and removed after: what Chromium writes for its user (crash reports,
# dconf's cache) stays out of the real user's home.
set(home ${CMAKE_CURRENT_BINARY_DIR}/browser-home)
file(REMOVE_RECURSE ${home})
file(MAKE_DIRECTORY ${home}/.config ${home}/.cache ${home}/.local/share ${home}/.local/state
     ${home}/runtime ${home}/tmp)
file(CHMOD ${home}/runtime DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
set(ENV{HOME} ${home})
set(ENV{XDG_CONFIG_HOME} ${home}/.config)
set(ENV{XDG_CACHE_HOME} ${home}/.cache)
set(ENV{XDG_DATA_HOME} ${home}/.local/share)
set(ENV{XDG_STATE_HOME} ${home}/.local/state)
set(ENV{XDG_RUNTIME_DIR} ${home}/runtime)
set(ENV{TMPDIR} ${home}/tmp)
execute_process(
  COMMAND setpriv --pdeathsig KILL -- ${NODE} ${DIR}/page.test.js
  WORKING_DIRECTORY ${DIR}
  RESULT_VARIABLE status)
file(REMOVE_RECURSE ${home})
if(NOT status EQUAL 0)
  message(FATAL_ERROR "browser tests failed (${status})")
endif()
