# One interface target carrying the project's warning flags and sanitizers.
add_library(kub_warnings INTERFACE)
add_library(kub::warnings ALIAS kub_warnings)
target_compile_options(kub_warnings INTERFACE -Wall -Wextra -Wpedantic)
if(KUB_WERROR)
  target_compile_options(kub_warnings INTERFACE -Werror)
  # GCC 12 at -O3 reports libstdc++'s own std::string and std::copy code (inlined into ours) with
  # impossible sizes (GCC bugs 105329, 105545): still shown, but not fatal in Release builds. The other
  # build types keep them as errors.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(kub_warnings INTERFACE
      $<$<CONFIG:Release>:-Wno-error=restrict -Wno-error=array-bounds -Wno-error=stringop-overflow>)
  endif()
endif()
target_compile_definitions(kub_warnings INTERFACE _GLIBCXX_ASSERTIONS)

if(KUB_SANITIZE)
  string(REPLACE ";" "," _kub_san "${KUB_SANITIZE}")
  add_compile_options(-fsanitize=${_kub_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_kub_san})
endif()
