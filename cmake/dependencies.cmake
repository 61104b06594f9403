# What kivo's sources build against, found and defined in one place for the program's build and
# for the fuzz build (a project of its own), so that the fuzz targets run the code that ships.
# kivo_dependencies: the libraries and the definitions every build of src/ compiles with.

find_package(Threads REQUIRED)

# Asio's buffer types as of this Boost. scripts/setup reads the minimum from the next line.
set(kivo_boost_minimum 1.81)
find_package(Boost QUIET CONFIG)
if(NOT Boost_FOUND OR Boost_VERSION VERSION_LESS kivo_boost_minimum)
  set(kivo_boost_found none)
  if(Boost_FOUND)
    set(kivo_boost_found ${Boost_VERSION})
  endif()
  # Short enough for CMake to print on one line.
  message(FATAL_ERROR
          "kivo needs Boost ${kivo_boost_minimum} or later, found ${kivo_boost_found}: run ./scripts/setup")
endif()

# Unicode character categories, for quoting values in messages.
find_path(UTF8PROC_INCLUDE_DIR utf8proc.h REQUIRED)
find_library(UTF8PROC_LIBRARY utf8proc REQUIRED)

add_library(kivo_dependencies INTERFACE)
target_compile_definitions(kivo_dependencies INTERFACE BOOST_ASIO_NO_DEPRECATED)
target_include_directories(kivo_dependencies INTERFACE ${UTF8PROC_INCLUDE_DIR})
target_link_libraries(kivo_dependencies INTERFACE Boost::headers Threads::Threads ${UTF8PROC_LIBRARY})
