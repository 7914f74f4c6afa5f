# Shared build settings for the project's own targets.

add_library(tandemdesk_warnings INTERFACE)
target_compile_options(tandemdesk_warnings INTERFACE -Wall -Wextra -Wpedantic
  -Wno-missing-field-initializers $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local>)
if(TANDEMDESK_WERROR)
  target_compile_options(tandemdesk_warnings INTERFACE -Werror)
endif()

# Test code (the test executables, the test peers and their helpers) needs neither -O2 nor full
# debug info, and those two are most of what a cold build spends on it; line tables still give
# sanitizer and crash reports their file:line. The code under test keeps the build type's flags.
# Empty the variable for a fully optimised test build.
set(TANDEMDESK_TEST_CXX_FLAGS "-Og;-g1" CACHE STRING "Extra compile flags for test code in optimised builds")
add_library(tandemdesk_test_code INTERFACE)
target_compile_options(tandemdesk_test_code INTERFACE
  "$<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:${TANDEMDESK_TEST_CXX_FLAGS}>")

# asio standalone, without deprecated interfaces.
add_library(tandemdesk_asio INTERFACE)
target_compile_definitions(tandemdesk_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(tandemdesk_asio INTERFACE Threads::Threads)

# td_layer(<target> DEPS <libs…>): one static library per source folder, from the
# .cpp files in it (recursively). A folder that has no code yet gives an interface
# library, so layers above can already name it.
function(td_layer target)
  cmake_parse_arguments(L "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${L_DEPS} PRIVATE tandemdesk_warnings)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${L_DEPS})
  endif()
endfunction()
