korvo_bench(bench_pixels SOURCES pixels.cpp LIBS korvo_frame korvo_align korvo_quality korvo_detector PNG::PNG JPEG::JPEG)
