/*
 * Program entry point: vesklar_main's result becomes the exit status.
 */
#include "zvtools/vesklar/vesklar.h"

int main(int argc, char** argv) { return zv::vesklar_main(argc, argv); }
