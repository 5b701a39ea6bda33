# Project-wide warning flags, applied per target with quillory_warnings(<target>).
function(quillory_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                                           -Wold-style-cast -Wcast-align -Woverloaded-virtual
                                           -Wnull-dereference -Wimplicit-fallthrough)
  if(QUILLORY_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
