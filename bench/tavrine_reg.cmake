# Registration: one scan's propagation and deskew, and the prediction step.
add_executable(propagation_bench ${CMAKE_CURRENT_LIST_DIR}/propagation_bench.cpp)
target_include_directories(propagation_bench PRIVATE ${PROJECT_SOURCE_DIR}/tavrine_reg/src)
target_link_libraries(propagation_bench PRIVATE tavrine_reg benchmark::benchmark)
tavrine_set_compiler_options(propagation_bench)

# Registration: one point-to-plane correction against a full map.
add_executable(registration_bench ${CMAKE_CURRENT_LIST_DIR}/registration_bench.cpp)
target_include_directories(registration_bench PRIVATE ${PROJECT_SOURCE_DIR}/tavrine_reg/src)
target_link_libraries(registration_bench PRIVATE tavrine_reg tavrine_sim benchmark::benchmark)
tavrine_set_compiler_options(registration_bench)

# Registration: where a 64 x 1024 scan's time goes, by the engine's own spans.
add_executable(pipeline_spans ${CMAKE_CURRENT_LIST_DIR}/pipeline_spans.cpp)
target_include_directories(pipeline_spans PRIVATE ${PROJECT_SOURCE_DIR}/tavrine_reg/src)
target_link_libraries(pipeline_spans PRIVATE tavrine_reg tavrine_sim)
tavrine_set_compiler_options(pipeline_spans)
