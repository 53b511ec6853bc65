# orva_add_tests(<dir> <prefix> <libraries...>)
# Every <dir>/*_test.cpp becomes one test program and one ctest entry named <prefix>.<module>,
# linked with GoogleTest, GoogleMock and the given libraries. A line "// ctest-labels: a b" in a
# test file gives its entry those labels ("threads" runs it under ThreadSanitizer too, "gui"
# marks a test that needs a display). Shared fixtures live in
# <dir>/support/*.cpp and are linked into every program of that folder.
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
    add_test(NAME ${prefix}.${module} COMMAND ${target})
    set_tests_properties(${prefix}.${module} PROPERTIES
      ENVIRONMENT "ORVA_SOURCE_DIR=${CMAKE_SOURCE_DIR};ORVA_BINARY_DIR=${CMAKE_BINARY_DIR}"
      TIMEOUT 600)
    file(STRINGS ${source} label_lines REGEX "^// ctest-labels:")
    if(label_lines)
      list(GET label_lines 0 label_line)
      string(REGEX REPLACE "^// ctest-labels:[ ]*" "" labels "${label_line}")
      string(REPLACE " " ";" labels "${labels}")
      set_tests_properties(${prefix}.${module} PROPERTIES LABELS "${labels}")
    endif()
  endforeach()
endfunction()
