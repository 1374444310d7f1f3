# Configuration back end: evaluation of reference chains and lookups by name.
add_executable(selvarin_bench ${CMAKE_CURRENT_LIST_DIR}/selvarin_bench.cpp)
target_include_directories(selvarin_bench PRIVATE ${PROJECT_SOURCE_DIR}/selvarin/src)
target_link_libraries(selvarin_bench PRIVATE selvarin benchmark::benchmark)
tavrine_set_compiler_options(selvarin_bench)
