# kestrix_library(NAME [DEPS targets...] [PUBLIC_DEPS targets...])
# One static library per folder from every .cpp in it except the *Test.cpp files.
function(kestrix_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PUBLIC_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "Test\\.cpp$")
  if(NOT sources)
    # A folder whose sources are still being written: no target yet, and no error for the others.
    message(STATUS "${name}: no sources yet, skipped")
    return()
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} Threads::Threads PRIVATE ${ARG_DEPS})
endfunction()

# kestrix_interface(NAME [DEPS targets...])
# A folder of headers only: an interface library that names the folder's place in the build.
function(kestrix_interface name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_library(${name} INTERFACE)
  target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} INTERFACE ${ARG_DEPS})
endfunction()

# kestrix_tests(NAME [THREADED] [DEPS targets...])
# One GoogleTest binary NAME_tests from every *Test.cpp in the folder, registered with CTest.
# THREADED marks the folder's tests for the ThreadSanitizer run.
function(kestrix_tests name)
  cmake_parse_arguments(ARG "THREADED" "" "DEPS" ${ARGN})
  # One label per binary (a list would be split into separate properties); the ThreadSanitizer run
  # selects the labels that end in "_threaded".
  set(labels ${name})
  if(ARG_THREADED)
    set(labels ${name}_threaded)
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*Test.cpp)
  if(NOT tests OR NOT TARGET ${name})
    return()
  endif()
  add_executable(${name}_tests ${tests})
  target_include_directories(${name}_tests PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${labels} ENVIRONMENT "KESTRIX_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
endfunction()
