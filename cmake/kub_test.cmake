# kub_add_test(<folder>): one gtest executable per library, from <folder>/test/*.cpp,
# labelled with the folder name so that `ctest -L <folder>` runs one subsystem.
include(GoogleTest)
function(kub_add_test folder)
  cmake_parse_arguments(KT "" "" "LIBS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test/*.cpp)
  if(NOT _srcs)
    return()
  endif()
  add_executable(kub_${folder}_tests ${_srcs})
  target_link_libraries(kub_${folder}_tests PRIVATE kub::${folder} ${KT_LIBS} kub::warnings GTest::gtest GTest::gtest_main
                                                    GTest::gmock Threads::Threads)
  target_include_directories(kub_${folder}_tests PRIVATE ${PROJECT_SOURCE_DIR})
  gtest_discover_tests(kub_${folder}_tests
    PROPERTIES LABELS ${folder}
    DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

# kub_add_library(<folder> DEPS ...): the folder's static library from its *.cpp files.
# A folder without sources yet becomes an interface library carrying its dependencies.
function(kub_add_library folder)
  cmake_parse_arguments(KL "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(_srcs)
    add_library(kub_${folder} STATIC ${_srcs})
    target_include_directories(kub_${folder} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(kub_${folder} PUBLIC ${KL_DEPS} Threads::Threads PRIVATE kub::warnings ${KL_PRIVATE_DEPS})
  else()
    add_library(kub_${folder} INTERFACE)
    target_include_directories(kub_${folder} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(kub_${folder} INTERFACE ${KL_DEPS} Threads::Threads)
  endif()
  add_library(kub::${folder} ALIAS kub_${folder})
  if(KUB_BUILD_TESTS)
    kub_add_test(${folder} LIBS ${KL_TEST_DEPS})
  endif()
endfunction()
