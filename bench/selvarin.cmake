# Configuration language: compiling reference chains and lookups by name.
add_executable(selvarin_bench ${CMAKE_CURRENT_LIST_DIR}/selvarin_bench.cpp)
target_link_libraries(selvarin_bench PRIVATE selvarin benchmark::benchmark)
tavrine_set_compiler_options(selvarin_bench)
