# What kivo's sources build against, found and defined in one place for the program's build and
# for the fuzz build (a project of its own), so that the fuzz targets run the code that ships.
# kivo_dependencies: what every build of src/ compiles and links with.

find_package(Threads REQUIRED)

# Unicode character categories, for quoting values in messages.
find_path(UTF8PROC_INCLUDE_DIR utf8proc.h REQUIRED)
find_library(UTF8PROC_LIBRARY utf8proc REQUIRED)

add_library(kivo_dependencies INTERFACE)
target_include_directories(kivo_dependencies INTERFACE ${UTF8PROC_INCLUDE_DIR})
target_link_libraries(kivo_dependencies INTERFACE Threads::Threads ${UTF8PROC_LIBRARY})
