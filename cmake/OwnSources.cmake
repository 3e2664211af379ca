# Flags for the project's own source files only; the framework's module sources are compiled
# inside the same targets and keep the build's plain flags:
# - with TOLVO_WERROR, warnings are errors (the framework is not ours to keep warning-free),
#   and under clang the plug-in's lock annotations are checked;
# - in the tree with the fuzz targets, comparisons are traced for libFuzzer here only: traced in the framework's
#   own sources as well, they slow every input (fuzz_state ran a tenth faster without) and
#   guide the search through code that is not under test (the framework keeps its edge
#   coverage). The framework's inline functions compiled into these objects are left out
#   too (fuzz/framework-inlines.ignore): the linker often keeps that copy for the whole
#   program, and leaving it out made fuzz_state a fifth and fuzz_settings an eighth faster.
function(tolvo_is_own path out)
    string(FIND "${path}/" "${PROJECT_SOURCE_DIR}/" in_source)
    string(FIND "${path}/" "${PROJECT_SOURCE_DIR}/.deps/" in_deps)
    string(FIND "${path}/" "${PROJECT_BINARY_DIR}/" in_binary)
    if(in_source EQUAL 0 AND NOT in_deps EQUAL 0 AND NOT in_binary EQUAL 0)
        set(${out} TRUE PARENT_SCOPE)
    else()
        set(${out} FALSE PARENT_SCOPE)
    endif()
endfunction()

function(tolvo_own_source_flags dir)
    get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
        get_target_property(type ${target} TYPE)
        if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
            continue()
        endif()
        get_target_property(sources ${target} SOURCES)
        get_target_property(source_dir ${target} SOURCE_DIR)
        foreach(source IN LISTS sources)
            if(source MATCHES "^\\$<" OR NOT source MATCHES "\\.(c|cc|cpp|mm)$")
                continue()
            endif()
            get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${source_dir}")
            tolvo_is_own("${path}" own)
            if(own AND TOLVO_WERROR)
                set_property(SOURCE "${path}" DIRECTORY "${source_dir}" APPEND PROPERTY COMPILE_OPTIONS -Werror)
            endif()
            # The plug-in's fields say which lock guards them, and its locks their order; clang
            # checks every access in every build it makes.
            if(own AND CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND path MATCHES "^${PROJECT_SOURCE_DIR}/plugin/")
                set_property(SOURCE "${path}" DIRECTORY "${source_dir}" APPEND PROPERTY COMPILE_OPTIONS
                    -Wthread-safety -Wthread-safety-beta)
            endif()
            if(own AND TOLVO_BUILD_FUZZERS)
                set_property(SOURCE "${path}" DIRECTORY "${source_dir}" APPEND PROPERTY COMPILE_OPTIONS
                    -fsanitize-coverage=trace-cmp "-fsanitize-coverage-ignorelist=${PROJECT_SOURCE_DIR}/fuzz/framework-inlines.ignore")
            endif()
        endforeach()
    endforeach()

    get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
    foreach(subdir IN LISTS subdirs)
        tolvo_is_own("${subdir}" own)
        if(own)
            tolvo_own_source_flags("${subdir}")
        endif()
    endforeach()
endfunction()
