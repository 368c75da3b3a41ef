# The release preset builds what the dev build does not already prove: the
# program and the benchmarks at -O3, which meets warnings the debug build
# does not (warnings are errors there as well). The tests are the dev
# build's. Counts as one check.
build_preset release "release build"
