# The stricter warnings that the shipped code (the framework, the module, the host program)
# is held to, on top of the project-wide -Wall -Wextra -Wpedantic. Tests, benchmarks and fuzz
# targets are not: they convert sizes and counts freely for their expectations. The options
# are PRIVATE, so a target that links a production library does not inherit them; with
# VRMONITOR_WERROR they fail the build like every other warning, but for one:
# -Wnull-dereference stays a warning. GCC 12 at -O2 reports "potential null pointer
# dereference" inside libstdc++'s own std::function move-assignment (bits/move.h) once it is
# inlined into our code, a path it cannot tell is never taken; an error there would fail
# builds on a compiler's guess about a system header.
#
#   vrmonitor_production_warnings(<target>)
function(vrmonitor_production_warnings target)
  target_compile_options(${target} PRIVATE
    -Wshadow -Wconversion -Wsign-conversion -Wnon-virtual-dtor -Wnull-dereference
    -Wno-error=null-dereference)
endfunction()
