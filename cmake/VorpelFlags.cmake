# Floating point is part of vorpel's interface: every printed digit must be reproducible, so fused
# multiply-add contraction is off for every target and flags that relax IEEE semantics are refused.
foreach(flags_var CMAKE_CXX_FLAGS CMAKE_CXX_FLAGS_RELEASE CMAKE_CXX_FLAGS_DEBUG
                  CMAKE_CXX_FLAGS_RELWITHDEBINFO CMAKE_CXX_FLAGS_MINSIZEREL)
  if("${${flags_var}}" MATCHES "(-ffast[-]math|-Ofas[t]|-funsafe-math-optimizations|-march=nativ[e])")
    message(FATAL_ERROR "${flags_var} contains '${CMAKE_MATCH_1}', which changes floating-point results")
  endif()
endforeach()

add_library(vorpel_fp_strict INTERFACE)
target_compile_options(vorpel_fp_strict INTERFACE -ffp-contract=off -fno-fast-math)
if(VORPEL_SANITIZE)
  target_compile_options(vorpel_fp_strict INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                                    -fno-sanitize-recover=all)
  target_link_options(vorpel_fp_strict INTERFACE -fsanitize=address,undefined)
endif()

add_library(vorpel_warnings INTERFACE)
target_compile_options(vorpel_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
                                                 -Wno-sign-conversion)
if(VORPEL_WERROR)
  target_compile_options(vorpel_warnings INTERFACE -Werror)
endif()
