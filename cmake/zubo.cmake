# Helpers shared by every area of the tree.
#
# zubo_area(<lib> [LIBS <link items>...] [INCLUDES <dirs>...] [GENERATED <scripts>...]):
# one static library made of every .cpp/.c file below the calling directory, except
# those of a subdirectory with a CMakeLists.txt of its own (an area itself). Headers
# are included by their path from the repository root ("zubo_adapter/uni_log.h").
# INCLUDES: system include folders of external libraries, for the area's own files.
# GENERATED: Python scripts (paths from the repository root) that each write one
# C++ source of the library at build time ("script.py OUTPUT.cpp"), e.g. embedded
# program data. An area with no source yet makes no library.
#
# zubo_all: every product library together (linked as one rescanned group, so the
# areas may call each other freely), plus the host platform layer; for a program
# with the ZUBO_CAMERA_DOUBLE property, all but the camera-services library
# (zubo_ipc_sdk): the application's unit tests link the camera SDK's double instead.
#
# zubo_test(<name> [CAMERA_DOUBLE] [SOURCES ...] [LIBS ...] [PROPERTIES ...]): a
# GoogleTest executable linked with zubo_all (with CAMERA_DOUBLE: without the camera
# services, with the whole camera SDK double of tests/ipc_sdk_double); every test
# case becomes its own CTest entry and runs in its own process, so process-wide state
# never leaks from one case into the next. A program whose cases are short and keep
# no state past their end may set ZUBO_TEST_BATCH_<name>: up to that many consecutive
# cases of one test suite are then one CTest entry and share a process
# (cmake/test_batches.py), a sanitizer build's start and leak scan being a good part
# of such a case's cost. PROPERTIES are CTest properties of every case (a longer
# TIMEOUT than 120 s, say; a batch's TIMEOUT and COST are its cases' sum). Two more
# things tune how a parallel run schedules the cases: the share (percent) of one core
# the program's cases keep busy with their peers, measured per build and listed in
# tests/cpu_shares.txt (zubo_test_slots), which a run given a resource file of one
# "cpu" with 100 slots per core (make test) fits to the cores; and the caller's
# ZUBO_TEST_COST_<name>, the seconds a long case
# takes (half as much again in a sanitizer build), so that a run without timings of
# its own (a fresh tree) starts those first. CASE_PROPERTIES <Suite.Case> <KEY>
# <VALUE>... give single cases a property in place of the program's: a case that
# keeps time declares a larger CPU share there ("RESOURCE_GROUPS cpu:<n>"), so that
# fewer cases run beside it, and the measured shares of the file leave it as it is.
# With ZUBO_UNITY_TESTS the program's C++ sources compile as one translation unit
# (zubo_unity_sources).

set_property(GLOBAL PROPERTY ZUBO_LIBRARIES "")
set(ZUBO_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})

function(zubo_area lib)
  cmake_parse_arguments(A "" "" "LIBS;INCLUDES;GENERATED" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  # A program's entry (main.cpp) is built by its own executable target, never into the library.
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  file(GLOB_RECURSE own_lists CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  foreach(list_file IN LISTS own_lists)
    get_filename_component(sub ${list_file} DIRECTORY)
    foreach(src IN LISTS srcs)
      string(FIND "${src}" "${sub}/" at)
      if(at EQUAL 0)
        list(REMOVE_ITEM srcs ${src})
      endif()
    endforeach()
  endforeach()
  if(NOT srcs)
    return()
  endif()
  foreach(script IN LISTS A_GENERATED)
    get_filename_component(stem ${script} NAME_WE)
    set(out ${CMAKE_CURRENT_BINARY_DIR}/generated/${stem}.cpp)
    add_custom_command(OUTPUT ${out}
                       COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/generated
                       COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/${script} ${out}
                       DEPENDS ${CMAKE_SOURCE_DIR}/${script}
                       COMMENT "Generating ${stem}.cpp")
    list(APPEND srcs ${out})
  endforeach()
  add_library(${lib} STATIC ${srcs})
  target_include_directories(${lib} PUBLIC ${CMAKE_SOURCE_DIR})
  target_include_directories(${lib} SYSTEM PRIVATE ${A_INCLUDES})
  target_link_libraries(${lib} PUBLIC Threads::Threads ${A_LIBS})
  set_property(GLOBAL APPEND PROPERTY ZUBO_LIBRARIES ${lib})
endfunction()

function(zubo_link_group target)
  add_library(${target} INTERFACE)
  target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR})
  if(ARGN)
    list(JOIN ARGN "," joined)
    target_link_libraries(${target} INTERFACE "$<LINK_GROUP:RESCAN,${joined}>")
  endif()
