# The start page in headless Chromium, driven by playwright-core under node's test runner.
find_program(KIVO_NODE node)
add_test(NAME browser
  COMMAND ${CMAKE_COMMAND}
          -DNODE=${KIVO_NODE}
          -DKIVO_BINARY=$<TARGET_FILE:kivo>
          -DDIR=${CMAKE_CURRENT_LIST_DIR}
          -P ${CMAKE_CURRENT_LIST_DIR}/run.cmake)
set_tests_properties(browser PROPERTIES TIMEOUT 300)

# scripts/browser-setup under a scratch root, and the shipped policy files' content.
add_test(NAME browser.policy_files
  COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/policy_files_test.sh ${PROJECT_SOURCE_DIR})
