# Helpers shared by every package's CMakeLists.txt.
#
#   vellicor_library(<name> SOURCES <.cc...> [DEPS <targets...>])
#       a static library; its directory's parent is on the include path, so headers are
#       included by repository path ("pkg/merrors/error.h").
#   vellicor_test(<name> SOURCES <.cc...> [DEPS <targets...>] [LABELS <labels...>])
#       a GoogleTest executable registered with CTest (gtest_main linked in).
#   vellicor_bench(<name> SOURCES <.cc...> [DEPS <targets...>])
#       a benchmark, built only by the `bench` target (make bench), never by make test.
#   vellicor_fuzz(<name> SOURCES <.cc...> [DEPS <targets...>] [CORPUS <directory>])
#       a libFuzzer target, defined only in fuzz builds (make fuzz), and a CTest test (label
#       fuzz) that runs it for $FUZZ_SECONDS (30) from its seed corpus (a directory beside it,
#       by default <name>_corpus) through scripts/run-fuzz (make fuzz-ci).

# A target's sources compile in batches of VELLICOR_UNITY_BATCH, each batch one translation unit:
# every source pays the tree's headers again otherwise (and a test's GoogleTest's), which came to
# about half of a cold build. Names a source keeps to itself (an anonymous namespace, static) then
# share one scope with the rest of its batch, so two sources of one target must not both define one.
option(VELLICOR_UNITY_LIBS "Compile each library's sources in batches" ON)
option(VELLICOR_UNITY_TESTS "Compile each test executable's sources in batches" ON)
set(VELLICOR_UNITY_BATCH 8 CACHE STRING "Sources in one batch of a batched target")
# A test executable's own sources at -Og in the optimised builds: g++ takes about twice as long
# over a test batch at -O2 (mhttp_test's first: 94 s of CPU against 47 s, parsing alone 16 s), for
# code that runs once per test. The libraries under test keep the build's level, so what the tests
# exercise is what ships. Debug builds stay at -O0. clang's -Og is its -O1, which under ASan and
# UBSan still cost a test batch three times its -O0 (pbservice_test's first: 120 s at -O2, 80-98 s
# at -O1, 31 s at -O0), so clang takes -O0.
option(VELLICOR_TEST_OPTIMIZE "Compile test executables' own sources at -Og in optimised builds" ON)

# Compiles `target`'s sources in batches.
function(vellicor_batch target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON
    UNITY_BUILD_BATCH_SIZE ${VELLICOR_UNITY_BATCH})
  # g++ reads the sources of a batch as headers of the batch's file, and warns when a class of
  # one has a member whose type is in the anonymous namespace: in a header, every source that
  # included it would hold a different class of that name. A batched source is compiled once, in
  # one batch, so its class has one definition and the warning does not apply; the unbatched
  # builds (-DVELLICOR_UNITY_LIBS=OFF -DVELLICOR_UNITY_TESTS=OFF) still report it for headers.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

add_custom_target(bench)
add_custom_target(fuzz)

function(vellicor_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_include_directories(${name} SYSTEM PUBLIC ${CMAKE_BINARY_DIR}/gen)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  if(VELLICOR_UNITY_LIBS)
    vellicor_batch(${name})
  endif()
endfunction()

function(vellicor_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_include_directories(${name} SYSTEM PRIVATE ${CMAKE_BINARY_DIR}/gen)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  if(VELLICOR_UNITY_TESTS)
    vellicor_batch(${name})
  endif()
  if(VELLICOR_TEST_OPTIMIZE)
    # After the build type's -O2 on the command line (target options follow
    # CMAKE_CXX_FLAGS_<CONFIG>), so it is the level that counts.
    target_compile_options(${name} PRIVATE
      $<$<CONFIG:RelWithDebInfo,Release>:$<IF:$<CXX_COMPILER_ID:Clang>,-O0,-Og>>)
  endif()
  set(props "")
  if(ARG_LABELS)
    set(props PROPERTIES LABELS "${ARG_LABELS}")
  endif()
  # The target name leads each test name, so that `ctest -R <package>_test` picks a package.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_PREFIX "${name}."
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} ${props})
endfunction()

function(vellicor_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_include_directories(${name} SYSTEM PRIVATE ${CMAKE_BINARY_DIR}/gen)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} Threads::Threads)
  add_dependencies(bench ${name})
endfunction()

function(vellicor_fuzz name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  if(NOT VELLICOR_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_include_directories(${name} SYSTEM PRIVATE ${CMAKE_BINARY_DIR}/gen)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} Threads::Threads)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  add_dependencies(fuzz ${name})
  if(NOT ARG_CORPUS)
    set(ARG_CORPUS ${name}_corpus)
  endif()
  add_test(NAME ${name}
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/run-fuzz $<TARGET_FILE:${name}>
      ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_CORPUS})
  set_tests_properties(${name} PROPERTIES LABELS fuzz)
endfunction()
