# captcha_library(NAME DEPS dep...)
#
# Declares the library of one subsystem folder: every .cc file of the folder
# except *_test.cc is a source; every *_test.cc becomes part of one GoogleTest
# executable NAME_test, registered with CTest. Sources are globbed so that
# adding a file needs no CMake edit.
function(captcha_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY CAPTCHA_LIBS ${name})
  if(tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name}_test PRIVATE
      CAPTCHA_SOURCE_DIR="${CMAKE_SOURCE_DIR}" CAPTCHA_BUILD_DIR="${CMAKE_BINARY_DIR}")
    gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "CAPTCHA_BUILD_DIR=${CMAKE_BINARY_DIR}")
  endif()
endfunction()

# captcha_all_libs(VAR): every subsystem library declared so far.
function(captcha_all_libs var)
  get_property(libs GLOBAL PROPERTY CAPTCHA_LIBS)
  set(${var} ${libs} PARENT_SCOPE)
endfunction()
