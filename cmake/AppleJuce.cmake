# JUCE for macOS: one upstream release, checked against its archive's hash before use.
# Debian's source tree (scripts/bootstrap) cannot serve here: it has no Audio Unit wrapper.
#
# The hash is the one vcpkg's juce port checks for the same GitHub archive
# (ports/juce/portfile.cmake, version 8.0.7). To move to another release, change both
# lines together and take the new hash from a source that has downloaded the archive.
include(FetchContent)

set(TOLVO_APPLE_JUCE_VERSION "8.0.7")
set(TOLVO_APPLE_JUCE_SHA512
    "ca404d94f8f79d9644f391342807dde279d1d313ef597a5d7fa88760e0459f2639cb98b6523c3ae71b2641357df63353c1f32e9b33dd9f050f5651fba470ec33")

if(NOT TOLVO_APPLE_JUCE_SHA512 MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "cmake/AppleJuce.cmake: no checked hash for JUCE ${TOLVO_APPLE_JUCE_VERSION}")
endif()

# SOURCE_SUBDIR names a folder without a CMakeLists.txt: the archive is only downloaded,
# checked and unpacked here; the top level adds it like any other JUCE tree.
FetchContent_Declare(tolvo_juce
    URL "https://github.com/juce-framework/JUCE/archive/${TOLVO_APPLE_JUCE_VERSION}.tar.gz"
    URL_HASH "SHA512=${TOLVO_APPLE_JUCE_SHA512}"
    DOWNLOAD_EXTRACT_TIMESTAMP TRUE
    SOURCE_SUBDIR tolvo-not-added)
message(STATUS "JUCE ${TOLVO_APPLE_JUCE_VERSION}: upstream release, archive hash checked")
FetchContent_MakeAvailable(tolvo_juce)
set(TOLVO_JUCE_DIR "${tolvo_juce_SOURCE_DIR}")
