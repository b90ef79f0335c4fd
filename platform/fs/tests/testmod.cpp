// A module that the LoadLibraryW tests load by name.
extern "C" __attribute__((visibility("default"))) int talmo_fs_testmod_answer() {
    return 42;
}
