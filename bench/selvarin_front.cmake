# Configuration language: compiling a large configuration text.
add_executable(selvarin_front_bench ${CMAKE_CURRENT_LIST_DIR}/selvarin_front_bench.cpp)
target_link_libraries(selvarin_front_bench PRIVATE selvarin benchmark::benchmark)
tavrine_set_compiler_options(selvarin_front_bench)
