#include "scanner/scanner.hpp"

int main() { return scanner::Main(); }
