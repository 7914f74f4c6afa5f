# Shared build settings for the project's own targets.

add_library(tandemdesk_warnings INTERFACE)
target_compile_options(tandemdesk_warnings INTERFACE -Wall -Wextra -Wpedantic
  -Wno-missing-field-initializers $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local>)
# g++ 12 misreads asio's coroutine-frame allocator as a new/delete mismatch once the frame
# functions are inlined (fixed in g++ 13).
target_compile_options(tandemdesk_warnings INTERFACE
  $<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>:-Wno-mismatched-new-delete>)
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
  cmake_parse_arguments(L "" "EXCLUDE" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(L_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${L_EXCLUDE}")
  endif()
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

# Clang builds parse the heaviest headers (the core's state with asio and the coroutine kit; gtest
# for the tests) once into a precompiled header, and compile the header's inline and template
# code once into an object of its own (-fpch-codegen) instead of once per file: most of a
# sanitizer build's time in the core's files and its tests.
#   td_pch(<name> LINK <libs…> HEADERS <headers…>)  makes the header (target <name>);
#   td_use_pch(<target> <name>)                      builds <target>'s files with it.
# The header has a target of its own: built inside an executable, its code object would
# have to come before the executable's own files and after its header at once.
option(TANDEMDESK_TEST_PCH "Precompile the heaviest headers (clang)" ON)
set(TD_TEST_PCH_ON OFF)
if(TANDEMDESK_TEST_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND NOT TANDEMDESK_FUZZ)
  set(TD_TEST_PCH_ON ON)
endif()
function(td_pch name)
  cmake_parse_arguments(P "" "" "LINK;HEADERS" ${ARGN})
  if(NOT TD_TEST_PCH_ON)
    return()
  endif()
  add_library(${name} OBJECT ${PROJECT_SOURCE_DIR}/tests/support/empty.cpp)
  target_link_libraries(${name} PRIVATE ${P_LINK})
  # No timestamp in the header, so that the compiler cache can reuse what was built with it.
  target_compile_options(${name} PRIVATE -fpch-codegen -Xclang -fno-pch-timestamp)
  target_precompile_headers(${name} PRIVATE ${P_HEADERS})
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${name}.dir)
  set(code ${dir}/cmake_pch_code.o)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" config)
  separate_arguments(flags UNIX_COMMAND "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${config}}")
  add_custom_command(OUTPUT ${code}
    COMMAND ${CMAKE_CXX_COMPILER} ${flags} ${CMAKE_CXX${CMAKE_CXX_STANDARD}_STANDARD_COMPILE_OPTION}
      -ffunction-sections -c ${dir}/cmake_pch.hxx.pch -o ${code}
    DEPENDS ${name} ${dir}/cmake_pch.hxx.pch
    COMMENT "Compiling the code of the precompiled header ${name}" VERBATIM)
  add_custom_target(${name}_code DEPENDS ${code})
  set_target_properties(${name} PROPERTIES TD_PCH_CODE ${code})
endfunction()
function(td_use_pch target name)
  cmake_parse_arguments(P "" "ONLY_IF_INCLUDING" "" ${ARGN})
  if(NOT TD_TEST_PCH_ON)
    return()
  endif()
  target_compile_options(${target} PRIVATE -fpch-codegen)
  target_precompile_headers(${target} REUSE_FROM ${name})
  # A file whose includes match none of ONLY_IF_INCLUDING (a regular expression over the
  # quoted include paths) is left as it is: names the header brings in could change what its
  # code means.
  if(P_ONLY_IF_INCLUDING)
    get_target_property(sources ${target} SOURCES)
    foreach(src ${sources})
      if(src MATCHES "\\.cpp$")
        file(READ ${src} text)
        if(NOT text MATCHES "#include \"(${P_ONLY_IF_INCLUDING})\"")
          set_source_files_properties(${src} TARGET_DIRECTORY ${target} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
        endif()
      endif()
    endforeach()
  endif()
  get_target_property(code ${name} TD_PCH_CODE)
  add_dependencies(${target} ${name}_code)
  get_target_property(type ${target} TYPE)
  # The object holds every inline function of the headers, some calling what the libraries
  # they come with do not export (gtest's char8_t printers, libstdc++'s path internals): unused
  # ones are dropped at link.
  if(type STREQUAL "STATIC_LIBRARY")
    # A member of the archive: linked in where the library's files call its code, and its
    # own calls resolve against the libraries that follow.
    target_sources(${target} PRIVATE ${code})
    target_link_options(${target} INTERFACE -Wl,--gc-sections)
  else()
    target_link_libraries(${target} PRIVATE ${code})
    target_link_options(${target} PRIVATE -Wl,--gc-sections)
  endif()
endfunction()

# td_target_pch(<target> <headers…>): a precompiled header of <target>'s own, for the clang
# builds; for targets whose files all include those headers anyway (Qt, gtest).
function(td_target_pch target)
  if(NOT TD_TEST_PCH_ON)
    return()
  endif()
  target_precompile_headers(${target} PRIVATE ${ARGN})
  # No timestamp in the header, so that the compiler cache can reuse what was built with it.
  target_compile_options(${target} PRIVATE -Xclang -fno-pch-timestamp)
endfunction()

# td_unity(<target>… [LOCAL <name>…] [ALONE <file>…]): a cold build compiles each target's files a
# batch at a time (a unity build), so the headers, and the templates that all of them use, are
# parsed, instantiated and instrumented once per batch instead of once per file: a third of the
# time. Batches are fixed by each file's place in the target's list, so a file left out does not
# move the others into new company. Files that skip the precompiled header are batched among
# themselves, without it (its names could change what their code means). The LOCAL names, which
# many files define for themselves (the log target), are renamed per file inside a batch; the
# ALONE files (other file-local names of theirs clash with another file's) compile alone. Off by
# default, where touching one file would rebuild its whole batch; the CI presets turn it on.
option(TANDEMDESK_UNITY "Compile the layers' and the test programs' files in batches (unity build)" OFF)
set(TANDEMDESK_UNITY_BATCH 8 CACHE STRING "Files per batch of a unity build")
function(td_unity)
  cmake_parse_arguments(U "" "" "LOCAL;ALONE" ${ARGN})
  if(NOT TANDEMDESK_UNITY)
    return()
  endif()
  list(TRANSFORM U_ALONE PREPEND ${PROJECT_SOURCE_DIR}/)
  set(before "")
  set(after "")
  if(U_LOCAL)
    set(before "#ifndef TD_UNITY_LOCAL\n#define TD_UNITY_JOIN(a, b) a##_##b\n#define TD_UNITY_NAME(a, b) TD_UNITY_JOIN(a, b)\n#define TD_UNITY_LOCAL(name) TD_UNITY_NAME(name, TD_UNITY_ID)\n#endif\n")
    foreach(name ${U_LOCAL})
      string(APPEND before "#define ${name} TD_UNITY_LOCAL(${name})\n")
      string(APPEND after "#undef ${name}\n")
    endforeach()
  endif()
  foreach(target ${U_UNPARSED_ARGUMENTS})
    if(NOT TARGET ${target})
      continue()
    endif()
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP
      UNITY_BUILD_UNIQUE_ID TD_UNITY_ID UNITY_BUILD_CODE_BEFORE_INCLUDE "${before}"
      UNITY_BUILD_CODE_AFTER_INCLUDE "${after}")
    get_target_property(sources ${target} SOURCES)
    get_target_property(dir ${target} BINARY_DIR)
    set(index_batch 0)
    set(index_nopch 0)
    foreach(src ${sources})
      if(NOT src MATCHES "\\.cpp$")
        continue()
      endif()
      get_source_file_property(skip_pch ${src} TARGET_DIRECTORY ${target} SKIP_PRECOMPILE_HEADERS)
      set(kind batch)
      if(skip_pch)
        set(kind nopch)
      endif()
      math(EXPR number "${index_${kind}} / ${TANDEMDESK_UNITY_BATCH}")
      math(EXPR index_${kind} "${index_${kind}} + 1")
      if(src IN_LIST U_ALONE)
        continue()
      endif()
      set(group ${kind}_${number})
      if(skip_pch)
        set_source_files_properties(${dir}/CMakeFiles/${target}.dir/Unity/unity_${group}_cxx.cxx
          TARGET_DIRECTORY ${target} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
      endif()
      set_source_files_properties(${src} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP ${group})
    endforeach()
  endforeach()
endfunction()
