# The fuzz build (-DTARNEX_FUZZ=ON, clang++, its own build directory; scripts/fuzz.sh makes it):
# the protocol code and the engine instrumented for libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer, and the targets in fuzz/. Nothing else is built.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "The fuzz build needs clang++: configure it with -DCMAKE_CXX_COMPILER=clang++")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                    -fno-omit-frame-pointer
                    -fsanitize-coverage-ignorelist=${PROJECT_SOURCE_DIR}/fuzz/coverage_ignore.txt)
add_link_options(-fsanitize=address,undefined)

add_subdirectory(serial)
add_subdirectory(resources)
add_subdirectory(engine)
add_subdirectory(camera)
add_subdirectory(cm)
add_subdirectory(mcu)
add_subdirectory(fuzz)
