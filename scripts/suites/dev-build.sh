# The dev preset (Debug with clang, AddressSanitizer and UndefinedBehaviorSanitizer):
# every test program and the program itself, which the C++, page and window
# suites use. Runs before them, with all of the machine.
build_preset dev "dev build"
