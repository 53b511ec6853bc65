# orva_add_tests(<dir> <prefix> <libraries...>)
# Every <dir>/*_test.cpp becomes one test program <prefix>_<module>_test, linked with GoogleTest,
# GoogleMock and the given libraries, and each of its cases one ctest entry named
# "<prefix>.<module>:<Suite>.<Case>", so one case runs by name (ctest -R 'Suite.Case') and one
# program by its prefix (ctest -R '^<prefix>.<module>:'). The cases are listed when ctest runs,
# not when the program is built. A line "// ctest-labels: a b" in a test file gives its entries
# those labels ("threads" runs them under ThreadSanitizer too, "gui" marks a test that needs a
# display). Shared fixtures live in <dir>/support/*.cpp and are linked into every program of
# that folder.
#
# With ORVA_TEST_CASES off, each program is one entry "<prefix>.<module>" instead (a case then
# runs with the program's --gtest_filter). The AddressSanitizer build does so: its programs take
# a tenth of a second to start, and a process per case doubled the time of its run.
include(GoogleTest)
option(ORVA_TEST_CASES "One ctest entry per GoogleTest case (off: one per test program)" ON)

# ctest reads the programs' case lists one after another, and asks again every program built since
# its list was made: after a build that is seconds, more under a sanitizer. So before reading them,
# ctest asks every stale program at once (case-lists/<program>.cmake runs the listing GoogleTest's
# own step would); a program that could not list its cases is asked again, and its error
# reported, by GoogleTest's own step.
set(ORVA_CASE_LISTS ${CMAKE_BINARY_DIR}/case-lists)
if(ORVA_TESTS AND ORVA_TEST_CASES)
  file(MAKE_DIRECTORY ${ORVA_CASE_LISTS})
  file(WRITE ${CMAKE_BINARY_DIR}/list-cases.cmake
    "set(orva_stale_lists \"\")\n"
    "set(orva_stale_cases \"\")\n"
    "file(GLOB lists [==[${ORVA_CASE_LISTS}/*.cmake]==])\n"
    "foreach(list \${lists})\n"
    "  include(\"\${list}\")\n"
    "endforeach()\n"
    "if(orva_stale_lists)\n"
    "  string(REPLACE \";\" \"\\n\" lines \"\${orva_stale_lists}\")\n"
    "  file(WRITE [==[${ORVA_CASE_LISTS}/stale.txt]==] \"\${lines}\\n\")\n"
    "  cmake_host_system_information(RESULT cores QUERY NUMBER_OF_LOGICAL_CORES)\n"
    "  execute_process(COMMAND xargs -P \${cores} -n 1 [==[${CMAKE_COMMAND}]==] -P\n"
    "    INPUT_FILE [==[${ORVA_CASE_LISTS}/stale.txt]==] OUTPUT_QUIET ERROR_QUIET)\n"
    "  # A list that came out empty is made again by GoogleTest's own step, which reports a failure.\n"
    "  foreach(cases \${orva_stale_cases})\n"
    "    if(EXISTS \"\${cases}\")\n"
    "      file(STRINGS \"\${cases}\" added REGEX \"^add_test\" LIMIT_COUNT 1)\n"
    "      if(NOT added)\n"
    "        file(REMOVE \"\${cases}\")\n"
    "      endif()\n"
    "    endif()\n"
    "  endforeach()\n"
    "endif()\n")
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_BINARY_DIR}/list-cases.cmake)
endif()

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
    if(NOT ORVA_TEST_CASES)
      add_test(NAME ${prefix}.${module} COMMAND ${target})
      set_tests_properties(${prefix}.${module} PROPERTIES
        ENVIRONMENT "ORVA_SOURCE_DIR=${CMAKE_SOURCE_DIR};ORVA_BINARY_DIR=${CMAKE_BINARY_DIR}"
        TIMEOUT 600 LABELS "${labels}")
      continue()
    endif()
    gtest_discover_tests(${target}
      TEST_PREFIX "${prefix}.${module}:"
      NO_PRETTY_TYPES NO_PRETTY_VALUES
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      TEST_LIST ${target}_cases)

    # The same listing, for ctest to run for all programs at once (see list-cases.cmake above).
    get_property(counter TARGET ${target} PROPERTY CTEST_DISCOVERED_TEST_COUNTER)
    set(base "${CMAKE_CURRENT_BINARY_DIR}/${target}[${counter}]")
    string(CONCAT listing
      "set(TEST_EXECUTABLE [==[$<TARGET_FILE:${target}>]==])\n"
      "set(TEST_WORKING_DIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])\n"
      "set(TEST_PREFIX [==[${prefix}.${module}:]==])\n"
      "set(NO_PRETTY_TYPES TRUE)\n"
      "set(NO_PRETTY_VALUES TRUE)\n"
      "set(TEST_LIST [==[${target}_cases]==])\n"
      "set(CTEST_FILE [==[${base}_tests.cmake]==])\n"
      "set(TEST_DISCOVERY_TIMEOUT 60)\n"
      "if(EXISTS \"\${TEST_EXECUTABLE}\" AND (NOT EXISTS \"\${CTEST_FILE}\" OR\n"
      "   NOT \"\${CTEST_FILE}\" IS_NEWER_THAN \"\${TEST_EXECUTABLE}\" OR\n"
      "   NOT \"\${CTEST_FILE}\" IS_NEWER_THAN [==[${base}_include.cmake]==]))\n"
      "  if(CMAKE_SCRIPT_MODE_FILE)\n"
      "    include([==[${_GOOGLETEST_DISCOVER_TESTS_SCRIPT}]==])\n"
      "  else()\n"
      "    list(APPEND orva_stale_lists \"\${CMAKE_CURRENT_LIST_FILE}\")\n"
      "    list(APPEND orva_stale_cases \"\${CTEST_FILE}\")\n"
      "  endif()\n"
      "endif()\n")
    file(GENERATE OUTPUT ${ORVA_CASE_LISTS}/${target}.cmake CONTENT "${listing}")

    # The cases' properties are set by a script of our own that ctest reads after the list: the
    # discovery's own PROPERTIES cannot carry a value that is a list (two variables, two labels).
    # A built program that lists no case stops the run: its tests would be missing unseen.
    set(properties_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_properties.cmake)
    string(CONCAT properties
      "if(${target}_cases)\n"
      "  set_tests_properties(\${${target}_cases} PROPERTIES\n"
      "    ENVIRONMENT [==[ORVA_SOURCE_DIR=${CMAKE_SOURCE_DIR};ORVA_BINARY_DIR=${CMAKE_BINARY_DIR}]==]\n"
      "    TIMEOUT 600 LABELS [==[${labels}]==])\n"
      "elseif(EXISTS [==[$<TARGET_FILE:${target}>]==])\n"
      "  message(FATAL_ERROR \"${target} listed no test cases\")\n"
      "endif()\n")
    file(GENERATE OUTPUT ${properties_file} CONTENT "${properties}")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${properties_file})
  endforeach()
endfunction()
