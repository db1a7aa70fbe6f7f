// The libvips side of the batch benchmark without a process per file: one process that does what
// `vips resize IN OUT SCALE --kernel lanczos3 --gap 0` does, for every file it is given, through
// libvips' public API. Not a benchmark itself; bench_batch.sh runs it.
//
//   vips_batch_resize SCALE OUTFOLDER SAVE_OPTIONS FILE...
//   e.g. vips_batch_resize 0.54 out '[Q=90,optimize_coding]' a.jpg b.jpg

#include <vips/vips8>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char **argv)
{
    if (VIPS_INIT(argv[0]) != 0)
        return 1;
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s SCALE OUTFOLDER SAVE_OPTIONS FILE...\n", argv[0]);
        return 2;
    }
    const double scale = std::atof(argv[1]);
    const std::string folder = argv[2];
    const std::string saveOptions = argv[3];
    try {
        for (int i = 4; i < argc; ++i) {
            const std::string path = argv[i];
            const std::size_t slash = path.find_last_of('/');
            const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
            // The vips command loads an operation's input for sequential access when the
            // operation reads it top to bottom, as resize does.
            const vips::VImage in = vips::VImage::new_from_file(
                    path.c_str(), vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
            in.resize(scale, vips::VImage::option()->set("kernel", VIPS_KERNEL_LANCZOS3)->set("gap", 0.0))
                    .write_to_file((folder + "/" + name + saveOptions).c_str());
        }
    } catch (const vips::VError &error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    vips_shutdown();
    return 0;
}
