/*
 * Hands the arguments to collectorcli::Main and exits with the status it gives.
 */
#include "rvx_collector/entry.hpp"

int main(int argc, char** argv) { return collectorcli::Main(argc, argv); }
