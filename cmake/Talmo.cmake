# Helpers shared by every folder.

set(TALMO_TEST_HOME ${CMAKE_BINARY_DIR}/testhome)
file(MAKE_DIRECTORY ${TALMO_TEST_HOME}/config ${TALMO_TEST_HOME}/data ${TALMO_TEST_HOME}/cache
     ${TALMO_TEST_HOME}/home)

# A platform layer: a shared library (process-wide state such as the last error, COM error info,
# message queues and the drive table must exist once per process), headers under include/.
function(talmo_platform_library name)
    cmake_parse_arguments(A "" "" "SOURCES;LIBS;PRIVATE_LIBS" ${ARGN})
    add_library(${name} SHARED ${A_SOURCES})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} PUBLIC ${A_LIBS} PRIVATE ${A_PRIVATE_LIBS})
endfunction()

# A static library of our own code (shared sources, engines linked into a deliverable).
function(talmo_library name)
    cmake_parse_arguments(A "" "" "SOURCES;LIBS;PRIVATE_LIBS;INCLUDES" ${ARGN})
    add_library(${name} STATIC ${A_SOURCES})
    if(A_INCLUDES)
        target_include_directories(${name} PUBLIC ${A_INCLUDES})
    else()
        target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
    endif()
    target_link_libraries(${name} PUBLIC ${A_LIBS} PRIVATE ${A_PRIVATE_LIBS})
endfunction()

# A deliverable module loaded by name (COM server, plug-in, shared library): lib/<name>.so.
function(talmo_module name)
    cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
    add_library(${name} SHARED ${A_SOURCES})
    set_target_properties(${name} PROPERTIES PREFIX "")
    target_link_libraries(${name} PRIVATE ${A_LIBS})
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
endfunction()

# A program: bin/<name>.
function(talmo_program name)
    cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${A_SOURCES})
    target_link_libraries(${name} PRIVATE ${A_LIBS})
endfunction()

# The environment every test runs in (XDG folders in the build tree, sanitizer options).
function(talmo_test_environment out)
    set(env
        "XDG_CONFIG_HOME=${TALMO_TEST_HOME}/config"
        "XDG_DATA_HOME=${TALMO_TEST_HOME}/data"
        "XDG_CACHE_HOME=${TALMO_TEST_HOME}/cache"
        "XDG_RUNTIME_DIR=${TALMO_TEST_HOME}/runtime"
        "HOME=${TALMO_TEST_HOME}/home"
        "TALMO_SYSTEM_DRIVES=0"
        "TALMO_MTP_USB=0"
        "TALMO_REGISTRY=${TALMO_TEST_HOME}/config/registry-shared.db"
        "TALMO_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
        "TALMO_BUILD_DIR=${CMAKE_BINARY_DIR}"
        "QT_QPA_PLATFORM=offscreen"
        "TALMO_AUDIO_OUTPUT=null"
        # No test opens a real browser: an address handed to the desktop fails as with none.
        "TALMO_URL_OPENER=/bin/false"
        # The leak checker's own record of dynamically loaded modules' thread-local blocks goes
        # wrong once the loader has grown its module table (many modules with thread-locals, as
        # a process loading every component has), and the checker then crashes at exit. Those
        # blocks are still found through the loader's table, which is scanned as ordinary memory.
        "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1:intercept_tls_get_addr=0"
        "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
        "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tools/lsan.supp")
    set(${out} "${env}" PARENT_SCOPE)
endfunction()

# The slowest test cases (cmake/test_costs.txt: "seconds name" a line) get their time as their
# COST, so that a parallel run starts them first instead of ending on them. The table is applied
# after each folder's discovered cases (names a folder does not have are passed over).
# How many times its idle-machine limit a test may run before it counts as hung.
set(TALMO_TEST_TIMEOUT_SCALE 3 CACHE STRING "Factor on each test's time limit")
set(TALMO_TEST_COSTS ${CMAKE_BINARY_DIR}/test_costs.cmake)
# A line "timeout <seconds> <name>" gives a case that needs more than its binary's limit its own
# idle-machine limit, stretched by the same factor.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/test_costs.txt _talmo_cost_lines REGEX "^([0-9]|timeout )")
set(_talmo_costs "")
foreach(line IN LISTS _talmo_cost_lines)
    if(line MATCHES "^timeout +([0-9]+) +(.+)$")
        math(EXPR _talmo_limit "${CMAKE_MATCH_1} * ${TALMO_TEST_TIMEOUT_SCALE}")
        string(APPEND _talmo_costs
               "set_tests_properties([==[${CMAKE_MATCH_2}]==] PROPERTIES TIMEOUT ${_talmo_limit})\n")
    elseif(line MATCHES "^([0-9]+) +(.+)$")
        string(APPEND _talmo_costs
               "set_tests_properties([==[${CMAKE_MATCH_2}]==] PROPERTIES COST ${CMAKE_MATCH_1})\n")
    endif()
