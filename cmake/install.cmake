# Installing kivo: the program, its manual page, a systemd user unit, the copyright file and
# the changelog; `uninstall` removes what the last install wrote; CPack builds the Debian package.
include(GNUInstallDirs)

# Installing and packaging take what is already built (the top-level Makefile builds
# first), so that packaging in the test run never rebuilds programs other tests are running.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(kivo_packaging ${CMAKE_CURRENT_LIST_DIR}/../packaging)
get_filename_component(kivo_packaging ${kivo_packaging} ABSOLUTE)

# Directories come out the same whatever the umask of whoever installs.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(kivo_file_permissions OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# systemd looks for user units in lib/systemd/user under both /usr and /usr/local.
set(KIVO_USER_UNIT_DIR lib/systemd/user CACHE STRING
    "where the systemd user unit goes, relative to the install prefix")

# Every directory an install puts a file in, relative to the prefix unless absolute. Before the
# first file goes in, the install lists those of them, and of the directories above them, that
# are not there yet (install_made_dirs.txt, without DESTDIR as the manifest is): uninstalling
# removes those once they are empty, and no directory that stood before. The install fails if a
# file goes anywhere else, so that the list can't fall behind the rules below.
set(kivo_install_dirs
    ${CMAKE_INSTALL_BINDIR}
    ${CMAKE_INSTALL_MANDIR}/man1
    ${CMAKE_INSTALL_DOCDIR}
    ${CMAKE_INSTALL_DOCDIR}/examples/chromium
    ${CMAKE_INSTALL_DOCDIR}/examples/firefox
    ${CMAKE_INSTALL_DOCDIR}/examples/firefox/defaults/pref
    ${CMAKE_INSTALL_DOCDIR}/examples/firefox/locked
    ${KIVO_USER_UNIT_DIR})
