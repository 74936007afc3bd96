find_package(GTest REQUIRED)
include(GoogleTest)

# vorpel_add_test(name source... [LIBS lib...]): one GoogleTest executable registered with CTest.
function(vorpel_add_test name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  add_executable(${name} ${ARG_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main vorpel_warnings ${ARG_LIBS})
  target_compile_definitions(${name} PRIVATE VORPEL_TESTDATA_DIR="${PROJECT_SOURCE_DIR}/testdata")
  # A test that hangs fails after ten minutes instead of holding up the whole run.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endfunction()
