# Local voxel map: insertion with replacement and plane queries on a full map.
add_executable(local_map_bench ${CMAKE_CURRENT_LIST_DIR}/local_map_bench.cpp)
target_link_libraries(local_map_bench PRIVATE orvik benchmark::benchmark)
tavrine_set_compiler_options(local_map_bench)
