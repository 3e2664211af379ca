# Removes the empty maintainer e-mail ("foaf:mbox <> ;") from an LV2 bundle's metadata.
# usage: cmake -Dbundle=<path to the .lv2 folder> -P DropEmptyMbox.cmake
file(GLOB ttls "${bundle}/*.ttl")
if(NOT ttls)
    message(FATAL_ERROR "DropEmptyMbox: no .ttl files in ${bundle}")
endif()
foreach(ttl IN LISTS ttls)
    file(READ "${ttl}" text)
    string(REGEX REPLACE "\n[ \t]*foaf:mbox <> ;[ \t]*" "" cleaned "${text}")
    if(NOT cleaned STREQUAL text)
        file(WRITE "${ttl}" "${cleaned}")
    endif()
endforeach()
