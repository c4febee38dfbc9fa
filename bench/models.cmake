# The per-frame analysis and its three model runs, and the loading of the model set.
korvo_bench(bench_models SOURCES models.cpp LIBS korvo_models)