endfunction()

# zubo_all is one group per program: the whole product, or the product without the
# camera services for a program whose ZUBO_CAMERA_DOUBLE property is set (so the
# helper libraries that link zubo_all follow the program's choice).
function(zubo_finish_libraries)
  get_property(libs GLOBAL PROPERTY ZUBO_LIBRARIES)
  zubo_link_group(zubo_whole_product ${libs})
  list(REMOVE_ITEM libs zubo_ipc_sdk)
  zubo_link_group(zubo_no_camera ${libs})
  add_library(zubo_all INTERFACE)
  target_include_directories(zubo_all INTERFACE ${CMAKE_SOURCE_DIR})
  target_link_libraries(zubo_all INTERFACE
                        "$<IF:$<BOOL:$<TARGET_PROPERTY:ZUBO_CAMERA_DOUBLE>>,zubo_no_camera,zubo_whole_product>")
endfunction()

# zubo_tree_paths: ZUBO_SOURCE_DIR and ZUBO_BINARY_DIR (tests/support/tree_paths.h)
# for whatever links it.
function(zubo_tree_paths_library)
  add_library(zubo_tree_paths STATIC ${CMAKE_SOURCE_DIR}/tests/support/tree_paths.cpp)
  target_include_directories(zubo_tree_paths PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_definitions(zubo_tree_paths PRIVATE
    ZUBO_TREE_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ZUBO_TREE_BINARY_DIR="${CMAKE_BINARY_DIR}")
endfunction()

# The measured shares of tests/cpu_shares.txt ("<program> <release> <sanitizers>"):
# ZUBO_TEST_SHARE_<program>, the column of this build.
file(STRINGS ${CMAKE_SOURCE_DIR}/tests/cpu_shares.txt zubo_share_rows REGEX "^[^#]")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/cpu_shares.txt)
foreach(row IN LISTS zubo_share_rows)
  string(REGEX MATCHALL "[^ \t]+" words "${row}")
  list(GET words 0 program)
  if(ZUBO_SANITIZE)
    list(GET words 2 share)
  else()
    list(GET words 1 share)
  endif()
  set(ZUBO_TEST_SHARE_${program} ${share})
endforeach()

