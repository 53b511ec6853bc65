# orva_add_tests(<dir> <prefix> <libraries...>)
# Every <dir>/*_test.cpp becomes one test program <prefix>_<module>_test, linked with GoogleTest,
# GoogleMock and the given libraries, and each of its cases one ctest entry named
# "<prefix>.<module>:<Suite>.<Case>", so one case runs by name (ctest -R 'Suite.Case') and one
# program by its prefix (ctest -R '^<prefix>.<module>:'). The cases are listed when ctest runs,
# not when the program is built. A line "// ctest-labels: a b" in a test file gives its entries
# those labels ("threads" runs them under ThreadSanitizer too, "gui" marks a test that needs a
# display). Shared fixtures live in <dir>/support/*.cpp and are linked into every program of
# that folder.
include(GoogleTest)

function(orva_add_tests dir prefix)
  if(NOT ORVA_TESTS)
    return()
  endif()
  file(GLOB support_sources CONFIGURE_DEPENDS ${dir}/support/*.cpp)
  set(support_target "")
  if(support_sources)
    set(support_target ${prefix}_test_support)
    add_library(${support_target} STATIC ${support_sources})
    target_include_directories(${support_target} PUBLIC ${dir})
    target_link_libraries(${support_target} PUBLIC ${ARGN} GTest::gtest GTest::gmock)
  endif()
  file(GLOB test_sources CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  foreach(source ${test_sources})
    get_filename_component(name ${source} NAME_WE)
    string(REGEX REPLACE "_test$" "" module ${name})
    set(target ${prefix}_${name})
    add_executable(${target} ${source})
    target_include_directories(${target} PRIVATE ${dir})
    target_link_libraries(${target} PRIVATE ${support_target} ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main)
    set(labels "")
    file(STRINGS ${source} label_lines REGEX "^// ctest-labels:")
    if(label_lines)
      list(GET label_lines 0 label_line)
      string(REGEX REPLACE "^// ctest-labels:[ ]*" "" labels "${label_line}")
      string(REPLACE " " ";" labels "${labels}")
    endif()
    gtest_discover_tests(${target}
      TEST_PREFIX "${prefix}.${module}:"
      NO_PRETTY_TYPES NO_PRETTY_VALUES
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      TEST_LIST ${target}_cases)
    # The cases' properties are set by a script of our own that ctest reads after the list: the
    # discovery's own PROPERTIES cannot carry a value that is a list (two variables, two labels).
    set(properties_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_properties.cmake)
    file(WRITE ${properties_file}
      "if(${target}_cases)\n"
      "  set_tests_properties(\${${target}_cases} PROPERTIES\n"
      "    ENVIRONMENT [==[ORVA_SOURCE_DIR=${CMAKE_SOURCE_DIR};ORVA_BINARY_DIR=${CMAKE_BINARY_DIR}]==]\n"
      "    TIMEOUT 600 LABELS [==[${labels}]==])\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${properties_file})
  endforeach()
endfunction()
