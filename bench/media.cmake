ostrel_bench(media LINK media-plane)
