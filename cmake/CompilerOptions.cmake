# Language standard, warnings and floating-point rules shared by every
# target of the project. Applied PRIVATE so that nothing leaks to consumers
# of the libraries.
option(TAVRINE_WARNINGS_AS_ERRORS "Treat compiler warnings as errors (set by CI)" OFF)

function(tavrine_set_compiler_options target)
  target_compile_features(${target} PRIVATE cxx_std_20)
  set_target_properties(${target} PROPERTIES CXX_EXTENSIONS OFF)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wconversion -Wsign-conversion -pedantic
    # Results must not depend on whether the compiler fuses multiply-adds.
    -ffp-contract=off)
  if(TAVRINE_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
