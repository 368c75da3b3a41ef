# The release preset builds what the dev build does not already prove: the
# program and the benchmarks with g++ at -O3, which meets warnings the clang
# debug build does not (warnings are errors there as well). The tests are
# the dev build's. Counts as one check.
build_preset release "release build"
