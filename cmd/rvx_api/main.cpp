#include "rvx_api/entry.hpp"

int main(int argc, char** argv) { return rvxapi::Run(argc, argv); }
