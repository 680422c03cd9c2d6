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

include(GoogleTest)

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
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(source IN LISTS sources)
    get_filename_component(stem ${source} NAME_WE)
    set(name test_${ARG_PREFIX}_${stem})
    add_executable(${name} ${source})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} zarv_test_support GTest::gtest GTest::gmock GTest::gtest_main)
    if("tsan" IN_LIST ARG_LABELS)
      add_dependencies(zarv_tsan_tests ${name})
    endif()
    set(properties TIMEOUT 300)
    if(ARG_LABELS)
      list(APPEND properties LABELS "${ARG_LABELS}")
    endif()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES ${properties})
  endforeach()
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