endforeach()
file(CONFIGURE OUTPUT ${TALMO_TEST_COSTS} CONTENT "${_talmo_costs}" @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_CURRENT_LIST_DIR}/test_costs.txt)

# A GoogleTest executable whose cases run as separate CTest tests.
# Tests never touch the user's own configuration: XDG folders point into the build tree.
function(talmo_test name)
    if(NOT TALMO_TESTS)
        return()
    endif()
    cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LIBS;DEPENDS;PROPERTIES" ${ARGN})
    add_executable(${name} ${A_SOURCES})
    # Every test may run the outside programs that judge it through the shared test support.
    target_link_libraries(${name} PRIVATE ${A_LIBS} talmo_testkit GTest::gtest GTest::gmock
                                          GTest::gtest_main)
    if(A_DEPENDS)
        add_dependencies(${name} ${A_DEPENDS})
    endif()
    if(NOT A_TIMEOUT)
        set(A_TIMEOUT 300)
    endif()
    # A limit only ends a hung test; it is what the case needs on an idle machine, stretched so
    # that a machine several times oversubscribed (a user's busy desktop, CI on two cores) passes.
    math(EXPR A_TIMEOUT "${A_TIMEOUT} * ${TALMO_TEST_TIMEOUT_SCALE}")
    # CMake 3.25's test discovery splits a multi-variable ENVIRONMENT property so that only the
    # first variable is set; the tests run under env(1) with all of them instead.
    talmo_test_environment(env)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "/usr/bin/env;${env}")
    # Cases named XChild... are the halves a parent case runs on its own X display (xvfb-run):
    # on their own they have no display to draw on, so they are no tests of their own.
    # The cases are listed when the binary is linked, beside the rest of the build, not one binary
    # after another before the first test starts: a binary that cannot list its cases fails the
    # build with its output ("Error running test executable"), and Ninja links it again the next
    # time, since it keeps no record of a failed step.
    gtest_discover_tests(${name}
        DISCOVERY_MODE POST_BUILD
        DISCOVERY_TIMEOUT 120
        TEST_FILTER "-*.XChild*"
        PROPERTIES
            TIMEOUT ${A_TIMEOUT} ${A_PROPERTIES})
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${TALMO_TEST_COSTS})
endfunction()

# Programs that tests run inside the user-mode kernel (talmo/testkit/uml_fat.h). Its processes
# cannot map AddressSanitizer's shadow memory, so a sanitized tree builds them once more without
# it (UndefinedBehaviorSanitizer kept) in <build>/uml; the target talmo_uml builds them either way.
function(talmo_uml_programs)
    set_property(GLOBAL APPEND PROPERTY TALMO_UML_PROGRAMS ${ARGN})
endfunction()

# Called once every folder is in: the target talmo_uml.
function(talmo_uml_tree)
    get_property(programs GLOBAL PROPERTY TALMO_UML_PROGRAMS)
    list(REMOVE_DUPLICATES programs)
    if(NOT TALMO_SANITIZE OR NOT programs)
        add_custom_target(talmo_uml)
        if(programs)
            add_dependencies(talmo_uml ${programs})
        endif()
        return()
    endif()
    include(ExternalProject)
    set(jobs $ENV{TALMO_JOBS})
    if(NOT jobs)
        cmake_host_system_information(RESULT jobs QUERY NUMBER_OF_LOGICAL_CORES)
    endif()
    ExternalProject_Add(talmo_uml
        SOURCE_DIR ${CMAKE_SOURCE_DIR}
        BINARY_DIR ${CMAKE_BINARY_DIR}/uml
        PREFIX ${CMAKE_BINARY_DIR}/uml-prefix
        CMAKE_GENERATOR ${CMAKE_GENERATOR}
        CMAKE_CACHE_ARGS
            -DCMAKE_BUILD_TYPE:STRING=${CMAKE_BUILD_TYPE}
            -DCMAKE_C_COMPILER:FILEPATH=${CMAKE_C_COMPILER}
            -DCMAKE_CXX_COMPILER:FILEPATH=${CMAKE_CXX_COMPILER}
            -DCMAKE_C_COMPILER_LAUNCHER:STRING=${CMAKE_C_COMPILER_LAUNCHER}
            -DCMAKE_CXX_COMPILER_LAUNCHER:STRING=${CMAKE_CXX_COMPILER_LAUNCHER}
            -DTALMO_SANITIZE:BOOL=OFF
            -DTALMO_SANITIZE_UNDEFINED:BOOL=ON
            -DTALMO_TESTS:BOOL=ON
        BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> -j ${jobs} --target ${programs}
        BUILD_ALWAYS ON
        INSTALL_COMMAND ""
        USES_TERMINAL_BUILD ON)
