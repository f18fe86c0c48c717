/*
 * Program entry point: zorvan_main's result becomes the exit status.
 */
#include "zvtools/zorvan/main/zorvan_main.h"

int main(int argc, char** argv) { return zv::zorvan_main(argc, argv); }
