# One library target per source folder. Sources are globbed so that adding a
# file needs no edit here; each folder's CMakeLists names its dependencies.
#
#   zarv_library(<target> DEPS <targets...>)

function(zarv_library target)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src/lib ${CMAKE_SOURCE_DIR}/src/include)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR}/src/lib ${CMAKE_SOURCE_DIR}/src/include)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# Every test source file becomes an executable of its own, so one broken file
# never stops the others from building:
#   zarv_tests(PREFIX <name> DEPS <targets...> [LABELS <labels...>])
# builds test_<name>_<file> for each *.cpp of the calling folder.
# A folder labelled "tsan" also runs under ThreadSanitizer: the sanitizer build
# (ZARV_TSAN_ONLY) defines only those executables.
add_custom_target(zarv_tsan_tests)

function(zarv_tests)
  cmake_parse_arguments(ARG "" "PREFIX" "DEPS;LABELS" ${ARGN})
  if(ZARV_TSAN_ONLY AND NOT "tsan" IN_LIST ARG_LABELS)
    return()
  endif()
  _zarv_test_executables(${ARG_PREFIX} "${ARG_DEPS};zarv_test_support;GTest::gtest_main" "${ARG_LABELS}" "")
endfunction()

# The desktop program's tests: like zarv_tests, but with a main that creates the
# process's one QApplication, and each executable (its test listing included)
# run on a private Xvfb display:
#   zarv_qt_tests(PREFIX <name> DEPS <targets...> [LABELS <labels...>])
function(zarv_qt_tests)
  cmake_parse_arguments(ARG "" "PREFIX" "DEPS;LABELS" ${ARGN})
  if(ZARV_TSAN_ONLY)
    return()
  endif()
  _zarv_test_executables(${ARG_PREFIX} "${ARG_DEPS};zarv_qt_test_support" "${ARG_LABELS}"
    "${CMAKE_SOURCE_DIR}/tests/support/qt/run-under-xvfb")
endfunction()

# test_<prefix>_<file> for each *.cpp of the calling folder, each registered as
# one test that runs the executable whole (all its cases in one process, as the
# agent runs many operations one after another) in a shuffled order whose seed
# it prints (tests/support/run-shuffled), through `runner` when one is given.
function(_zarv_test_executables prefix deps labels runner)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(source IN LISTS sources)
    get_filename_component(stem ${source} NAME_WE)
    set(name test_${prefix}_${stem})
    add_executable(${name} ${source})
    target_link_libraries(${name} PRIVATE ${deps} GTest::gtest GTest::gmock zarv_strict_transaction_guard)
    if(runner)
      set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${runner})
    endif()
    if("tsan" IN_LIST labels)
      add_dependencies(zarv_tsan_tests ${name})
    endif()
    set_target_properties(${name} PROPERTIES ZARV_TEST_RUNNER "${runner}" ZARV_TEST_LABELS "${labels}")
    _zarv_add_shuffled_test(${name} ${name})
  endforeach()
endfunction()

# A case that cannot share its process with the others (it needs a process
# that has done nothing yet, or it ends what the process can do) is written as
# a disabled case, Suite.DISABLED_Name, which the program run whole leaves out,
# and is registered here to run alone in a process of its own. Say why next to
# the call:
#   zarv_test_in_own_process(<test program> <Suite.DISABLED_Name>...)
function(zarv_test_in_own_process program)
  if(NOT TARGET ${program})
    return()
  endif()
  foreach(test_case IN LISTS ARGN)
    _zarv_add_shuffled_test(${program}.${test_case} ${program}
      --gtest_also_run_disabled_tests --gtest_filter=${test_case})
  endforeach()
endfunction()

# One ctest test running `program` (with `arguments`) through run-shuffled and
# the program's runner, with the program's labels.
function(_zarv_add_shuffled_test test_name program)
  get_target_property(runner ${program} ZARV_TEST_RUNNER)
  get_target_property(labels ${program} ZARV_TEST_LABELS)
  add_test(NAME ${test_name}
    COMMAND ${CMAKE_SOURCE_DIR}/tests/support/run-shuffled ${runner} $<TARGET_FILE:${program}> ${ARGN})
  set_tests_properties(${test_name} PROPERTIES TIMEOUT 600)
  if(labels)
    set_tests_properties(${test_name} PROPERTIES LABELS "${labels}")
  endif()
endfunction()

#   zarv_benchmarks(PREFIX <name> DEPS <targets...>): bench_<name>_<file> per *.cpp
function(zarv_benchmarks)
  cmake_parse_arguments(ARG "" "PREFIX" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(source IN LISTS sources)
    get_filename_component(stem ${source} NAME_WE)
    set(name bench_${ARG_PREFIX}_${stem})
    add_executable(${name} ${source})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} zarv_test_support benchmark::benchmark benchmark::benchmark_main)
  endforeach()
endfunction()