endfunction()

# A libFuzzer target: its own source, linked against the libraries its code lives in (never a
# list of their sources), and its seed corpus.
# - In a fuzz build (-DTALMO_FUZZ=ON, clang; ./test makes one in build/fuzz) it is <name>, built
#   by the target talmo_fuzz, and the test <name>_corpus (label "fuzz") runs it once over every
#   file of the corpus. Fuzz by hand: build/fuzz/bin/<name> <corpus> -max_total_time=600
# - In a test build the same source is built with a main of our own as <name>_replay, run by
#   the test <name>_replay, so that an input that crashed once stays a failing test there too.
# A folder may define <name> itself before the call; the fuzz build then takes that one.
function(talmo_fuzz_target name)
    cmake_parse_arguments(A "" "CORPUS;TIMEOUT" "SOURCES;LIBS;INCLUDES" ${ARGN})
    if(NOT A_TIMEOUT)
        set(A_TIMEOUT 300)
    endif()
    math(EXPR A_TIMEOUT "${A_TIMEOUT} * ${TALMO_TEST_TIMEOUT_SCALE}")
    talmo_test_environment(env)
    if(TALMO_FUZZ)
        if(NOT TARGET ${name})
            add_executable(${name} ${A_SOURCES})
            target_link_libraries(${name} PRIVATE ${A_LIBS})
            target_link_options(${name} PRIVATE -fsanitize=fuzzer)
            if(A_INCLUDES)
                target_include_directories(${name} PRIVATE ${A_INCLUDES})
            endif()
        endif()
        add_dependencies(talmo_fuzz ${name})
        # -runs=0: the corpus is run through once and nothing is mutated.
        add_test(NAME ${name}_corpus
                 COMMAND /usr/bin/env ${env} $<TARGET_FILE:${name}> -runs=0 ${A_CORPUS})
        set_tests_properties(${name}_corpus PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS fuzz)
        return()
    endif()
    if(NOT TALMO_TESTS)
        return()
    endif()
    add_executable(${name}_replay ${A_SOURCES})
    target_link_libraries(${name}_replay PRIVATE ${A_LIBS} talmo_fuzz_replay_main)
    if(A_INCLUDES)
        target_include_directories(${name}_replay PRIVATE ${A_INCLUDES})
    endif()
    add_test(NAME ${name}_replay COMMAND /usr/bin/env ${env} $<TARGET_FILE:${name}_replay>
                                         ${A_CORPUS})
    set_tests_properties(${name}_replay PROPERTIES TIMEOUT ${A_TIMEOUT})
endfunction()

# The earlier name, for folders that still use it.
function(talmo_fuzz_replay name)
    talmo_fuzz_target(${name} ${ARGN})
endfunction()

# The fuzz build: every library of ours instrumented for coverage and checked by the sanitizers,
# undefined behaviour included (it stops the run).
if(TALMO_FUZZ)
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                        -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
    add_custom_target(talmo_fuzz)
endif()

# Writes the project's four version numbers into a program as the note ".note.talmo.version".
function(talmo_version_note target)
    set(i 0)
    foreach(part MAJOR MINOR PATCH TWEAK)
        set(n "${PROJECT_VERSION_${part}}")
        if(n STREQUAL "")
            set(n 0)
        endif()
        set(TALMO_V${i} ${n})
        math(EXPR i "${i} + 1")
    endforeach()
    set(out ${CMAKE_BINARY_DIR}/generated/version_note.cpp)
    configure_file(${CMAKE_SOURCE_DIR}/cmake/version_note.cpp.in ${out} @ONLY)
    target_sources(${target} PRIVATE ${out})
endfunction()
