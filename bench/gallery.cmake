korvo_bench(bench_gallery SOURCES gallery.cpp LIBS korvo_gallery)
