# qv_test(NAME <name> SOURCES <files...> LIBS <targets...> LABELS <labels...> [TIMEOUT s])
# One executable and one ctest entry per test file. On the Windows build ctest runs it through
# Wine (CMAKE_CROSSCOMPILING_EMULATOR) and it gets the "wine" label as well.
function(qv_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${T_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  set(labels ${T_LABELS})
  set(env ${T_ENV})
  if(QV_WINDOWS)
    list(APPEND labels wine)
    list(APPEND env "WINEDEBUG=-all" "WINEDLLOVERRIDES=mscoree,mshtml=")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${labels}" TIMEOUT ${T_TIMEOUT}
                                            ENVIRONMENT "${env}")
endfunction()

# Every *_test.cc in the calling folder becomes one test, named <folder>_<file stem>.
# Files named *_integration_test.cc get the "integration" label, the rest "unit". Platform
# files (*_linux_test.cc, *_posix_test.cc, *_windows_test.cc) build only on their platform.
# Other .cc files in the folder (fakes, fixtures) are compiled into each of its tests.
function(qv_test_dir)
  cmake_parse_arguments(D "" "" "LIBS" ${ARGN})
  get_filename_component(dir ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(FILTER support EXCLUDE REGEX "_test\\.cc$")
  qv_platform_filter(tests)
  qv_platform_filter(support)
  foreach(t ${tests})
    get_filename_component(stem ${t} NAME_WE)
    set(label unit)
    if(stem MATCHES "_integration_test$")
      set(label integration)
    endif()
    qv_test(NAME ${dir}_${stem} SOURCES ${t} ${support} LIBS ${D_LIBS} qv_testutil LABELS ${label})
  endforeach()
endfunction()

# Drops the other platform's files from a list of sources.
macro(qv_platform_filter var)
  if(QV_WINDOWS)
    list(FILTER ${var} EXCLUDE REGEX "_(linux|posix)(_test)?\\.cc$")
  else()
    list(FILTER ${var} EXCLUDE REGEX "_windows(_test)?\\.cc$")
  endif()
endmacro()

# A static library of every .cc in the calling folder (platform files filtered), with the
# source root on its include path.
function(qv_library name)
  cmake_parse_arguments(L "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  qv_platform_filter(srcs)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${L_DEPS})
  else()  # headers only, so far
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${L_DEPS})
  endif()
endfunction()
