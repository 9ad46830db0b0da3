# vn_add_gtests(PREFIX <name> [NO_GTEST_MAIN] LIBS <libs...>)
# Every test_*.cpp in the calling directory becomes one GoogleTest program
# named <prefix>_<file stem>, linked with gtest_main (unless NO_GTEST_MAIN: a
# library in LIBS brings main) and the given libraries. Each program is one
# CTest test: under the sanitizers a process start costs more than most
# cases, so cases are not run one process each. A program that takes much
# longer than the others can be split into CTest tests of a few cases each:
# set VN_GTEST_SPLIT_<program> first to a list of <name>=<gtest filter>
# ending in one plain <name>, which runs every case that the filters leave,
# so that no case is lost to a filter. The tests are <program>_<name>.
find_package(GTest REQUIRED)

# Compile options for the test programs alone, after the build type's. The
# 32-bit x86 build takes "-O0;-g0" (scripts/test-i386.sh): compiling the
# test programs is three quarters of that build, unoptimised it takes half
# as long, and their longer run under qemu-i386 costs less than that saves
# (the libraries stay optimised).
set(VN_TEST_COMPILE_OPTIONS "" CACHE STRING "Extra compile options of the test programs")

function(vn_add_gtests)
  cmake_parse_arguments(ARG "NO_GTEST_MAIN" "PREFIX" "LIBS" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/test_*.cpp")
  foreach(src IN LISTS test_sources)
    get_filename_component(stem "${src}" NAME_WE)
    set(target "${ARG_PREFIX}_${stem}")
    add_executable(${target} "${src}")
    target_compile_options(${target} PRIVATE ${VN_TEST_COMPILE_OPTIONS})
    if(ARG_NO_GTEST_MAIN)
      target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest)
    else()
      target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
    endif()
    if(DEFINED VN_GTEST_SPLIT_${target})
      set(taken "")
      foreach(part IN LISTS VN_GTEST_SPLIT_${target})
        if(part MATCHES "^([^=]+)=(.+)$")
          set(name "${CMAKE_MATCH_1}")
          set(filter "${CMAKE_MATCH_2}")
          list(APPEND taken "${filter}")
        else()
          set(name "${part}")
          list(JOIN taken ":" filter)
          set(filter "-${filter}")
        endif()
        add_test(NAME ${target}_${name} COMMAND ${target} --gtest_filter=${filter})
        set_tests_properties(${target}_${name} PROPERTIES TIMEOUT 600)
      endforeach()
    else()
      add_test(NAME ${target} COMMAND ${target})
      set_tests_properties(${target} PROPERTIES TIMEOUT 600)
    endif()
  endforeach()
endfunction()
