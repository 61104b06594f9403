# The start page in headless Chromium, driven by playwright-core under node's test runner
# (KIVO_NODE and kivo_test_needing_node come from tests/CMakeLists.txt).
if(KIVO_NODE)
  add_test(NAME browser
    COMMAND ${CMAKE_COMMAND}
            -DNODE=${KIVO_NODE}
            -DKIVO_BINARY=$<TARGET_FILE:kivo>
            -DDIR=${CMAKE_CURRENT_LIST_DIR}
            -P ${CMAKE_CURRENT_LIST_DIR}/run.cmake)
  set_tests_properties(browser PROPERTIES TIMEOUT 300)
else()
  kivo_test_needing_node(browser)
endif()

# scripts/browser-setup under a scratch root, and the shipped policy files' content.
add_test(NAME browser.policy_files
  COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/policy_files_test.sh ${PROJECT_SOURCE_DIR})

# Chromium and Firefox ESR with the policy files put in place by make browser-setup, in both
# modes, on fresh profiles and on profiles with the user's own choices, on a private /etc,
# network and process table (isolated.sh; skipped where those can't be had).
if(KIVO_NODE)
  add_test(NAME browser.policies
    COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/isolated.sh ${KIVO_NODE} --test ${CMAKE_CURRENT_LIST_DIR}/policies.test.js
    WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
  set_tests_properties(browser.policies PROPERTIES
    ENVIRONMENT KIVO_BINARY=$<TARGET_FILE:kivo> SKIP_RETURN_CODE 77 TIMEOUT 300)
else()
  kivo_test_needing_node(browser.policies)
endif()
