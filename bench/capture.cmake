korvo_bench(bench_capture SOURCES capture.cpp LIBS korvo_capture)
