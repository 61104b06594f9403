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
execute_process(
  COMMAND setpriv --pdeathsig KILL -- ${NODE} ${DIR}/page.test.js
  WORKING_DIRECTORY ${DIR}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "browser tests failed (${status})")
endif()
