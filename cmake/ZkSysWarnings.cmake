# SPDX-License-Identifier: MIT
# Warnings are errors everywhere in this project.
#
# g++ 12 at -O3 reports -Wrestrict inside libstdc++'s own std::string code
# (a known false positive of that release), so a Release build would fail on
# code that is not ours; that one warning stays a warning there.
function(zksys_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror
    $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>
    $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:GNU>>:-Wno-error=restrict>
    -Wshadow -Wformat=2 -Wundef)
endfunction()
