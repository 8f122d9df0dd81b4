# One interface target carrying the project's warning flags and sanitizers.
add_library(kub_warnings INTERFACE)
add_library(kub::warnings ALIAS kub_warnings)
target_compile_options(kub_warnings INTERFACE -Wall -Wextra -Wpedantic)
if(KUB_WERROR)
  target_compile_options(kub_warnings INTERFACE -Werror)
endif()
target_compile_definitions(kub_warnings INTERFACE _GLIBCXX_ASSERTIONS)

if(KUB_SANITIZE)
  string(REPLACE ";" "," _kub_san "${KUB_SANITIZE}")
  add_compile_options(-fsanitize=${_kub_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_kub_san})
endif()
