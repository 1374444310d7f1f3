# Sensor preprocessing: one cloud through conversion, filter and downsampling.
add_executable(filter_downsample_bench ${CMAKE_CURRENT_LIST_DIR}/filter_downsample_bench.cpp)
target_include_directories(filter_downsample_bench PRIVATE ${PROJECT_SOURCE_DIR}/brisel/src)
target_link_libraries(filter_downsample_bench PRIVATE brisel benchmark::benchmark)
tavrine_set_compiler_options(filter_downsample_bench)
