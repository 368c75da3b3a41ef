# The dev preset (Debug with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer): every test program, the program itself and
# the fuzzers, which the C++, fuzz, page and window suites use. Runs before
# them, with all of the machine.
build_preset dev "dev build"