install(CODE "set(kivo_install_dirs \"${kivo_install_dirs}\")
set(kivo_made_dirs \"${CMAKE_BINARY_DIR}/install_made_dirs.txt\")")
install(CODE [[
  # An install directory as the install sees it: under the prefix, normal, no trailing slash.
  function(kivo_install_path variable)
    set(dir "${${variable}}")
    if(NOT IS_ABSOLUTE "${dir}")
      set(dir "${CMAKE_INSTALL_PREFIX}/${dir}")
    endif()
    cmake_path(NORMAL_PATH dir)
    string(REGEX REPLACE "(.)/+$" "\\1" dir "${dir}")
    set(${variable} "${dir}" PARENT_SCOPE)
  endfunction()
  set(kivo_made)
  foreach(dir IN LISTS kivo_install_dirs)
    kivo_install_path(dir)
    while(NOT dir STREQUAL "/" AND NOT IS_DIRECTORY "$ENV{DESTDIR}${dir}")
      list(APPEND kivo_made "${dir}")
      cmake_path(GET dir PARENT_PATH dir)
    endwhile()
  endforeach()
  list(REMOVE_DUPLICATES kivo_made)
  list(JOIN kivo_made "\n" kivo_made)
  file(WRITE "${kivo_made_dirs}" "${kivo_made}")
]])

install(TARGETS kivo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The manual page goes in compressed, as Debian wants it; -n keeps the build reproducible.
set(kivo_man_page ${CMAKE_CURRENT_BINARY_DIR}/kivo.1.gz)
add_custom_command(
  OUTPUT ${kivo_man_page}
  COMMAND gzip -9 -n -c ${kivo_packaging}/kivo.1 > ${kivo_man_page}
  DEPENDS ${kivo_packaging}/kivo.1
  COMMENT "Compressing the manual page"
  VERBATIM)
add_custom_target(kivo_man_page ALL DEPENDS ${kivo_man_page})
install(FILES ${kivo_man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        PERMISSIONS ${kivo_file_permissions})

install(FILES ${kivo_packaging}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR}
        PERMISSIONS ${kivo_file_permissions})

# The browser policy files go in as examples only: switching a browser over is the user's
# choice (`make browser-setup`, or a copy by hand as the README says).
foreach(browser IN ITEMS chromium firefox)
  install(DIRECTORY ${kivo_packaging}/browser/${browser}
          DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples FILE_PERMISSIONS ${kivo_file_permissions})
endforeach()

# The package's version has no Debian revision (kivo is its own upstream), so its changelog
# is changelog.gz, compressed as the manual page is.
set(kivo_changelog ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
add_custom_command(
  OUTPUT ${kivo_changelog}
  COMMAND gzip -9 -n -c ${kivo_packaging}/changelog > ${kivo_changelog}
  DEPENDS ${kivo_packaging}/changelog
  COMMENT "Compressing the changelog"
  VERBATIM)
add_custom_target(kivo_changelog ALL DEPENDS ${kivo_changelog})
install(FILES ${kivo_changelog} DESTINATION ${CMAKE_INSTALL_DOCDIR}
        PERMISSIONS ${kivo_file_permissions})

# The unit names the installed program, so it is written at install time: the prefix is
# known only then (`cmake --install --prefix`, or /usr when CPack stages the package).
install(CODE "
  if(IS_ABSOLUTE \"${CMAKE_INSTALL_BINDIR}\")
    set(KIVO_BINARY \"${CMAKE_INSTALL_BINDIR}/kivo\")
  else()
    set(KIVO_BINARY \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/kivo\")
  endif()
  configure_file(\"${kivo_packaging}/kivo.service.in\"
                 \"${CMAKE_CURRENT_BINARY_DIR}/unit/kivo.service\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${KIVO_USER_UNIT_DIR}\" TYPE FILE
       PERMISSIONS ${kivo_file_permissions}
       FILES \"${CMAKE_CURRENT_BINARY_DIR}/unit/kivo.service\")
")

install(CODE [[
  foreach(file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
    cmake_path(GET file PARENT_PATH dir)
    set(listed FALSE)
    foreach(install_dir IN LISTS kivo_install_dirs)
      kivo_install_path(install_dir)
      if(dir STREQUAL "$ENV{DESTDIR}${install_dir}" OR dir STREQUAL install_dir)
        set(listed TRUE)
      endif()
    endforeach()
    if(NOT listed)
      message(FATAL_ERROR "${file} went into a directory not in kivo_install_dirs (cmake/install.cmake)")
    endif()
  endforeach()
]])

# `uninstall` removes exactly the files named in a list, under the same DESTDIR as the install,
# then the directories that install made, those left empty. The list is install_manifest.txt
# with install_made_dirs.txt, or with -DKIVO_INSTALLED=FILE the record `make install` keeps:
# "DESTDIR=...", the manifest of that install, and the directories it made, each ending in "/".
# A record is only undone under the DESTDIR it names (`make uninstall` checks that first, to
# refuse without CMake's trace), and goes once its files have.
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/uninstall.cmake @ONLY CONTENT [[
# A DESTDIR as an absolute path without a trailing slash; empty (or /) for none.
function(kivo_destdir out value)
  if(NOT value STREQUAL "")
    cmake_path(ABSOLUTE_PATH value NORMALIZE)
    string(REGEX REPLACE "/+$" "" value "${value}")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

if(DEFINED KIVO_INSTALLED)
  if(NOT EXISTS "${KIVO_INSTALLED}")
    message(FATAL_ERROR "nothing to uninstall: ${KIVO_INSTALLED} is missing")
  endif()
  file(STRINGS "${KIVO_INSTALLED}" installed)
  list(POP_FRONT installed first)
  if(NOT first MATCHES "^DESTDIR=(.*)$")
    message(FATAL_ERROR "${KIVO_INSTALLED} does not begin with a DESTDIR= line")
  endif()
  kivo_destdir(recorded "${CMAKE_MATCH_1}")
  kivo_destdir(given "$ENV{DESTDIR}")
  if(NOT recorded STREQUAL given)
    if(recorded STREQUAL "")
      set(recorded_words "no DESTDIR")
    else()
      set(recorded_words "DESTDIR=${recorded}")
    endif()
    # A notice, which CMake does not wrap, so that the path stands whole.
    message(NOTICE "The last `make install` went to ${recorded_words}: "
                   "run `make uninstall` with the same.")
    message(FATAL_ERROR "nothing removed")
  endif()
else()
  set(manifest "@CMAKE_BINARY_DIR@/install_manifest.txt")
  if(NOT EXISTS "${manifest}")
    message(FATAL_ERROR "nothing to uninstall: ${manifest} is missing")
  endif()
  file(STRINGS "${manifest}" installed)
  if(EXISTS "@CMAKE_BINARY_DIR@/install_made_dirs.txt")
    file(STRINGS "@CMAKE_BINARY_DIR@/install_made_dirs.txt" made)
    list(TRANSFORM made APPEND "/")
    list(APPEND installed ${made})
  endif()
endif()
set(made_dirs)
foreach(path IN LISTS installed)
  if(path MATCHES "^(.+)/$")
    list(APPEND made_dirs "$ENV{DESTDIR}${CMAKE_MATCH_1}")
    continue()
  endif()
  set(target "$ENV{DESTDIR}${path}")
  if(IS_SYMLINK "${target}" OR EXISTS "${target}")
    message(STATUS "Removing ${target}")
    file(REMOVE "${target}")
  else()
    message(STATUS "Already gone: ${target}")
  endif()
endforeach()
# Innermost first, so that a directory emptied by its children goes too; rmdir takes only an
# empty one.
list(REMOVE_DUPLICATES made_dirs)
list(SORT made_dirs ORDER DESCENDING)
foreach(dir IN LISTS made_dirs)
  if(IS_DIRECTORY "${dir}" AND NOT IS_SYMLINK "${dir}")
    execute_process(COMMAND rmdir "${dir}" RESULT_VARIABLE kept ERROR_QUIET)
    if(kept EQUAL 0)
      message(STATUS "Removing empty ${dir}")
    endif()
  endif()
endforeach()
if(DEFINED KIVO_INSTALLED)
  file(REMOVE "${KIVO_INSTALLED}")
endif()
]])
# The build tree's own target undoes the same record as `make uninstall`: the manifest may be
# CPack's.
add_custom_target(uninstall
  COMMAND ${CMAKE_COMMAND} -DKIVO_INSTALLED=${CMAKE_BINARY_DIR}/installed.txt
          -P ${CMAKE_CURRENT_BINARY_DIR}/uninstall.cmake
  COMMENT "Removing the files of the last make install")

# The Debian package, built with `cpack -G DEB` in the build directory.
set(KIVO_PACKAGE_MAINTAINER "the kivo developers <kivo@example.org>" CACHE STRING
    "Maintainer field of the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kivo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the kivo developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "personal start page served from your own machine")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_NAME kivo)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KIVO_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "kivo serves one dark start page over HTTP on a local port (1437 by default):\n"
    "the operating-system name and the user's git e-mail address, a live clock,\n"
    "a search box and three quick links. A systemd user unit starts it on login.")
string(JOIN "" CPACK_DEBIAN_PACKAGE_DESCRIPTION ${CPACK_DEBIAN_PACKAGE_DESCRIPTION})
include(CPack)

if(BUILD_TESTING)
  set(kivo_install_test ${CMAKE_CURRENT_LIST_DIR}/../tests/install/install_test.sh)
  foreach(check IN ITEMS files man unit package service make-install make-uninstall)
    add_test(NAME install.${check}
             COMMAND sh ${kivo_install_test} ${check} ${CMAKE_BINARY_DIR}
                     ${CMAKE_COMMAND} ${CMAKE_CPACK_COMMAND})
  endforeach()
  # Each install rewrites install_manifest.txt and the staged unit in the build tree.
  set(kivo_install_tests install.files install.man install.unit install.package
                         install.service install.make-install install.make-uninstall)
  set_tests_properties(${kivo_install_tests} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
  set_tests_properties(install.files install.unit install.package install.service
                       install.make-install PROPERTIES RESOURCE_LOCK kivo_install)
  # A copy of the tree, built anew: its own build tree, and the time a release build takes.
  set_tests_properties(install.make-uninstall PROPERTIES TIMEOUT 900)
endif()
