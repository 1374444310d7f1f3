# Core instrumentation: the PointCloud2 field reader on a full-size cloud.
add_executable(field_reader_bench ${CMAKE_CURRENT_LIST_DIR}/field_reader_bench.cpp)
target_link_libraries(field_reader_bench PRIVATE tavrine_core benchmark::benchmark)
tavrine_set_compiler_options(field_reader_bench)
