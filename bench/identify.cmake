# Identification throughput and start-up, measured through the korvo-face executable.
korvo_bench(bench_identify SOURCES identify.cpp LIBS)
target_compile_definitions(bench_identify PRIVATE KORVO_BINARY="$<TARGET_FILE:korvo-face>"
                                                  KORVO_BENCH_WORK_DIR="${CMAKE_BINARY_DIR}/bench-work")
add_dependencies(bench_identify korvo-face)
