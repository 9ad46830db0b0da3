# vn_add_gtests(PREFIX <name> [NO_GTEST_MAIN] [WHOLE_PROGRAM] LIBS <libs...>)
# Every test_*.cpp in the calling directory becomes one GoogleTest program
# named <prefix>_<file stem>, linked with gtest_main (unless NO_GTEST_MAIN: a library in LIBS brings main) and the given libraries,
# and its cases are registered with CTest one by one (WHOLE_PROGRAM: the
# program is one CTest test, for programs whose start-up is costly).
include(GoogleTest)
find_package(GTest REQUIRED)

function(vn_add_gtests)
  cmake_parse_arguments(ARG "NO_GTEST_MAIN;WHOLE_PROGRAM" "PREFIX" "LIBS" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/test_*.cpp")
  foreach(src IN LISTS test_sources)
    get_filename_component(stem "${src}" NAME_WE)
    set(target "${ARG_PREFIX}_${stem}")
    add_executable(${target} "${src}")
    if(ARG_NO_GTEST_MAIN)
      target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest)
    else()
      target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
    endif()
    if(ARG_WHOLE_PROGRAM)
      add_test(NAME ${target} COMMAND ${target})
      set_tests_properties(${target} PROPERTIES TIMEOUT 300)
    else()
      gtest_discover_tests(${target}
        DISCOVERY_TIMEOUT 60
        PROPERTIES TIMEOUT 300)
    endif()
  endforeach()
endfunction()
