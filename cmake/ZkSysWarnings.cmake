# Warnings are errors everywhere in this project.
function(zksys_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror
    $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>
    -Wshadow -Wformat=2 -Wundef)
endfunction()
