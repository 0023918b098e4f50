# Shared build rules: warnings, sanitizers, and the helpers every folder uses.

add_compile_options(-Wall -Wextra)
if(MORV_SANITIZE)
  add_compile_options(-fsanitize=${MORV_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=${MORV_SANITIZE})
endif()
# The lock annotations (lib/thread/thread_annotations.h) are checked by clang.
if(MORV_THREAD_SAFETY AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_compile_options(-Wthread-safety)
endif()

# Release, build level and build date of the -v line.
string(TIMESTAMP MORV_BUILD_DATE "%Y/%m/%d")
set(MORV_RELEASE "2.3.4.0" CACHE STRING "release shown by -v")
set(MORV_BUILD_LEVEL "rmor0001" CACHE STRING "build level shown by -v")

# morv_folder_library(<target> [STATIC] [LIBS <deps>...])
# One library per folder, from every .cc in it that is not a test, a fuzzer,
# a benchmark or a main. A folder of headers only gets an INTERFACE target,
# unless STATIC is given (the parts of libmvrapi, which link each other).
function(morv_folder_library target)
  cmake_parse_arguments(ARG "STATIC" "" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(FILTER srcs EXCLUDE REGEX "(_test|_fuzz|_bench|/main)\\.cc$")
  if(NOT srcs AND ARG_STATIC)
    set(empty ${CMAKE_CURRENT_BINARY_DIR}/${target}_empty.cc)
    file(WRITE ${empty} "// no sources yet\n")
    set(srcs ${empty})
  endif()
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_link_libraries(${target} PUBLIC ${ARG_LIBS})
  else()
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE ${ARG_LIBS})
  endif()
endfunction()

# morv_add_test(<name> SOURCES <files>... [LIBS <deps>...] [LABEL <label>]
#               [RESOURCE_LOCK <name>])
# One test program, every case registered with CTest by name, under one
# label: "unit" (the default), "unit_tsan" for what CI also runs under
# ThreadSanitizer (ctest -L matches a pattern, so -L unit selects both),
# "integration", or "integration_asan" for the integration tests that CI
# also runs under AddressSanitizer (LABELS integration asan): programs that
# leak or overrun at exit then fail them. Cases of tests that share a
# RESOURCE_LOCK (a fixed display, say) never run at the same time.
function(morv_add_test name)
  cmake_parse_arguments(ARG "" "LABEL;RESOURCE_LOCK" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main pthread)
  set(label unit)
  if(ARG_LABEL)
    set(label ${ARG_LABEL})
  elseif("integration" IN_LIST ARG_LABELS AND "asan" IN_LIST ARG_LABELS)
    set(label integration_asan)
  elseif("integration" IN_LIST ARG_LABELS)
    set(label integration)
  elseif("tsan" IN_LIST ARG_LABELS)
    set(label unit_tsan)
  endif()
  set(lock)
  if(ARG_RESOURCE_LOCK)
    set(lock RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${label} TIMEOUT 300 ${lock})
endfunction()

# morv_folder_tests([LIBS <deps>...] [TSAN <test names>...] [ALL_TSAN])
# A test program for every <name>_test.cc of the folder; the names after
# TSAN, or with ALL_TSAN every one, also run under ThreadSanitizer.
function(morv_folder_tests)
  cmake_parse_arguments(ARG "ALL_TSAN" "" "LIBS;TSAN;LABELS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  foreach(t IN LISTS tests)
    get_filename_component(n ${t} NAME_WE)
    set(labels ${ARG_LABELS})
    if(ARG_ALL_TSAN OR n IN_LIST ARG_TSAN)
      list(APPEND labels tsan)
    endif()
    morv_add_test(${n} SOURCES ${t} LIBS ${ARG_LIBS} LABELS ${labels})
  endforeach()
endfunction()

# morv_add_fuzzer(<name> SOURCES <files>... [LIBS <deps>...])
# Built only with MORV_FUZZ (clang); scripts/test.sh runs each for a bounded time.
function(morv_add_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(MORV_FUZZ)
    add_executable(${name} ${ARG_SOURCES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
    set_property(GLOBAL APPEND PROPERTY MORV_FUZZERS ${name})
  endif()
endfunction()

# morv_lean_program(<target> [SECTIONS <libs>...])
# A program whose start-up time and resident pages matter (the daemon at
# rest, a command started again and again): it takes the C++ runtime and the
# XDR routines from their archives (only the parts it calls, and no Kerberos
# or GSS libraries behind the XDR library), packs its relative relocations,
# and leaves out of its link the code of the SECTIONS libraries it never
# calls (they keep each function and object in a section of its own). A
# sanitizer build keeps both shared: its run-time library intercepts the XDR
# routines and forwards each call to the shared library's.
function(morv_lean_program target)
  cmake_parse_arguments(ARG "" "" "SECTIONS" ${ARGN})
  if(NOT MORV_SANITIZE)
    set_target_properties(${target} PROPERTIES MORV_STATIC_XDR ON)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
  foreach(lib IN LISTS ARG_SECTIONS)
    target_compile_options(${lib} PRIVATE -ffunction-sections -fdata-sections)
  endforeach()
  target_link_options(${target} PRIVATE "LINKER:--gc-sections")
  include(CheckLinkerFlag)
  check_linker_flag(CXX "LINKER:-z,pack-relative-relocs" MORV_LINKER_PACKS_RELOCS)
  if(MORV_LINKER_PACKS_RELOCS)
    target_link_options(${target} PRIVATE "LINKER:-z,pack-relative-relocs")
  endif()
endfunction()