# zubo_python_tests(<name> TIMEOUT <s> MODULES <module>... [ENV <var=value>...]):
# one CTest entry, <name>_<module>, per Python unittest module of the current
# source folder (self-tests of the tools under tools/), run by /usr/bin/python3.
function(zubo_python_tests name)
  cmake_parse_arguments(P "" "TIMEOUT" "MODULES;ENV" ${ARGN})
  foreach(module IN LISTS P_MODULES)
    set(test ${ZUBO_TEST_PREFIX}${name}_${module})
    add_test(NAME ${test} COMMAND /usr/bin/python3 -m unittest -v ${module}
             WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    set_tests_properties(${test} PROPERTIES ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1;${P_ENV}" TIMEOUT ${P_TIMEOUT})
  endforeach()
endfunction()

# zubo_test_slots(<out> <program>): the resource slots of a test of <program>: its
# measured share in this build, or, not measured, 50 (half as much again under the
# sanitizers: most cases mostly wait); never more than a core and a half, so that
# every test fits the slots make test gives two cores.
function(zubo_test_slots out program)
  if(DEFINED ZUBO_TEST_SHARE_${program})
    set(slots ${ZUBO_TEST_SHARE_${program}})
  else()
    math(EXPR slots "50 * ${ZUBO_TEST_CPU_SCALE} / 100")
  endif()
  if(slots GREATER 150)
    set(slots 150)
  endif()
  set(${out} ${slots} PARENT_SCOPE)
endfunction()

# zubo_unity_sources(<out> <name> <sources>...): the C++ sources of the source tree
# become one generated file, <name>_sources.cpp, that includes each by its path from
# the repository root: the headers and templates the sources share compile once, and
# the file has the same bytes in every checkout, so the compiler cache hits across
# folders. Other sources (C, generated) stay as they are.
function(zubo_unity_sources out name)
  set(content "")
  set(rest "")
  set(count 0)
  foreach(src IN LISTS ARGN)
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
    file(RELATIVE_PATH in_build ${CMAKE_BINARY_DIR} ${abs})
    if(abs MATCHES "\\.cpp$" AND NOT rel MATCHES "^\\.\\./" AND in_build MATCHES "^\\.\\./")
      string(APPEND content "#include \"${rel}\"\n")
      math(EXPR count "${count} + 1")
    else()
      list(APPEND rest ${src})
    endif()
  endforeach()
  if(count LESS 2)
    set(${out} ${ARGN} PARENT_SCOPE)
    return()
  endif()
  set(unity ${CMAKE_CURRENT_BINARY_DIR}/${name}_sources.cpp)
  file(CONFIGURE OUTPUT ${unity} CONTENT "${content}" @ONLY)
  set(${out} ${unity} ${rest} PARENT_SCOPE)
endfunction()

function(zubo_test name)
  cmake_parse_arguments(T "CAMERA_DOUBLE" "" "SOURCES;LIBS;PROPERTIES;CASE_PROPERTIES" ${ARGN})
  if(ZUBO_TEST_COST_${name})
    math(EXPR cost "${ZUBO_TEST_COST_${name}} * ${ZUBO_TEST_CPU_SCALE} / 100")
    list(APPEND T_PROPERTIES COST ${cost})
  endif()
  if(NOT T_SOURCES)
    file(GLOB T_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(NOT T_SOURCES)
    return()
  endif()
  if(ZUBO_UNITY_TESTS)
    zubo_unity_sources(T_SOURCES ${name} ${T_SOURCES})
  endif()
  add_executable(${name} ${T_SOURCES})
  # The cases' own code compiles at -O1 in about two thirds of -O2's time; the
  # product libraries they test keep the build's level.
  target_compile_options(${name} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-O1>)
  # Under the sanitizers the cases' own code keeps AddressSanitizer but not the
  # undefined-behaviour checks, which doubled its compile time; the product
  # libraries keep both.
  if(ZUBO_SANITIZE)
    target_compile_options(${name} PRIVATE -fno-sanitize=undefined)
  endif()
  if(T_CAMERA_DOUBLE)
    set_target_properties(${name} PROPERTIES ZUBO_CAMERA_DOUBLE ON)
    target_link_libraries(${name} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,ipc_sdk_double>")
  endif()
  target_link_libraries(${name} PRIVATE zubo_all zubo_tree_paths GTest::gtest GTest::gmock GTest::gtest_main
                        temp_dir_tests ${T_LIBS})
  # Ends with status 1 when it leaves a System V queue it made (tests/support/own_queues.cpp).
  target_link_libraries(${name} PRIVATE own_queues)
  zubo_test_slots(cpu ${name})
  set(batch 1)
  if(ZUBO_TEST_BATCH_${name})
    set(batch ${ZUBO_TEST_BATCH_${name}})
  endif()
  set(cases ${CMAKE_CURRENT_BINARY_DIR}/${name}_cases.cmake)
  list(LENGTH T_CASE_PROPERTIES own_count)
  math(EXPR own_rest "${own_count} % 3")
  if(NOT own_rest EQUAL 0)
    message(FATAL_ERROR "${name}: CASE_PROPERTIES come as <Suite.Case> <KEY> <VALUE>")
  endif()
  set(own_args "")
  while(T_CASE_PROPERTIES)
    list(POP_FRONT T_CASE_PROPERTIES case key value)
    list(APPEND own_args --case ${case} ${key} ${value})
  endwhile()
  add_custom_command(TARGET ${name} POST_BUILD
                     COMMAND /usr/bin/python3 ${ZUBO_CMAKE_DIR}/test_batches.py --program $<TARGET_FILE:${name}>
                             --workdir ${CMAKE_CURRENT_BINARY_DIR} --out ${cases} --prefix "${ZUBO_TEST_PREFIX}"
                             --batch ${batch} ${own_args} TIMEOUT 120 RESOURCE_GROUPS cpu:${cpu} ${T_PROPERTIES}
                     BYPRODUCTS ${cases} VERBATIM)
  set(include ${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake)
  file(WRITE ${include} "if(EXISTS \"${cases}\")\n  include(\"${cases}\")\nelse()\n"
                        "  add_test(${ZUBO_TEST_PREFIX}${name}_NOT_BUILT ${name}_NOT_BUILT)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include})
endfunction()
