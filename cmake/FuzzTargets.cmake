# `velmora_fuzz_target(<name> <libraries>...)` takes fuzz/<name>/<name>_fuzz.cpp, an
# entry point LLVMFuzzerTestOneInput over the libraries it reads with:
# - in the fuzz build, the libFuzzer binary <name>_fuzz;
# - in every build with tests, <name>_corpus, which replays fuzz/<name>/corpus as
#   the test fuzz.<name>, so a reader that regresses fails `make test`.

if(VELMORA_TESTS)
    add_library(velmora_fuzz_replay STATIC ${PROJECT_SOURCE_DIR}/fuzz/replay.cpp)
endif()
add_library(velmora_fuzz_support INTERFACE)
target_include_directories(velmora_fuzz_support INTERFACE ${PROJECT_SOURCE_DIR}/fuzz)

function(velmora_fuzz_target name)
    set(source ${PROJECT_SOURCE_DIR}/fuzz/${name}/${name}_fuzz.cpp)
    if(VELMORA_FUZZ)
        add_executable(${name}_fuzz ${source})
        target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer)
        target_link_libraries(${name}_fuzz PRIVATE velmora_fuzz_support ${ARGN})
    endif()
    if(VELMORA_TESTS)
        add_executable(${name}_corpus ${source})
        target_link_libraries(${name}_corpus PRIVATE velmora_fuzz_replay velmora_fuzz_support ${ARGN})
        add_test(NAME fuzz.${name} COMMAND ${name}_corpus ${PROJECT_SOURCE_DIR}/fuzz/${name}/corpus)
    endif()
endfunction()
