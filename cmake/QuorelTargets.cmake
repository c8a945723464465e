# Target helpers: sources are found by folder, so adding a file needs no edit here.

# qz_library(name folder [EXCLUDE paths...] [DEPS targets...])
# A static library of every .cpp below the folder (less the excluded paths),
# or an interface library while the folder has none yet.
function(qz_library name folder)
  cmake_parse_arguments(ARG "" "" "EXCLUDE;DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.cpp)
  foreach(excluded IN LISTS ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "^${CMAKE_SOURCE_DIR}/${excluded}(/|$)")
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# Every folder below tests/ that holds *_test.cpp files becomes one test
# program named after the folder (tests/sim/movement -> sim_movement_tests).
# A folder's *.cpp files that are not tests (fixtures, generators) join it.
function(qz_tests root)
  file(GLOB_RECURSE test_files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${root}/*_test.cpp)
  set(folders "")
  foreach(file IN LISTS test_files)
    get_filename_component(dir ${file} DIRECTORY)
    list(APPEND folders ${dir})
  endforeach()
  list(REMOVE_DUPLICATES folders)
  file(GLOB_RECURSE support CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${root}/support/*.cpp)
  if(support)
    add_library(qz_test_support STATIC ${support})
    target_include_directories(qz_test_support PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(qz_test_support PUBLIC qz_all GTest::gtest)
  else()
    add_library(qz_test_support INTERFACE)
    target_link_libraries(qz_test_support INTERFACE qz_all GTest::gtest)
  endif()
  foreach(dir IN LISTS folders)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/${root} ${dir})
    string(REPLACE "/" "_" exe "${rel}")
    set(exe "${exe}_tests")
    file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
    add_executable(${exe} ${sources})
    target_link_libraries(${exe} PRIVATE qz_test_support GTest::gtest_main)
    target_compile_definitions(${exe} PRIVATE QZ_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QZ_CMAKE_COMMAND="${CMAKE_COMMAND}")
    gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60 DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES
                         PROPERTIES TIMEOUT 300)
  endforeach()
endfunction()

# Every bench/**/*_bench.cpp becomes one Google Benchmark program (not a test).
# Benchmarks build their scenes with the tests' fixtures (generated maps,
# temporary folders), so they link the test support library.
function(qz_benchmarks root)
  file(GLOB_RECURSE bench_files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${root}/*_bench.cpp)
  foreach(file IN LISTS bench_files)
    get_filename_component(stem ${file} NAME_WE)
    add_executable(${stem} ${file})
    target_link_libraries(${stem} PRIVATE qz_test_support qz_all benchmark::benchmark benchmark::benchmark_main)
    target_compile_definitions(${stem} PRIVATE QZ_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  endforeach()
endfunction()

# Every fuzz/*_fuzz.cpp becomes one libFuzzer program.
function(qz_fuzzers root)
  file(GLOB fuzz_files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${root}/*_fuzz.cpp)
  foreach(file IN LISTS fuzz_files)
    get_filename_component(stem ${file} NAME_WE)
    add_executable(${stem} ${file})
    target_link_libraries(${stem} PRIVATE qz_all)
    target_link_options(${stem} PRIVATE -fsanitize=fuzzer)
  endforeach()
endfunction()

# Every tools/*.cpp becomes one program named after the file (generators and
# operator tools); they link the whole tree.
function(qz_tools root)
  file(GLOB tool_files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${root}/*.cpp)
  foreach(file IN LISTS tool_files)
    get_filename_component(stem ${file} NAME_WE)
    add_executable(${stem} ${file})
    target_link_libraries(${stem} PRIVATE qz_all)
    target_compile_definitions(${stem} PRIVATE QZ_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  endforeach()
endfunction()
