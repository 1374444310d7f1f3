# Configuration front end: lexing and parsing a large configuration text.
add_executable(selvarin_front_bench ${CMAKE_CURRENT_LIST_DIR}/selvarin_front_bench.cpp)
target_include_directories(selvarin_front_bench PRIVATE ${PROJECT_SOURCE_DIR}/selvarin/src)
target_link_libraries(selvarin_front_bench PRIVATE selvarin benchmark::benchmark)
tavrine_set_compiler_options(selvarin_front_bench)
